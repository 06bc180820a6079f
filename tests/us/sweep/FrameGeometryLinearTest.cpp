/*
 * Pins down the linear frame geometry: a band that starts at a face centred on the offset, runs to
 * a given depth and leans sideways with the steering angle. Most tests start from band() and
 * compare containment, mapping, unit conversion or equality with values worked out by hand. The
 * fan tests go further: createFan() returns edges and handles whose callbacks change the geometry
 * they came from, so the results are read from the geometry after a drag. Conversion between
 * pixels and millimetres, and with it dragging, depends on a valid image descriptor being set
 * first.
 */
#include "us/sweep/FrameGeometryLinear.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "tests/us/sweep/GeometryTestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::frameDescriptor;
using Talvoren::US::Test::near;

namespace {

// The common fixture: unsteered, it covers x from 0 to 20 and y from 0 to 50, or 0 to -50 when
// bottom-up. The descriptor is set so that the result can be converted between unit systems.
FrameGeometryLinear band(bool topDown, double steering = 0.0, CoordinateSystem cs = CoordinateSystem::Pixel)
{
	FrameGeometryLinear g(cs);
	g.setOffset({10, 0});
	g.setWidth(20);
	g.setDepth(50);
	g.setSteeringAngle(steering);
	g.setTopDown(topDown);
	g.setImgDesc(frameDescriptor(64, 64));
	return g;
}

double tand(double degrees)
{
	return std::tan(degrees * std::numbers::pi / 180.0);
}

}    // namespace

TEST(FrameGeometryLinear, NewGeometryContainsNothingNotEvenItsOffset)
{
	FrameGeometryLinear g(CoordinateSystem::Pixel);
	EXPECT_FALSE(g.contains(g.offset()));
}

