/*
 * Checks the convex fan whose scan lines leave the near arc at an extra steering angle. Points are
 * mapped from scanline layout to the frame and back, and the results also serve as probes for the
 * inside test. Further tests cover the conversion to millimetres, the comparison with other
 * geometries and the outline, whose handlers must leave the geometry alone.
 */
#include "us/sweep/FrameGeometryConvexSteered.h"

#include "sdk/core/Log.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace {

FrameGeometryConvexSteered steeredFan(bool topDown, double steering = 10.0, CoordinateSystem cs = CoordinateSystem::Image)
{
	FrameGeometryConvexSteered g(cs);
	g.setImgDesc(frameDescriptor(256, 256));
	// The offset is the middle of the near arc, so the apex lies one short radius behind it: at
	// (100, -10) top-down and (100, 50) bottom-up.
	g.setOffset({100, 20});
	g.setShortRadius(30);
	g.setLongRadius(130);
	g.setOpeningAngle(30);
	g.setSteeringAngle(steering);
	g.setTopDown(topDown);
	return g;
}

}    // namespace

TEST(FrameGeometryConvexSteered, MapsScanlinesWithTheLawOfSines)
{
	struct Case
	{
		bool topDown;
		Eigen::Vector2d prescan;
		Eigen::Vector2d frame;
	};
	// A scan line starts on the near arc at its beam angle and runs 130 - 30 = 100 mm at that
	// angle plus the steering. The central one ends at (100 + 100 sin 10°, 20 + 100 cos 10°) =
	// (117.3648, 118.4808). The leftmost starts at (85, 15.9808) and runs at -30 + 10 = -20
	// degrees to (50.7980, 109.9500).
	const Case cases[] = {
	    {true, {0.5, 0}, {100, 20}},
	    {true, {0.5, 1}, {117.3648, 118.4808}},
	    {true, {0, 1}, {50.7980, 109.9500}},
	    {true, {1, 1}, {179.2788, 92.5852}},
	    {false, {0.5, 1}, {117.3648, -78.4808}},    // still leans towards increasing x
	    {false, {0, 1}, {50.7980, -69.9500}},
	};
	for (const auto& c : cases)
	{
		const auto g = steeredFan(c.topDown);
		const Eigen::Vector2d mapped = g.transformPoint(c.prescan, FrameGeometry::PrescanToScanConverted);
		EXPECT_TRUE(near(mapped, c.frame, 1e-4));
		EXPECT_TRUE(near(g.transformPoint(mapped, FrameGeometry::ScanConvertedToPrescan), c.prescan, 1e-12));
	}
}

TEST(FrameGeometryConvexSteered, TinySteeringFallsBackToThePlainConvexMapping)
{
	for (bool topDown : {true, false})
	{
		for (double steering : {0.0009, 0.0011})
		{
			const auto g = steeredFan(topDown, steering);
			const Eigen::Vector2d p = g.transformPoint({0, 1}, FrameGeometry::PrescanToScanConverted);
			// The unsteered far-left corner is at 100 - 130 sin 30° = 35. A steering of 0.0011
			// degrees shifts it by less than 0.002 mm, so both values fit the same tolerance.
			EXPECT_NEAR(p.x(), 35.00, 5e-3) << steering;
			EXPECT_TRUE(near(g.transformPoint(p, FrameGeometry::ScanConvertedToPrescan), {0, 1}, 1e-9)) << steering;
		}
	}
}

