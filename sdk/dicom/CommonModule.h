#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/Module.h"

#include <string>

namespace Talvoren::Dicom {

class ImageInfoDataComponent;

/// The patient, study, series and equipment texts every image data set
/// carries.
class CommonModule : public Module
{
public:
	CommonModule(DatasetModuleList& list, int type);

	/// Copies the texts into the component.
	void load(ImageInfoDataComponent& info) const;

	Element<std::string> patientName;
	Element<std::string> patientId;
	Element<std::string> studyDescription;
	Element<std::string> studyDate;
	Element<std::string> seriesDescription;
	Element<std::string> seriesInstanceUid;
	Element<std::string> sopInstanceUid;
	Element<std::string> sopClassUid;
	Element<std::string> modalityText;
	Element<Data::Modality> modality;
	Element<std::string> manufacturer;
	Element<std::string> modelName;
	Element<int> instanceNumber;
};

}    // namespace Talvoren::Dicom
