/*
 * Opens the wireframe panel on a sweep of 40 frames and follows parameters and selection through
 * to the wireframe object drawn in the 3D view. The algorithm holds the settings, the panel
 * listens to them and to the sweep, and the wireframe lives in the view as long as both panel and
 * sweep exist. The larger of the selection's skip and the minimum skip decides which frames are
 * drawn. One test renders pictures to see that colour and alpha reach the pixels.
 */
#include "sdk/display/GlVolumeView.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/DataList.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/FanGeometries.h"
#include "tests/us/display/SweepDisplayTestSupport.h"
#include "us/display/GlFanWireframe.h"
#include "us/display/SweepWireframeAlgorithm.h"
#include "us/display/SweepWireframeController.h"

#include <QColor>

#include <gtest/gtest.h>

#include <algorithm>

namespace Talvoren::US::Test {
namespace {

// Keeps one sweep, window and algorithm per test. The panel is left to open, so that a test can
// set the selection before the panel first reads it.
class SweepWireframeTest : public SweepDisplayTest
{
protected:
	void SetUp() override
	{
		SweepDisplayTest::SetUp();
		// A skip or fatal failure in the base set-up only returns from that function, so it has to
		// be asked for here before anything else is built.
		if (IsSkipped() || HasFatalFailure())
			return;
		Talvoren::Test::guiApplication();
		sweep = makeSweep(40, 64, 64, 0.5, [](int, int, int) { return 60; }, [](int f) { return translation(0.0, 0.0, f); });
		sweep->setFrameGeometry(linearFan());
		window = std::make_unique<PlainMainWindow>();
		algorithm = std::make_unique<SweepWireframeAlgorithm>(sweep.get());
	}
	// The panel goes first because it takes its wireframe out of the window's view, then the
	// objects it refers to. GoogleTest also calls this after a skipped set-up, when the pointers
	// are still null and reset does nothing.
	void TearDown() override
	{
		panel.reset();
		window.reset();
		algorithm.reset();
		sweep.reset();
		SweepDisplayTest::TearDown();
	}
	void open()
	{
		panel = std::make_unique<SweepWireframeController>(algorithm.get());
		panel->setMainWindowBase(window.get());
		panel->init();
	}
	GlVolumeView& view3d() { return window->display().view3D(0)->volumeView(); }
	// Exactly one entry is asked for, so a wireframe added twice fails as well as a missing one.
	// The panel must be open.
	bool inView() const
	{
		const auto& objects = window->display().view3D(0)->volumeView().objects();
		return panel->wireframe() && std::count(objects.begin(), objects.end(), panel->wireframe()) == 1;
	}

