#pragma once

#include <cmath>
#include <numbers>

// Small helpers shared by the frame-geometry kinds.
namespace Talvoren::US::GeometryMath {

constexpr double toRadians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

constexpr double toDegrees(double radians)
{
	return radians * 180.0 / std::numbers::pi;
}

/// An angle (degrees) of a convex, steered convex or sector fan carried into
/// another coordinate system whose depth-to-lateral scale is `depthOverLateral`.
inline double convertedAngle(double degrees, double depthOverLateral)
{
	return toDegrees(std::atan2(std::tan(toRadians(degrees)), depthOverLateral));
}

/// Distance below which fan outlines are pulled inside the fan, so that an
/// outline drawn or hit-tested on the boundary counts as inside.
constexpr double kOutlineInset = 1e-7;

}    // namespace Talvoren::US::GeometryMath
