/*
 * Checks a sector-shaped scan area: its depth and containment, the mapping between scanline
 * coordinates and the frame, unit conversion, and editing by dragging. The tests start from one
 * common shape and change the few settings they care about. Expected values come from trigonometry
 * on the two radii and the half opening angle, so the shared angle constant has to match the
 * helper's setting. Drag tests build a fan from the geometry and call the callbacks stored in its
 * edges and control points, which write back into that geometry.
 */
#include "us/sweep/FrameGeometrySector.h"

#include "sdk/core/Log.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace {

// Half of the full opening, in radians. It has to stay equal to the 30 degrees set in sector(),
// since the expected values below are computed from it.
constexpr double kA = 30.0 * std::numbers::pi / 180.0;

// The offset is the middle of the face, and the apex lies one short radius behind it: at (100, 0)
// top-down and at (100, 40) bottom-up. Top-down, the far corners are 120 from the apex at 30
// degrees, so near (40, 103.92) and (160, 103.92).
FrameGeometrySector sector(bool topDown, double curvature, CoordinateSystem cs = CoordinateSystem::Image)
{
	FrameGeometrySector g(cs);
	g.setImgDesc(frameDescriptor(256, 256));
	g.setOffset({100, 20});
	g.setShortRadius(20);
	g.setLongRadius(120);
	g.setOpeningAngle(30);
	g.setBottomCurvature(curvature);
	g.setTopDown(topDown);
	return g;
}

}    // namespace

TEST(FrameGeometrySector, FarEdgeShapeSetsDepthAndContainment)
{
	for (bool topDown : {true, false})
	{
		// Mirrors every y displacement, so one set of expectations serves both orientations.
		const double s = topDown ? 1 : -1;
		const auto round = sector(topDown, 1.0);
		EXPECT_NEAR(round.depth(), 100, 1e-9);
		// With curvature 1 the far edge is a circle of the long radius around the apex. The arc
		// itself counts as inside, unlike the flat chord tested below.
		EXPECT_TRUE(round.contains(round.apex() + Eigen::Vector2d(0, s * 120)));
		EXPECT_FALSE(round.contains(round.apex() + Eigen::Vector2d(0, s * 120.001)));

		const auto flat = sector(topDown, 0.0);
		// The chord joins the far corners, so its distance from the apex is 120 * cos(30°) =
		// 103.92. Taking off the short radius leaves a depth of about 83.92, against 100 for the
		// round edge.
		const double chordDepth = 120 * std::cos(kA) - 20;
		EXPECT_NEAR(flat.depth(), chordDepth, 1e-9);
		EXPECT_FALSE(flat.contains({100, 20 + s * chordDepth})) << "the chord itself is outside";
		EXPECT_TRUE(flat.contains({100, 20 + s * (chordDepth - 1e-6)}));
		// The face is straight and its half width is 20 * tan(30°), about 11.55. Points on the
		// face line are inside, while the smallest step behind it is outside.
		EXPECT_TRUE(flat.contains({100 + 20 * std::tan(kA) - 1e-9, 20})) << "the face line inside the side edges";
		EXPECT_FALSE(flat.contains({100, 20 - s * 1e-9})) << "above the face";

		// A negative curvature is a flat far edge everywhere but at its handle.
		auto negative = sector(topDown, -0.5);
		EXPECT_NEAR(negative.depth(), chordDepth, 1e-9);
		EXPECT_FALSE(negative.contains({100, 20 + s * chordDepth}));
		const auto fan = negative.createFan();
		EXPECT_EQ(fan.edges[1].points.size(), 2u);
		// The curvature handle sits nearer the face than the chord, which keeps a negative value
		// visible and draggable although the edge is drawn as a straight line with two points.
		EXPECT_LT(s * fan.controlPoints[4].position.y(), s * (20 + s * chordDepth));
	}
}

TEST(FrameGeometrySector, IntermediateCurvatureArcPassesThroughTheFarCorners)
{
	auto g = sector(true, 0.5);
	const auto fan = g.createFan();
	// A curved far edge is sampled at 100 points running from the right corner to the left one.
	// The near() checks below depend on that direction.
	ASSERT_EQ(fan.edges[1].points.size(), 100u);
	const Eigen::Vector2d farRight = fan.controlPoints[2].position.head<2>();
	const Eigen::Vector2d farLeft = fan.controlPoints[3].position.head<2>();
	EXPECT_TRUE(near(fan.edges[1].points.front().head<2>(), farRight, 1e-6));
	EXPECT_TRUE(near(fan.edges[1].points.back().head<2>(), farLeft, 1e-6));
	EXPECT_TRUE(near(fan.controlPoints[4].position.head<2>(), {100, 20 + g.depth()}, 1e-9));
	// Each sampled arc point has to count as inside, so drawing and containment must agree on the
	// same arc; a step of 1e-6 beyond its middle is already outside.
	for (const auto& p : fan.edges[1].points)
		EXPECT_TRUE(g.contains(p.head<2>()));
	EXPECT_FALSE(g.contains({100, 20 + g.depth() + 1e-6}));
}

