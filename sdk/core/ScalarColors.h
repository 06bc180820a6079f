#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvoren::Math {

/// Colours (RGB in [0, 1]) for scalar values on a blue - cyan - green -
/// yellow - red ramp from `minimum` to `maximum`; values outside are clamped.
/// `minimum` and `maximum` both 0 take the range of the values; a range of
/// one value gives blue for all. Non-finite values are grey.
std::vector<Eigen::Vector3d> convertScalarsToColors(const std::vector<double>& values, double minimum, double maximum);

}    // namespace Talvoren::Math
