#pragma once

#include "us/processing/ProbeGeometry3DFunctions.h"
#include "us/sweep/FrameGeometry3D.h"

#include <Eigen/Dense>

#include <array>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// What 3D probe geometry detection works on: the boundary points of a
/// Cartesian volume's data region and the geometry fitted to them.
///
/// Positions are in the volume's millimetre grid: voxel (i, j, k) lies at
/// (i·sx, j·sy, k·sz). x is lateral, y elevational, z axial; the beams run
/// towards decreasing z from an apex beyond the last slice.
///
/// The fits run in a fixed order, each reading what the earlier ones wrote:
/// `fitEndSphere` (apex, end depth, elevational offset), `fitElevationalAngles`,
/// `fitLateralAngles` (also pyramid or convex), `fitTopSphere` (start depth,
/// final `zAxialMin`). Each throws std::runtime_error with a message when it
/// fails, leaving what earlier fits wrote in place.
class DetectionState
{
public:
	using Points = ProbeFit::Points;

	explicit DetectionState(SharedImageSet& input);

	/// Collects the boundary points of the current image of the input (every
	/// fourth column in x and y) and resets the apex and end depth to their
	/// start values (voxel counts, see docs). Throws std::runtime_error
	/// "No image in SharedImageSet" without a current image.
	void detectPoints();

	void fitEndSphere();
	void fitElevationalAngles();
	void fitLateralAngles();
	/// Fits one lateral side face as a pyramid plane (convex: a cone about the
	/// offset centre); sets `angle` (radians) and returns the sum of squared
	/// residuals, or 100·N·maxSpacing² when the optimiser failed.
	double fitLateralAnglePyramid(const Points& points, double& angle);
	double fitLateralAngleConvex(const Points& points, double& angle);
	void fitTopSphere();
	/// Erases the points whose residual lies within sqrt(5)·maxSpacing (on a
	/// side face); the others keep their order.
	void removePoints(Points& points, const Eigen::VectorXd& residuals) const;
	/// Throws "FrameGeometry3D inconsistent with image dimension" unless the
	/// fitted geometry's box matches the current image's size within 3 voxels.
	void checkVolumeExtent() const;

	/// The geometry's convex part, created with defaults when missing.
	FrameGeometryConvex3D& convexGeometry();

	SharedImageSet& input;
	FrameGeometry3D geometry;
	Eigen::Vector3d apex = Eigen::Vector3d::Zero();
	std::array<Points, 4> sidePoints;    ///< lateral min, elevational min, elevational max, lateral max
	Points startPoints;
	Points endPoints;
	double maxSpacing = 1.0;
};

}    // namespace Talvoren::US
