/*
 * Ties the members of an ultrasound module, and of each region in its sequence, to their DICOM
 * tags; no value is interpreted here, so a caller reads units, deltas and rates through the
 * elements as they are.
 */
#include "us/dicom/UltrasoundROIModule.h"

#include <dcmtk/dcmdata/dcdeftag.h>

namespace Talvoren::Dicom {

// The base is built first, because each element takes this item as its owner. Members initialise
// in the order the class declares them, so add a new element at the same place there and here.
UltrasoundROIModule::UltrasoundROI::UltrasoundROI(DcmItem& item)
	: SequenceItem(item)
	, regionSpatialFormat(*this, DCM_RegionSpatialFormat, ElementBase::Mandatory)
	, regionLocationMinX0(*this, DCM_RegionLocationMinX0, ElementBase::Mandatory)
	, regionLocationMinY0(*this, DCM_RegionLocationMinY0, ElementBase::Mandatory)
	, regionLocationMaxX1(*this, DCM_RegionLocationMaxX1, ElementBase::Mandatory)
	, regionLocationMaxY1(*this, DCM_RegionLocationMaxY1, ElementBase::Mandatory)
	, referencePixelX0(*this, DCM_ReferencePixelX0, ElementBase::Mandatory)
	, referencePixelY0(*this, DCM_ReferencePixelY0, ElementBase::Mandatory)
	, physicalUnitsXDirection(*this, DCM_PhysicalUnitsXDirection, ElementBase::Mandatory)
	, physicalUnitsYDirection(*this, DCM_PhysicalUnitsYDirection, ElementBase::Mandatory)
	, physicalDeltaX(*this, DCM_PhysicalDeltaX, ElementBase::Mandatory)
	, physicalDeltaY(*this, DCM_PhysicalDeltaY, ElementBase::Mandatory)
{
}

// Only the sequence itself is tied here; the elements inside an item are tied by the constructor
// of UltrasoundROI.
UltrasoundROIModule::UltrasoundROIModule(DatasetModuleList& list)
	: Module(list, 1)
	, manufacturer(*this, DCM_Manufacturer, ElementBase::Mandatory)
	, manufacturerModelName(*this, DCM_ManufacturerModelName, ElementBase::Mandatory)
	, transducerData(*this, DCM_TransducerData, ElementBase::Mandatory)
	, transducerType(*this, DCM_TransducerType, ElementBase::Mandatory)
	, cineRate(*this, DCM_CineRate, ElementBase::Mandatory)
	, recommendedDisplayFrameRate(*this, DCM_RecommendedDisplayFrameRate, ElementBase::Mandatory)
	, regions(*this, DCM_SequenceOfUltrasoundRegions, ElementBase::Mandatory)
{
}

}    // namespace Talvoren::Dicom
