/*
 * Fits a 3D probe geometry to the boundary of a volume's data region. `detectPoints` scans columns
 * along z and sorts the changes between empty and filled voxels into start, end and side points.
 * The fits then refine the geometry and the apex by Levenberg-Marquardt, passing results on
 * through the object's members, so their order counts: the end sphere gives the apex about which
 * the angles are measured, and the angles give the side faces that `fitTopSphere` strips from the
 * start points. `checkVolumeExtent` compares the box implied by the result with the image size.
 */
#include "us/processing/DetectionState.h"

#include "sdk/lib/LevenbergMarquardt.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <stdexcept>

namespace Talvoren::US {

namespace {

using namespace ProbeFit;

constexpr int kMaxIterations = 1000;
constexpr double kLambda0 = 0.01;
constexpr double kEps1 = 1e-5;
constexpr double kEps2 = 1e-4;
constexpr double kElevationalEps = 1e-4;

double radians(double degrees)
{
	return degrees * std::numbers::pi / 180.0;
}

double degrees(double radians)
{
	return radians * 180.0 / std::numbers::pi;
}

// Failure as the fits read the optimiser's codes.
bool failed(int code)
{
	return code < 0 || code == LevenbergMarquardt::IterationLimit;
}

// A fit needs more points than twice its parameters; with fewer the optimiser
// would "converge" on too little (on nothing, for an empty list).
void requirePoints(const char* failure, size_t count, int parameters, const char* what)
{
	// One parameter needs 3 points, the five of the end sphere need 11.
	const size_t needed = 2 * static_cast<size_t>(parameters) + 1;
	if (count < needed)
		throw std::runtime_error(fmt::format("{}: {} {}, at least {} needed", failure, count, what, needed));
}

// Called before a result is stored, so that a NaN or infinity does not reach the members later
// fits read.
void requireFinite(const char* failure, const Eigen::VectorXd& parameters)
{
	if (!parameters.allFinite())
		throw std::runtime_error(fmt::format("{}: the result is not finite", failure));
}

bool isData(double value)
{
	// NaN compares unequal to zero, so it counts as data too.
	return value != 0.0;
}

// Each sampled column is scanned twice: down from the last slice to the first data, which is the
// start surface on the probe's side, and up from slice 0 to the end surface. Side points are start
// points as well: where a side face slants, the topmost data voxel of a column has one empty
// neighbour in its own slice.
template <typename T>
void collectPoints(const MemImage& image, DetectionState& state)
{
	const Eigen::Vector3i n = image.dimensions();
	const Eigen::Vector3d s = image.spacing();
	const long W = n.x();
	const long H = n.y();
	const long D = n.z();
	const long channels = image.channels();
	const T* data = static_cast<const T*>(image.data());
	// x runs fastest, then y, then z, with channels interleaved; only the first channel is looked
	// at.
	auto at = [&](long i, long j, long k) { return isData(static_cast<double>(data[((k * H + j) * W + i) * channels])); };

	if (H < 4)
		return;
	// The margins keep all four neighbours read below inside the slice. A width of 10 samples
	// columns 1 and 5.
	for (long j = 1; j < H - 2; j += 4)
		for (long i = 1; i < W - 2; i += 4)
		{
			// The scan gives up at slice 1, so a column with data in slices 0 and 1 alone yields
			// no start point.
			long k = D - 1;
			while (k >= 2 && !at(i, j, k))
				--k;
			// Data reaching the last slice leaves the start surface outside the volume.
			if (k >= 2 && k != D - 1)
			{
				// The surface lies halfway between the last filled voxel and the empty one above
				// it: k = 60 with 0.5 mm slices gives z = 30.25.
				const Eigen::Vector3d point(i * s.x(), j * s.y(), (k + 0.5) * s.z());
				state.startPoints.push_back(point);
				// The order must match the indices of `sidePoints`: lateral min, elevational min,
				// elevational max, lateral max.
				const long neighbours[4][2] = {{i - 1, j}, {i, j - 1}, {i, j + 1}, {i + 1, j}};
				int empty = -1;
				int emptyCount = 0;
				// Counting stops at the second empty neighbour: such a point sits on an edge
				// between faces and would mislead the fit of either.
				for (int m = 0; m < 4 && emptyCount < 2; ++m)
					if (!at(neighbours[m][0], neighbours[m][1], k))
					{
						empty = m;
						++emptyCount;
					}
				if (emptyCount == 1)
					state.sidePoints[static_cast<size_t>(empty)].push_back(point);
			}
			k = 0;
			while (k < D && !at(i, j, k))
				++k;
			// Data reaching slice 0 leaves the end surface outside the volume.
			if (k < D && k > 0)
				state.endPoints.emplace_back(i * s.x(), j * s.y(), (k - 0.5) * s.z());
		}
}

// One lateral model fitted from angle 0: the sum of squared residuals at the
// result, or 100·N·maxSpacing² (far above the acceptance limit) when the
// optimiser failed.
template <typename Residuals, typename Jacobian>
double fitOneAngle(const DetectionState::Points& points, double& angle, Residuals residuals, Jacobian jacobian, double maxSpacing)
{
	LevenbergMarquardt lm;
	lm.init(1, static_cast<int>(points.size()));
	Eigen::VectorXd x = Eigen::VectorXd::Zero(1);
	const int code = optimizeLM(lm, x, points, residuals, jacobian, kMaxIterations, kEps1, kEps2, nullptr, kLambda0);
	// Written even when the optimiser failed, so callers have to judge the returned sum before
	// they use the angle.
	angle = x[0];
	if (failed(code) || !x.allFinite())
		return 100.0 * static_cast<double>(points.size()) * maxSpacing * maxSpacing;
	// The residuals are evaluated again at the result, which lets two models fitted to the same
	// points be compared by their sums.
	Eigen::VectorXd r(static_cast<long>(points.size()));
	residuals(x, points, r);
	return r.squaredNorm();
}

void eraseNear(DetectionState::Points& points, const Eigen::Vector3d& centre, double distance)
{
	std::erase_if(points, [&](const Eigen::Vector3d& p) { return (p - centre).norm() < distance; });
}

}    // namespace

DetectionState::DetectionState(SharedImageSet& input)
    : input(input)
{
}

FrameGeometryConvex3D& DetectionState::convexGeometry()
{
	if (!geometry.convex.has_value())
		geometry.convex.emplace();
	return *geometry.convex;
}

void DetectionState::detectPoints()
{
	SharedImage* shared = input.get(-1);
	const MemImage* image = shared ? shared->mem() : nullptr;
	if (!image)
		throw std::runtime_error("No image in SharedImageSet");
	const Eigen::Vector3i n = image->dimensions();
	// The largest voxel edge sets the scale of the tolerances in `fitLateralAngles` and
	// `removePoints`.
	maxSpacing = image->spacing().maxCoeff();
	// Only a starting point for `fitEndSphere`: a volume of 200 x 100 x 300 voxels starts with the
	// apex at (100, 50, 300) and an end depth of 300.
	apex = Eigen::Vector3d(0.5 * n.x(), 0.5 * n.y(), n.z());
	geometry.beamEndDepth = static_cast<double>(n.z());
	for (Points& side : sidePoints)
		side.clear();
	startPoints.clear();
	endPoints.clear();
	// The lambda's argument serves only to carry the pixel type into the template.
	dispatchPixelType(image->descriptor().pixelType(), [&](auto value) { collectPoints<decltype(value)>(*image, *this); });
}

void DetectionState::fitEndSphere()
{
	constexpr const char* failure = "failed to fit end sphere";
	requirePoints(failure, endPoints.size(), 5, "end points");
	LevenbergMarquardt lm;
	lm.init(5, static_cast<int>(endPoints.size()));
	Eigen::VectorXd x(5);
	// Parameter order: the three apex coordinates, the end depth, the elevational offset. The code
	// after the fit reads them back by these positions.
	x << apex, geometry.beamEndDepth.value(), 0.0;
	const int code = optimizeLM(lm, x, endPoints, beamEndEps, beamEndJ, kMaxIterations, kEps1, kEps2, nullptr, kLambda0);
	if (failed(code))
		throw std::runtime_error(failure);
	requireFinite(failure, x);
	geometry.beamEndDepth = x[3];
	apex = x.head<3>();
	// Stored negated; the lateral and top fits recover the offset as `-zAxialMin`.
	convexGeometry().zAxialMin = -x[4];
	// Near the apex the side faces are a few voxels apart and their points
	// tell the angles badly.
	for (Points& side : sidePoints)
		eraseNear(side, apex, geometry.beamEndDepth.value() / 3.0);
}

void DetectionState::fitElevationalAngles()
{
	constexpr const char* failure = "failed to fit elevational angle";
	const Eigen::Vector3d centre = apex;
	auto residuals = [&](const Eigen::VectorXd& p, const Points& q, Eigen::VectorXd& r) { angleElevationalEps(p, q, r, centre); };
	auto jacobian = [&](const Eigen::VectorXd& p, const Points& q, Eigen::MatrixXd& J) { angleJ(p, q, J, centre); };
	Eigen::VectorXd angles[2];
	for (int side = 0; side < 2; ++side)
	{
		// Index 1 holds the elevational minimum face, index 2 the maximum.
		const Points& points = sidePoints[side == 0 ? 1 : 2];
		requirePoints(failure, points.size(), 1, "side points");
		LevenbergMarquardt lm;
		lm.init(1, static_cast<int>(points.size()));
		angles[side] = Eigen::VectorXd::Zero(1);
		const int code = optimizeLM(lm, angles[side], points, residuals, jacobian, kMaxIterations, kElevationalEps, kElevationalEps, nullptr, kLambda0);
		if (failed(code))
			throw std::runtime_error(failure);
		requireFinite(failure, angles[side]);
	}
	// Reached only when both sides were fitted, so a failure on one leaves the stored angles
	// untouched. Angles of -0.35 and 0.35 radians are stored as a minimum of about -20.05 and a
	// span of about 40.11 degrees.
	FrameGeometryConvex3D& convex = convexGeometry();
	convex.steeringElevationalMin = degrees(angles[0][0]);
	convex.steeringElevationalSpan = degrees(angles[1][0] - angles[0][0]);
}

double DetectionState::fitLateralAnglePyramid(const Points& points, double& angle)
{
	const Eigen::Vector3d centre = apex;
	return fitOneAngle(
	    points, angle, [&](const Eigen::VectorXd& p, const Points& q, Eigen::VectorXd& r) { angleLateralPyramidEps(p, q, r, centre); },
	    [&](const Eigen::VectorXd& p, const Points& q, Eigen::MatrixXd& J) { angleJ(p, q, J, centre); }, maxSpacing);
}

double DetectionState::fitLateralAngleConvex(const Points& points, double& angle)
{
	const Eigen::Vector3d centre = apex;
	const double offset = -convexGeometry().zAxialMin.value();
	return fitOneAngle(
	    points, angle, [&](const Eigen::VectorXd& p, const Points& q, Eigen::VectorXd& r) { angleLateralEps(p, q, r, centre, offset); },
	    [&](const Eigen::VectorXd& p, const Points& q, Eigen::MatrixXd& J) { angleLateralJ(p, q, J, centre, offset); }, maxSpacing);
}

void DetectionState::fitLateralAngles()
{
	FrameGeometryConvex3D& convex = convexGeometry();
	// Which message a failure gets depends on the model, chosen only below.
	requirePoints("failed to fit lateral angle", sidePoints[0].size(), 1, "side points");
	requirePoints("failed to fit lateral angle", sidePoints[3].size(), 1, "side points");
	double pyramidAngle = 0.0;
	double convexAngle = 0.0;
	// Both models are tried on the lateral minimum face alone and the smaller sum wins; the other
	// face must then fit the same model. A tie goes to convex, which includes both optimisers
	// failing, and is then rejected by the limit.
	const double pyramidError = fitLateralAnglePyramid(sidePoints[0], pyramidAngle);
	const double convexError = fitLateralAngleConvex(sidePoints[0], convexAngle);
	const bool pyramid = convexError > pyramidError;
	convex.pyramidMode = pyramid;
	// For 200 points and a spacing of 0.5 the limit is 250, while a failed fit reports 5000.
	auto limit = [&](const Points& points) { return 5.0 * static_cast<double>(points.size()) * maxSpacing * maxSpacing; };

	double minimum = 0.0;
	double maximum = 0.0;
	if (pyramid)
	{
		constexpr const char* failure = "failed to fit lateral angle in pyramid mode";
		// A pyramid has a single apex for both directions, so the offset found by `fitEndSphere`
		// has to be close to zero.
		if (std::abs(convex.zAxialMin.value()) > 2.0)
			throw std::runtime_error("zdiff is non-zero in pyramid mode");
		if (pyramidError > limit(sidePoints[0]))
			throw std::runtime_error(failure);
		minimum = pyramidAngle;
		if (fitLateralAnglePyramid(sidePoints[3], maximum) > limit(sidePoints[3]))
			throw std::runtime_error(failure);
	}
	else
	{
		constexpr const char* failure = "failed to fit lateral angle";
		if (convexError > limit(sidePoints[0]))
			throw std::runtime_error(failure);
		minimum = convexAngle;
		if (fitLateralAngleConvex(sidePoints[3], maximum) > limit(sidePoints[3]))
			throw std::runtime_error(failure);
	}
	convex.steeringLateralMin = degrees(minimum);
	convex.steeringLateralSpan = degrees(maximum - minimum);
}

void DetectionState::removePoints(Points& points, const Eigen::VectorXd& residuals) const
{
	if (residuals.size() != static_cast<long>(points.size()))
		throw std::runtime_error("error in removePoints: inconsistent dimension");
	// With a spacing of 0.5 the limit is 1.25: a residual of 1.0 removes its point, 1.2 (squared
	// 1.44) keeps it.
	const double limit = 5.0 * maxSpacing * maxSpacing;
	size_t kept = 0;
	for (size_t i = 0; i < points.size(); ++i)
	{
		const double r = residuals[static_cast<long>(i)];
		// Written as a negation so that a point with a NaN residual is kept. Compacting in place
		// works because `kept` never passes i.
		if (!(r * r < limit))
			points[kept++] = points[i];
	}
	points.resize(kept);
}

void DetectionState::fitTopSphere()
{
	constexpr const char* failure = "failed to fit top sphere";
	FrameGeometryConvex3D& convex = convexGeometry();
	// Read before the end of this method gives `zAxialMin` its final value. A second run, or a
	// lateral fit after this one, would take that final value for the offset, so start again from
	// `fitEndSphere`.
	const double d = -convex.zAxialMin.value();
	const Eigen::Vector3d centre = apex;
	// A copy, since the fallback below still needs the full list.
	Points points = startPoints;

	auto removeFace = [&](double angleDegrees, auto residualFunction) {
		Eigen::VectorXd a(1);
		a[0] = radians(angleDegrees);
		// Sized on each call, because the previous face may have shortened the list.
		Eigen::VectorXd r(static_cast<long>(points.size()));
		residualFunction(a, r);
		removePoints(points, r);
	};
	const double elevationalMin = convex.steeringElevationalMin.value();
	const double elevationalMax = elevationalMin + convex.steeringElevationalSpan.value();
	const double lateralMin = convex.steeringLateralMin.value();
	const double lateralMax = lateralMin + convex.steeringLateralSpan.value();
	auto elevational = [&](const Eigen::VectorXd& a, Eigen::VectorXd& r) { angleElevationalEps(a, points, r, centre); };
	removeFace(elevationalMin, elevational);
	removeFace(elevationalMax, elevational);
	if (convex.pyramidMode.value())
	{
		auto lateral = [&](const Eigen::VectorXd& a, Eigen::VectorXd& r) { angleLateralPyramidEps(a, points, r, centre); };
		removeFace(lateralMin, lateral);
		removeFace(lateralMax, lateral);
	}
	else
	{
		auto lateral = [&](const Eigen::VectorXd& a, Eigen::VectorXd& r) { angleLateralEps(a, points, r, centre, d); };
		removeFace(lateralMin, lateral);
		removeFace(lateralMax, lateral);
	}

	if (points.empty())
	{
		// Every start point lies on a side face: the nearest of them bounds the start depth.
		double start = geometry.beamEndDepth.value();
		for (const Eigen::Vector3d& p : startPoints)
			start = std::min(start, offsetVector(p, centre, d).norm());
		geometry.beamStartDepth = start;
	}
	else
	{
		// No points left is handled above, but one or two are an error: too few to fit and yet not
		// explained by the side faces.
		requirePoints(failure, points.size(), 1, "start points off the side faces");
		LevenbergMarquardt lm;
		lm.init(1, static_cast<int>(points.size()));
		Eigen::VectorXd x = Eigen::VectorXd::Constant(1, 20.0);
		auto residuals = [&](const Eigen::VectorXd& p, const Points& q, Eigen::VectorXd& r) { beamStartEps(p, q, r, centre, d); };
		auto jacobian = [&](const Eigen::VectorXd& p, const Points& q, Eigen::MatrixXd& J) { beamStartJ(p, q, J, centre, d); };
		const int code = optimizeLM(lm, x, points, residuals, jacobian, kMaxIterations, kEps1, kEps2, nullptr, kLambda0);
		if (failed(code))
			throw std::runtime_error(failure);
		requireFinite(failure, x);
		geometry.beamStartDepth = x[0];
	}
	if (convex.pyramidMode.value())
		convex.zAxialMin = 0.0;
	else
		convex.zAxialMin = convex.zAxialMin.value() + std::cos(radians(lateralMin)) * geometry.beamStartDepth.value();
}

void DetectionState::checkVolumeExtent() const
{
	const SharedImage* image = input.get(-1);
	if (!image)
		throw std::runtime_error("No image in SharedImageSet");
	// Without a convex part the check runs on the default values and does not create one, as this
	// method is const.
	const FrameGeometryConvex3D defaults;
	const FrameGeometryConvex3D& convex = geometry.convex.has_value() ? *geometry.convex : defaults;
	const double lateralMin = radians(convex.steeringLateralMin.value());
	const double lateralMax = lateralMin + radians(convex.steeringLateralSpan.value());
	const double elevationalMin = radians(convex.steeringElevationalMin.value());
	const double elevationalMax = elevationalMin + radians(convex.steeringElevationalSpan.value());
	const bool pyramid = convex.pyramidMode.value();
	const double S = geometry.beamStartDepth.value();
	const double E = geometry.beamEndDepth.value();
	// Undoes the last step of `fitTopSphere` to get the convex offset back: 25 - (-15) = 40. The
	// elevational radius is shorter than the end depth by that amount, 110 for an end depth of
	// 150.
	const double A = std::cos(lateralMin) * S - convex.zAxialMin.value();
	const double Re = pyramid ? E : E - A;
	// Height of the upper edge of the start surface, with beams running towards negative z. For
	// lateral angles of -60 and 60 degrees and a start depth of 50 it is -25, or 15 once the
	// convex offset of 40 is added.
	double t = std::max(-std::cos(lateralMax) * S, -std::cos(lateralMin) * S);
	if (!pyramid)
		t += A;
	// An edge below the elevational apex rises as the beam tilts, so the steeper elevational angle
	// decides: -25 at 30 degrees becomes about -21.65.
	if (t < 0.0)
		t = std::max(std::cos(elevationalMin) * t, std::cos(elevationalMax) * t);
	const Eigen::Vector3d extent((std::sin(lateralMax) - std::sin(lateralMin)) * E, (std::sin(elevationalMax) - std::sin(elevationalMin)) * Re,
	                             t + Re);
	// Continuing the convex example, the z extent is 15 + 110 = 125 mm, or 250 voxels of 0.5 mm;
	// image depths from 248 to 252 pass.
	const Eigen::Vector3d voxels = extent.cwiseQuotient(image->descriptor().spacing()).array().ceil();
	const Eigen::Vector3d dims = image->descriptor().dimensions().cast<double>();
	// A NaN extent fails too: the comparison below is false for it.
	for (int a = 0; a < 3; ++a)
		if (!(std::abs(voxels[a] - dims[a]) < 3.0))
			throw std::runtime_error("FrameGeometry3D inconsistent with image dimension");
}

}    // namespace Talvoren::US
