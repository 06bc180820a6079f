#include "tests/us/display/FanGeometries.h"
#include "tests/us/display/FanViewSupport.h"

#include "sdk/core/Pose.h"
#include "sdk/display/ManipulatorListener.h"
#include "us/display/InteractiveFanAnnotation.h"

#include <QCursor>
#include <QGuiApplication>

#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;
using Manip = FanAnnotationManipulator;

namespace {

struct Counter : ManipulatorListener
{
	void onManipulatorEvent(Manipulator*, void* payload) override
	{
		++calls;
		EXPECT_EQ(payload, nullptr);
	}
	int calls = 0;
};

/// An editable fan in a 2D view at 0.25 mm per view pixel; the fan's own
/// image has 0.5 mm pixels, so a drag of 1 mm hands its callback 2 pixels.
class FanEditorTest : public Talvoren::Test::ViewFixture
{
protected:
	void edit(std::unique_ptr<FrameGeometry> geometry)
	{
		annotation = std::make_unique<InteractiveFanAnnotation>(new GlFanGeometry(*geometry));
		plane.view.glView().addObject(annotation.get());
		plane.target = annotation.get();
		annotation->manipulator()->addListener(&listener);
	}
	void TearDown() override
	{
		if (annotation)
			plane.view.glView().removeObject(annotation.get());
		annotation.reset();
		while (QGuiApplication::overrideCursor())
			QGuiApplication::restoreOverrideCursor();
		Talvoren::Test::ViewFixture::TearDown();
	}
	Manip& manipulator() { return *annotation->manipulator(); }
	const FrameGeometry& geometry() { return annotation->gl()->geometry(); }
	static Qt::CursorShape cursor() { return QGuiApplication::overrideCursor() ? QGuiApplication::overrideCursor()->shape() : Qt::BitmapCursor; }

	/// Hover, press, move by `delta` (world millimetres) and release.
	void dragFrom(const Eigen::Vector3d& from, const Eigen::Vector3d& delta)
	{
		EXPECT_TRUE(plane.move(from));
		EXPECT_TRUE(plane.press(from));
		EXPECT_TRUE(plane.move(from + delta, Qt::LeftButton));
		EXPECT_TRUE(plane.release(from + delta));
	}

	PlaneView plane;
	Counter listener;
	std::unique_ptr<InteractiveFanAnnotation> annotation;
};

}    // namespace

TEST_F(FanEditorTest, AnnotationOwnsTheFanAndTheManipulatorShowsItsControlPoints)
{
	auto* fan = new GlFanGeometry(*linearFan());
	EXPECT_FALSE(fan->controlPointsShown());
	{
		InteractiveFanAnnotation owner(fan);
		EXPECT_EQ(owner.gl(), fan);
		EXPECT_TRUE(owner.ownsObject());
		ASSERT_NE(owner.manipulator(), nullptr);
		EXPECT_EQ(owner.InteractiveObject::manipulator(), owner.manipulator());
		EXPECT_EQ(owner.manipulator()->interactionMode(), Manip::Idle);
		EXPECT_TRUE(fan->controlPointsShown());
		EXPECT_TRUE(owner.manipulator()->enabled());
		EXPECT_FALSE(owner.manipulator()->requiresFocus());
	}    // deletes the fan (ASan)
	EXPECT_THROW(InteractiveFanAnnotation{nullptr}, std::invalid_argument);
}

TEST_F(FanEditorTest, PickToleranceIsFourDiagonalPixelsAndEarlierItemsWin)
{
	edit(linearFan());
	EXPECT_NEAR(Manip::pickTolerance(80, 80, plane.view.glView()), 4 * 0.25 * std::sqrt(2.0), 1e-9);

	struct Case
	{
		Eigen::Vector3d at;
		Manip::HoverKind kind;
		int index;
	};
	// The corners are control points 0 to 3 (top left, top right, bottom right,
	// bottom left), the edges top, bottom, left, right.
	const Case cases[] = {
	    {{11.3, 11.3, 0}, Manip::HoverControlPoint, 2},    // within 1.41 along both screen axes
	    {{11.5, 11.5, 0}, Manip::HoverNothing, -1},
	    {{11.4, 0, 0}, Manip::HoverEdge, 3},
	    {{11.5, 0, 0}, Manip::HoverNothing, -1},
	    {{-10, 1.0, 0}, Manip::HoverEdge, 2},
	    {{0, -15, 0}, Manip::HoverControlPoint, 5},    // the tip, over the top edge: points first
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.at.transpose());
		EXPECT_TRUE(plane.move(c.at)) << "hover moves are consumed";
		EXPECT_EQ(manipulator().hoverKind(), c.kind);
		EXPECT_EQ(c.kind == Manip::HoverEdge ? manipulator().hoveredEdge() : manipulator().hoveredControlPoint(), c.index);
	}

	// A fan 2 mm wide: corners 1 mm either side of the tip, all within reach.
	plane.view.glView().removeObject(annotation.get());
	edit(linearFan(2.0));
	for (const auto& [x, index] : std::vector<std::pair<double, int>>{{0.5, 1}, {-0.5, 0}})
	{
		EXPECT_TRUE(plane.move(Eigen::Vector3d(x, -15, 0)));
		EXPECT_EQ(manipulator().hoveredControlPoint(), index) << "the earlier point wins over the tip at " << x;
	}
}

