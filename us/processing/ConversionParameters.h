#pragma once

#include "sdk/core/AlignedBox.h"

#include <Eigen/Dense>

namespace Talvoren::US {

/// Everything one 3D scan conversion works from, condensed from the
/// algorithm's settings and the first input volume, so that the CPU and the
/// GPU conversions read the same numbers.
///
/// Probe frame (millimetres): origin at the apex about which the elevational
/// steering turns, x lateral, y elevational, z axial with depth towards
/// negative z. Cartesian voxel (i, j, k) has its centre at the box's lower
/// corner + ((i, j, k) + 0.5) * spacing.
struct ConversionParameters
{
	Geometry::AlignedBox volumeBox;    ///< Cartesian box in the probe frame
	Eigen::Vector3d spacing = Eigen::Vector3d::Ones();
	Eigen::Vector3i dimensions = Eigen::Vector3i::Zero();    ///< Cartesian voxel counts
	double zdiff = 0.0;    ///< convex mode: distance of each lateral apex from the elevational apex
	Eigen::Vector3i scanlineDimensions = Eigen::Vector3i::Zero();    ///< samples, lateral beams, elevational beams
	double steeringLateralMin = 0.0;        ///< radians
	double steeringLateralSpan = 0.0;       ///< radians
	double steeringElevationalMin = 0.0;    ///< radians
	double steeringElevationalSpan = 0.0;   ///< radians
	double beamStartDepth = 0.0;    ///< millimetres
	double beamEndDepth = 0.0;      ///< millimetres
	bool pyramidMode = false;
	bool ensureInsideAboveZero = true;
	int interpolationMode = 1;    ///< 0 nearest, 1 linear
};

}    // namespace Talvoren::US
