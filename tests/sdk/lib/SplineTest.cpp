/*
 * Checks a spline through given 3D points by its positions, unit tangents and arc lengths,
 * including the degenerate curve of a single point.
 */
#include "sdk/lib/Spline.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;

TEST(Spline, TwoPointsGiveTheSegment)
{
	const Spline spline({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 90)});
	EXPECT_NEAR(spline.getCurveLength(0.0, 1.0), 90.0, 1e-6);
	// The length stays positive when the interval is given backwards.
	EXPECT_NEAR(spline.getCurveLength(1.0, 0.5), 45.0, 1e-6);
	std::vector<Eigen::Vector3d> samples;
	// Ten samples include both ends, so the 90 units are split into nine steps of 10.
	spline.getUniformSamples(10, samples, 1e-10);
	ASSERT_EQ(samples.size(), 10u);
	for (int i = 0; i < 10; ++i)
		EXPECT_NEAR((samples[static_cast<size_t>(i)] - Eigen::Vector3d(0, 0, 10.0 * i)).norm(), 0.0, 1e-6) << i;
	Eigen::Vector3d tangent;
	ASSERT_TRUE(spline.evaluateTangent(0.3, tangent));
	EXPECT_NEAR((tangent - Eigen::Vector3d(0, 0, 1)).norm(), 0.0, 1e-9);
}

TEST(Spline, PassesThroughItsPointsWithUnitTangents)
{
	// The worked number of docs/conventions.md.
	const Spline spline({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(10, 0, 0), Eigen::Vector3d(10, 10, 0)});
	EXPECT_NEAR((spline.evaluate(0.5) - Eigen::Vector3d(10, 0, 0)).norm(), 0.0, 1e-12);
	EXPECT_NEAR((spline.evaluate(1.0) - Eigen::Vector3d(10, 10, 0)).norm(), 0.0, 1e-12);
	// Halfway along the first segment the result equals (-a + 9b + 9c - d) / 16 with a = (-10, 0,
	// 0), the second point mirrored at the first: x is (10 + 0 + 90 - 10) / 16 = 5.625.
	const Eigen::Vector3d quarter = spline.evaluate(0.25);
	EXPECT_NEAR((quarter - Eigen::Vector3d(5.625, -0.625, 0)).norm(), 0.0, 1e-9);
	EXPECT_NEAR(spline.getCurveLength(0.0, 1.0), 20.4296, 1e-4);
	for (double t : {0.0, 0.2, 0.5, 0.9, 1.0})
	{
		Eigen::Vector3d tangent;
		ASSERT_TRUE(spline.evaluateTangent(t, tangent));
		EXPECT_NEAR(tangent.norm(), 1.0, 1e-12);
	}
	const double half = spline.getCurveLength(0.0, 1.0) / 2.0;
	// Turning half the length into a coordinate and measuring up to it must give that length back.
	const double coordinate = spline.arcLengthToSplineCoord(half, 1e-10);
	EXPECT_NEAR(spline.getCurveLength(0.0, coordinate), half, 1e-8);

	// One point stays put and has no direction.
	const Spline single({Eigen::Vector3d(1, 2, 3)});
	Eigen::Vector3d tangent;
	EXPECT_FALSE(single.evaluateTangent(0.5, tangent));
	EXPECT_EQ(single.getCurveLength(0.0, 1.0), 0.0);
	EXPECT_EQ(single.evaluate(0.7), Eigen::Vector3d(1, 2, 3));
}
