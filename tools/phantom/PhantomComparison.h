#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Tools {

class ConvexProbe;

/// How well a volume compounded from a recording matches the phantom the
/// recording was made of, over the voxels the sweep covered: those lying
/// between two neighbouring frames and inside both frames' fans (shrunk by
/// `margin` millimetres, so that a voxel whose value mixes in the black
/// outside the fan does not count).
class PhantomComparison
{
public:
	struct Result
	{
		/// Pearson's correlation of volume and phantom over the covered voxels.
		double correlation = 0.0;
		std::int64_t coveredVoxels = 0;
		std::int64_t voxels = 0;
	};

	/// `frames`: every frame's image-to-world pose, in sweep order. Nothing
	/// (and `error`) when the inputs cannot be compared or no voxel is covered.
	static std::optional<Result> compare(const SharedImageSet& volume, const SharedImageSet& phantom,
	                                     const std::vector<Eigen::Matrix4d>& frames, const ConvexProbe& probe, double margin,
	                                     std::string* error);
};

}    // namespace Talvoren::Tools
