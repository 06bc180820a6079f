/*
 * Checks an image view in its Qt widget: when it is drawn, and how mouse and wheel input changes
 * slice, pan, zoom, window and frame. ShownView brings a view and its widget on screen and waits
 * for the first rendering; send, drag and wheel then deliver made-up events to the widget. Such an
 * event may be taken by an object's manipulator, by an added interaction or by the view's default
 * one, and the helper types record which of them saw it. Pictures are compared after conversion to
 * one opaque format.
 */
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractionView2D.h"
#include "sdk/display/Interactive.h"
#include "sdk/display/ManipulatorListener.h"
#include "sdk/gui/ViewWidget.h"
#include "tests/sdk/gui/ViewFixture.h"

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>
#include <QWheelEvent>

#include <Eigen/LU>

using namespace Talvoren;
using ViewWidgetTest = Test::ViewFixture;

namespace {

// Brings a grab of the widget and a direct rendering to the same format without alpha, so that
// comparing them compares colours only.
QImage viewWidgetOpaque(const QImage& image) { return image.convertToFormat(QImage::Format_RGB32); }

/// An MPR view of the ramp in its own widget, shown offscreen.
struct ShownView
{
	explicit ShownView(Data* data, int type = GlView::Mpr)
	    : view(type)
	    , widget(view)
	{
		view.setVisibleData({data});
		view.resetToPlane();
		widget.resize(96, 80);
		widget.show();
		// ASSERT macros return from the function and cannot be used in a constructor, hence
		// EXPECT.
		EXPECT_TRUE(QTest::qWaitForWindowExposed(&widget));
		// Waiting for the first rendering gives each test a finished picture and a render count to
		// start from.
		EXPECT_TRUE(Test::ViewFixture::processUntil([&] { return widget.renderCount() > 0; }));
	}
	QImage grabbed() { return viewWidgetOpaque(widget.grab().toImage()); }

