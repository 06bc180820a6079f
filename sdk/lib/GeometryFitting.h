#pragma once

#include <Eigen/Core>

#include <optional>
#include <vector>

/// Robust fits of simple shapes to 2D point sets (pixel positions of
/// detected edges and the like).
namespace Talvoren::Geometry {

/// Fits a line a·x + b·y + c = 0 to points that may hold outliers.
/// - `line`: receives (a, b, c) with a² + b² = 1;
/// - `inliers`: when not null, receives the indices of the points within
///   `threshold` of the line;
/// - `threshold`: the largest distance, in the points' units, at which a
///   point counts as lying on the line.
/// Random pairs of points (a fixed seed, so runs repeat) propose lines; the
/// one with most inliers is refined by least squares on its inliers.
/// Returns the fit error: the root mean square distance of the inliers to
/// the refined line; the largest finite double when fewer than 2 points
/// are given (then `line` is (0, 0, 0)).
double fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, Eigen::Vector3d& line, std::vector<int>* inliers, double threshold);

/// Fits a straight line to points in space by plain least squares (no
/// outliers expected): `point` receives the points' centroid, `direction`
/// the unit direction of their largest spread (the sign is open). `error`,
/// when given, receives the root mean square distance of the points to the
/// line. Fewer than 2 points give false (`point` the one point or zero,
/// `direction` zero, `error` 0); coincident points give a line along x with
/// error 0.
bool fitLine(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& point, Eigen::Vector3d& direction, double* error);

/// Fits a circle to points.
/// - `centre`, `radius`: the result; with `fixed` they also give the values
///   held fixed;
/// - `fixed`: three flags for centre x, centre y and radius: a set flag keeps
///   that value as given (null: none fixed);
/// - `error`: receives the root mean square distance of the points to the circle;
/// - `refine`: after the algebraic fit, minimise the geometric distances by
///   Gauss-Newton steps (fixed values are always honoured by a refinement).
/// Returns false, with `error` the largest finite double, for fewer than 3
/// points or points on one line.
bool fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius, const bool* fixed, double& error, bool refine);

/// The point that a tracked tool is pivoted about, from its poses.
struct PivotFit
{
	/// The pivot point in world coordinates: the centre of the sphere the sensor moves on.
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	/// The pivot point in the sensor's coordinates: from the sensor to the pivot.
	Eigen::Vector3d translation = Eigen::Vector3d::Zero();
	/// Mean distance (world units) between `centre` and the pivot point as each pose places it.
	double mean = 0.0;
};

/// Fits the pivot of sensor poses (homogeneous 4 × 4, sensor to world)
/// taken while the tool turns about one fixed point: the least-squares
/// solution of R_i · translation + t_i = centre over all poses. Nothing when
/// the poses cannot fix the point: fewer than two distinct orientations, or
/// turns all about one axis, which leaves the point open along that axis.
std::optional<PivotFit> fitSpherePivotingPoses(const std::vector<Eigen::Matrix4d>& poses);

}    // namespace Talvoren::Geometry
