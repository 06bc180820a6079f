#pragma once

#include "us/processing/ConversionParameters.h"

#include <Eigen/Dense>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace Talvoren {
class MemImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::Tools {

/// What a 3D probe held over the phantom records: a few scanline volumes
/// (samples × lateral beams × elevational beams) of the phantom's
/// echogenicity, without speckle, the probe moving a little between volumes.
///
/// The probe: beams from 20 to 100 mm, lateral -35° over 70°, elevational
/// -30° over 60°, `zAxialMin` 5 mm; convex or a pyramid. Its apex lies
/// 25 mm above the skin over the phantom's centre, beams pointing into the
/// tissue.
class ScanlineVolumes3D
{
public:
	struct Settings
	{
		bool pyramid = false;
		int volumes = 3;
		Eigen::Vector3i dimensions{200, 64, 48};
		/// `zAxialMin` of a convex probe, millimetres (5 when not given).
		std::optional<double> zAxialMin;
	};

	explicit ScanlineVolumes3D(Settings settings);

	/// The conversion record of the probe (its Cartesian grid left empty).
	const US::ConversionParameters& probe() const { return m_probe; }
	/// Where a point of the probe frame of volume `index` lies in the phantom.
	Eigen::Vector3d probeToPhantom(const Eigen::Vector3d& point, int index) const;

	/// The volumes with the geometry as a `FrameGeometry3D` component, or as
	/// the "MetaData" property block the vendor readers write.
	std::unique_ptr<SharedImageSet> create(bool asMetadataBlock) const;

	/// Pearson's correlation of a Cartesian volume converted from volume
	/// `index` with the phantom at the same voxel centres, over the voxels
	/// the conversion filled (non-zero); `params` is the conversion's record.
	/// `voxels` receives how many voxels counted.
	double correlationWithPhantom(const MemImage& cartesian, const US::ConversionParameters& params, int index, long long* voxels = nullptr) const;

	/// Writes FOLDER/scanlines.tvf and FOLDER/scanlines-metadata.tvf.
	bool write(const std::filesystem::path& folder, std::string* error) const;

private:
	Settings m_settings;
	US::ConversionParameters m_probe;
};

}    // namespace Talvoren::Tools