	// Declared before the widget, which is built on it; the widget is therefore destroyed first.
	GUI::ImageView2D view;
	GUI::ViewWidget widget;
};

// Sent straight to the widget: synthetic moves through the window system do
// not reach widgets on the offscreen platform.
void send(QWidget& widget, QEvent::Type type, Qt::MouseButton button, Qt::MouseButtons held, Qt::KeyboardModifiers modifiers, QPoint at)
{
	// `button` is the one that caused the event and `held` those down after it: a press has it in
	// both, a move has no causing button, and a release no longer holds it.
	QMouseEvent event(type, at, widget.mapToGlobal(at), button, held, modifiers);
	// sendEvent() returns after the widget has handled the event, so its effect can be checked
	// right away.
	QCoreApplication::sendEvent(&widget, &event);
}

/// Press at `from`, move through `via`, release at the last point.
void drag(QWidget& widget, Qt::MouseButton button, Qt::KeyboardModifiers modifiers, QPoint from, std::initializer_list<QPoint> via)
{
	send(widget, QEvent::MouseButtonPress, button, button, modifiers, from);
	// Keeps the press position for the release when `via` is empty.
	QPoint last = from;
	for (QPoint p : via)
		send(widget, QEvent::MouseMove, Qt::NoButton, button, modifiers, last = p);
	send(widget, QEvent::MouseButtonRelease, button, Qt::NoButton, modifiers, last);
}

void wheel(QWidget& widget, int angle)
{
	// Aims at the middle of the widget. Qt gives wheel angles in eighths of a degree, and 120 is
	// one notch of a common wheel.
	const QPointF at(widget.width() / 2.0, widget.height() / 2.0);
	QWheelEvent event(at, widget.mapToGlobal(at.toPoint()), QPoint(), QPoint(0, angle), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
	QCoreApplication::sendEvent(&widget, &event);
}

/// A test object: a square of 20 view pixels; its manipulator drags it.
struct Square : GlObject
{
	// In widget coordinates, as it is compared with the mouse position; nothing is painted for it.
	QRect area;
	void draw(const GlView&) override {}
	std::string typeName() const override { return "Square"; }
};

// A left press inside the square starts the drag; from then on each mouse event is consumed up to
// and including the release, wherever it happens.
struct SquareDragger : Manipulator
{
	explicit SquareDragger(Square& square) : square(square) {}
	bool sceneEvent(QEvent* event, const GlView&) override
	{
		// Null for events other than those of the mouse, such as the wheel, which are passed on.
		auto* mouse = dynamic_cast<QMouseEvent*>(event);
		if (!mouse)
			return false;
		if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton && square.area.contains(mouse->pos()))
			return dragging = true;
		if (!dragging)
			return false;
		if (event->type() == QEvent::MouseMove)
		{
			++moves;
			// The payload is the address of an int, and Listener casts it back to one, so the two
			// have to change together.
			notifyListeners(&moves);
		}
		// Clearing the flag ends the request for focus, yet the release itself is still reported
		// as consumed.
		if (event->type() == QEvent::MouseButtonRelease)
			dragging = false;
		return true;
	}
	// Asking for focus only while dragging is what brings in moves outside the square and frees
	// the view after the release.
	bool requiresFocus() const override { return dragging; }
	Square& square;
	bool dragging = false;
	int moves = 0;
};

struct Listener : ManipulatorListener
{
	void onManipulatorEvent(Manipulator* manipulator, void* payload) override
	{
		last = manipulator;
		lastMoves = *static_cast<int*>(payload);
	}
	Manipulator* last = nullptr;
	int lastMoves = 0;
};

/// An interaction that counts what reaches it and consumes wheel events when told.
struct Counter : Interaction
{
	explicit Counter(bool consume, int& seen) : consume(consume), seen(seen) {}
	bool handleInputEvent(QEvent* event) override
	{
		if (event->type() != QEvent::Wheel)
			return false;
		++seen;
		return consume;
	}
	bool consume;
	// Refers to a counter in the test, which stays readable whatever becomes of the interaction.
	int& seen;
};

/// An interaction that takes itself out of the view at its first event.
struct OneShot : Interaction
{
	explicit OneShot(GUI::View& view) : view(view) {}
	bool handleInputEvent(QEvent*) override
	{
		// The result is written into this object after its removal, so the view has to keep it
		// alive until the handler returns.
		removed = view.removeInteraction(this);
		return false;
	}
	GUI::View& view;
	bool removed = false;
};

}    // namespace

TEST_F(ViewWidgetTest, ShowsItsViewsPicturePixelForPixelAndRendersOncePerPassOfTheEventLoop)
{
	auto volume = rampVolume();
	ShownView shown(volume.get());
	EXPECT_EQ(shown.grabbed(), viewWidgetOpaque(shown.view.render(shown.widget.size())));

	const int before = shown.widget.renderCount();
	// Ten changes, five each way, without a turn of the event loop between them, so they should be
	// gathered into a single drawing.
	for (int i = 0; i < 10; ++i)
		shown.view.sliceView().slice().setNextSlice(i % 2 ? 1 : -1);
	EXPECT_TRUE(processUntil([&] { return shown.widget.renderCount() > before; }));
	// Two more passes give a surplus drawing the chance to happen before the count is checked.
	QCoreApplication::processEvents();
	QCoreApplication::processEvents();
	EXPECT_EQ(shown.widget.renderCount(), before + 1) << "ten changes in one pass were drawn more than once";

	// Hidden, the view is not drawn however it changes; shown again, it is drawn once.
	shown.view.setVisible(false);
	EXPECT_FALSE(shown.widget.isVisible());
	shown.view.sliceView().slice().setNextSlice(1);
	// There is no event to wait for when nothing should be drawn, so a fixed time is allowed in
	// which a wrong drawing would show.
	QTest::qWait(50);
	EXPECT_EQ(shown.widget.renderCount(), before + 1);
	shown.view.setVisible(true);
	EXPECT_TRUE(processUntil([&] { return shown.widget.renderCount() == before + 2; }));
	EXPECT_EQ(shown.grabbed(), viewWidgetOpaque(shown.view.render(shown.widget.size())));
}

