/*
 * Checks a motion model that spreads a few control points over the frames of a sweep and turns
 * their six values each into one rigid pose per frame. Parameters go in through applyParameters
 * and come back out through matrices, matrix and parameters; fit goes the other way, from poses to
 * parameters. Point count and border use are set before parameters or a fit, because they decide
 * how many values are free. The last test also lets fit move the points themselves.
 */
#include "sdk/core/Pose.h"
#include "sdk/lib/MotionModel.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>

using namespace Talvoren;
using Eigen::Matrix4d;

namespace {

double maxDifference(const Matrix4d& a, const Matrix4d& b)
{
	return (a - b).cwiseAbs().maxCoeff();
}

// Takes the values in the order a control point stores them, three shifts and then three angles.
Matrix4d motionModelPose(double tx, double ty, double tz, double ax, double ay, double az)
{
	return Pose::eulerToMat(std::vector<double>{tx, ty, tz, ax, ay, az});
}

}    // namespace

TEST(MotionModel, ZerosGiveIdentitiesAndControlPointsAreMet)
{
	MotionModel model(21);
	model.setNumberOfControlPoints(5);
	EXPECT_EQ(model.controlPoints(), (std::vector<double>{0, 0.25, 0.5, 0.75, 1}));
	for (const Matrix4d& m : model.matrices())
		EXPECT_EQ(m, Matrix4d::Identity());

	// With both border points in use every point takes six values; frames 0,
	// 5, 10, 15 and 20 sit on the points and get their poses exactly.
	model.setUseBorderPoints(true, true);
	ASSERT_EQ(model.numberOfFreeParameters(), 30);
	std::vector<double> p;
	// Point 2, for example, gets 2, -4, 2, 6, -3, 8. Point 0 is not all zeros, as its last value
	// is 10, so a first border left pinned would show.
	for (int c = 0; c < 5; ++c)
		for (double v : {1.0 * c, -2.0 * c, 0.5 * c * c, 3.0 * c, -c * 1.5, 10.0 - c})
			p.push_back(v);
	model.applyParameters(static_cast<int>(p.size()), p.data());
	EXPECT_EQ(model.parameters(), p);
	const auto matrices = model.matrices();
	ASSERT_EQ(matrices.size(), 21u);
	for (int c = 0; c < 5; ++c)
		EXPECT_LT(maxDifference(matrices[static_cast<size_t>(5 * c)], Pose::eulerToMat(std::vector<double>(p.begin() + 6 * c, p.begin() + 6 * c + 6))), 1e-12)
			<< "control point " << c;
	// This covers the frames between points too: blending matrix entries linearly would lose the
	// orthonormal rotation there.
	for (const Matrix4d& m : matrices)
	{
		EXPECT_LT((m.topLeftCorner<3, 3>().transpose() * m.topLeftCorner<3, 3>() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
		EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
	}
	EXPECT_EQ(model.matrix(5), matrices[5]);
	// Frames outside 0 to 20 give the identity, not the nearest end's pose, which differs from it
	// here.
	EXPECT_EQ(model.matrix(-1), Matrix4d::Identity());
	EXPECT_EQ(model.matrix(21), Matrix4d::Identity());
}

TEST(MotionModel, PinnedBorderPointsTakeNoParametersAndListAsZeros)
{
	// The layout the parametric trajectory relies on: n inner points between
	// two pinned ends; parameters fill the inner points in order, missing
	// values count as zero, and the listing keeps every point's place.
	MotionModel model(11);
	model.setNumberOfControlPoints(4);
	EXPECT_FALSE(model.useFirstBorderPoint());
	EXPECT_FALSE(model.useLastBorderPoint());
	EXPECT_EQ(model.numberOfFreeParameters(), 12);
	// Seven values for twelve places: 1 to 6 fill point 1, 7 becomes the first value of point 2,
	// and its other five stay zero. In the listing of 4 x 6 entries they start at index 6, after
	// the pinned first point.
	const std::vector<double> inner = {1, 2, 3, 4, 5, 6, 7};
	model.applyParameters(static_cast<int>(inner.size()), inner.data());
	const std::vector<double> expected = {0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
	EXPECT_EQ(model.parameters(), expected);
	EXPECT_EQ(model.matrix(0), Matrix4d::Identity());
	EXPECT_EQ(model.matrix(10), Matrix4d::Identity());

	model.setUseBorderPoints(true, false);
	EXPECT_EQ(model.numberOfFreeParameters(), 18);

	// Positions must lie in [0, 1] and increase.
	for (const std::vector<double>& bad : {std::vector<double>{0, 0.5, 0.5, 1}, {0, 1.2}, {0.3, 0.1}, {0, std::nan(""), 1}})
		EXPECT_FALSE(model.setControlPoints(bad));
	// Some refused lists had two or three entries, so a count still at 4 shows that a refusal
	// leaves the old positions in place.
	EXPECT_EQ(model.numberOfControlPoints(), 4);
	EXPECT_TRUE(model.setControlPoints({0, 0.1, 1}));
	EXPECT_EQ(model.numberOfControlPoints(), 3);
}

TEST(MotionModel, FitRecoversAppliedParameters)
{
	struct Case
	{
		int frames, points;
		bool border;
	};
	// With three points and pinned ends one inner point is free, so six values; two points in use
	// at both borders give twelve.
	for (const Case c : {Case{50, 5, false}, Case{50, 5, true}, Case{12, 3, false}, Case{30, 2, true}, Case{7, 1, true}})
	{
		SCOPED_TRACE(testing::Message() << c.frames << " frames, " << c.points << " points, border " << c.border);
		MotionModel source(c.frames);
		source.setNumberOfControlPoints(c.points);
		source.setUseBorderPoints(c.border, c.border);
		std::vector<double> p;
		// Shifts stay within 8 and angles within 15. Large turns can be written with more than one
		// set of Euler angles, and then the entries could differ although the poses agree.
		for (int k = 0; k < source.numberOfFreeParameters(); ++k)
			p.push_back(std::sin(1.7 * k + 0.3) * (k % 6 < 3 ? 8.0 : 15.0));
		source.applyParameters(static_cast<int>(p.size()), p.data());

		MotionModel fitted(c.frames);
		fitted.setNumberOfControlPoints(c.points);
		fitted.setUseBorderPoints(c.border, c.border);
		ASSERT_TRUE(fitted.fit(source.matrices(), false));
		const auto a = source.parameters(), b = fitted.parameters();
		ASSERT_EQ(a.size(), b.size());
		for (size_t k = 0; k < a.size(); ++k)
			EXPECT_NEAR(b[k], a[k], 1e-9) << "entry " << k;
		EXPECT_LT(fitted.residual(), 1e-9);
	}

	MotionModel none(0);
	EXPECT_FALSE(none.fit({Matrix4d::Identity()}, false));
	MotionModel empty(10);
	empty.setNumberOfControlPoints(3);
	EXPECT_FALSE(empty.fit({}, false));
}

TEST(MotionModel, OptimisingPositionsLowersTheResidualOnAnOffGridKink)
{
	// A path that drifts along z, turns back at 37 % of the sweep (between the
	// evenly spaced points at 25 % and 50 %) and tilts a little on the way.
	const int frames = 61;
	std::vector<Matrix4d> path;
	for (int f = 0; f < frames; ++f)
	{
		const double s = static_cast<double>(f) / (frames - 1);
		// Both branches meet at 20 x 0.37 = 7.4, so the path bends without a jump. The bend falls
		// at 0.37 x 60 = 22.2, between frames 22 and 23.
		const double z = s < 0.37 ? 20.0 * s : 7.4 - 10.0 * (s - 0.37);
		path.push_back(motionModelPose(0, 0, z, 3.0 * s, 0, 0));
	}
	for (int points : {3, 5})
	{
		SCOPED_TRACE(points);
		MotionModel evenly(frames);
		evenly.setNumberOfControlPoints(points);
		evenly.setUseBorderPoints(true, true);
		// Copied before either fit, so both models start from the same even positions and border
		// settings.
		MotionModel moved = evenly;
		ASSERT_TRUE(evenly.fit(path, false));
		ASSERT_TRUE(moved.fit(path, true));
		EXPECT_LT(moved.residual(), 0.9 * evenly.residual()) << evenly.residual() << " -> " << moved.residual();
		const auto& x = moved.controlPoints();
		ASSERT_EQ(x.size(), static_cast<size_t>(points));
		// Moving the points must keep the ends exactly in place and the order strict, the same
		// rule setControlPoints enforces.
		EXPECT_EQ(x.front(), 0.0);
		EXPECT_EQ(x.back(), 1.0);
		for (size_t i = 1; i < x.size(); ++i)
			EXPECT_LT(x[i - 1], x[i]);
		std::cout << points << " points: residual " << evenly.residual() << " evenly, " << moved.residual() << " at";
		for (double v : x)
			std::cout << " " << v;
		std::cout << "\n";
	}
}
