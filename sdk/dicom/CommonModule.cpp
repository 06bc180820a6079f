/*
 * Ties standard DICOM tags to typed elements and copies their texts into an image's info
 * component.
 */
#include "sdk/dicom/CommonModule.h"

#include "sdk/dicom/ImageInfoDataComponent.h"

#include <dcmtk/dcmdata/dcdeftag.h>

namespace Talvoren::Dicom {

// The elements register with this module in the order of their declaration, and all take the
// default type Optional. DCM_Modality is bound twice, once as the stored text and once as a
// Data::Modality.
CommonModule::CommonModule(DatasetModuleList& list, int type)
	: Module(list, type)
	, patientName(*this, DCM_PatientName)
	, patientId(*this, DCM_PatientID)
	, studyDescription(*this, DCM_StudyDescription)
	, studyDate(*this, DCM_StudyDate)
	, seriesDescription(*this, DCM_SeriesDescription)
	, seriesInstanceUid(*this, DCM_SeriesInstanceUID)
	, sopInstanceUid(*this, DCM_SOPInstanceUID)
	, sopClassUid(*this, DCM_SOPClassUID)
	, modalityText(*this, DCM_Modality)
	, modality(*this, DCM_Modality)
	, manufacturer(*this, DCM_Manufacturer)
	, modelName(*this, DCM_ManufacturerModelName)
	, instanceNumber(*this, DCM_InstanceNumber)
{
}

void CommonModule::load(ImageInfoDataComponent& info) const
{
	// Each value() reads the data set now and gives an empty text for an absent element, which
	// replaces what the component held.
	info.patientName = patientName.value();
	info.patientId = patientId.value();
	info.studyDescription = studyDescription.value();
	info.studyDate = studyDate.value();
	info.seriesDescription = seriesDescription.value();
	info.seriesInstanceUid = seriesInstanceUid.value();
	info.sopInstanceUid = sopInstanceUid.value();
	info.sopClassUid = sopClassUid.value();
	info.modality = modalityText.value();
	info.manufacturer = manufacturer.value();
	info.modelName = modelName.value();
}

}    // namespace Talvoren::Dicom
