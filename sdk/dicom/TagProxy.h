#pragma once

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dctagkey.h>

#include <string>

namespace Talvoren::Dicom {

/// A DICOM tag as messages show it: the text DCMTK writes ("(0018,6012)")
/// and its name in the data dictionary ("RegionSpatialFormat").
class TagProxy
{
public:
	TagProxy() = default;
	TagProxy(const DcmTagKey& key) : m_key(key) {}
	TagProxy(unsigned short group, unsigned short element) : m_key(group, element) {}

	const DcmTagKey& key() const { return m_key; }
	unsigned short group() const { return m_key.getGroup(); }
	unsigned short element() const { return m_key.getElement(); }

	/// "(gggg,eeee)" in lower-case hexadecimal.
	std::string text() const;
	/// The dictionary name; "Unknown Tag & Data" for tags it does not know.
	std::string name() const;

	bool operator==(const TagProxy& other) const { return m_key == other.m_key; }

private:
	DcmTagKey m_key;
};

}    // namespace Talvoren::Dicom
