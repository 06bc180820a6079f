#pragma once

#include "sdk/dicom/Element.h"
#include "sdk/dicom/Module.h"
#include "sdk/dicom/SequenceItem.h"
#include "us/dicom/Sequence.h"

#include <string>

namespace Talvoren::Dicom {

/// The device attributes and the Sequence of Ultrasound Regions of an
/// ultrasound data set.
class UltrasoundROIModule : public Module
{
public:
	/// One region of the Sequence of Ultrasound Regions.
	class UltrasoundROI : public SequenceItem
	{
	public:
		explicit UltrasoundROI(DcmItem& item);

		Element<int> regionSpatialFormat;
		Element<int> regionLocationMinX0;
		Element<int> regionLocationMinY0;
		Element<int> regionLocationMaxX1;
		Element<int> regionLocationMaxY1;
		Element<int> referencePixelX0;
		Element<int> referencePixelY0;
		Element<int> physicalUnitsXDirection;
		Element<int> physicalUnitsYDirection;
		Element<double> physicalDeltaX;
		Element<double> physicalDeltaY;
	};

	explicit UltrasoundROIModule(DatasetModuleList& list);

	Element<std::string> manufacturer;
	Element<std::string> manufacturerModelName;
	Element<std::string> transducerData;
	Element<std::string> transducerType;
	Element<int> cineRate;
	Element<int> recommendedDisplayFrameRate;
	Sequence<UltrasoundROI> regions;
};

}    // namespace Talvoren::Dicom
