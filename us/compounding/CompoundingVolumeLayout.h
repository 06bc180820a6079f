#pragma once

#include <Eigen/Core>

namespace Talvoren::US {

/// Spacing and voxel dimensions of a compounded volume, decided from the box
/// the sweeps cover, the requested spacing, a memory budget and the GPU's
/// largest 3D texture. Kept apart from the GPU work so that the rules can be
/// checked without a context.
struct CompoundingVolumeLayout
{
	double spacing = 0.0;                                 ///< isotropic voxel spacing in mm
	Eigen::Vector3i dimensions = Eigen::Vector3i::Zero();  ///< voxels along x, y, z
	bool clampedToTextureSize = false;                     ///< an axis exceeded the texture limit

	/// One and a half times the smallest pixel size, rounded up to 0.01 mm
	/// (sizes of 0.008 mm and below stay unrounded).
	static double automaticSpacing(double smallestPixelSize);

	/// `spacing` of 0 or less asks for the automatic spacing, and then a
	/// `memoryLimitMiB` of 0 or less means 512 MiB; an explicit spacing with a
	/// limit of 0 has no limit. `maxTextureSize` of 0 or less is no limit.
	static CompoundingVolumeLayout compute(const Eigen::Vector3d& extent, double spacing, int memoryLimitMiB,
	                                       double smallestPixelSize, int bytesPerVoxel, int maxTextureSize);
};

}    // namespace Talvoren::US
