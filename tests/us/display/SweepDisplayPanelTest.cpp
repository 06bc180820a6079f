// The "Sweep Display" panel on an offscreen display: linking the MPR views
// to the focus frame, its buttons, centring and the cardiac phase.
#include "tests/us/display/SweepPanelFixture.h"

#include "sdk/core/MathUtils.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/InteractionView2D.h"
#include "sdk/display/InteractionView3D.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/TypedImage.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QAction>
#include <QToolButton>

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

// Drives the panel through its buttons, slots and focus changes, then compares the view matrices
// with those the controller computes for the same frame.
class SweepDisplayPanel : public SweepPanelTest
{
protected:
	// Planes count from 1 while views count from 0, so view v is compared with linked(v + 1). The
	// matrix depends on the sweep's current focus, so call this after setFocus.
	Eigen::Matrix4d linked(int plane) const { return SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, plane, false); }
};

TEST_F(SweepDisplayPanel, LinkingPutsTheViewsOnTheFramePlanesAndViewZeroShowsTheFrame)
{
	openOn(phantomSweep());
	setFocus(*sweep, 6);
	// Collects each mprLinked signal, so the comparison below also fails if linking is announced
	// twice.
	std::vector<bool> announced;
	QObject::connect(panel, &SweepDisplayDataController::mprLinked, [&](bool on) { announced.push_back(on); });

	panel->linkButton()->setChecked(true);

	EXPECT_EQ(announced, std::vector<bool>{true});
	EXPECT_TRUE(panel->isMprLinked());
	for (int v = 0; v < 3; ++v)
		EXPECT_TRUE(sameMatrix(matrixOf(v), linked(v + 1))) << "view " << v;
	for (size_t v = 0; v < 3; ++v)
		EXPECT_EQ(SweepDisplayDataController::linkedSweepInteraction(mpr()[v])->scrollMode(), std::vector<int>({0, 1, 3})[v]);

	// View 0 shows the focus frame itself: the same picture as the frame
	// alone as an image at the frame's pose, cut by the same slice, which
	// here spans the frame.
	GUI::ImageView2D& view = *mpr()[0];
	// Both pictures need the same window and level, because they are compared by grey value.
	view.displayOptions(sweep).setWindowLevel(255.0, 127.5);
	// The reference view has no ruler, so one drawn here would count as differing pixels.
	panel->rulerButton()->setChecked(false);
	Slice cut = view.sliceView().slice().slice();
	const Eigen::Vector3d spacing = sweep->img(6)->descriptor().spacing();
	// Width and height are pixel counts times spacing, so the slice covers exactly the frame's
	// extent.
	cut.setWidth(sweep->img(6)->descriptor().width() * spacing.x());
	cut.setHeight(sweep->img(6)->descriptor().height() * spacing.y());
	view.sliceView().slice().setSlice(cut);
	// Shares the sweep's image and carries the same pose, so the reference draws identical pixels
	// without going through the sweep.
	SharedImageSet frame;
	frame.add(sweep->getShared(6));
	frame.setMatrix(sweep->matrix(6), 0);
	GUI::ImageView2D reference(GlView::Mpr);
	reference.setVisibleData({&frame});
	reference.displayOptions(&frame).setWindowLevel(255.0, 127.5);
	reference.sliceView().slice().setSlice(cut);
	// Zoom and pan are copied as well; otherwise the same slice would land on different screen
	// pixels.
	reference.sliceView().setZoom(view.sliceView().zoom());
	reference.sliceView().setPan(view.sliceView().pan());
	reference.sliceView().setShowZoom(view.sliceView().showZoom());
	const QSize size(160, 120);
	const QImage shown = view.render(size);
	const QImage expected = reference.render(size);
	ASSERT_EQ(shown.size(), expected.size());
	// Only the fan is drawn: pixels the fan's mask leaves out (on its rim)
	// stay the background, which the plain image draws; they are counted apart.
	const QRgb background = view.render(size).pixel(0, 0);
	// Grey differences up to 2 are tolerated. At 160 by 120 there are 19200 pixels, so the limits
	// below are 384 left out, 19 differing and at least 4801 bright.
	int differing = 0, leftOut = 0, bright = 0, largest = 0;
	for (int y = 0; y < size.height(); ++y)
		for (int x = 0; x < size.width(); ++x)
		{
			const int d = std::abs(qGray(shown.pixel(x, y)) - qGray(expected.pixel(x, y)));
			if (d > 2 && shown.pixel(x, y) == background)
			{
				++leftOut;
				continue;
			}
			largest = std::max(largest, d);
			differing += d > 2;
			bright += qGray(expected.pixel(x, y)) > 20;
		}
	EXPECT_LE(leftOut, size.width() * size.height() / 50) << "more than the fan's rim was left out";
	// The sweep renderer draws the frame itself (not a reconstruction); a few
	// pixels on the fan's border may round differently.
	const auto* renderer = dynamic_cast<GlSliceRendererSweep*>(view.sliceView().slice().renderer(sweep));
	ASSERT_NE(renderer, nullptr);
	EXPECT_TRUE(renderer->isOriginalPlane(cut, sweep->matrix(), nullptr));
	EXPECT_LE(differing, size.width() * size.height() / 1000) << "largest difference " << largest;
	// Guards against an empty match: two black pictures would pass the difference check.
	EXPECT_GT(bright, size.width() * size.height() / 4) << "the frame fills the view";
}

