/*
 * Tests the two overlays that outline an ultrasound fan: one drawn from a single geometry, the
 * other from the frames of a sweep. The first two tests check the computed fan without drawing it:
 * edges, control points, conversion to millimetres and rebuilding. The rest render a PlaneView to
 * a picture and probe colour channels at positions given in millimetres, so they check what
 * reaches the screen. Overlays are added to the view by plain pointer, and each change to one
 * takes effect in the next picture.
 */
#include "tests/us/display/FanGeometries.h"
#include "tests/us/display/FanViewSupport.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"

#include "us/display/GlFanGeometry.h"
#include "us/display/GlFanWireframe.h"

#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

using FanTest = Talvoren::Test::ViewFixture;

}    // namespace

TEST(GlFanGeometryTest, EachKindGivesItsEdgesAndControlPointsWithTheTipLast)
{
	struct Case
	{
		const char* kind;
		std::function<std::unique_ptr<FrameGeometry>()> make;
		size_t edges, controlPoints;
		// False for the steered fan, whose single control point is not compared with the offset.
		bool tipLast;
	};
	const Case cases[] = {
	    {"linear", [] { return std::unique_ptr<FrameGeometry>(linearFan()); }, 4, 6, true},
	    {"convex", [] { return convexFan(); }, 4, 5, true},
	    {"sector", sectorFan, 4, 6, true},
	    {"steered convex", [] { return convexFan<FrameGeometryConvexSteered>(); }, 4, 1, false},
	    {"circular", circularFan, 8, 1, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.kind);
		auto geometry = c.make();
		GlFanGeometry fan(*geometry);
		EXPECT_EQ(fan.typeName(), "GlFanGeometry");
		EXPECT_EQ(fan.fan().edges.size(), c.edges);
		// Fatal on purpose: with a wrong count the test ends here, before back() could read an
		// empty list.
		ASSERT_EQ(fan.fan().controlPoints.size(), c.controlPoints);
		if (c.tipLast)
		{
			EXPECT_TRUE(fan.fan().controlPoints.back().position.head<2>().isApprox(geometry->offset()));
		}
		EXPECT_TRUE(fan.geometry() == *geometry);
		EXPECT_EQ(fan.geometry().coordinateSystem(), CoordinateSystem::Image);
		EXPECT_TRUE(fan.bounds().upperCorner().isApprox(geometry->bounds().upperCorner()));
		EXPECT_FALSE(fan.controlPointsShown());
		EXPECT_EQ(fan.color(), Eigen::Vector3d(1, 0, 1));
		EXPECT_EQ(fan.lineWidth(), 2.0);
	}
	// Circular: eight arcs of 51 points, those centred on +y and -y flagged.
	GlFanGeometry circular(*circularFan());
	for (size_t i = 0; i < 8; ++i)
	{
		EXPECT_EQ(circular.fan().edges[i].points.size(), 51u);
		EXPECT_EQ(circular.fan().edges[i].vertical, i % 2 == 1) << i;
	}
}