	std::unique_ptr<UltrasoundSweep> sweep;
	std::unique_ptr<PlainMainWindow> window;
	std::unique_ptr<SweepWireframeAlgorithm> algorithm;
	std::unique_ptr<SweepWireframeController> panel;
};

TEST_F(SweepWireframeTest, ParametersAsTheFormShowsThem)
{
	EXPECT_EQ(algorithm->minimumSkip.value(), 4);
	EXPECT_EQ(algorithm->minimumSkip.attribute("min"), "0");
	// The last index of 40 frames.
	EXPECT_EQ(algorithm->minimumSkip.attribute("max"), "39");
	EXPECT_EQ(algorithm->color.value(), Eigen::Vector4d(1, 0, 1, 1));
	// The starting colour is opaque magenta although the parameter's declared default is all
	// zeros, so the two must not be taken for the same.
	EXPECT_EQ(algorithm->color.defaultValue(), Eigen::Vector4d::Zero());
	EXPECT_EQ(algorithm->color.attribute("type"), "reduced");
	EXPECT_EQ(algorithm->color.paramType(), 7);
	EXPECT_EQ(algorithm->connectSlices.label(), "Connect Slices");
	EXPECT_TRUE(algorithm->connectSlices.value());
	EXPECT_FLOAT_EQ(algorithm->lineWidth.value(), 1.0f);

	DataList one;
	one.add(sweep.get());
	EXPECT_TRUE(SweepWireframeAlgorithm::createCompatible(one));
	one.add(sweep.get());
	EXPECT_FALSE(SweepWireframeAlgorithm::createCompatible(one));
}

TEST_F(SweepWireframeTest, TheEffectiveSkipFollowsSelectionAndMinimum)
{
	sweep->setSelection(Selection::fromFirstLastSkip(0, 39, 0));
	open();
	ASSERT_TRUE(inView());
	// A skip counts the frames left out between two drawn ones: 4 draws 0, 5, 10. In the mesh
	// algorithm a skip of 4 is the step itself and gives 0, 4, 8.
	EXPECT_EQ(panel->skip(), 4);    // every fifth frame
	EXPECT_EQ(panel->wireframe()->skipFrames(), 4);
	EXPECT_EQ(panel->wireframe()->first(), 0);
	EXPECT_EQ(panel->wireframe()->last(), 39);
	EXPECT_TRUE(panel->wireframe()->connectSlices());

	// The selection's 9 now exceeds the minimum of 4, and the wireframe follows the change without
	// a call to the panel.
	sweep->setSelection(Selection::fromFirstLastSkip(2, 32, 9));
	EXPECT_EQ(panel->wireframe()->skipFrames(), 9);    // every tenth
	EXPECT_EQ(panel->wireframe()->first(), 2);
	EXPECT_EQ(panel->wireframe()->last(), 32);

	// Below the selection's skip the minimum changes nothing drawn: the
	// wireframe is not touched (a colour set by hand survives).
	panel->wireframe()->setAlpha(0.5);
	// max(9, 6) is still 9. The alpha set by hand acts as a marker, since a refresh would
	// overwrite it with the colour parameter's alpha.
	algorithm->minimumSkip = 6;
	EXPECT_EQ(panel->skip(), 9);
	EXPECT_DOUBLE_EQ(panel->wireframe()->alpha(), 0.5);
	// max(9, 12) is 12, so the wireframe is refreshed and its alpha returns to 1.
	algorithm->minimumSkip = 12;
	EXPECT_EQ(panel->wireframe()->skipFrames(), 12);
	EXPECT_DOUBLE_EQ(panel->wireframe()->alpha(), 1.0);

	// A new range with the same skip is still shown.
	sweep->setSelection(Selection::fromFirstLastSkip(5, 29, 0));
	EXPECT_EQ(panel->wireframe()->first(), 5);
	EXPECT_EQ(panel->wireframe()->last(), 29);
	EXPECT_EQ(panel->wireframe()->skipFrames(), 12);
}

TEST_F(SweepWireframeTest, ColourAlphaAndLineWidthDraw)
{
	sweep->setSelection(Selection::fromAll(40));
	open();
	ASSERT_TRUE(inView());
	EXPECT_EQ(panel->wireframe()->color(), Eigen::Vector3d(1, 0, 1));
	algorithm->lineWidth = 3.0f;
	EXPECT_DOUBLE_EQ(panel->wireframe()->lineWidth(), 3.0);
	algorithm->connectSlices = false;
	EXPECT_FALSE(panel->wireframe()->connectSlices());

	// Lines over a black background: opaque magenta, then at alpha 0.3.
	auto brightest = [&] {
		auto* view = window->display().view3D(0);
		view->resetCamera(30.0, 20.0);
		// Finds the pixel with the most red and returns its blue too, since magenta needs both.
		// The fixed camera keeps the two pictures comparable.
		const QImage picture = view->render(QSize(160, 160));
		int red = 0, blue = 0;
		for (int y = 0; y < picture.height(); ++y)
			for (int x = 0; x < picture.width(); ++x)
			{
				const QColor c = picture.pixelColor(x, y);
				if (c.red() > red)
				{
					red = c.red();
					blue = c.blue();
				}
			}
		return std::make_pair(red, blue);
	};
	const auto opaque = brightest();
	EXPECT_GT(opaque.first, 200);
	EXPECT_GT(opaque.second, 200);
	algorithm->color = Eigen::Vector4d(1, 0, 1, 0.3);
	EXPECT_DOUBLE_EQ(panel->wireframe()->alpha(), 0.3);
	const auto translucent = brightest();
	// One line gives 0.3 of full red, two crossing lines 0.51; never opaque.
	EXPECT_GT(translucent.first, 60);
	// In 8-bit values 0.3 is about 77 and 0.51 about 130, so the limits 60 and 160 hold both and
	// still exclude an opaque line.
	EXPECT_LT(translucent.first, 160);
}

TEST_F(SweepWireframeTest, ComputeTouchesNothingAndTheDrawingEndsWithPanelOrSweep)
{
	open();
	const Selection before = sweep->selection();
	// This copy is taken with the wireframe in the view, so its size less one is the count
	// expected once the drawing is gone.
	const auto objects = view3d().objects();
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	EXPECT_EQ(sweep->selection(), before);
	EXPECT_EQ(view3d().objects(), objects);

	panel.reset();
	EXPECT_EQ(view3d().objects().size(), objects.size() - 1);

	open();
	ASSERT_TRUE(inView());
	// Here the sweep dies before the panel, which has to drop its wireframe and stay usable with
	// no sweep behind it.
	sweep.reset();
	EXPECT_FALSE(panel->wireframe());
	EXPECT_EQ(view3d().objects().size(), objects.size() - 1);
	// Settings edited afterwards reach no sweep.
	algorithm->minimumSkip = 20;
	algorithm->color = Eigen::Vector4d(0, 1, 0, 1);
	EXPECT_FALSE(panel->wireframe());
}

}    // namespace
}    // namespace Talvoren::US::Test