TEST_F(SweepDisplayPanel, LinkedViewsFollowTheFocusFrameExceptDuringAnImageDrag)
{
	openOn(phantomSweep());
	panel->linkButton()->setChecked(true);
	setFocus(*sweep, 4);
	for (int v = 0; v < 3; ++v)
		EXPECT_TRUE(sameMatrix(matrixOf(v), linked(v + 1))) << "view " << v;

	GUI::ImageView2D& view = *mpr()[2];
	// The drag starts in view 2, yet view 0 is the one checked: a drag in one view holds back the
	// others too.
	emit view.interaction2D().moveImageStart();
	const Eigen::Matrix4d during = matrixOf(0);
	setFocus(*sweep, 8);
	// Compared exactly, since nothing may write the matrix during the drag.
	EXPECT_EQ(matrixOf(0), during);
	emit view.interaction2D().moveImageEnd();
	// The end of the drag itself brings the view to frame 8, without another focus change.
	EXPECT_TRUE(sameMatrix(matrixOf(0), linked(1)));
}

TEST_F(SweepDisplayPanel, AUserTurnOfViewOneIsKeptNearTheApexAndUndoneAwayFromIt)
{
	openOn(phantomSweep());
	panel->linkButton()->setChecked(true);
	setFocus(*sweep, 5);

	// One wheel notch turns view 1 by a degree about the apex.
	QWheelEvent notch = wheel({0, 120});
	EXPECT_TRUE(mpr()[1]->dispatchEvent(&notch));
	const Eigen::Matrix4d turned = matrixOf(1);
	EXPECT_FALSE(sameMatrix(turned, linked(2), 1e-6));
	// Must be taken while frame 5 is still the focus, because sweep->matrix() follows the focus
	// frame.
	const Eigen::Matrix4d before = SweepDisplayDataController::orthonormalizeRotation(sweep->matrix());
	const Eigen::Vector2d centre = sweep->frameGeometry(CoordinateSystem::Image)->frameCenter();
	// Expresses the turned view relative to the frame's pose shifted to the fan centre. Applying
	// the same relative matrix to frame 6 gives the view expected when the user's turn is carried
	// along.
	const Eigen::Matrix4d relative = (before * translation(centre.x(), centre.y(), 0)).inverse() * turned;

	setFocus(*sweep, 6);
	const Eigen::Matrix4d after = SweepDisplayDataController::orthonormalizeRotation(sweep->matrix()) * translation(centre.x(), centre.y(), 0);
	EXPECT_TRUE(sameMatrix(matrixOf(1), after * relative, 1e-6));

	// Pushed off the apex by more than a pixel: back on plane 2 at the next frame.
	Eigen::Matrix4d away = matrixOf(1);
	// Column 2 is the view's normal, so this moves the plane 3 units off the apex and leaves its
	// rotation unchanged.
	away.col(3).head(3) += 3.0 * away.col(2).head(3).normalized();
	mpr()[1]->setMatrix(away, true);
	setFocus(*sweep, 7);
	EXPECT_TRUE(sameMatrix(matrixOf(1), linked(2), 1e-6));
}

