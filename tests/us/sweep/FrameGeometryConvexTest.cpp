/*
 * Checks the plain convex fan with one reference shape in both orientations. The first tests fix
 * the mapping between scanline layout and frame, the inside test, the conversion to millimetres
 * and the comparison rules. The later ones build the fan outline, call the drag handlers of its
 * edges and corners, and read the changed radii, angle and offset from the geometry itself. A drag
 * that would give an unusable shape must leave the geometry untouched.
 */
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"

#include "sdk/core/Log.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace {

// Offset (100, 20), radii 30 and 130, 30 degrees: the reference fan.
FrameGeometryConvex referenceFan(bool topDown, CoordinateSystem cs = CoordinateSystem::Image)
{
	FrameGeometryConvex g(cs);
	g.setImgDesc(frameDescriptor(256, 256));
	// Offset marks the middle of the near arc, not the apex, which lies 30 behind it on the side
	// away from the fan.
	g.setOffset({100, 20});
	g.setShortRadius(30);
	g.setLongRadius(130);
	g.setOpeningAngle(30);
	g.setTopDown(topDown);
	return g;
}

}    // namespace

TEST(FrameGeometryConvex, MapsScanlineLayoutOntoTheFan)
{
	struct Case
	{
		bool topDown;
		Eigen::Vector2d prescan;
		Eigen::Vector2d frame;
	};
	// The first coordinate runs across the beams from -30 to +30 degrees, the second from the near
	// to the far arc. Layout point (1, 0) is thus (100 + 30 sin 30°, -10 + 30 cos 30°) = (115,
	// 15.9808). Bottom-up, only y is mirrored, from the apex at 50: 50 - 25.9808 = 24.0192.
	const Case cases[] = {
	    {true, {0.5, 0}, {100, 20}},
	    {true, {0.5, 1}, {100, 120}},
	    {true, {1, 0}, {115, 15.9808}},
	    {false, {0.5, 0}, {100, 20}},
	    {false, {0.5, 1}, {100, -80}},
	    {false, {1, 0}, {115, 24.0192}},    // the lateral axis is not mirrored
	};
	for (const auto& c : cases)
	{
		const auto g = referenceFan(c.topDown);
		EXPECT_TRUE(near(g.transformPoint(c.prescan, FrameGeometry::PrescanToScanConverted), c.frame, 1e-4));
		// The way back starts from the computed point, since the table's four decimals are too
		// coarse for a tolerance of 1e-12.
		const Eigen::Vector2d exact = g.transformPoint(c.prescan, FrameGeometry::PrescanToScanConverted);
		EXPECT_TRUE(near(g.transformPoint(exact, FrameGeometry::ScanConvertedToPrescan), c.prescan, 1e-12));
	}
	EXPECT_TRUE(near(referenceFan(true).apex(), {100, -10}, 0));
	EXPECT_TRUE(near(referenceFan(false).apex(), {100, 50}, 0));
}

TEST(FrameGeometryConvex, ContainsIncludesArcsAndSideEdges)
{
	const auto g = referenceFan(true);
	EXPECT_TRUE(g.contains({100, 20}));
	EXPECT_FALSE(g.contains({100, 19.999}));
	EXPECT_TRUE(g.contains({100, 120}));
	EXPECT_FALSE(g.contains({100, 120.001}));
	// A point 80 from the apex, well between the arcs and exactly on the 30 degree edge. The
	// probes step slightly off the edge to either side so that rounding does not decide.
	const Eigen::Vector2d onSide = g.apex() + 80.0 * Eigen::Vector2d(std::sin(M_PI / 6), std::cos(M_PI / 6));
	EXPECT_TRUE(g.contains(onSide - Eigen::Vector2d(1e-9, 0)));
	EXPECT_FALSE(g.contains(onSide + Eigen::Vector2d(1e-6, 0)));
	const auto up = referenceFan(false);
	EXPECT_TRUE(up.contains({100, -80}));
	// This point lies behind the bottom-up apex, on the side where the top-down fan would be.
	EXPECT_FALSE(up.contains({100, 120}));
}

