#pragma once

#include <Eigen/Core>

#include <string>

namespace Talvoren {
class Properties;
}

namespace Talvoren::ML::detail {

/// Reads a 3-vector written as three numbers, two numbers (x and y; z comes
/// from `fallback`) or one number (all three components). Returns whether
/// one was read; otherwise `out` is `fallback`. Values that are not finite
/// are not read.
bool readVec3OrVec2OrScalar(const Properties& properties, const std::string& key, Eigen::Vector3d& out,
	const Eigen::Vector3d& fallback);

}    // namespace Talvoren::ML::detail
