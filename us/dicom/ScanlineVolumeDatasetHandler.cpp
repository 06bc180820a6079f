/*
 * Holds what scanline volume loaders share: publishing the probe geometry on an image set,
 * converting scanlines to Cartesian volumes, and attaching the source data set. Conversion takes a
 * finished scanline set as input and reports failure through the log and a null result.
 */
#include "us/dicom/ScanlineVolumeDatasetHandler.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversion3D.h"
#include "us/sweep/FrameGeometry3D.h"

namespace Talvoren::US {

// The angles go to both the properties and the `FrameGeometry3D` component, so a change to one
// side needs the same change on the other. The axial span and minimum go only to the properties,
// the beam depths only to the component.
void ScanlineGeometry::applyTo(SharedImageSet& set) const
{
	Properties* block = set.properties().subProperties("MetaData", true);
	block->setParam("beamLateralSpan", lateralSpan);
	block->setParam("beamLateralMin", lateralMin);
	block->setParam("zLateralSpan", elevationalSpan);
	block->setParam("zLateralMin", elevationalMin);
	block->setParam("beamAxialSpan", axialSpan);
	block->setParam("beamAxialMin", axialMin);
	block->setParam("zAxialMin", zAxialMin);
	block->setParam("pyramidMode", pyramidMode);

	auto& geometry = set.components().getOrCreate<FrameGeometry3D>();
	geometry.beamStartDepth = beamStartDepth;
	geometry.beamEndDepth = beamEndDepth;
	FrameGeometryConvex3D convex;
	convex.steeringLateralMin = lateralMin;
	convex.steeringLateralSpan = lateralSpan;
	convex.steeringElevationalMin = elevationalMin;
	convex.steeringElevationalSpan = elevationalSpan;
	convex.zAxialMin = zAxialMin;
	convex.pyramidMode = pyramidMode;
	// Replaces the whole convex description, so nothing from an earlier call survives in it.
	geometry.convex = convex;
}

ScanlineVolumeDatasetHandler::ScanlineVolumeDatasetHandler()
{
	loadScreencapture.setLabel("Load Screencapture");
	loadScanlines.setLabel("Load Scanlines");
	loadCartesian.setLabel("Load Cartesian");
}

ScanlineVolumeDatasetHandler::~ScanlineVolumeDatasetHandler() = default;

std::unique_ptr<SharedImageSet> ScanlineVolumeDatasetHandler::scanConvert(SharedImageSet& scanlines, Progress* progress, const char* category)
{
	std::unique_ptr<SharedImageSet> cartesian;
	try
	{
		ScanConversion3D conversion(&scanlines);
		conversion.setProgress(progress);
		conversion.compute();
		cartesian = conversion.takeOutput().extractFirstImage();
	}
	catch (const std::exception& e)
	{
		// `cartesian` is still null here, so the general warning below follows this one.
		// Exceptions not derived from `std::exception` pass on to the caller.
		Log::logf(Log::Warning, category, "3D scan conversion failed: {}", e.what());
	}
	if (!cartesian)
		Log::log(Log::Warning, category, "Could not create scanconverted volumes");
	return cartesian;
}

void ScanlineVolumeDatasetHandler::attachTagStore(SharedImageSet& set, const std::shared_ptr<DcmDataset>& dataset)
{
	// A set that already has a tag store keeps it, so a repeated call changes nothing, even with
	// another data set.
	if (!set.components().get<Dicom::TagStoreDataComponent>())
		set.components().add(std::make_unique<Dicom::TagStoreDataComponent>(std::vector<std::shared_ptr<DcmDataset>>{dataset}));
}

}    // namespace Talvoren::US