TEST(FrameGeometrySector, MappingRoundTripsAndUniformScanlinesReachTheCorners)
{
	for (bool topDown : {true, false})
	{
		auto g = sector(topDown, 0.3);
		// Scanline coordinates run from 0 to 1 across (u) and along (v), so the middle of the
		// first row is the middle of the face.
		EXPECT_TRUE(near(g.transformPoint({0.5, 0}, FrameGeometry::PrescanToScanConverted), g.offset(), 1e-12));
		for (double u : {0.0, 0.2, 0.5, 1.0})
			for (double v : {0.0, 0.4, 1.0})
			{
				const Eigen::Vector2d p = g.transformPoint({u, v}, FrameGeometry::PrescanToScanConverted);
				EXPECT_TRUE(near(g.transformPoint(p, FrameGeometry::ScanConvertedToPrescan), {u, v}, 1e-12));
			}

		g.fitBottomCurvatureToUniformScanlines();
		// The side edges start 20 / cos(30°) = 23.09 from the apex and end at 120, so they are
		// 96.91 long. The fit gives the centre scanline that same length, which makes a uniform
		// step along v land exactly on the far corners and on the arc's middle.
		EXPECT_NEAR(g.depth(), 120 - 20 / std::cos(kA), 1e-9);
		const auto fan = g.createFan();
		EXPECT_TRUE(near(g.transformPoint({1, 1}, FrameGeometry::PrescanToScanConverted), fan.controlPoints[2].position.head<2>(), 1e-9));
		EXPECT_TRUE(near(g.transformPoint({0, 1}, FrameGeometry::PrescanToScanConverted), fan.controlPoints[3].position.head<2>(), 1e-9));
		EXPECT_TRUE(near(g.transformPoint({0.5, 1}, FrameGeometry::PrescanToScanConverted), fan.controlPoints[4].position.head<2>(), 1e-9));
	}
}

TEST(FrameGeometrySector, SetDepthSolvesForTheLongRadius)
{
	// The long radius needed depends on the curvature: 97 for the round edge, but 97 / cos(30°),
	// about 112, for the flat one. The value -1 has to behave like 0 here.
	for (double curvature : {-1.0, 0.0, 0.4, 1.0})
	{
		auto g = sector(true, curvature);
		g.setDepth(77.0);
		EXPECT_NEAR(g.depth(), 77.0, 1e-9) << curvature;
		EXPECT_EQ(g.shortRadius(), 20);
	}
}

TEST(FrameGeometrySector, ConvertingRefitsTheOpeningAngle)
{
	auto g = sector(true, 0.7, CoordinateSystem::Pixel);
	g.setOpeningAngle(45);
	// Unequal spacing stretches the angle. The radii follow the y spacing, 20 * 0.1 = 2, while the
	// half face width follows x, 20 * 0.2 = 4, so the new angle is atan(4 / 2) = 63.43 degrees.
	g.setImgDesc(frameDescriptor(256, 256, {0.2, 0.1}));
	const auto mm = g.convertTo(CoordinateSystem::Image);
	ASSERT_TRUE(mm->asSector());
	EXPECT_NEAR(mm->asSector()->shortRadius(), 2.0, 1e-12);
	EXPECT_NEAR(mm->asSector()->longRadius(), 12.0, 1e-12);
	EXPECT_NEAR(mm->asSector()->openingAngle(), 63.4349, 1e-4);
	EXPECT_EQ(mm->asSector()->bottomCurvature(), 0.7);
}

