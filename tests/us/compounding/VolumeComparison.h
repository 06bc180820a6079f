#pragma once

// Comparing a compounded volume with a reference volume: trilinear samples
// and Pearson's correlation of value pairs.

#include "sdk/core/MathUtils.h"

#include <Eigen/Core>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace Talvoren::US::Test {

// Trilinear value of a volume at a point in its pixel coordinates; false outside.
inline bool sample(const uint8_t* data, const Eigen::Vector3i& dims, const Eigen::Vector3d& p, double& value)
{
	const double fx = std::floor(p.x()), fy = std::floor(p.y()), fz = std::floor(p.z());
	if (fx < 0 || fy < 0 || fz < 0 || fx + 1 >= dims.x() || fy + 1 >= dims.y() || fz + 1 >= dims.z())
		return false;
	const int x = static_cast<int>(fx), y = static_cast<int>(fy), z = static_cast<int>(fz);
	const double wx = p.x() - fx, wy = p.y() - fy, wz = p.z() - fz;
	const size_t row = static_cast<size_t>(dims.x());
	const size_t plane = row * static_cast<size_t>(dims.y());
	const uint8_t* c = data + static_cast<size_t>(z) * plane + static_cast<size_t>(y) * row + static_cast<size_t>(x);
	auto lerp = [](double a, double b, double w) { return a + (b - a) * w; };
	const double near = lerp(lerp(c[0], c[1], wx), lerp(c[row], c[row + 1], wx), wy);
	const double far = lerp(lerp(c[plane], c[plane + 1], wx), lerp(c[plane + row], c[plane + row + 1], wx), wy);
	value = lerp(near, far, wz);
	return true;
}

// Pearson's correlation of value pairs, as the platform gathers it.
using Correlation = Math::Correlation;

}    // namespace Talvoren::US::Test
