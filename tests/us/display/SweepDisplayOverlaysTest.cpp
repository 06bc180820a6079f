// Depth rulers and fan outlines the "Sweep Display" panel keeps on the views.
#include "tests/us/display/SweepPanelFixture.h"

#include "sdk/lib/TypedImage.h"
#include "us/display/GlFanGeometry.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/sweep/FrameGeometryConvex.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

class SweepOverlays : public SweepPanelTest
{
protected:
	UltrasoundSweep* sweep = nullptr;
	GUI::ImageView2D* frameView() { return display().view2D(0); }
};

TEST_F(SweepOverlays, RulersAndOutlinesGoToTheFirstMprViewAndFrameViewsShowingTheSweep)
{
	sweep = add(convexSweep());
	open({sweep});
	ASSERT_NE(frameView(), nullptr);
	for (GUI::ImageView2D* view : {mpr()[0], frameView()})
	{
		EXPECT_NE(panel->ruler(view), nullptr);
		EXPECT_NE(panel->fanGeometry(view), nullptr);
		const auto& objects = view->sliceView().objects();
		EXPECT_NE(std::find(objects.begin(), objects.end(), panel->ruler(view)), objects.end());
	}
	for (GUI::ImageView2D* view : {mpr()[1], mpr()[2]})
	{
		EXPECT_EQ(panel->ruler(view), nullptr);
		EXPECT_EQ(panel->fanGeometry(view), nullptr);
	}

	// A visible-data change replaces them; what left is out of every view.
	GlUltrasoundRuler* old = panel->ruler(mpr()[0]);
	window->selectData({});
	EXPECT_EQ(panel->ruler(mpr()[0]), nullptr);
	for (GUI::View* view : display().views())
	{
		const auto& objects = view->glView().objects();
		EXPECT_EQ(std::find(objects.begin(), objects.end(), old), objects.end());
	}
}

TEST_F(SweepOverlays, TheMprRulerShowsOnlyWhileTheViewLiesInTheFramePlane)
{
	sweep = add(convexSweep());
	open({sweep});
	GlUltrasoundRuler* mprRuler = panel->ruler(mpr()[0]);
	GlUltrasoundRuler* frameRuler = panel->ruler(frameView());
	EXPECT_FALSE(mprRuler->visible()) << "not linked";
	EXPECT_TRUE(frameRuler->visible()) << "a frame view shows it whenever the switch is on";

	panel->linkButton()->setChecked(true);
	EXPECT_TRUE(mprRuler->visible());
	EXPECT_TRUE(mprRuler->hasImage());

	// Tilted out of the frame plane, the view hides it; back in, it shows again.
	mpr()[0]->setMatrix(matrixOf(0) * Pose::eulerToMat(Eigen::Vector3d::Zero(), Eigen::Vector3d(20, 0, 0)), true);
	EXPECT_FALSE(mprRuler->visible());
	setFocus(*sweep, 3);
	EXPECT_TRUE(mprRuler->visible());

	panel->rulerButton()->setChecked(false);
	EXPECT_FALSE(mprRuler->visible());
	EXPECT_FALSE(frameRuler->visible());
	EXPECT_FALSE(panel->isRulerVisible());
}

TEST_F(SweepOverlays, TheOutlineShowsAboveBlendFactorPointNineOfALinkedSweepBesideOtherData)
{
	sweep = add(convexSweep());
	auto image = std::make_unique<SharedImageSet>();
	image->add(std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(5121, 8, 8, 8, 1)));
	SharedImageSet* volume = add(std::move(image));
	open({sweep});
	panel->linkButton()->setChecked(true);
	GlFanGeometry* fan = panel->fanGeometry(mpr()[0]);
	mpr()[0]->setBlendFactor(0.95);
	EXPECT_FALSE(fan->visible()) << "the sweep alone";

	window->selectData({sweep, volume});
	fan = panel->fanGeometry(mpr()[0]);
	ASSERT_EQ(mpr()[0]->visibleData().size(), 2u);
	ASSERT_EQ(mpr()[0]->visibleData().front(), sweep);
	struct Row
	{
		double blend;
		bool shown;
	};
	for (const Row& row : {Row{0.91, true}, Row{0.9, false}, Row{0.5, false}, Row{1.0, true}})
	{
		mpr()[0]->setBlendFactor(row.blend);
		EXPECT_EQ(fan->visible(), row.shown) << row.blend;
	}

	// Counted from the sweep's side when the sweep is not the first item.
	window->selectData({});
	window->selectData({volume, sweep});
	ASSERT_EQ(mpr()[0]->visibleData().front(), volume);
	fan = panel->fanGeometry(mpr()[0]);
	mpr()[0]->setBlendFactor(0.05);
	EXPECT_TRUE(fan->visible());
	mpr()[0]->setBlendFactor(0.5);
	EXPECT_FALSE(fan->visible());
}

TEST_F(SweepOverlays, OutlinesAreMagentaUntilStyledAndFollowTheFocusFrameWithoutBeingRebuilt)
{
	sweep = add(convexSweep());
	open({sweep});
	GlFanGeometry* fan = panel->fanGeometry(mpr()[0]);
	EXPECT_EQ(fan->color(), Eigen::Vector3d(1, 0, 1));
	EXPECT_EQ(fan->alpha(), 1.0);
	EXPECT_EQ(fan->lineWidth(), 1.0);
	panel->setFanStyle(Eigen::Vector4d(0, 1, 0, 0.5), 2.5f);
	EXPECT_EQ(fan->color(), Eigen::Vector3d(0, 1, 0));
	EXPECT_EQ(fan->alpha(), 0.5);
	EXPECT_EQ(fan->lineWidth(), 2.5);
	window->selectData({sweep});
	EXPECT_EQ(panel->fanGeometry(mpr()[0])->color(), Eigen::Vector3d(0, 1, 0)) << "new outlines take the style";

	fan = panel->fanGeometry(mpr()[0]);
	const double depth = fan->geometry().asConvex()->longRadius();
	auto deeper = convexFan();
	static_cast<FrameGeometryConvex&>(*deeper).setLongRadius(30.0);
	sweep->setFrameGeometry(*deeper);
	setFocus(*sweep, 11);
	EXPECT_TRUE(sameMatrix(fan->matrix(), sweep->matrix(11)));
	EXPECT_EQ(fan->geometry().asConvex()->longRadius(), depth) << "the shape waits for the next configuration";
	panel->onSettingsChanged();
	EXPECT_EQ(fan->geometry().asConvex()->longRadius(), 30.0);
}

}    // namespace