TEST_F(FanEditorTest, CursorsFollowWhatIsUnderTheMouseAndOnlyItsOwnCursorIsRemoved)
{
	edit(linearFan());
	// Someone else's override cursor is on the stack first.
	QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
	struct Case
	{
		Eigen::Vector3d at;
		Qt::CursorShape shape;
		Manip::CursorMode mode;
	};
	const Case cases[] = {
	    {{10, 10, 0}, Qt::SizeAllCursor, Manip::MoveCursor},
	    {{10, 0, 0}, Qt::SizeHorCursor, Manip::HorizontalCursor},
	    {{5, -15, 0}, Qt::SizeVerCursor, Manip::VerticalCursor},
	    {{0, 0, 0}, Qt::ArrowCursor, Manip::ArrowCursor},
	    {{10, 10, 0}, Qt::SizeAllCursor, Manip::MoveCursor},
	};
	for (const Case& c : cases)
	{
		EXPECT_TRUE(plane.move(c.at));
		EXPECT_EQ(cursor(), c.shape) << c.at.transpose();
		EXPECT_EQ(manipulator().cursorMode(), c.mode);
	}
	// Leaving removes the manipulator's one cursor and nothing below it.
	QEvent leave(QEvent::Leave);
	EXPECT_FALSE(plane.send(&leave));
	EXPECT_EQ(cursor(), Qt::WaitCursor);
	EXPECT_FALSE(manipulator().holdsOverrideCursor());
	QGuiApplication::restoreOverrideCursor();
	EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr) << "the manipulator left a cursor behind";

	// The right button takes the cursor away too, and so does deletion.
	EXPECT_TRUE(plane.move(Eigen::Vector3d(10, 0, 0)));
	EXPECT_FALSE(plane.press(Eigen::Vector3d(10, 0, 0), Qt::RightButton));
	EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
	EXPECT_TRUE(plane.move(Eigen::Vector3d(10, 0, 0)));
	plane.view.glView().removeObject(annotation.get());
	annotation.reset();
	EXPECT_EQ(QGuiApplication::overrideCursor(), nullptr);
}

