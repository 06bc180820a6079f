// Depth rulers and fan outlines the "Sweep Display" panel keeps on the views.
#include "tests/us/display/SweepPanelFixture.h"

#include "sdk/gl/ViewState.h"
#include "sdk/lib/TypedImage.h"
#include "us/display/GlFanGeometry.h"
#include "us/display/GlUltrasoundRuler.h"
#include "us/sweep/FrameGeometryConvex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

class SweepOverlays : public SweepPanelTest
{
protected:
	GUI::ImageView2D* frameView() { return display().view2D(0); }
};

TEST_F(SweepOverlays, RulersAndOutlinesGoToTheFirstMprViewAndFrameViewsShowingTheSweep)
{
	openOn(convexSweep());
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
	openOn(convexSweep());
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

namespace {

/// Rows of a picture holding a horizontal run of at least `length` reddish
/// pixels (a tick of a red ruler; digits have no runs that long), merged
/// into the centres of neighbouring rows.
std::vector<double> redTickRows(const QImage& picture, int length = 12)
{
	std::vector<double> rows;
	int first = -1;
	for (int y = 0; y <= picture.height(); ++y)
	{
		int longest = 0, run = 0;
		for (int x = 0; y < picture.height() && x < picture.width(); ++x)
		{
			const QRgb c = picture.pixel(x, y);
			run = qRed(c) - std::max(qGreen(c), qBlue(c)) > 60 ? run + 1 : 0;
			longest = std::max(longest, run);
		}
		if (longest >= length && first < 0)
			first = y;
		else if (longest < length && first >= 0)
		{
			rows.push_back(0.5 * (first + y - 1));
			first = -1;
		}
	}
	return rows;
}

}    // namespace

// The frame view shows the tracked focus frame where its pose puts it: the
// depth ruler stands on that frame, its zero tick on the probe tip's row,
// its ticks every half step down to the fan's depth, its step a round
// number of millimetres; beside a volume it is the same ruler.
TEST_F(SweepOverlays, TheFrameViewsRulerMeasuresTheTrackedFocusFrameAloneAndBesideAVolume)
{
	sweep = add(convexSweep());
	auto block = std::make_unique<SharedImageSet>();
	ImageDescriptor cube(5121, 64, 64, 64, 1);
	cube.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
	auto voxels = std::make_shared<TypedImage<unsigned char>>(cube);
	std::fill(voxels->pointer(), voxels->pointer() + 64 * 64 * 64, static_cast<unsigned char>(60));
	block->add(voxels);
	block->setMatrix(translation(10, -4, 40));
	SharedImageSet* volume = add(std::move(block));
	setFocus(*sweep, 7);
	ASSERT_FALSE(sameMatrix(sweep->matrix(-1), Eigen::Matrix4d::Identity(), 1e-3)) << "the frame must be tracked";

	std::vector<double> alone;
	for (const std::vector<Data*>& shown : {std::vector<Data*>{sweep}, std::vector<Data*>{volume, sweep}})
	{
		SCOPED_TRACE(shown.size() == 1 ? "the sweep alone" : "beside a volume shown first");
		if (!panel)
			open(shown);
		else
			window->selectData(DataList(shown));
		GlUltrasoundRuler* ruler = panel->ruler(frameView());
		ASSERT_NE(ruler, nullptr);
		ASSERT_TRUE(ruler->visible());
		ruler->setColor(Eigen::Vector4d(1, 0, 0, 1));
		ruler->setSecondaryColor(Eigen::Vector4d(0, 0, 1, 1));
		const QImage picture = frameView()->render(QSize(240, 240));
		const GL::ViewState state = frameView()->glView().viewState();
		EXPECT_TRUE(sameMatrix(ruler->framePose(), sweep->matrix(7)));

		// Where the probe tip and the fan's depth fall on the screen.
		const Eigen::Matrix4d toWorld = sweep->matrix(7) * sweep->img(7)->descriptor().pixelToImageMatrix();
		// The projected point is a temporary: the lambda returns a copy of its
		// first two coordinates, not an Eigen view into it.
		auto screenOf = [&](const Eigen::Vector2d& pixel) -> Eigen::Vector2d {
			return state.project((toWorld * Eigen::Vector4d(pixel.x(), pixel.y(), 0.0, 1.0)).head<3>()).head<2>();
		};
		const double tipRow = screenOf(ruler->start()).y(), depthRow = screenOf(ruler->end()).y();
		const double depthMm = (ruler->end() - ruler->start()).norm() * sweep->img(7)->descriptor().spacing().y();
		ASSERT_GT(depthRow - tipRow, 60.0) << "the fan is on the screen, top down";
		const double pixelsPerMm = (depthRow - tipRow) / depthMm;

		const std::vector<double> ticks = redTickRows(picture);
		ASSERT_GE(ticks.size(), 3u) << "no ruler on the frame";
		EXPECT_NEAR(ticks.front(), tipRow, 1.5) << "the zero tick is not on the probe tip";
		const double half = (ticks.back() - ticks.front()) / double(ticks.size() - 1);
		for (size_t i = 0; i < ticks.size(); ++i)
			EXPECT_NEAR(ticks[i], ticks.front() + double(i) * half, 1.5) << "tick " << i;
		EXPECT_LE(ticks.back(), depthRow + 1.5) << "ticks below the fan";
		EXPECT_GT(ticks.back() + half, depthRow - 1.5) << "the ticks stop short of the fan's depth";
		const double stepMm = 2.0 * half / pixelsPerMm;
		const std::array<double, 5> roundSteps{1.0, 2.0, 5.0, 10.0, 20.0};
		const bool round = std::any_of(roundSteps.begin(), roundSteps.end(), [&](double s) { return std::abs(stepMm - s) < 0.04 * s; });
		EXPECT_TRUE(round) << "a step of " << stepMm << " mm";
		if (alone.empty())
			alone = ticks;
		else
			EXPECT_EQ(ticks, alone) << "beside the volume the ruler moved";
	}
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
	openOn(convexSweep());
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