TEST_F(ViewWidgetTest, AViewHeldDuringAComputationKeepsItsPictureAndItsLabel)
{
	auto volume = rampVolume();
	ShownView shown(volume.get());
	shown.widget.setShowsLabel(true);
	const QImage drawn = shown.grabbed();
	// The plain rendering has no label; if both were equal, the comparison at the end could not
	// notice a lost one.
	ASSERT_NE(drawn, viewWidgetOpaque(shown.view.render(shown.widget.size()))) << "no label drawn over the picture";

	// The switch is static, not tied to this widget, so it is turned off again before the result
	// is checked.
	GUI::ViewWidget::setDrawingHeld(true);
	shown.widget.update();
	QCoreApplication::processEvents();
	const QImage held = shown.grabbed();
	GUI::ViewWidget::setDrawingHeld(false);
	EXPECT_EQ(held, drawn) << "the held view lost its label or its picture";
}

TEST_F(ViewWidgetTest, WheelNotchMovesAnMprSliceByOneVoxelAlongItsNormal)
{
	auto volume = rampVolume();
	ShownView shown(volume.get());
	const Slice start = shown.view.sliceView().slice().slice();
	const QImage before = shown.grabbed();
	// One notch forward is one voxel of the ramp, 0.8 mm along the slice normal.
	wheel(shown.widget, 120);
	Slice after = shown.view.sliceView().slice().slice();
	EXPECT_TRUE((after.position() - start.position()).isApprox(start.normal() * 0.8, 1e-9)) << (after.position() - start.position()).transpose();
	// The rotation part stays the same: the slice is shifted, not turned.
	EXPECT_TRUE((after.matrix().topLeftCorner<3, 3>().isApprox(start.matrix().topLeftCorner<3, 3>())));
	// Only waits for the repaint; the next line does the checking, also when the time ran out.
	processUntil([&] { return shown.grabbed() != before; });
	EXPECT_NE(shown.grabbed(), before);

	// Back by two notches, and a half notch down rounds to nothing.
	wheel(shown.widget, -240);
	wheel(shown.widget, -60);
	after = shown.view.sliceView().slice().slice();
	// From one voxel ahead, two notches back end one voxel behind the start, at -0.8 mm.
	EXPECT_TRUE((after.position() - start.position()).isApprox(-start.normal() * 0.8, 1e-9));

	// A mirrored view is seen from behind: a notch away from the viewer goes the other way.
	shown.view.setFlip(true);
	wheel(shown.widget, 120);
	// Already at -0.8 mm, the mirrored view takes another 0.8 mm off for the same forward notch,
	// which makes -1.6 mm.
	EXPECT_TRUE(shown.view.sliceView().slice().slice().position().isApprox(start.position() - start.normal() * 1.6, 1e-9));
}