TEST_F(FanEditorTest, DragsChangeTheGeometryAsTheFansCallbacksSayAndNotifyEveryMove)
{
	struct Case
	{
		const char* name;
		std::function<std::unique_ptr<FrameGeometry>()> make;
		Eigen::Vector3d grab, delta;
		bool edge;
		int index;
		std::function<void(const FrameGeometry&)> check;
	};
	const Case cases[] = {
	    {"linear right side: width", [] { return linearFan(); }, {10, 0, 0}, {2, 0, 0}, true, 3,
	     [](const FrameGeometry& g) {
		     EXPECT_NEAR(g.asLinear()->width(), 22.0, 1e-9);
		     EXPECT_TRUE(US::Test::near(g.offset(), Eigen::Vector2d(1.0, -15.0), 1e-9));
	     }},
	    {"linear tip: offset", [] { return linearFan(); }, {0, -15, 0}, {1, 2, 0}, false, 5,
	     [](const FrameGeometry& g) { EXPECT_TRUE(US::Test::near(g.offset(), Eigen::Vector2d(1.0, -13.0), 1e-9)); }},
	    {"convex far corner: opening angle", [] { return convexFan(); }, {-17.5, 5.31, 0}, {-2, 0, 0}, false, 3,
	     [](const FrameGeometry& g) {
		     EXPECT_GT(g.asConvex()->openingAngle(), 30.0);
		     EXPECT_LT(g.asConvex()->openingAngle(), 90.0);
	     }},
	    {"circular outer +x arc: long radius", circularFan, {16, 2, 0}, {2, 0, 0}, true, 0,
	     [](const FrameGeometry& g) {
		     EXPECT_NEAR(g.asCircular()->longRadius(), 17.0, 1e-6);
		     EXPECT_NEAR(g.asCircular()->shortRadius(), 5.0, 1e-9);
	     }},
	    {"circular inner -x arc: short radius", circularFan, {-4, 2, 0}, {-1, 0, 0}, true, 6,
	     [](const FrameGeometry& g) {
		     EXPECT_NEAR(g.asCircular()->shortRadius(), 6.0, 1e-6);
		     EXPECT_NEAR(g.asCircular()->longRadius(), 15.0, 1e-9);
	     }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		if (annotation)
			plane.view.glView().removeObject(annotation.get());
		edit(c.make());
		listener.calls = 0;
		// The oracle: the same item's callback given the drag in the fan's image pixels.
		auto expected = c.make();
		FrameGeometry::Fan oracle = expected->createFan();
		const Eigen::Vector2d pixels = c.delta.head<2>() / 0.5;
		(c.edge ? oracle.edges[c.index].onChanged : oracle.controlPoints[c.index].onChanged)(pixels);

		EXPECT_TRUE(plane.move(c.grab));
		ASSERT_EQ(manipulator().hoverKind(), c.edge ? Manip::HoverEdge : Manip::HoverControlPoint);
		ASSERT_EQ(c.edge ? manipulator().hoveredEdge() : manipulator().hoveredControlPoint(), c.index);
		EXPECT_TRUE(plane.press(c.grab));
		EXPECT_EQ(manipulator().interactionMode(), c.edge ? Manip::DraggingEdge : Manip::DraggingControlPoint);
		EXPECT_TRUE(manipulator().requiresFocus());
		EXPECT_TRUE(plane.move(c.grab + c.delta, Qt::LeftButton));
		EXPECT_EQ(listener.calls, 1);
		EXPECT_TRUE(geometry() == *expected);
		c.check(geometry());
		EXPECT_TRUE(plane.release(c.grab + c.delta));
		EXPECT_EQ(manipulator().interactionMode(), Manip::Idle);
		EXPECT_FALSE(manipulator().requiresFocus());
		EXPECT_EQ(manipulator().hoverKind(), Manip::HoverNothing);
	}

	// A corner pulled past 90 degrees is refused by the geometry; the
	// listeners hear of the move all the same.
	plane.view.glView().removeObject(annotation.get());
	edit(convexFan());
	listener.calls = 0;
	dragFrom(Eigen::Vector3d(-17.5, 5.31, 0), Eigen::Vector3d(0, -23, 0));
	EXPECT_EQ(listener.calls, 1);
	EXPECT_TRUE(geometry() == *convexFan()) << "opening angle " << geometry().asConvex()->openingAngle();
	// Narrower than 15 degrees is refused too.
	dragFrom(Eigen::Vector3d(-17.5, 5.31, 0), Eigen::Vector3d(15, 0, 0));
	EXPECT_EQ(listener.calls, 2);
	EXPECT_TRUE(geometry() == *convexFan());
}

TEST_F(FanEditorTest, RightButtonZeroMovesReleasesAndDisabling)
{
	edit(linearFan());
	const Eigen::Vector3d side(10, 0, 0);
	EXPECT_FALSE(plane.release(side)) << "a release while idle is not consumed";
	EXPECT_FALSE(plane.press(Eigen::Vector3d(0, 0, 0))) << "a left press over nothing is not consumed";
	EXPECT_FALSE(plane.move(Eigen::Vector3d(1, 1, 0), Qt::LeftButton)) << "nor the drag that press began elsewhere";

	EXPECT_TRUE(plane.move(side));
	EXPECT_FALSE(plane.press(side, Qt::RightButton));
	EXPECT_EQ(manipulator().interactionMode(), Manip::Idle) << "the right button starts no drag";
	EXPECT_FALSE(plane.move(side, Qt::RightButton));

	EXPECT_TRUE(plane.move(side));
	EXPECT_TRUE(plane.press(side));
	const auto before = geometry().clone();
	EXPECT_TRUE(plane.move(side, Qt::LeftButton)) << "a move of zero is consumed";
	EXPECT_EQ(listener.calls, 0) << "without notifying";
	EXPECT_TRUE(geometry() == *before);
	EXPECT_FALSE(plane.release(side, Qt::RightButton)) << "the right button never ends a drag";
	EXPECT_EQ(manipulator().interactionMode(), Manip::DraggingEdge);

	// Disabled during the drag: nothing is handled and the drag waits.
	manipulator().setEnabled(false);
	EXPECT_FALSE(plane.move(side + Eigen::Vector3d(1, 0, 0), Qt::LeftButton));
	EXPECT_FALSE(plane.release(side));
	EXPECT_EQ(manipulator().interactionMode(), Manip::DraggingEdge);
	EXPECT_TRUE(geometry() == *before);
	manipulator().setEnabled(true);
	EXPECT_TRUE(plane.mouse(QEvent::MouseButtonRelease, side, Qt::MiddleButton, Qt::LeftButton)) << "another button's release is consumed";
	EXPECT_EQ(manipulator().interactionMode(), Manip::DraggingEdge);
	EXPECT_TRUE(plane.release(side));
	EXPECT_EQ(manipulator().interactionMode(), Manip::Idle);

	// A hidden fan takes nothing.
	annotation->gl()->setVisible(false);
	EXPECT_FALSE(plane.move(side));
}

TEST_F(FanEditorTest, ListenerRebuildingTheFanKeepsTheDragOnItsItemThroughTheView)
{
	edit(linearFan());
	plane.target = nullptr;    // through the view's own order of handlers
	struct Rebuilder : ManipulatorListener
	{
		explicit Rebuilder(GlFanGeometry& fan) : fan(fan) {}
		void onManipulatorEvent(Manipulator*, void*) override { fan.updatePoints(fan.geometry()); }
		GlFanGeometry& fan;
	} rebuilder(*annotation->gl());
	manipulator().addListener(&rebuilder);
	const Eigen::Vector2d pan = plane.view.sliceView().pan();
	EXPECT_TRUE(plane.move(Eigen::Vector3d(10, 0, 0)));
	EXPECT_TRUE(plane.press(Eigen::Vector3d(10, 0, 0)));
	EXPECT_EQ(plane.view.focusObject(), annotation.get());
	for (double x : {11.0, 12.0, 13.0})
	{
		EXPECT_TRUE(plane.move(Eigen::Vector3d(x, 0, 0), Qt::LeftButton));
	}
	EXPECT_TRUE(plane.release(Eigen::Vector3d(13, 0, 0)));
	EXPECT_NEAR(geometry().asLinear()->width(), 23.0, 1e-9);
	EXPECT_NEAR(annotation->gl()->fan().bounds.upperCorner().x(), 13.0, 1e-6) << "the drawn fan follows the listener";
	EXPECT_EQ(plane.view.sliceView().pan(), pan) << "the view did not pan";
	EXPECT_EQ(listener.calls, 3);
}

// A fan placed by its matrix (the pose of a tracked frame: turned and moved
// in the view's plane) is picked where it is drawn, and a drag along the
// fan's own axes changes it as the same drag does on a fan at the identity.
TEST_F(FanEditorTest, AFanPlacedByItsMatrixIsEditedWhereItIsDrawn)
{
	edit(linearFan());
	const Eigen::Matrix4d pose = Pose::eulerToMat(Eigen::Vector3d(4.0, -3.0, 0.0), Eigen::Vector3d(0.0, 0.0, 30.0));
	annotation->setMatrix(pose);
	const auto world = [&](const Eigen::Vector3d& local) { return Eigen::Vector3d((pose * local.homogeneous()).head<3>()); };

	// Nothing where the fan would lie at the identity; its right side where it is drawn.
	EXPECT_TRUE(plane.move(Eigen::Vector3d(10, 0, 0)));
	EXPECT_EQ(manipulator().hoverKind(), Manip::HoverNothing);
	EXPECT_TRUE(plane.move(world(Eigen::Vector3d(10, 0, 0))));
	EXPECT_EQ(manipulator().hoverKind(), Manip::HoverEdge);
	EXPECT_EQ(manipulator().hoveredEdge(), 3);

	// Widened by 2 mm along the fan's own x, as on an untransformed fan.
	dragFrom(world(Eigen::Vector3d(10, 0, 0)), world(Eigen::Vector3d(12, 0, 0)) - world(Eigen::Vector3d(10, 0, 0)));
	EXPECT_NEAR(geometry().asLinear()->width(), 22.0, 1e-6);
	EXPECT_TRUE(US::Test::near(geometry().offset(), Eigen::Vector2d(1.0, -15.0), 1e-6));
	EXPECT_EQ(listener.calls, 1);
}