TEST(FrameGeometryConvex, ConvertingScalesRadiiByDepthFactorAndRefitsTheAngle)
{
	auto g = referenceFan(true, CoordinateSystem::Pixel);
	g.setImgDesc(frameDescriptor(256, 256, {0.5, 0.25}));
	const auto mm = g.convertTo(CoordinateSystem::Image);
	ASSERT_TRUE(mm->asConvex());
	EXPECT_DOUBLE_EQ(mm->asConvex()->shortRadius(), 7.5);
	EXPECT_DOUBLE_EQ(mm->asConvex()->longRadius(), 32.5);
	// The tangent scales by 0.5 / 0.25 = 2, so the angle becomes atan(2 tan 30°) = 49.1066
	// degrees.
	EXPECT_NEAR(mm->asConvex()->openingAngle(), 49.1066, 1e-4);
	// The side edge keeps its place: a far corner maps to the same pixel.
	const Eigen::Vector2d cornerPx = g.transformPoint({1, 1}, FrameGeometry::PrescanToScanConverted);
	const Eigen::Vector2d cornerMm = mm->transformPoint({1, 1}, FrameGeometry::PrescanToScanConverted);
	// Compares directions from the apex, measured from the depth axis, and not distances. The
	// pixel corner is 65 across and 112.583 deep from its apex, which is 32.5 by 28.146 mm and
	// again 49.1066 degrees.
	EXPECT_NEAR(std::atan2(cornerMm.x() - mm->asConvex()->apex().x(), cornerMm.y() - mm->asConvex()->apex().y()),
	            std::atan2((cornerPx.x() - 100) * 0.5, (cornerPx.y() + 10) * 0.25), 1e-12);
}

TEST(FrameGeometryConvex, EqualityAndSimilarity)
{
	const auto g = referenceFan(true);
	auto other = referenceFan(true);
	EXPECT_TRUE(g == other);
	// Equality is exact, so a difference of 1e-10 breaks it, while the tolerance of 1e-9 absorbs
	// it.
	other.setOpeningAngle(30 + 1e-10);
	EXPECT_FALSE(g == other);
	EXPECT_TRUE(g.isSimilar(&other, false, 1e-9));

	FrameGeometryConvexSteered steered(CoordinateSystem::Image);
	steered.setImgDesc(g.imgDesc());
	steered.setOffset(g.offset());
	steered.setShortRadius(30);
	steered.setLongRadius(130);
	steered.setOpeningAngle(30);
	// Even a huge tolerance does not make two kinds similar, although the shared values are equal.
	// Equality is tried from both sides because each operand brings its own comparison.
	EXPECT_FALSE(g.isSimilar(&steered, true, 1e9));
	EXPECT_FALSE(g == steered);
	EXPECT_FALSE(steered == g);
}

TEST(FrameGeometryConvex, FanOutline)
{
	auto g = referenceFan(false);
	const auto fan = g.createFan();
	ASSERT_EQ(fan.edges.size(), 4u);
	EXPECT_EQ(fan.edges[0].points.size(), 100u);
	EXPECT_EQ(fan.edges[1].points.size(), 100u);
	ASSERT_EQ(fan.controlPoints.size(), 5u);
	// Near-left, near-right, far-right, far-left, then the centre handle.
	const Eigen::Vector2d corners[] = {{0, 0}, {1, 0}, {1, 1}, {0, 1}};
	for (size_t i = 0; i < 4; ++i)
		EXPECT_TRUE(near(fan.controlPoints[i].position.head<2>(), g.transformPoint(corners[i], FrameGeometry::PrescanToScanConverted), 1e-9)) << i;
	EXPECT_TRUE(near(fan.controlPoints[4].position.head<2>(), g.offset(), 0));
	// Near arc left to right, far arc right to left, both on their circles.
	const auto at = [&](size_t edge, size_t i) { return fan.edges[edge].points[i].head<2>().eval(); };
	// The arcs start and end at the corner handles: the near arc from handle 0 to 1, the far arc
	// from 2 to 3. This order lets the outline run around the fan without crossing itself.
	EXPECT_TRUE(near(at(0, 0), fan.controlPoints[0].position.head<2>(), 1e-6));
	EXPECT_TRUE(near(at(0, 99), fan.controlPoints[1].position.head<2>(), 1e-6));
	EXPECT_TRUE(near(at(1, 0), fan.controlPoints[2].position.head<2>(), 1e-6));
	EXPECT_TRUE(near(at(1, 99), fan.controlPoints[3].position.head<2>(), 1e-6));
	for (size_t i = 0; i < 100; ++i)
	{
		EXPECT_NEAR((at(0, i) - g.apex()).norm(), 30, 1e-6);
		EXPECT_NEAR((at(1, i) - g.apex()).norm(), 130, 1e-6);
		// The far rim counts as inside, but rounding could push a computed point just past it. The
		// small pull inwards prevents that and stays below the 1e-6 tolerance above.
		EXPECT_TRUE(g.contains(at(1, i))) << "the far arc is pulled inside";
	}
}

