// Scrolling in linked MPR views: the wheel and the keys move the focus
// frame, turn the view about the fan apex or step the slice.
#include "tests/us/display/SweepPanelFixture.h"

#include "sdk/core/MathUtils.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

// Puts one linked sweep in the panel and sends Qt events to its MPR views. Views are numbered from
// 0 but link planes from 1, so view 0 is checked against plane 1.
class LinkedScrolling : public SweepPanelTest
{
protected:
	UltrasoundSweep* sweep = nullptr;

	// Comes first in a test that uses `sweep`, which is null until then. The fixture only borrows
	// the sweep: ownership goes to add(), which gives back the pointer used from there on.
	void linkOn(std::unique_ptr<UltrasoundSweep> s)
	{
		sweep = add(std::move(s));
		open({sweep});
		panel->linkButton()->setChecked(true);
	}
	bool send(int view, QEvent& event) { return mpr()[size_t(view)]->dispatchEvent(&event); }
	bool key(int view, int key, QEvent::Type type = QEvent::KeyPress)
	{
		QKeyEvent event(type, key, Qt::NoModifier);
		return send(view, event);
	}
	Eigen::Vector3d origin(int view) { return matrixOf(view).col(3).head(3); }
	Eigen::Vector3d normal(int view) { return matrixOf(view).col(2).head(3).normalized(); }
};

TEST_F(LinkedScrolling, WheelStepCounts)
{
	linkOn(convexSweep());
	struct Row
	{
		QPoint angle, pixels;
		int k;
	};
	// Angle deltas count 120 to a step and round halves upwards: 60 gives 0.5 and so 1, −60 gives
	// −0.5 and so 0. A vertical pixel delta takes the place of the angle, as −60 with 3 pixels
	// gives 3, and a sideways turn gives 0 yet is still consumed.
	const Row rows[] = {
	    {{0, 120}, {}, 1},   {{0, 60}, {}, 1},    {{0, -60}, {}, 0}, {{0, -60}, {0, 3}, 3},
	    {{120, 0}, {}, 0},   {{0, -240}, {}, -2}, {{0, 0}, {0, 15}, 15},
	};
	for (const Row& row : rows)
	{
		// Starting each row at 17 leaves room both ways in the 20 frames: 15 steps lead to 2 and
		// −2 steps to 19, so the ends cut no row's count short.
		setFocus(*sweep, 17);
		QWheelEvent event = wheel(row.angle, row.pixels);
		SCOPED_TRACE(testing::Message() << row.angle.x() << "," << row.angle.y() << " pixels " << row.pixels.y());
		EXPECT_TRUE(send(0, event)) << "consumed";
		EXPECT_TRUE(event.isAccepted());
		EXPECT_EQ(sweep->focus(), 17 - row.k);
		EXPECT_TRUE(sameMatrix(matrixOf(0), SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, 1, false)));
	}
}

TEST_F(LinkedScrolling, KeysStepTheFocusOnPressOnlyWithinFramesAndSelection)
{
	linkOn(convexSweep());
	struct Row
	{
		int key, from;
		bool invert;
		int to;
	};
	// Page keys go ten frames and stop at the ends: PageUp from 10 would reach 20 and stays at 19,
	// PageDown from 3 ends at 0. Inverting swaps the direction, so Up goes from 10 to 9.
	const Row rows[] = {
	    {Qt::Key_Up, 10, false, 11},    {Qt::Key_Down, 10, false, 9},   {Qt::Key_PageUp, 10, false, 20 - 1},
	    {Qt::Key_PageUp, 5, false, 15}, {Qt::Key_PageDown, 15, false, 5}, {Qt::Key_Up, 10, true, 9},
	    {Qt::Key_Down, 0, false, 0},    {Qt::Key_PageDown, 3, false, 0}, {Qt::Key_Up, 19, false, 19},
	};
	for (const Row& row : rows)
	{
		panel->setInvertFocusFrameScrollDir(row.invert);
		setFocus(*sweep, row.from);
		SCOPED_TRACE(testing::Message() << "key " << row.key << " from " << row.from << " invert " << row.invert);
		EXPECT_TRUE(key(0, row.key));
		EXPECT_EQ(sweep->focus(), row.to);
		// The release that follows every press steps no further.
		EXPECT_TRUE(key(0, row.key, QEvent::KeyRelease));
		EXPECT_EQ(sweep->focus(), row.to);
	}
	panel->setInvertFocusFrameScrollDir(false);
	QKeyEvent left(QEvent::KeyPress, Qt::Key_Left, Qt::NoModifier);
	EXPECT_FALSE(SweepDisplayDataController::linkedSweepInteraction(mpr()[0])->handleInputEvent(&left)) << "other keys pass on";

	// The selection limit reaches interactions made after it is set.
	panel->setLimitAxialScrollToSelection(true);
	// Toggling the link is what makes the new interactions; the ones from linkOn were made without
	// the limit.
	panel->linkButton()->setChecked(false);
	panel->linkButton()->setChecked(true);
	Selection selection = Selection::fromFirstLastSkip(5, 12, 0);
	sweep->setSelection(selection);
	setFocus(*sweep, 12);
	key(0, Qt::Key_Up);
	EXPECT_EQ(sweep->focus(), 12) << "past the last selected frame";
	key(0, Qt::Key_Down);
	EXPECT_EQ(sweep->focus(), 11);
	setFocus(*sweep, 2);
	key(0, Qt::Key_Up);
	EXPECT_EQ(sweep->focus(), 5) << "from one unselected frame onto another: the first selected";
}