TEST(GlFanGeometryTest, PixelGeometryIsConvertedWithItsDescriptorAndAFailureKeepsTheOldFan)
{
	// Built in millimetres and then converted, so the offset must come back as (0, -15) after the
	// round trip through 0.5 mm pixels.
	const auto pixels = convexFan(CoordinateSystem::Pixel);
	ASSERT_EQ(pixels->coordinateSystem(), CoordinateSystem::Pixel);
	GlFanGeometry fan(*pixels);
	EXPECT_EQ(fan.geometry().coordinateSystem(), CoordinateSystem::Image);
	EXPECT_TRUE(US::Test::near(fan.geometry().offset(), Eigen::Vector2d(0.0, -15.0), 1e-9));
	EXPECT_TRUE(fan.fan().controlPoints.back().position.head<2>().isApprox(Eigen::Vector2d(0.0, -15.0)));
	EXPECT_TRUE(fan.imgDesc() == pixels->imgDesc());

	// Without an image descriptor there is no pixel size to turn 10 pixels into millimetres, so
	// the conversion has to throw.
	FrameGeometryLinear noDescriptor(CoordinateSystem::Pixel);
	noDescriptor.setWidth(10);
	noDescriptor.setDepth(10);
	EXPECT_THROW(fan.updatePoints(noDescriptor), std::runtime_error);
	// The refused geometry is linear and the earlier one convex, so this tells which of them is
	// held.
	EXPECT_TRUE(fan.geometry().isConvex()) << "the old geometry stays";
	EXPECT_EQ(fan.fan().edges.size(), 4u);
	// The braces matter: with parentheses this statement would declare a new variable called
	// noDescriptor instead of constructing from the existing one.
	EXPECT_THROW(GlFanGeometry{noDescriptor}, std::runtime_error);

	// Its own geometry passed back, after a drag changed it, rebuilds the fan.
	fan.fan().edges[1].onChanged(Eigen::Vector2d(0.0, 4.0));    // far arc 2 mm deeper
	// Read after the drag but before the rebuild. The drag is in pixels, 4 x 0.5 mm = 2 mm, and
	// the stored bounds show it only after updatePoints: the far arc's lowest point goes from y =
	// 10 (centre -25 plus radius 35) to 12.
	const double before = fan.fan().bounds.upperCorner().y();
	fan.updatePoints(fan.geometry());
	EXPECT_NEAR(fan.fan().bounds.upperCorner().y(), before + 2.0, 1e-3);
}

TEST_F(FanTest, OutlineIsDrawnInItsColourWithEightPixelControlPointsThatFollowTheMatrix)
{
	PlaneView plane;
	GlFanGeometry fan(*linearFan());
	fan.setColor(Eigen::Vector3d(0, 1, 0));
	plane.view.glView().addObject(&fan);

	QImage picture = plane.picture();
	// One point on each side of the fan, which spans x from -10 to 10 and y from -15 to 10. Using
	// x = 5 stays clear of the tip's control point at (0, -15), which matters once the handles are
	// shown.
	for (const Eigen::Vector3d& onEdge : {Eigen::Vector3d(5, -15, 0), Eigen::Vector3d(5, 10, 0), Eigen::Vector3d(-10, 0, 0), Eigen::Vector3d(10, 0, 0)})
	{
		EXPECT_EQ(plane.channelNear(picture, onEdge, 1), 255) << onEdge.transpose();
	}
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(0, 0, 0), 1), 0) << "inside the fan";
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(-15, 0, 0), 1), 0) << "outside the fan";

	// Control points alone (edges transparent): round dots 8 pixels across.
	fan.showControlPoints(true);
	fan.setEdgeColors(std::vector<Eigen::Vector4d>(4, Eigen::Vector4d(0, 0, 0, 0)));
	picture = plane.picture();
	const Eigen::Vector2d tip = plane.screen(Eigen::Vector3d(0, -15, 0));
	const int row = int(std::floor(tip.y()));
	int width = 0;
	// Counts lit pixels along the row through the tip. The corner handles at y = -15 share that
	// row, so only columns within 10 pixels of the tip count.
	for (int x = 0; x < picture.width(); ++x)
		width += qGreen(picture.pixel(x, row)) > 128 && std::abs(x - tip.x()) < 10;
	EXPECT_EQ(width, 8);
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(5, -15, 0), 1), 0) << "the transparent edge";

	// Moved by the annotation's matrix (a tracked frame's pose), edges and
	// handles move together: the handles stay on the fan they edit.
	fan.setEdgeColors(std::nullopt);
	Eigen::Matrix4d down = Eigen::Matrix4d::Identity();
	// Element (1, 3) is the y translation, so the top edge moves from -15 to -12.
	down(1, 3) = 3.0;
	fan.setMatrix(down);
	picture = plane.picture();
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(5, -12, 0), 1), 255) << "the top edge, 3 mm lower";
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(5, -15, 0), 1), 0) << "nothing left where it was";
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(-10, -12, 0), 1), 255) << "the corner point, 3 mm lower";
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(-10, -15.5, 0), 1), 0) << "no corner point left where it was";
	// With the matrix applied, the upper y would be 13.
	EXPECT_TRUE(fan.bounds().upperCorner().isApprox(Eigen::Vector3d(10, 10, 0), 1e-6)) << "bounds ignore the matrix";

	// Hidden, nothing is drawn.
	fan.setVisible(false);
	picture = plane.picture();
	EXPECT_EQ(plane.channelNear(picture, Eigen::Vector3d(-10, -15, 0), 1), 0);
}