TEST_F(ViewWidgetTest, ShiftLeftDragChangesWindowAndLevelAndThePictureFollows)
{
	auto volume = rampVolume();
	ShownView shown(volume.get());
	DisplayOptions2d& options = shown.view.displayOptions(volume.get());
	// Copied as numbers, because `options` is a reference and changes with the drag.
	const double window = options.window(), level = options.level();
	const Eigen::Vector2d pan = shown.view.sliceView().pan();
	const QImage before = shown.grabbed();

	// 20 pixels to the right and 10 down in one move, so that both values change together.
	drag(shown.widget, Qt::LeftButton, Qt::ShiftModifier, QPoint(40, 40), {QPoint(60, 50)});
	EXPECT_GT(options.window(), window) << "a drag to the right widens the window";
	EXPECT_GT(options.level(), level) << "a drag down raises the level";
	EXPECT_EQ(shown.view.sliceView().pan(), pan) << "the image must not move";
	ASSERT_NE(volume->components().get<DisplayOptions2d>(), nullptr);
	EXPECT_EQ(volume->components().get<DisplayOptions2d>()->window(), window) << "the view's own options change, not the data's";
	ASSERT_TRUE(processUntil([&] { return shown.grabbed() != before; }));
	EXPECT_EQ(shown.grabbed(), viewWidgetOpaque(shown.view.render(shown.widget.size())));

	// Without Shift the left drag moves the image, announced at both ends.
	QSignalSpy starts(&shown.view.interaction2D(), &InteractionView2D::moveImageStart);
	QSignalSpy ends(&shown.view.interaction2D(), &InteractionView2D::moveImageEnd);
	// Sent one by one instead of through drag(), so that the signals can be checked between the
	// move and the release.
	send(shown.widget, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, QPoint(40, 40));
	send(shown.widget, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, Qt::NoModifier, QPoint(50, 40));
	EXPECT_EQ(starts.count(), 1);
	EXPECT_EQ(ends.count(), 0);
	send(shown.widget, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, Qt::NoModifier, QPoint(50, 40));
	EXPECT_EQ(ends.count(), 1);
	// Pan runs against the picture: moving the image 10 pixels to the right lowers its x.
	EXPECT_LT(shown.view.sliceView().pan().x(), pan.x()) << "the picture follows the mouse to the right";
	EXPECT_DOUBLE_EQ(shown.view.sliceView().pan().y(), pan.y());

	// A right drag upwards zooms in.
	drag(shown.widget, Qt::RightButton, Qt::NoModifier, QPoint(40, 60), {QPoint(40, 30)});
	EXPECT_GT(shown.view.sliceView().zoom(), 1.0);
	EXPECT_FALSE(shown.view.interaction2D().openContextMenu()) << "a right drag opens no menu";
}

TEST_F(ViewWidgetTest, ManipulatorHoldingFocusKeepsTheDragOnItsObject)
{
	auto volume = rampVolume();
	ShownView shown(volume.get());
	auto* first = new Square;
	// Covers x from 10 to 29, the second square x from 50 to 69. Of the points used below, (20,
	// 20) lies in the first, (60, 20) in the second and (90, 70) in neither, though still inside
	// the 96 by 80 widget.
	first->area = QRect(10, 10, 20, 20);
	auto* second = new Square;
	second->area = QRect(50, 10, 20, 20);
	Interactive<Square, SquareDragger> a(first, new SquareDragger(*first));
	Interactive<Square, SquareDragger> b(second, new SquareDragger(*second));
	shown.view.glView().addObject(&a);
	shown.view.glView().addObject(&b);
	Listener listener;
	a.manipulator()->addListener(&listener);
	const Eigen::Vector2d pan = shown.view.sliceView().pan();

	send(shown.widget, QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
	// The focus belongs to the object in the scene, the pair of square and manipulator, and not to
	// the square inside it.
	EXPECT_EQ(shown.view.focusObject(), &a);
	// Over the other square and outside both: the drag stays with the first.
	send(shown.widget, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, Qt::NoModifier, QPoint(60, 20));
	send(shown.widget, QEvent::MouseMove, Qt::NoButton, Qt::LeftButton, Qt::NoModifier, QPoint(90, 70));
	send(shown.widget, QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, Qt::NoModifier, QPoint(90, 70));
	EXPECT_EQ(a.manipulator()->moves, 2);
	EXPECT_EQ(b.manipulator()->moves, 0);
	EXPECT_EQ(shown.view.focusObject(), nullptr) << "the release ends the focus";
	EXPECT_EQ(shown.view.sliceView().pan(), pan) << "the view's own drag must not have seen the events";
	EXPECT_EQ(listener.last, a.manipulator());
	// The payload showed the count at the last move, so the listener was told of both.
	EXPECT_EQ(listener.lastMoves, 2);

	// A hidden object takes nothing: the press goes to the view, which pans.
	a.setVisible(false);
	drag(shown.widget, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20), {QPoint(30, 20)});
	EXPECT_EQ(a.manipulator()->moves, 2);
	EXPECT_NE(shown.view.sliceView().pan(), pan);
	// Both objects are locals destroyed before `shown`, so they are taken out of the scene while
	// they still exist.
	shown.view.glView().removeObject(&a);
	shown.view.glView().removeObject(&b);

	// A listener that goes away leaves the manipulator.
	{
		Listener shortLived;
		b.manipulator()->addListener(&shortLived);
	}
	EXPECT_TRUE(b.manipulator()->listeners().empty());
}

