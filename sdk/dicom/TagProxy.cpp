#include "sdk/dicom/TagProxy.h"

#include <dcmtk/dcmdata/dctag.h>

namespace Talvoren::Dicom {

std::string TagProxy::text() const
{
	return m_key.toString().c_str();
}

std::string TagProxy::name() const
{
	// Private tags carry no creator here, so the dictionary answers for the
	// public meaning of the number only.
	DcmTag tag(m_key);
	const char* name = tag.getTagName();
	return name ? name : "";
}

}    // namespace Talvoren::Dicom