TEST_F(FanTest, EdgeColoursGoByIndexAndTheRestTakeTheAnnotationColour)
{
	PlaneView plane;
	GlFanGeometry fan(*linearFan());
	fan.setColor(Eigen::Vector3d(0, 1, 0));
	plane.view.glView().addObject(&fan);
	// Edges in order: top, bottom, left, right.
	const Eigen::Vector3d middles[] = {{5, -15, 0}, {5, 10, 0}, {-10, 0, 0}, {10, 0, 0}};
	const Eigen::Vector4d red(1, 0, 0, 1), blue(0, 0, 1, 1);
	struct Case
	{
		const char* name;
		std::vector<Eigen::Vector4d> colours;
		// Edges beyond the end of the list expect 1, and surplus colours are ignored: {red, blue}
		// gives red top, blue bottom, green left and right.
		std::array<int, 4> expectedChannel;    // 0 red, 1 green (annotation), 2 blue
	};
	const Case cases[] = {
	    {"too short", {red, blue}, {0, 2, 1, 1}},
	    {"too long", {blue, red, blue, red, red, red}, {2, 0, 2, 0}},
	    {"exact", {red, red, blue, blue}, {0, 0, 2, 2}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		fan.setEdgeColors(c.colours);
		const QImage picture = plane.picture();
		for (int i = 0; i < 4; ++i)
			for (int channel = 0; channel < 3; ++channel)
			{
				// All three channels are compared, so a blend of list and annotation colour fails
				// too.
				EXPECT_EQ(plane.channelNear(picture, middles[i], channel), channel == c.expectedChannel[i] ? 255 : 0) << "edge " << i << " channel " << channel;
			}
	}
}

namespace {

/// Ten frames 4 mm apart along z, each with a 20 x 20 mm linear fan from y = -10.
std::unique_ptr<UltrasoundSweep> tenFrameSweep()
{
	auto sweep = US::Test::makeSweep(10, 40, 40, Eigen::Vector3d(1, 1, 1), 4.0);
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	g->setWidth(20.0);
	g->setDepth(20.0);
	g->setOffset(Eigen::Vector2d(0.0, -10.0));
	sweep->setFrameGeometry(std::move(g));
	return sweep;
}

/// Seen from the side: the x-z plane with z down the picture, frames as rows.
Eigen::Matrix4d sideView()
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// Filled row by row. The columns are the view's axes in the world: right is +x, down is +z,
	// and the viewing axis is -y.
	pose.block<3, 3>(0, 0) << 1, 0, 0, 0, 0, -1, 0, 1, 0;
	// Centres the view on the sweep: ten frames 4 mm apart reach from z = 0 to 36.
	pose(2, 3) = 18.0;
	return pose;
}

}    // namespace