TEST_F(ViewWidgetTest, EventConsumedByAnInteractionNeverReachesTheOnesAfterIt)
{
	auto volume = rampVolume();
	ShownView shown(volume.get());
	// Named by the order in which the interactions are asked, which is not the order they are
	// added in below.
	int firstSeen = 0, secondSeen = 0, thirdSeen = 0;
	auto* consuming = new Counter(true, secondSeen);
	shown.view.addInteraction(new Counter(false, thirdSeen));
	shown.view.addInteraction(consuming);                                // asked before the one above
	shown.view.addInteraction(new Counter(false, firstSeen), 0);         // asked first
	ASSERT_EQ(shown.view.interactions().size(), 3u);
	const Eigen::Vector3d position = shown.view.sliceView().slice().slice().position();

	wheel(shown.widget, 120);
	EXPECT_EQ(firstSeen, 1);
	EXPECT_EQ(secondSeen, 1);
	// The second one consumed the event, so the third was not asked.
	EXPECT_EQ(thirdSeen, 0);
	EXPECT_EQ(shown.view.sliceView().slice().slice().position(), position) << "the default interaction stepped the slice";

	// Removed, the consuming interaction lets the wheel through to the rest.
	EXPECT_TRUE(shown.view.removeInteraction(consuming));
	// Removing the same interaction again finds nothing and says so.
	EXPECT_FALSE(shown.view.removeInteraction(consuming));
	wheel(shown.widget, 120);
	EXPECT_EQ(firstSeen, 2);
	EXPECT_EQ(thirdSeen, 1);
	EXPECT_NE(shown.view.sliceView().slice().slice().position(), position);

	// One that removes itself while it handles an event lives until the event is through (ASan).
	shown.view.addInteraction(new OneShot(shown.view));
	wheel(shown.widget, 120);
	// The two counters are left; the one that removed itself is no longer listed.
	EXPECT_EQ(shown.view.interactions().size(), 2u);
	EXPECT_EQ(firstSeen, 3) << "the event went on to the others";
}

TEST_F(ViewWidgetTest, WheelInAFrameViewStepsTheFocusFrame)
{
	// Images of a single slice: four of them in one set make the frames 0 to 3.
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(8, 8, 1));
	auto frames = std::make_unique<SharedImageSet>();
	for (int i = 0; i < 4; ++i)
		frames->add(std::shared_ptr<MemImage>(MemImage::create(descriptor)));
	ShownView shown(frames.get(), GlView::FrameView);
	ASSERT_EQ(frames->focus(), 0);
	// Towards the user, forward through the frames; away, back.
	wheel(shown.widget, -240);
	EXPECT_EQ(frames->focus(), 2);
	wheel(shown.widget, -600);
	// Five notches from frame 2 would lead to 7, so the focus stops at the last frame, 3.
	EXPECT_EQ(frames->focus(), 3) << "the focus stays on the frames";
	wheel(shown.widget, 120);
	EXPECT_EQ(frames->focus(), 2);
	wheel(shown.widget, 600);
	// Five notches back from frame 2 would lead to -3, so the focus stops at 0.
	EXPECT_EQ(frames->focus(), 0) << "the focus stays on the frames";
}