TEST_F(LinkedScrolling, ViewOneTurnsAboutTheApexOnAConvexSweep)
{
	linkOn(convexSweep());
	setFocus(*sweep, 8);
	const auto geometry = sweep->frameGeometry(CoordinateSystem::Image);
	const Eigen::Vector2d a = *FrameGeometryUtils::apex(*geometry);
	const Eigen::Vector3d apex = Math::transformPointAffine(sweep->matrix(), Eigen::Vector3d(a.x(), a.y(), 0));
	const Eigen::Vector3d n0 = normal(1);

	QWheelEvent notch = wheel({0, 120});
	EXPECT_TRUE(send(1, notch));
	// One notch is one degree. The clamp keeps a dot product that rounding has pushed just past 1
	// from making acos return NaN.
	EXPECT_NEAR(std::acos(std::clamp(n0.dot(normal(1)), -1.0, 1.0)) * 180.0 / M_PI, 1.0, 1e-9);
	EXPECT_NEAR(normal(1).dot(apex - origin(1)), 0.0, 1e-9) << "the apex stays in the plane";
	// It turns about the frame's elevation axis: the depth axis leaves the plane's y.
	EXPECT_NEAR(matrixOf(1).col(1).head(3).dot(sweep->matrix().col(1).head(3).normalized()), std::cos(M_PI / 180.0), 1e-9);
}

TEST_F(LinkedScrolling, SlicesStepOnALinearSweepAndAlongTheViewsDirection)
{
	linkOn(convexSweep(20, true));
	// View 1 is the group's second view: positive steps; view 2 negative unless flipped.
	struct Row
	{
		int view;
		bool flip;
		double sign;
	};
	for (const Row& row : {Row{1, false, 1.0}, Row{2, false, -1.0}, Row{2, true, 1.0}})
	{
		mpr()[size_t(row.view)]->setFlip(row.flip);
		const Eigen::Vector3d o = origin(row.view);
		const double step = mpr()[size_t(row.view)]->sliceView().slice().sliceStep();
		QWheelEvent notch = wheel({0, 120});
		EXPECT_TRUE(send(row.view, notch));
		// The shift is measured along the view's own normal, so a sign of −1 means the slice moved
		// against it by one step.
		EXPECT_NEAR(normal(row.view).dot(origin(row.view) - o), row.sign * step, 1e-9) << row.view << " " << row.flip;
		// Needed for the PageDown check after the loop, which expects view 2 unflipped and so
		// stepping negatively.
		mpr()[size_t(row.view)]->setFlip(false);
	}
	// PageDown is ten steps, on view 2 towards −1.
	const Eigen::Vector3d o = origin(2);
	key(2, Qt::Key_PageDown);
	EXPECT_NEAR(normal(2).dot(origin(2) - o), -10.0 * mpr()[2]->sliceView().slice().sliceStep(), 1e-9);
}

TEST_F(LinkedScrolling, EventsPassOnWhereNoLinkedSweepIsShown)
{
	UltrasoundSweep* s = add(convexSweep());
	open({s});
	// Not linked: the interaction, made by hand, lets everything through.
	LinkedSweepInteractionView2D interaction(*mpr()[0], LinkedSweepInteractionView2D::FocusFrame);
	setFocus(*s, 4);
	QWheelEvent notch = wheel({0, 120});
	// The event goes straight to the interaction and not through the view, so false is the
	// interaction's own answer.
	EXPECT_FALSE(interaction.handleInputEvent(&notch));
	QKeyEvent up(QEvent::KeyPress, Qt::Key_Up, Qt::NoModifier);
	EXPECT_FALSE(interaction.handleInputEvent(&up));
	EXPECT_EQ(s->focus(), 4);

	// A view without a sweep.
	GUI::ImageView2D empty(GlView::Mpr);
	LinkedSweepInteractionView2D alone(empty, LinkedSweepInteractionView2D::SliceStep);
	EXPECT_FALSE(alone.handleInputEvent(&notch));
}

}    // namespace
