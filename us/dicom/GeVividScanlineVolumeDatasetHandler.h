#pragma once

#include "us/dicom/ScanlineVolumeDatasetHandler.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren::US {

/// GE Vivid 3D recordings: every 3D SimplexMovie of the private movie tree
/// (group 7FE1; docs/formats.md) with an elevational opening becomes a set
/// of scanline volumes with the probe geometry ("MetaData" and
/// `FrameGeometry3D`) and, on request, the Cartesian volumes of 3D scan
/// conversion. Log category "US.DicomGeVividScanlineVolume".
class GeVividScanlineVolumeDatasetHandler : public ScanlineVolumeDatasetHandler
{
public:
	GeVividScanlineVolumeDatasetHandler();
	~GeVividScanlineVolumeDatasetHandler() override;

	/// With no output asked for, takes nothing. Otherwise takes the data sets
	/// with 3D scanline movies, leaving them for the image path too with
	/// `loadScreencapture`.
	Split split(const Datasets& datasets) override;
	/// Every scanline set, then every Cartesian set, as asked for.
	std::unique_ptr<OwningDataList> load(const std::shared_ptr<DcmDataset>& dataset, Progress* progress) override;
	std::string name() const override { return "Ultrasound GE Vivid 3D"; }

	/// Some SimplexMovie has an "ElevationWidth" that is not 0.
	static bool hasGeVividVolumeData(DcmDataset& dataset);
	/// One set per 3D SimplexMovie with frames, in file order.
	static std::vector<std::unique_ptr<SharedImageSet>> readGeVividScanlineVolumes(DcmDataset& dataset, Progress* progress);
};

}    // namespace Talvoren::US