TEST_F(SweepDisplayPanel, UnlinkingRestoresAndForgetsTheRecordedMatricesLosingTheSweepKeepsThem)
{
	openOn(phantomSweep());
	const std::vector<Eigen::Matrix4d> original{matrixOf(0), matrixOf(1), matrixOf(2)};
	panel->linkButton()->setChecked(true);
	panel->linkButton()->setChecked(false);
	// Exact equality holds because the recorded matrices are put back, not computed again.
	for (int v = 0; v < 3; ++v)
		EXPECT_EQ(matrixOf(v), original[size_t(v)]);
	EXPECT_EQ(SweepDisplayDataController::linkedSweepInteraction(mpr()[0]), nullptr);

	// Forgotten: a new link records the matrices the views have now.
	const Eigen::Matrix4d moved = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 20, 30));
	mpr()[0]->setMatrix(moved);
	panel->linkButton()->setChecked(true);
	// The sweep is taken away while the link is still on, which restores the views but leaves the
	// sweep's link switch set.
	window->selectData({});
	EXPECT_EQ(matrixOf(0), moved) << "losing the last sweep restores the views";
	EXPECT_EQ(SweepDisplayDataController::linkedSweepInteraction(mpr()[0]), nullptr);
	EXPECT_FALSE(panel->isEnabled());

	// Kept: showing the sweep again and unlinking goes back to the same record.
	window->selectData({sweep});
	EXPECT_TRUE(panel->isEnabled());
	// The views are linked again without a press of the button, since the switch was still on.
	EXPECT_TRUE(sameMatrix(matrixOf(0), linked(1)));
	panel->linkButton()->setChecked(false);
	EXPECT_EQ(matrixOf(0), moved);
}

TEST_F(SweepDisplayPanel, ASettingsChangeReplansTheViewsAndKeepsTheInteractions)
{
	openOn(phantomSweep());
	panel->linkButton()->setChecked(true);
	// Remembered to show below that the settings change adjusts this same interaction object and
	// does not replace it.
	LinkedSweepInteractionView2D* second = SweepDisplayDataController::linkedSweepInteraction(mpr()[1]);
	{
		USPluginSettings settings;
		settings.mprLinkMode = 1;
	}
	// The new setting is stored by now; this signal is what makes the panel read it and plan the
	// views again.
	emit window->settingsChanged();
	EXPECT_TRUE(panel->secondLinkPlaneSagittal());
	EXPECT_TRUE(sameMatrix(matrixOf(1), SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, 2, true)));
	EXPECT_EQ(SweepDisplayDataController::linkedSweepInteraction(mpr()[1]), second);
	EXPECT_EQ(second->scrollMode(), LinkedSweepInteractionView2D::ApexRotationX);
}

TEST_F(SweepDisplayPanel, AFrameAtTheIdentityCountsAsAppliedPose)
{
	// Fan centre at the image origin and the focus frame at the world origin.
	auto s = makeSweep(4, 80, 80, 0.5, [](int, int x, int) { return x; }, [](int f) { return translation(0, 0, f); });
	auto linear = linearFan();
	// Shifts the fan so that its centre falls on the image origin, which the assertion below
	// confirms.
	linear->setOffset({0.0, -12.5});
	s->setFrameGeometry(*linear);
	s->setSelection(Selection::fromAll(4));
	openOn(std::move(s));
	ASSERT_TRUE(sweep->frameGeometry(CoordinateSystem::Image)->frameCenter().isZero(1e-12));
	panel->linkButton()->setChecked(true);
	// The precondition of this test: the applied pose is exactly the identity, so code that took
	// an identity matrix to mean "no pose yet" would lose the user's turn.
	ASSERT_EQ(sweep->matrix(), Eigen::Matrix4d::Identity());

	// A user's turn of view 2 survives a frame change from the identity pose.
	const Eigen::Matrix4d turned = linked(3) * Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 20, 0));
	mpr()[2]->setMatrix(turned, true);
	setFocus(*sweep, 2);
	// Frame f lies at z = f, so going from frame 0 to frame 2 moves the turned view by 2 along z
	// and changes nothing else.
	EXPECT_TRUE(sameMatrix(matrixOf(2), translation(0, 0, 2) * turned, 1e-9));
}