TEST_F(FanTest, WireframeDrawsEveryNthFrameAtItsPoseAndJoinsThemThroughEveryFrame)
{
	auto sweep = tenFrameSweep();
	GlFanWireframe wireframe(*sweep);
	EXPECT_EQ(wireframe.typeName(), "GlFanWireframe");
	EXPECT_EQ(wireframe.first(), 0);
	EXPECT_EQ(wireframe.last(), 9);
	wireframe.setColor(Eigen::Vector4d(0, 1, 0, 1));
	EXPECT_EQ(wireframe.color(), Eigen::Vector3d(0, 1, 0));

	PlaneView plane(sideView(), 25.0);
	plane.view.glView().addObject(&wireframe);
	// Each fan is seen edge-on as a row from x = -10 to 10. Probing x = 5 finds the frame's own
	// outline, while x = -10 also meets the connecting lines.
	auto lit = [&](const QImage& picture, double x, int frame) { return plane.channelNear(picture, Eigen::Vector3d(x, 0, 4.0 * frame), 1) == 255; };

	wireframe.updateSkipFrames(2);
	QImage picture = plane.picture();
	for (int frame = 0; frame < 10; ++frame)
	{
		// Skipping two frames means a step of three: frames 0, 3, 6 and 9.
		EXPECT_EQ(lit(picture, 5.0, frame), frame % 3 == 0) << "frame " << frame;
	}

	// The connecting lines run from the first point of each edge through all ten frames.
	wireframe.setConnectSlices(true);
	picture = plane.picture();
	for (int frame = 0; frame < 10; ++frame)
	{
		EXPECT_TRUE(lit(picture, -10.0, frame)) << "frame " << frame;
		// Joining the frames must not add outlines for the skipped ones.
		EXPECT_EQ(lit(picture, 5.0, frame), frame % 3 == 0) << "frame " << frame;
	}

	// A negative skip counts as none instead of never ending.
	wireframe.updateSkipFrames(-3);
	EXPECT_EQ(wireframe.skipFrames(), 0);
	picture = plane.picture();
	for (int frame = 0; frame < 10; ++frame)
	{
		EXPECT_TRUE(lit(picture, 5.0, frame)) << "frame " << frame;
	}

	// The box is one fan's, in frame coordinates, whatever the poses.
	EXPECT_TRUE(wireframe.bounds().lowerCorner().isApprox(Eigen::Vector3d(-10, -10, 0), 1e-6));
	EXPECT_TRUE(wireframe.bounds().upperCorner().isApprox(Eigen::Vector3d(10, 10, 0), 1e-6));
}

TEST_F(FanTest, WireframeDrawsNothingForAnEmptyRangeMissingFramesOrADeletedSweep)
{
	auto sweep = tenFrameSweep();
	auto wireframe = std::make_unique<GlFanWireframe>(*sweep);
	wireframe->setColor(Eigen::Vector4d(0, 1, 0, 1));
	// With the connecting lines on, the dark pictures below show that these vanish as well as the
	// outlines.
	wireframe->setConnectSlices(true);
	PlaneView plane(sideView(), 25.0);
	plane.view.glView().addObject(wireframe.get());
	auto anythingLit = [&] {
		const QImage picture = plane.picture();
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
				if (qGreen(picture.pixel(x, y)) > 0)
					return true;
		return false;
	};
	// Proves that the wireframe is visible from here, without which the dark pictures below would
	// mean nothing.
	ASSERT_TRUE(anythingLit());

	wireframe->setRange(6, 3);
	EXPECT_FALSE(anythingLit()) << "first after last";

	// Only the frames there are now: a range past the end is cut, and a
	// buffer that lost its frames draws none.
	wireframe->setRange(8, 40);
	// Of the range 8 to 40 only frames 8 and 9 exist, and they are still drawn.
	EXPECT_TRUE(anythingLit());
	sweep->clear();
	EXPECT_FALSE(anythingLit());

	// Taken out of the view first, because the assignment to wireframe below destroys the object
	// this pointer refers to.
	plane.view.glView().removeObject(wireframe.get());
	sweep = tenFrameSweep();
	wireframe = std::make_unique<GlFanWireframe>(*sweep);
	wireframe->setColor(Eigen::Vector4d(0, 1, 0, 1));
	plane.view.glView().addObject(wireframe.get());
	ASSERT_TRUE(anythingLit());
	// The wireframe does not own the sweep and outlives it here, so its reference has to turn
	// null.
	sweep.reset();
	EXPECT_EQ(wireframe->sweep(), nullptr);
	EXPECT_FALSE(anythingLit()) << "the sweep is gone";
	// No result to compare: updating after the sweep is gone just has to return normally.
	wireframe->updatePoints();

	// A sweep without frames or geometry starts empty (last = -1).
	UltrasoundSweep empty;
	GlFanWireframe none(empty);
	EXPECT_EQ(none.last(), -1);
	EXPECT_EQ(none.geometry(), nullptr);
	EXPECT_TRUE(none.bounds().isEmpty());
}
