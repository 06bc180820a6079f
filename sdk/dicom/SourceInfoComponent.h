#pragma once

#include "sdk/lib/DataComponent.h"

#include <string>
#include <vector>

namespace Talvoren::Dicom {

/// Where the slices of one loaded image come from, one entry per slice: the
/// file, the SOP Instance UID and the Series Instance UID of its data set
/// (empty texts where unknown). A frame component (id "SourceInfoComponent").
class SourceInfoComponent : public DataComponent<SourceInfoComponent>
{
public:
	std::string id() const override { return "SourceInfoComponent"; }

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	bool operator==(const SourceInfoComponent& other) const
	{
		return files == other.files && sopInstanceUids == other.sopInstanceUids && seriesInstanceUids == other.seriesInstanceUids;
	}

	std::vector<std::string> files;
	std::vector<std::string> sopInstanceUids;
	std::vector<std::string> seriesInstanceUids;
};

}    // namespace Talvoren::Dicom
