#pragma once

#include "sdk/lib/DataComponent.h"

#include <string>

namespace Talvoren::Dicom {

/// Where a loaded image set comes from: the patient, study and series
/// texts of its DICOM data set (id "ImageInfoDataComponent").
class ImageInfoDataComponent : public DataComponent<ImageInfoDataComponent>
{
public:
	std::string id() const override { return "ImageInfoDataComponent"; }

	void configure(const Properties* properties) override;
	void configuration(Properties* properties) const override;

	std::string patientName;
	std::string patientId;
	std::string studyDescription;
	std::string studyDate;
	std::string seriesDescription;
	std::string seriesInstanceUid;
	std::string sopInstanceUid;
	std::string sopClassUid;
	std::string modality;
	std::string manufacturer;
	std::string modelName;
};

}    // namespace Talvoren::Dicom
