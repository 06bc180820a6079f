/*
 * Checks the ring-shaped geometry: which points it contains, the outline it offers for display and
 * dragging, and its conversion from pixels to millimetres. Most tests start from one ring with
 * centre (50, 60) and radii 10 and 40. The drag tests call the handlers stored in the fan, and
 * these write back into the geometry that created it, so that object must stay alive and
 * modifiable.
 */
#include "us/sweep/FrameGeometryCircular.h"

#include "sdk/core/Log.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace {

FrameGeometryCircular ring(bool topDown = true)
{
	FrameGeometryCircular g(CoordinateSystem::Image);
	// The frame reaches only 31.75 mm from its centre, so the ring's centre lies outside it. The
	// tests still expect points there to be contained: the frame does not clip the shape.
	g.setImgDesc(frameDescriptor(128, 128, {0.5, 0.5}));
	g.setOffset({50, 60});
	g.setShortRadius(10);
	g.setLongRadius(40);
	g.setTopDown(topDown);
	return g;
}

}    // namespace

TEST(FrameGeometryCircular, ContainsTheRingWithBothRims)
{
	const auto g = ring();
	// Distances from the centre are 40 and 10 for the points inside, 40.001 and 5 for those
	// outside.
	EXPECT_TRUE(g.contains({50, 100}));
	EXPECT_TRUE(g.contains({60, 60}));
	EXPECT_FALSE(g.contains({50, 100.001}));
	EXPECT_FALSE(g.contains({55, 60}));
	EXPECT_EQ(g.depth(), 80);
	EXPECT_EQ(g.frameCenter(), Eigen::Vector2d(50, 60));
	auto shallow = ring();
	// Depth is the outer diameter: 30 gives an outer radius of 15, and the inner radius stays at
	// 10.
	shallow.setDepth(30);
	EXPECT_EQ(shallow.longRadius(), 15);
	EXPECT_EQ(shallow.shortRadius(), 10);
}

TEST(FrameGeometryCircular, HasNoScanlineLayout)
{
	Log::CaptureSink log;
	const auto g = ring();
	// Without scan lines there is nothing to map, so each mode returns the point unchanged and
	// logs one error.
	for (int mode : {0, 1, 2})
		EXPECT_EQ(g.transformPoint({3, 4}, static_cast<FrameGeometry::TransformationMode>(mode)), Eigen::Vector2d(3, 4));
	const auto errors = log.entries(Log::Error);
	ASSERT_EQ(errors.size(), 3u);
	EXPECT_EQ(errors[0].message, "FrameGeometryCircular::transformPoint() not yet implemented.");
}

TEST(FrameGeometryCircular, FanHasEightQuartersAndOneHandle)
{
	for (bool topDown : {true, false})
	{
		auto g = ring(topDown);
		const auto fan = g.createFan();
		ASSERT_EQ(fan.edges.size(), 8u);
		ASSERT_EQ(fan.controlPoints.size(), 1u);
		EXPECT_EQ(fan.controlPoints[0].position.head<2>(), g.offset());
		for (size_t i = 0; i < 8; ++i)
		{
			EXPECT_EQ(fan.edges[i].points.size(), 51u);
			EXPECT_EQ(fan.edges[i].vertical, i % 2 == 1);
			// Edges 0 to 3 form the outer rim and 4 to 7 the inner one. Point 25 of the 51 is the
			// middle of a quarter.
			const double radius = i < 4 ? 40 : 10;
			for (const auto& p : fan.edges[i].points)
				EXPECT_NEAR((p.head<2>() - g.offset()).norm(), radius, 1e-6);
		}
		// Quarter 1 faces +y in frame coordinates whatever the orientation.
		EXPECT_TRUE(near(fan.edges[1].points[25].head<2>(), g.offset() + Eigen::Vector2d(0, 40), 1e-6));
		EXPECT_NEAR(fan.bounds.upperCorner().y(), 100, 1e-6);
	}
}

TEST(FrameGeometryCircular, DraggingQuartersGrowsAwayFromTheCentre)
{
	struct Case
	{
		const char* name;
		bool topDown;
		size_t edge;
		Eigen::Vector2d displacement;    // pixels of 0.5 mm
		double shortRadius, longRadius;
	};
	// Displacements are halved into millimetres: 4 pixels move a rim by 2, so 40 becomes 42. The
	// inner radius is held between 0 and the outer one: 10 - 20 ends at 0, and 10 + 50 ends at 40.
	// The outer one stops at the inner: 40 - 50 ends at 10.
	const Case cases[] = {
	    {"outer quarter 0 outwards", true, 0, {4, 0}, 10, 42},
	    {"inner quarter 2 by +x shrinks", true, 6, {4, 0}, 8, 40},
	    {"inner clamps at 0", true, 6, {40, 0}, 0, 40},
	    {"outer clamps at inner", true, 0, {-100, 0}, 10, 10},
	    {"quarter 1 down, top-down", true, 1, {0, 4}, 10, 42},
	    {"quarter 1 down, bottom-up", false, 1, {0, 4}, 10, 42},
	    {"quarter 3 up, bottom-up", false, 3, {0, -4}, 10, 42},
	    {"inner above outer clamps", true, 4, {100, 0}, 40, 40},
	};
	for (const auto& c : cases)
	{
		auto g = ring(c.topDown);
		const auto fan = g.createFan();
		fan.edges[c.edge].onChanged(c.displacement);
		EXPECT_DOUBLE_EQ(g.shortRadius(), c.shortRadius) << c.name;
		EXPECT_DOUBLE_EQ(g.longRadius(), c.longRadius) << c.name;
	}
}

TEST(FrameGeometryCircular, ConvertingScalesBothRadiiByTheDepthFactor)
{
	FrameGeometryCircular g(CoordinateSystem::Pixel);
	// Radii scale with the y spacing, not the x spacing: 8 * 0.25 = 2 and 40 * 0.25 = 10.
	g.setImgDesc(frameDescriptor(128, 128, {0.5, 0.25}));
	g.setShortRadius(8);
	g.setLongRadius(40);
	const auto mm = g.convertTo(CoordinateSystem::Image);
	EXPECT_EQ(mm->asCircular()->shortRadius(), 2);
	EXPECT_EQ(mm->asCircular()->longRadius(), 10);
	EXPECT_TRUE(*mm == g);
}