TEST(FrameGeometryConvex, DraggingEdgesAndCorners)
{
	struct Case
	{
		const char* name;
		bool topDown;
		bool controlPoint;
		size_t index;
		Eigen::Vector2d displacement;    // in pixels of a 1 mm descriptor: local (l, s * e)
		double shortRadius, longRadius, openingAngle;
		Eigen::Vector2d offset;
	};
	// A side edge moved by 10 changes both radii by 10 cos 30° = 8.6603 and the offset by half the
	// drag, 5. A drag of 40 would need 34.64 and make the short radius negative, so it is refused.
	// The far arc instead stops at the short radius: 130 - 150 ends at 30. For the near-left
	// corner the far-left one stays fixed: the side from (85, 25.98) to (35, 102.58) has the angle
	// atan(50 / 76.60) = 33.133 degrees, and 15 / sin 33.133° = 27.443 is the new short radius.
	const Case cases[] = {
	    {"left edge narrows", true, false, 2, {10, 0}, 21.3397, 121.3397, 30, {105, 20}},
	    {"left edge refused", true, false, 2, {40, 0}, 30, 130, 30, {100, 20}},
	    {"right edge widens", true, false, 3, {10, 0}, 38.6603, 138.6603, 30, {105, 20}},
	    {"far arc to zero depth", true, false, 1, {0, -150}, 30, 30, 30, {100, 20}},
	    {"far arc bottom-up", false, false, 1, {0, -20}, 30, 150, 30, {100, 20}},
	    {"near arc", true, false, 0, {0, 10}, 40, 130, 30, {100, 30}},
	    {"near arc refused at 5", true, false, 0, {0, -25}, 30, 130, 30, {100, 20}},
	    {"near-left corner", true, true, 0, {0, 10}, 27.443, 118.919, 33.133, {100, 30.443}},
	    {"near-left corner bottom-up", false, true, 0, {0, -10}, 27.443, 118.919, 33.133, {100, 9.557}},
	    {"near-right corner mirrors", true, true, 1, {0, 10}, 27.443, 118.919, 33.133, {100, 30.443}},
	    {"corner to an angle below 15", true, true, 3, {50, 0}, 30, 130, 30, {100, 20}},
	};
	for (const auto& c : cases)
	{
		// Each row gets a fresh fan, because a handler changes the geometry it came from and the
		// cases would otherwise add up.
		auto g = referenceFan(c.topDown);
		const auto fan = g.createFan();
		if (c.controlPoint)
			fan.controlPoints[c.index].onChanged(c.displacement);
		else
			fan.edges[c.index].onChanged(c.displacement);
		EXPECT_NEAR(g.shortRadius(), c.shortRadius, 1e-3) << c.name;
		EXPECT_NEAR(g.longRadius(), c.longRadius, 1e-3) << c.name;
		EXPECT_NEAR(g.openingAngle(), c.openingAngle, 1e-3) << c.name;
		EXPECT_TRUE(near(g.offset(), c.offset, 1e-3)) << c.name;
	}
}

TEST(FrameGeometryConvex, DraggingANearCornerAlongItsSideEdgeKeepsTheAngle)
{
	auto g = referenceFan(true);
	const auto fan = g.createFan();
	const double delta = 12.0;
	// The displacement follows the left edge away from the apex, so the near radius grows by the
	// full 12 to 42, and apex, angle and far radius stay.
	fan.controlPoints[0].onChanged(delta * Eigen::Vector2d(-std::sin(M_PI / 6), std::cos(M_PI / 6)));
	EXPECT_NEAR(g.openingAngle(), 30, 1e-9);
	EXPECT_NEAR(g.longRadius(), 130, 1e-9);
	EXPECT_NEAR(g.shortRadius(), 42, 1e-9);
	EXPECT_TRUE(near(g.apex(), {100, -10}, 1e-9));
}

TEST(FrameGeometryConvex, CornerDragWithoutWidthIsRefusedWithAWarning)
{
	// Starts capturing before the drag, which is when the warning is logged.
	Log::CaptureSink log;
	auto g = referenceFan(true);
	const auto fan = g.createFan();
	// Moves the near-left corner onto the far-left corner.
	const Eigen::Vector2d side(-std::sin(M_PI / 6), std::cos(M_PI / 6));
	// The side edge is 130 - 30 = 100 long, so this drag shrinks it to a point, from which no
	// angle can be derived. The geometry must come out equal to a fresh reference fan.
	fan.controlPoints[0].onChanged(100.0 * side);
	EXPECT_TRUE(log.contains(Log::Warning, "Can't compute angle for zero width"));
	EXPECT_EQ(g, referenceFan(true));
}
