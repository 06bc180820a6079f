/*
 * Binds the fields of the pixel module to their DICOM tags and marks those an image cannot do
 * without as mandatory. The others may be missing, so code that reads them has to allow for that.
 */
#include "sdk/dicom/ImagePixelModule.h"

#include <dcmtk/dcmdata/dcdeftag.h>

namespace Talvoren::Dicom {

ImagePixelModule::ImagePixelModule(DatasetModuleList& list, int type)
	: Module(list, type)
	, samplesPerPixel(*this, DCM_SamplesPerPixel, ElementBase::Mandatory)
	, photometricInterpretation(*this, DCM_PhotometricInterpretation, ElementBase::Mandatory)
	, rows(*this, DCM_Rows, ElementBase::Mandatory)
	, columns(*this, DCM_Columns, ElementBase::Mandatory)
	, bitsAllocated(*this, DCM_BitsAllocated, ElementBase::Mandatory)
	, bitsStored(*this, DCM_BitsStored, ElementBase::Mandatory)
	, highBit(*this, DCM_HighBit, ElementBase::Mandatory)
	, pixelRepresentation(*this, DCM_PixelRepresentation, ElementBase::Mandatory)
	, planarConfiguration(*this, DCM_PlanarConfiguration)
	, numberOfFrames(*this, DCM_NumberOfFrames)
	, pixelData(*this, DCM_PixelData, ElementBase::Mandatory)
	, pixelSpacing(*this, DCM_PixelSpacing)
	, rescaleSlope(*this, DCM_RescaleSlope)
	, rescaleIntercept(*this, DCM_RescaleIntercept)
	, frameTime(*this, DCM_FrameTime)
	, frameTimeVector(*this, DCM_FrameTimeVector)
	, redPaletteDescriptor(*this, DCM_RedPaletteColorLookupTableDescriptor)
	, greenPaletteDescriptor(*this, DCM_GreenPaletteColorLookupTableDescriptor)
	, bluePaletteDescriptor(*this, DCM_BluePaletteColorLookupTableDescriptor)
{
	// Planar configuration says how several samples are laid out, so it applies to RGB with 3
	// samples but not to grey with 1. The count is read when the condition runs, and the lambda
	// keeps `this`, so the module must stay at its address.
	planarConfiguration.setCondition([this] { return samplesPerPixel.value() > 1; });
}

}    // namespace Talvoren::Dicom