TEST_F(SweepDisplayPanel, ButtonsShowTheFirstGroupsSweep)
{
	openOn(convexSweep());
	// This is the sweep's own component, so values written here are the ones the panel reads.
	SweepDisplayOptions& options = sweep->components().getOrCreate<SweepDisplayOptions>();
	struct Row
	{
		bool mpr, volume, link, ruler;
		bool showChecked, centreEnabled;
	};
	// The Show button is checked and centring enabled when at least one of the first two switches
	// is on, so just the last row has both off.
	const Row rows[] = {
	    {true, true, false, true, true, true},
	    {true, false, true, false, true, true},
	    {false, true, false, false, true, true},
	    {false, false, true, true, false, false},
	};
	for (const Row& row : rows)
	{
		options.showInMPR = row.mpr;
		options.showIn3d = row.volume;
		options.linkMPR = row.link;
		options.rulerVisible = row.ruler;
		// The buttons are read after this call, so the test makes no claim that they follow a bare
		// change of the options.
		panel->on3dMode(false);
		SCOPED_TRACE(testing::Message() << row.mpr << row.volume << row.link << row.ruler);
		EXPECT_EQ(panel->showButton()->isChecked(), row.showChecked);
		EXPECT_EQ(panel->showInMprAction()->isChecked(), row.mpr);
		EXPECT_EQ(panel->showIn3dAction()->isChecked(), row.volume);
		EXPECT_EQ(panel->linkButton()->isChecked(), row.link);
		EXPECT_EQ(panel->rulerButton()->isChecked(), row.ruler);
		EXPECT_EQ(panel->centerButton()->isEnabled(), row.centreEnabled);
		EXPECT_TRUE(panel->showButton()->isEnabled());
	}

	// The Show menu sets one switch at a time; the button shows either.
	options.showInMPR = true;
	options.showIn3d = true;
	panel->on3dMode(false);
	// Each trigger flips one switch. After the first, showIn3d still holds the button checked;
	// after the second, both are off and centring is disabled too.
	panel->showInMprAction()->trigger();
	EXPECT_FALSE(options.showInMPR.value());
	EXPECT_TRUE(panel->showButton()->isChecked());
	panel->showIn3dAction()->trigger();
	EXPECT_FALSE(options.showIn3d.value());
	EXPECT_FALSE(panel->showButton()->isChecked());
	EXPECT_FALSE(panel->centerButton()->isEnabled());
	// Checking the button itself turns both switches on at once.
	panel->showButton()->setChecked(true);
	EXPECT_TRUE(options.showInMPR.value() && options.showIn3d.value());

	// A sweep only in a second group: the panel serves it, the buttons stay off.
	GUI::ImageView2D* other = display().addView2D(false, true);
	window->selectData({});
	display().viewGroup(1)->setVisibleData({sweep});
	// The data was set on the group directly, so the panel is told about it by hand.
	panel->onVisibleDataChanged(DataList(display().visibleData()));
	EXPECT_TRUE(panel->isEnabled());
	for (QToolButton* button : {panel->showButton(), panel->rulerButton(), panel->linkButton(), panel->centerButton()})
		EXPECT_FALSE(button->isEnabled());
	// Called directly because the link button is disabled here; linking still reaches the second
	// group's view.
	panel->onLink(true);
	EXPECT_TRUE(sameMatrix(other->sliceView().matrix(), linked(1)));
}

TEST_F(SweepDisplayPanel, CenterPlacesTheCameraBehindTheSweepFartherForALiveOne)
{
	UltrasoundSweepRingBuffer* ring = add(liveSweep(*convexSweep(6), 10, 6));
	UltrasoundSweep* stored = add(convexSweep());
	open({stored});
	// Group 1 holds a 3D view on the live sweep.
	display().addView(std::make_unique<GUI::ImageView3D>(), 1);
	display().viewGroup(1)->setVisibleData({ring});
	panel->onVisibleDataChanged(DataList(display().visibleData()));

	panel->onCenter();
	// The casts give both tuples the same type, which the braced list needs. The last entry is the
	// distance factor: 2 for the stored sweep and 5 for the live one.
	for (auto [group, s, factor] : {std::tuple{0, static_cast<UltrasoundSweep*>(stored), 2.0}, std::tuple{1, static_cast<UltrasoundSweep*>(ring), 5.0}})
	{
		Eigen::Vector3d c, e;
		s->globalBoundingBox(true, true, c, e);
		const Eigen::Matrix4d m = display().viewGroup(group)->volumeViews().front()->volumeView().matrix();
		// The camera sits at the box centre, moved along negative world y by the factor times the
		// largest extent. For a largest extent of 100 that is 200 for the stored sweep and 500 for
		// the live one.
		EXPECT_TRUE(m.col(3).head(3).isApprox(c + Eigen::Vector3d(0, -factor * e.maxCoeff(), 0), 1e-9)) << group << "\n" << m;
		// The camera's up axis is world z.
		EXPECT_TRUE(m.col(1).head(3).isApprox(Eigen::Vector3d(0, 0, 1)));
		EXPECT_TRUE(display().viewGroup(group)->volumeViews().front()->interaction3D().sceneCenter().isApprox(c, 1e-9));
	}
}