TEST(FrameGeometryLinear, ContainsHasStrictSidesAndInclusiveDepth)
{
	struct Case
	{
		bool topDown;
		Eigen::Vector2d point;
		bool inside;
	};
	// The lateral test is |x - 10| < 10, so 0 and 20 fail while 19.9 passes. Depth is measured
	// along -y when bottom-up, which makes (10, 25) lie behind the face.
	const Case cases[] = {
	    {true, {0, 0}, false},            // exactly half a width to the side
	    {true, {19.9, 25}, true},
	    {true, {10, 50}, true},           // far edge inclusive
	    {true, {10, 0}, true},            // face inclusive
	    {true, {10, 50.001}, false},
	    {true, {10, -0.001}, false},
	    {false, {10, -50}, true},         // bottom-up: the band extends towards -y
	    {false, {10, 25}, false},
	    {false, {19.9, -25}, true},       // lateral axis unchanged
	    {false, {20, -25}, false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(band(c.topDown).contains(c.point), c.inside) << "topDown " << c.topDown << " at (" << c.point.x() << ", " << c.point.y() << ")";
}

TEST(FrameGeometryLinear, SteeringShiftsDeeperPointsTowardsIncreasingX)
{
	const auto g = band(true, 30.0);
	// The lean grows with depth as depth * tan(angle): 50 * tan(30°) is about 28.87. The far edge
	// is therefore centred near x = 38.87, and the frame centre, at half the depth, moves by half
	// as much.
	const double shift = 50 * tand(30);
	EXPECT_TRUE(g.contains({10 + shift, 50}));
	EXPECT_FALSE(g.contains({10 - shift, 50}));
	EXPECT_TRUE(near(g.transformPoint({0.5, 1}, FrameGeometry::PrescanToScanConverted), {10 + shift, 50}, 1e-12));
	EXPECT_TRUE(near(g.frameCenter(), {10 + shift / 2, 25}, 1e-12));
}

// Pre-scan x runs from 0 to 1 across the width and y from 0 at the face to 1 at the far edge.
// Steering moves points towards +x in both orientations, so (1, 1) at 10 degrees bottom-up lands
// at about (28.82, -50). Each case is run in both directions.
TEST(FrameGeometryLinear, MapsScanlineLayoutOntoTheBand)
{
	struct Case
	{
		bool topDown;
		double steering;
		Eigen::Vector2d prescan;
		Eigen::Vector2d frame;
	};
	const double shift = 50 * tand(10);
	const Case cases[] = {
	    {true, 0, {0.5, 0}, {10, 0}},
	    {true, 0, {0, 1}, {0, 50}},
	    {true, 0, {1, 0.5}, {20, 25}},
	    {false, 0, {0, 1}, {0, -50}},
	    {true, 10, {0, 1}, {shift, 50}},
	    {false, 10, {1, 1}, {20 + shift, -50}},
	};
	for (const auto& c : cases)
	{
		const auto g = band(c.topDown, c.steering);
		EXPECT_TRUE(near(g.transformPoint(c.prescan, FrameGeometry::PrescanToScanConverted), c.frame, 1e-12));
		EXPECT_TRUE(near(g.transformPoint(c.frame, FrameGeometry::ScanConvertedToPrescan), c.prescan, 1e-12));
	}
}

TEST(FrameGeometryLinear, UnknownTransformationModeReturnsTheInputAndLogsOnce)
{
	// The sink must exist before the call, or the message would not be captured.
	Log::CaptureSink log;
	const auto g = band(true);
	EXPECT_EQ(g.transformPoint({3, 4}, static_cast<FrameGeometry::TransformationMode>(2)), Eigen::Vector2d(3, 4));
	ASSERT_EQ(log.entries(Log::Error).size(), 1u);
	EXPECT_EQ(log.entries(Log::Error)[0].message, "FrameGeometryLinear::transformPoint: unknown transformation mode 2");
	EXPECT_EQ(log.entries(Log::Error)[0].category, "");
}

TEST(FrameGeometryLinear, ConvertingScalesLengthsPerAxisAndKeepsTheSteeringAngle)
{
	auto g = band(true, 12.5);
	// Unequal spacings tell the axes apart: width 20 * 0.5 = 10 and depth 50 * 0.25 = 12.5. The
	// angle is carried over as it is and not recomputed for the new aspect ratio.
	g.setImgDesc(frameDescriptor(64, 48, {0.5, 0.25}));
	const auto mm = g.convertTo(CoordinateSystem::Image);
	ASSERT_TRUE(mm->asLinear());
	EXPECT_EQ(mm->coordinateSystem(), CoordinateSystem::Image);
	EXPECT_DOUBLE_EQ(mm->asLinear()->width(), 10.0);
	EXPECT_DOUBLE_EQ(mm->asLinear()->depth(), 12.5);
	EXPECT_DOUBLE_EQ(mm->asLinear()->steeringAngle(), 12.5);
	// image = (pixel - (dims - 1) / 2) * spacing
	EXPECT_TRUE(near(mm->offset(), {(10 - 31.5) * 0.5, (0 - 23.5) * 0.25}, 1e-12));

	// The spacings are powers of two, so scaling there and back loses no bits and the exact
	// comparison can succeed.
	const auto back = mm->convertTo(CoordinateSystem::Pixel);
	EXPECT_TRUE(*back == g);
	EXPECT_TRUE(*mm == g) << "equality converts the other geometry first";
}

TEST(FrameGeometryLinear, EqualityAcrossUnitSystemsNeedsTheOthersDescriptor)
{
	const auto g = band(true);
	auto mm = g.convertTo(CoordinateSystem::Image);
	// Without a valid descriptor the millimetre geometry cannot be brought into pixels, so the two
	// compare unequal although g still has its own descriptor.
	mm->setImgDesc(ImageDescriptor());
	EXPECT_FALSE(g == *mm);
	auto other = band(true);
	other.setSteeringAngle(1e-9);
	EXPECT_FALSE(g == other) << "own values compare exactly";
}

TEST(FrameGeometryLinear, IsSimilarWithinTolerance)
{
	const auto g = band(true);
	// The copy differs by an offset distance of 3 and a width of 0.5. Passing true leaves the
	// offset out, so the width alone decides: 0.5 still passes at a tolerance of 0.5 and fails at
	// 0.4.
	auto moved = band(true);
	moved.setOffset({10, 3});
	moved.setWidth(20.5);
	EXPECT_TRUE(g.isSimilar(&moved, false, 3.0)) << "an offset distance equal to the tolerance passes";
	EXPECT_FALSE(g.isSimilar(&moved, false, 2.9));
	EXPECT_TRUE(g.isSimilar(&moved, true, 0.5));
	EXPECT_FALSE(g.isSimilar(&moved, true, 0.4));
	const auto mm = g.convertTo(CoordinateSystem::Image);
	EXPECT_FALSE(g.isSimilar(mm.get(), true, 1e9)) << "other unit system";
	EXPECT_FALSE(g.isSimilar(nullptr, true, 1e9));
}

TEST(FrameGeometryLinear, FanOutlineAndHandles)
{
	auto g = band(false, 10.0);
	const auto fan = g.createFan();
	ASSERT_EQ(fan.edges.size(), 4u);
	ASSERT_EQ(fan.controlPoints.size(), 6u);
	const double shift = 50 * tand(10);
	// Order of the handles: the two ends of the face, the far right and far left corners, the
	// middle of the far edge, which steers, and the centre of the face, which moves the band.
	const Eigen::Vector3d expected[] = {{0, 0, 0}, {20, 0, 0}, {20 + shift, -50, 0}, {shift, -50, 0}, {10 + shift, -50, 0}, {10, 0, 0}};
	for (size_t i = 0; i < 6; ++i)
		EXPECT_LT((fan.controlPoints[i].position - expected[i]).norm(), 1e-12) << "control point " << i;
	// Edges 0 and 1 are the top and bottom, which the drag test moves along y; 2 and 3 are the
	// left and right sides.
	EXPECT_TRUE(fan.edges[0].vertical);
	EXPECT_TRUE(fan.edges[1].vertical);
	EXPECT_FALSE(fan.edges[2].vertical);
	EXPECT_FALSE(fan.edges[3].vertical);
	// contains() excludes points exactly on the sides, so the side outlines have to be drawn
	// slightly inside them. That is why the bounds below are compared to 1e-6 while the handles
	// match to 1e-12.
	for (const auto& edge : fan.edges)
		for (const auto& p : edge.points)
			EXPECT_TRUE(g.contains(p.head<2>())) << "outline points lie inside the fan";
	EXPECT_NEAR(fan.bounds.lowerCorner().y(), -50, 1e-6);
	EXPECT_NEAR(fan.bounds.upperCorner().x(), 20 + shift, 1e-6);
}

// Drags arrive in the unit system other than the geometry's: here a millimetre
// geometry on 1 mm pixels, so a displacement of one pixel is one millimetre.
TEST(FrameGeometryLinear, DraggingEdgesAndHandles)
{
	// index picks a control point or an edge depending on controlPoint; the fields after
	// displacement are the state expected after the drag.
	struct Case
	{
		const char* name;
		bool topDown;
		bool controlPoint;
		size_t index;
		Eigen::Vector2d displacement;
		double width, depth, steering;
		Eigen::Vector2d offset;
	};
	// Moving the far edge keeps its sideways shift, 40 * tan(10°) or about 7.05, so the angle has
	// to change: over the new depth of 80 it falls to about 5.04 degrees.
	const double steered = std::atan(tand(10) * 40 / 80) * 180 / std::numbers::pi;
	// A side drag keeps the opposite side still, so the offset moves by half: 4 inwards gives
	// width 20 and x = 12. A drag of 20 would leave a width of 4 and is dropped whole, not
	// clamped. Moving the face down by 10 leaves the far edge where it was, so depth falls to 30
	// and the angle rises to about 13.23 degrees. The steering handle is dragged to a shift of 40
	// at depth 40, which is 45 degrees.
	const Case cases[] = {
	    {"left edge inwards", true, false, 2, {4, 0}, 20, 40, 10, {12, 0}},
	    {"left edge refused at 5", true, false, 2, {20, 0}, 24, 40, 10, {10, 0}},
	    {"right edge outwards", true, false, 3, {6, 0}, 30, 40, 10, {13, 0}},
	    {"bottom edge keeps far shift", true, false, 1, {0, 40}, 24, 80, steered, {10, 0}},
	    {"bottom edge bottom-up", false, false, 1, {0, -40}, 24, 80, steered, {10, 0}},
	    {"top edge moves face", true, false, 0, {0, 10}, 24, 30, std::atan(tand(10) * 40 / 30) * 180 / std::numbers::pi, {10, 10}},
	    {"steering handle", true, true, 4, {40 - 40 * tand(10), 0}, 24, 40, 45, {10, 0}},
	    {"centre handle", true, true, 5, {3, -2}, 24, 40, 10, {13, -2}},
	    {"top-left corner", true, true, 0, {2, 10}, 22, 30, std::atan(tand(10) * 40 / 30) * 180 / std::numbers::pi, {11, 10}},
	};
	for (const auto& c : cases)
	{
		// Built anew for each case because a drag alters the geometry in place. It is fully set up
		// before createFan(), and has to outlive the fan whose callbacks write to it.
		FrameGeometryLinear g(CoordinateSystem::Image);
		g.setImgDesc(frameDescriptor(64, 64));
		g.setOffset({10, 0});
		g.setWidth(24);
		g.setDepth(40);
		g.setSteeringAngle(10);
		g.setTopDown(c.topDown);
		const auto fan = g.createFan();
		if (c.controlPoint)
			fan.controlPoints[c.index].onChanged(c.displacement);
		else
			fan.edges[c.index].onChanged(c.displacement);
		EXPECT_NEAR(g.width(), c.width, 1e-9) << c.name;
		EXPECT_NEAR(g.depth(), c.depth, 1e-9) << c.name;
		EXPECT_NEAR(g.steeringAngle(), c.steering, 1e-9) << c.name;
		EXPECT_TRUE(near(g.offset(), c.offset, 1e-9)) << c.name;
	}
}

TEST(FrameGeometryLinear, DraggingNeedsAValidDescriptor)
{
	// No descriptor is set here, so a displacement cannot be converted. The drag must throw before
	// it changes anything, which the depth and offset checks confirm.
	FrameGeometryLinear g(CoordinateSystem::Pixel);
	g.setWidth(20);
	g.setDepth(20);
	auto fan = g.createFan();
	EXPECT_THROW(
	    {
		    try
		    {
			    fan.edges[0].onChanged({1, 1});
		    }
		    catch (const std::runtime_error& e)
		    {
			    // The text is checked inside, then the exception is rethrown; otherwise
			    // EXPECT_THROW would see none and fail.
			    EXPECT_STREQ(e.what(), "FrameGeometry::conversionSpacing: Invalid image descriptor.");
			    throw;
		    }
	    },
	    std::runtime_error);
	EXPECT_EQ(g.depth(), 20);
	EXPECT_THROW(fan.controlPoints.back().onChanged({1, 1}), std::runtime_error);
	EXPECT_EQ(g.offset(), Eigen::Vector2d::Zero());
}

TEST(FrameGeometryLinear, PropertiesRoundTrip)
{
	auto g = band(false, -7.25);
	g.setIndicatorPos(OrientationIndicatorPosition::Right);
	Properties p;
	g.configuration(&p);
	EXPECT_EQ(p.paramValue<double>("width"), 20.0);
	EXPECT_EQ(p.paramValue<double>("steeringAngle"), -7.25);
	EXPECT_EQ(p.paramValue<int>("coordinateSystem"), 0);
	EXPECT_NE(p.subProperties("imgDesc"), nullptr);
	EXPECT_EQ(p.subProperties("imgDescPrescan"), nullptr) << "an invalid descriptor is not written";

	// Starts in the other unit system on purpose, so that Pixel can come only from the properties
	// that were read.
	FrameGeometryLinear read(CoordinateSystem::Image);
	read.configure(&p);
	EXPECT_EQ(read.coordinateSystem(), CoordinateSystem::Pixel);
	EXPECT_TRUE(read == g);
	EXPECT_EQ(read.indicatorPos(), OrientationIndicatorPosition::Right);
}