TEST(FrameGeometryConvexSteered, ContainsWhatTheScanlinesReach)
{
	for (bool topDown : {true, false})
	{
		const auto g = steeredFan(topDown);
		// The samples stay off the edges, where rounding could decide the answer either way.
		for (double u : {0.01, 0.3, 0.5, 0.77, 0.99})
			for (double v : {0.01, 0.5, 0.99})
				EXPECT_TRUE(g.contains(g.transformPoint({u, v}, FrameGeometry::PrescanToScanConverted))) << u << " " << v;
		EXPECT_FALSE(g.contains(g.apex()));
		// One percent beyond the far end, which is 1 mm past the 100 mm scan line. The next probe
		// leaves the fan sideways.
		EXPECT_FALSE(g.contains(g.transformPoint({0.5, 1.01}, FrameGeometry::PrescanToScanConverted)));
		EXPECT_FALSE(g.contains(g.transformPoint({1.02, 0.5}, FrameGeometry::PrescanToScanConverted)));
	}
	// Nearer the apex than any scan line reaches: no pre-scan position.
	const auto g = steeredFan(true);
	// Extended backwards, a scan line passes the apex at a distance of 30 sin 10° = 5.21 mm. The
	// point is only 2 mm away, so no line goes through it, and the result is marked by NaN.
	const Eigen::Vector2d q = g.transformPoint(g.apex() + Eigen::Vector2d(0, 2), FrameGeometry::ScanConvertedToPrescan);
	EXPECT_TRUE(std::isnan(q.x()) || std::isnan(q.y()));
}

TEST(FrameGeometryConvexSteered, ConvertingRefitsBothAngles)
{
	auto g = steeredFan(true, 10.0, CoordinateSystem::Pixel);
	g.setImgDesc(frameDescriptor(256, 256, {0.5, 0.25}));
	const auto mm = g.convertTo(CoordinateSystem::Image);
	const auto* s = mm->asConvexSteered();
	ASSERT_TRUE(s);
	EXPECT_DOUBLE_EQ(s->shortRadius(), 7.5);
	EXPECT_DOUBLE_EQ(s->longRadius(), 32.5);
	// Angles are refitted through their tangents, because x scales twice as much as y: atan(2 tan
	// 10°) = 19.4254 and atan(2 tan 30°) = 49.1066 degrees.
	EXPECT_NEAR(s->steeringAngle(), 19.4254, 1e-4);
	EXPECT_NEAR(s->openingAngle(), 49.1066, 1e-4);
}

TEST(FrameGeometryConvexSteered, IsItsOwnKindAndComparesAllFourValues)
{
	const auto g = steeredFan(true);
	EXPECT_FALSE(g.isConvex());
	EXPECT_EQ(g.asConvex(), nullptr);
	EXPECT_EQ(g.asConvexSteered(), &g);
	// The steering differs by 0.5 degrees, which lies between the two tolerances tried below.
	auto other = steeredFan(true, 10.5);
	EXPECT_FALSE(g == other);
	EXPECT_TRUE(g.isSimilar(&other, true, 0.6));
	EXPECT_FALSE(g.isSimilar(&other, true, 0.4));
}

TEST(FrameGeometryConvexSteered, FanIsForDisplayOnly)
{
	auto g = steeredFan(false);
	const auto before = g;
	const auto fan = g.createFan();
	ASSERT_EQ(fan.edges.size(), 4u);
	EXPECT_EQ(fan.edges[0].points.size(), 100u);
	EXPECT_EQ(fan.edges[1].points.size(), 100u);
	ASSERT_EQ(fan.controlPoints.size(), 1u);
	EXPECT_TRUE(near(fan.controlPoints[0].position.head<2>(), g.apex(), 0));
	for (const auto& edge : fan.edges)
	{
		EXPECT_FALSE(edge.vertical);
		for (const auto& p : edge.points)
			EXPECT_EQ(p.z(), 0.0);
		// The handlers can be called like those of an editable geometry, but the comparison with
		// the earlier copy shows that they change nothing.
		edge.onChanged({5, 5});
	}
	fan.controlPoints[0].onChanged({5, 5});
	EXPECT_TRUE(g == before);
	// The rightmost point is the far-right corner, whose x is the same for either orientation.
	EXPECT_NEAR(fan.bounds.upperCorner().x(), 179.2788, 1e-3);
}