TEST_F(SweepDisplayPanel, CenterGoesOnPastAGroupWithoutA3dView)
{
	UltrasoundSweep* first = add(convexSweep());
	UltrasoundSweep* later = add(convexSweep(10));
	// Moves the second sweep away from the first, so a view centred on the wrong sweep fails the
	// checks.
	later->setMatrixToWorld(translation(50, 60, 70));
	open({first});
	// Leaves group 0 without a 3D view, the case in which centring must still go on to group 1.
	ASSERT_TRUE(display().removeView(display().view3D(0)));
	GUI::ImageView2D* slice = display().addView2D(false, true);
	display().addView(std::make_unique<GUI::ImageView3D>(), 1);
	display().viewGroup(1)->setVisibleData({later});
	panel->onVisibleDataChanged(DataList(display().visibleData()));

	panel->onCenter();
	Eigen::Vector3d c0, e0, c1, e1;
	first->globalBoundingBox(true, true, c0, e0);
	later->globalBoundingBox(true, true, c1, e1);
	const Eigen::Matrix4d s0 = mpr(0)[0]->sliceView().matrix();
	// The distance from the centre to the plane, measured along its normal, must be zero; a shift
	// within the plane is allowed.
	EXPECT_NEAR(s0.col(2).head(3).normalized().dot(s0.col(3).head(3) - c0), 0.0, 1e-9) << "group 0's slices pass through its sweep's centre";
	const Eigen::Matrix4d m = display().viewGroup(1)->volumeViews().front()->volumeView().matrix();
	EXPECT_TRUE(m.col(3).head(3).isApprox(c1 + Eigen::Vector3d(0, -2.0 * e1.maxCoeff(), 0), 1e-9)) << m;
	const Eigen::Matrix4d s1 = slice->sliceView().matrix();
	EXPECT_NEAR(s1.col(2).head(3).normalized().dot(s1.col(3).head(3) - c1), 0.0, 1e-9);
}

TEST_F(SweepDisplayPanel, OneVolumeSetFollowsTheCardiacPhaseOfAGatedSweep)
{
	auto s = convexSweep(8);
	// One phase for each of the eight frames, rising by an eighth, so frame 4 has phase 0.5.
	s->components().add(std::make_unique<GatingMetadata>(std::vector<double>{0.0, 0.125, 0.25, 0.375, 0.5, 0.625, 0.75, 0.875}));
	UltrasoundSweep* gated = add(std::move(s));
	auto volumes = std::make_unique<SharedImageSet>();
	for (int v = 0; v < 4; ++v)
		volumes->add(std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(5121, 4, 4, 4, 1)));
	// Four images of four slices must count as a volume set, or the panel would have nothing to
	// follow the phase with.
	ASSERT_EQ(volumes->kind(), Data::VolumeSet);
	SharedImageSet* sequence = add(std::move(volumes));
	open({gated, sequence});
	EXPECT_EQ(panel->singleVolumeSet(), sequence);

	setFocus(*gated, 4);
	EXPECT_EQ(sequence->focus(), 2) << "phase 0.5 of four volumes";
	setFocus(*gated, 6);
	// Frame 6 has phase 0.75, and 0.75 times four volumes gives index 3.
	EXPECT_EQ(sequence->focus(), 3);

	// Removing the set drops it: nothing follows a deleted set.
	window->dataModel().remove(sequence);
	EXPECT_EQ(panel->singleVolumeSet(), nullptr);
	// No check follows: the focus change just has to run through with the set gone.
	setFocus(*gated, 2);
}

}    // namespace