TEST(FrameGeometrySector, DraggingEdgesAndHandles)
{
	auto fresh = [] { return sector(true, 0.5); };
	// A new fan is built for each drag, so consecutive drags of one geometry start from its
	// current shape. The index picks a control point or an edge, and d is a displacement, not a
	// target position.
	auto drag = [](FrameGeometrySector& g, bool controlPoint, size_t index, Eigen::Vector2d d) {
		const auto fan = g.createFan();
		(controlPoint ? fan.controlPoints[index].onChanged : fan.edges[index].onChanged)(d);
	};

	{
		SCOPED_TRACE("right side edge outwards widens the face by l, the left edge stays");
		auto g = fresh();
		const double leftCorner = g.offset().x() - g.shortRadius() * std::tan(kA);
		const double face = 2 * g.shortRadius() * std::tan(kA);
		// The angle is fixed, so a face wider by 6 needs a short radius larger by 6 / (2 *
		// tan(30°)), about 5.2, and the offset has to move right by 3 to hold the left corner.
		drag(g, false, 3, {6, 0});
		EXPECT_NEAR(2 * g.shortRadius() * std::tan(kA), face + 6, 1e-9);
		EXPECT_NEAR(g.offset().x() - g.shortRadius() * std::tan(kA), leftCorner, 1e-9);
		EXPECT_NEAR(g.openingAngle(), 30, 1e-12);
	}
	{
		SCOPED_TRACE("curvature handle stops at 1 outwards and 0 inwards");
		auto g = fresh();
		// Both displacements far exceed the handle's useful range, so exact limits are expected;
		// the second drag starts from the clamped value 1.
		drag(g, true, 4, {0, 500});
		EXPECT_EQ(g.bottomCurvature(), 1.0);
		drag(g, true, 4, {0, -500});
		EXPECT_EQ(g.bottomCurvature(), 0.0);
	}
	{
		SCOPED_TRACE("face moves with the top edge, the apex stays");
		auto g = fresh();
		const Eigen::Vector2d apex = g.apex();
		// The apex is at y = 0, so moving the face from y = 20 to 25 has to raise the short radius
		// by the same 5.
		drag(g, false, 0, {0, 5});
		EXPECT_NEAR(g.shortRadius(), 25, 1e-12);
		EXPECT_TRUE(near(g.apex(), apex, 1e-12));
	}
	{
		SCOPED_TRACE("top corners that would leave 15 to 90 degrees change nothing");
		// The top-left corner starts near (88.45, 20). The first displacement carries it across
		// the centre line at x = 100, and the second takes it to y = 110, past the far corner at y
		// = 103.92.
		for (Eigen::Vector2d d : {Eigen::Vector2d(40, 0), Eigen::Vector2d(-200, 90)})
		{
			auto g = fresh();
			drag(g, true, 0, d);
			EXPECT_TRUE(g == fresh()) << d.transpose();
		}
	}
	{
		SCOPED_TRACE("a top-corner drag keeps the far corner");
		auto g = fresh();
		const Eigen::Vector2d farLeft = g.createFan().controlPoints[3].position.head<2>();
		drag(g, true, 0, {-4, 3});
		EXPECT_NE(g.openingAngle(), 30);
		EXPECT_TRUE(near(g.createFan().controlPoints[3].position.head<2>(), farLeft, 1e-9));
	}
	{
		SCOPED_TRACE("a far-corner drag keeps the top corner and mirrors on the right");
		auto left = fresh();
		auto right = fresh();
		const Eigen::Vector2d topLeft = left.createFan().controlPoints[0].position.head<2>();
		// The x displacements are opposite because the two corners mirror each other; both pull
		// outwards, so the same wider angle and long radius must result.
		drag(left, true, 3, {-5, 2});
		drag(right, true, 2, {5, 2});
		EXPECT_TRUE(near(left.createFan().controlPoints[0].position.head<2>(), topLeft, 1e-9));
		EXPECT_NEAR(left.openingAngle(), right.openingAngle(), 1e-12);
		EXPECT_NEAR(left.longRadius(), right.longRadius(), 1e-9);
		EXPECT_GT(left.openingAngle(), 30);
	}
}

TEST(FrameGeometrySector, ZeroOpeningNeverProducesNonFiniteValues)
{
	auto g = sector(true, 0.5);
	// The side edges collapse onto the line x = 100 and tan(0) is 0, so a division by the face's
	// slope would give infinity or NaN.
	g.setOpeningAngle(0);
	EXPECT_TRUE(std::isfinite(g.depth()));
	EXPECT_TRUE(g.contains({100, 50}));
	EXPECT_FALSE(g.contains({100.1, 50}));
	const auto fan = g.createFan();
	for (const auto& edge : fan.edges)
	{
		// The callbacks all act on the same geometry one after another, so the final check covers
		// the accumulated effect of every drag, including those of the handles.
		edge.onChanged({3, 3});
		for (const auto& p : edge.points)
			EXPECT_TRUE(p.allFinite());
	}
	for (const auto& handle : fan.controlPoints)
		handle.onChanged({3, 3});
	EXPECT_TRUE(std::isfinite(g.shortRadius()) && std::isfinite(g.longRadius()) && std::isfinite(g.bottomCurvature()));
}
