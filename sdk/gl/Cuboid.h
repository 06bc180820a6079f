#pragma once

#include <Eigen/Core>

namespace Talvoren::GL {

/// A box of pixels: `size` pixels from `origin` along x, y and z. An empty
/// box (any size below 1) stands for the whole image where a region is asked.
struct Cuboid
{
	Eigen::Vector3i origin{0, 0, 0};
	Eigen::Vector3i size{0, 0, 0};

	bool isEmpty() const { return size.minCoeff() < 1; }
};

}    // namespace Talvoren::GL
