#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/dicom/DatasetHandler.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// Where the scanlines of a vendor 3D volume lie, in the units of the
/// "MetaData" block (degrees, millimetres).
struct ScanlineGeometry
{
	double lateralMin = 0.0;
	double lateralSpan = 0.0;
	double elevationalMin = 0.0;
	double elevationalSpan = 0.0;
	double axialMin = 0.0;
	double axialSpan = 0.0;
	double zAxialMin = 0.0;
	double beamStartDepth = 0.0;
	double beamEndDepth = 0.0;
	bool pyramidMode = false;

	/// Writes the "MetaData" block (created when missing) in its key order
	/// and sets the set's `FrameGeometry3D` (got or created) with its convex
	/// part; the geometry's scanline counts stay as they are.
	void applyTo(SharedImageSet& set) const;
};

/// What the two vendor 3D scanline handlers share: their three settings, and
/// the handing out of scanline sets before the Cartesian sets converted from
/// them.
class ScanlineVolumeDatasetHandler : public Dicom::DatasetHandler
{
public:
	~ScanlineVolumeDatasetHandler() override;

	Parameter<bool> loadScreencapture{"loadScreencapture", false, this};
	Parameter<bool> loadScanlines{"loadScanlines", true, this};
	Parameter<bool> loadCartesian{"loadCartesian", false, this};

	/// The Cartesian volumes of a scanline set (3D scan conversion with the
	/// set's own geometry), or null after a level-3 line "Could not create
	/// scanconverted volumes" under `category`.
	static std::unique_ptr<SharedImageSet> scanConvert(SharedImageSet& scanlines, Progress* progress, const char* category);
	/// Adds a `TagStoreDataComponent` of the one data set unless the set has one.
	static void attachTagStore(SharedImageSet& set, const std::shared_ptr<DcmDataset>& dataset);

protected:
	ScanlineVolumeDatasetHandler();
	/// Output asked for at all.
	bool wantsOutput() const { return loadScanlines.value() || loadCartesian.value(); }
};

}    // namespace Talvoren::US
