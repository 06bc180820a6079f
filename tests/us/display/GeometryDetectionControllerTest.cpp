// The panel of the 2D fan detection in an application window: the outline
// and debug view it keeps, following the selection, and what "Assign
// Geometry to Sweep" gives the sweep.

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "tests/sdk/gui/ViewFixture.h"
#include "tests/us/cleaning/FanDetectionSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "us/display/GeometryDetectionController.h"
#include "us/display/GlFanGeometry.h"
#include "us/processing/GeometryDetection.h"
#include "us/processing/GeometryDetectionAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryUtils.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QPushButton>

#include <gtest/gtest.h>

#include <algorithm>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

/// Frames of a convex fan (or black frames, where nothing can be found).
template <typename Set>
std::unique_ptr<Set> fanFrames(int frames, bool empty = false)
{
	auto set = std::make_unique<Set>();
	const auto shape = empty ? US::Test::rectangle(-5, -5, -1, -1) : US::Test::convexFan(80, -40, 70, 135, 35);
	for (int i = 0; i < frames; ++i)
		set->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(US::Test::fanFrame(160, 100, shape, i))));
	set->setModality(Data::Ultrasound);
	set->properties().setParam("topDown", true);
	set->setName("frames");
	return set;
}

/// The detection opened from the menu on one data set in a window.
struct GeometryDetectionControllerDetectionPanel
{
	// The order matters. The window's data model takes the set over first and hands back the
	// pointer that the selection and the algorithm work on. The debug image switch is set before
	// addAlgorithm() moves the algorithm into the window.
	explicit GeometryDetectionControllerDetectionPanel(std::unique_ptr<SharedImageSet> data, bool debugImage = true)
	{
		input = static_cast<SharedImageSet*>(window.dataModel().add(std::move(data)));
		window.selectData(DataList({input}));
		auto algorithm = std::make_unique<GeometryDetectionAlgorithm>(input);
		algorithm->setFactoryInfo({"US.GeometryDetection", "Detect Geometry", DataList({input})});
		algorithm->detector().enableDebugImage = debugImage;
		// Taken before the std::move below, which leaves the local pointer null.
		detection = algorithm.get();
		// Stays null when the window answers with another kind of controller, which is why the
		// first tests assert on `panel` before using it.
		panel = dynamic_cast<GeometryDetectionController*>(window.addAlgorithm(std::move(algorithm)));
	}

	GlView& firstView() { return window.display().view2D(0)->glView(); }
	// Counts by dynamic type over the whole view, so outlines drawn by other panels are included.
	// Where a sweep is shown, compare with a count taken before computing.
	int outlinesInFirstView()
	{
		const auto& objects = firstView().objects();
		return static_cast<int>(std::count_if(objects.begin(), objects.end(), [](GlObject* o) { return dynamic_cast<GlFanGeometry*>(o); }));
	}
	/// Computes through the panel and lets the queued drawing run.
	int compute()
	{
		// The status is that of the computation alone. Drawing is queued, so the outline and debug
		// view should be looked at after processEvents() has run.
		const int status = panel->compute();
		QCoreApplication::processEvents();
		return status;
	}

	// Declared ahead of `window`, so it is constructed earlier and destroyed later than the window
	// whose panels depend on it.
	US::Test::RegisteredPanels panels;
	PlainMainWindow window;
	// This pointer and the two below own nothing: the objects were handed to the window. `panel`
	// dangles once its controller is removed.
	SharedImageSet* input = nullptr;
	GeometryDetectionAlgorithm* detection = nullptr;
	GeometryDetectionController* panel = nullptr;
};

}    // namespace

using GeometryDetectionControllerTest = Talvoren::Test::ViewFixture;

// Baselines for the outlines and views are taken with the panel open but nothing computed, so the
// `+ 1` after each computation is what the panel itself added.
TEST_F(GeometryDetectionControllerTest, ComputingTwiceKeepsOneOutlineAndOneDebugViewAndRefreshesBoth)
{
	GeometryDetectionControllerDetectionPanel p(fanFrames<UltrasoundSweep>(8));
	ASSERT_NE(p.panel, nullptr) << "the plug-in's panel of the detection";
	// isHidden() speaks of the button itself. In Qt, isVisible() would also be false while a
	// parent window is not shown.
	EXPECT_EQ(p.panel->computeButton()->isHidden(), false);
	const size_t views = p.window.display().views2d().size();
	// The "Sweep Display" panel, open beside a selected sweep, draws its own fan outline.
	QCoreApplication::processEvents();
	const int others = p.outlinesInFirstView();

	ASSERT_EQ(p.compute(), Algorithm::Success);
	ASSERT_NE(p.panel->fanOutline(), nullptr);
	ASSERT_NE(p.panel->debugView(), nullptr);
	EXPECT_EQ(p.outlinesInFirstView(), others + 1);
	// The detection's geometry is converted to image coordinates first, because that is the system
	// the outline keeps its points in.
	EXPECT_TRUE(p.panel->fanOutline()->geometry().isSimilar(p.detection->geometry()->convertTo(CoordinateSystem::Image).get(), false, 1e-6));
	EXPECT_EQ(p.window.display().views2d().size(), views + 1);
	EXPECT_EQ(p.panel->debugView()->visibleData(), std::vector<Data*>{p.detection->debugImage()});
	EXPECT_TRUE(p.panel->debugView()->isVisible());

	// Spoil both, then compute again: the same outline and view come back refreshed.
	GlFanGeometry* outline = p.panel->fanOutline();
	GUI::ImageView2D* debugView = p.panel->debugView();
	// A geometry covering the entire image differs from the detected fan, so the similarity check
	// after the second computation cannot pass on leftover points.
	outline->updatePoints(*FrameGeometryUtils::entireImage(p.input->get(0)->descriptor()));
	debugView->setVisibleData({});
	ASSERT_EQ(p.compute(), Algorithm::Success);
	EXPECT_EQ(p.panel->fanOutline(), outline);
	EXPECT_EQ(p.panel->debugView(), debugView);
	EXPECT_EQ(p.outlinesInFirstView(), others + 1);
	EXPECT_EQ(p.window.display().views2d().size(), views + 1);
	EXPECT_TRUE(outline->geometry().isSimilar(p.detection->geometry()->convertTo(CoordinateSystem::Image).get(), false, 1e-6));
	EXPECT_EQ(debugView->visibleData(), std::vector<Data*>{p.detection->debugImage()});

	// Closing the panel takes the outline and the debug view away.
	p.window.removeController(p.panel);
	// From here on the checks go through the window and the saved baselines, as the panel has been
	// removed.
	EXPECT_EQ(p.outlinesInFirstView(), others);
	EXPECT_EQ(p.window.display().views2d().size(), views);
}

// The same detection on a set that is no sweep: there is nothing to assign a geometry to, yet the
// drawing side works as before. No baseline is needed, since the sweep's own panel does not open
// here and the count is exactly 1.
TEST_F(GeometryDetectionControllerTest, APlainImageSetGetsNoAssignButtonButTheOutlineAndDebugImage)
{
	GeometryDetectionControllerDetectionPanel p(fanFrames<SharedImageSet>(8));
	ASSERT_NE(p.panel, nullptr);
	EXPECT_EQ(p.panel->assignButton(), nullptr);
	// Searching the widget tree by object name also finds a button that was created but is not
	// returned by assignButton().
	EXPECT_EQ(p.panel->findChild<QPushButton*>("assignGeometry"), nullptr);
	ASSERT_EQ(p.compute(), Algorithm::Success);
	EXPECT_EQ(p.outlinesInFirstView(), 1);
	ASSERT_NE(p.panel->debugView(), nullptr);
	EXPECT_EQ(p.panel->debugView()->visibleData(), std::vector<Data*>{p.detection->debugImage()});
}

TEST_F(GeometryDetectionControllerTest, AssignGivesTheSweepTheGeometryAndEveryFrameOneFanMask)
{
	GeometryDetectionControllerDetectionPanel p(fanFrames<UltrasoundSweep>(6), false);
	auto* sweep = static_cast<UltrasoundSweep*>(p.input);
	ASSERT_NE(p.panel->assignButton(), nullptr);
	EXPECT_EQ(p.panel->assignButton()->text(), "Assign Geometry to Sweep");
	// Asks the detection for a mask as well, and is set before computing so that the click has
	// both a geometry and a mask to hand over.
	p.detection->maskParameter = true;
	ASSERT_EQ(p.compute(), Algorithm::Success);
	EXPECT_EQ(p.panel->debugView(), nullptr) << "no debug image asked for";
	p.panel->assignButton()->click();
	// Compared without conversion: the sweep receives the geometry in the detection's own
	// coordinate system, unlike the outline.
	EXPECT_TRUE(sweep->frameGeometry().isSimilar(p.detection->geometry(), false, 1e-6));
	const std::shared_ptr<Mask> first = sweep->mask(0);
	ASSERT_TRUE(std::dynamic_pointer_cast<FanMask>(first));
	// Comparing shared pointers tests identity, so the frames must share one mask object. Equal
	// copies per frame would fail here.
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), first) << "frame " << i;
}

TEST_F(GeometryDetectionControllerTest, TheOutlineShowsOnlyWhileTheDetectedDataIsSelected)
{
	GeometryDetectionControllerDetectionPanel p(fanFrames<UltrasoundSweep>(6));
	ASSERT_EQ(p.compute(), Algorithm::Success);
	ASSERT_NE(p.panel->fanOutline(), nullptr);
	EXPECT_TRUE(p.panel->fanOutline()->visible());
	// An empty selection hides the outline but must not delete it: the next line still
	// dereferences it, and reselecting the set shows it again.
	p.window.selectData(DataList());
	EXPECT_FALSE(p.panel->fanOutline()->visible());
	p.window.selectData(DataList({p.input}));
	EXPECT_TRUE(p.panel->fanOutline()->visible());
}

TEST_F(GeometryDetectionControllerTest, AFailedDetectionAssignsNeitherGeometryNorMasks)
{
	GeometryDetectionControllerDetectionPanel p(fanFrames<UltrasoundSweep>(6, true), false);
	auto* sweep = static_cast<UltrasoundSweep*>(p.input);
	// A deep copy, because a reference to the sweep's geometry would change along with it and the
	// later comparison would prove nothing.
	const auto before = sweep->frameGeometry().clone();
	// With masks asked for, their absence at the end comes from the failed detection and not from
	// a switched-off option.
	p.detection->maskParameter = true;
	EXPECT_NE(p.compute(), Algorithm::Success);
	// Opened after the computation, so warnings logged by the failed detection are not counted:
	// the one expected entry belongs to the click.
	Log::CaptureSink log(0);
	p.panel->assignButton()->click();
	EXPECT_EQ(log.entries(Log::Warning, "US.GeometryDetection").size(), 1u);
	EXPECT_TRUE(sweep->frameGeometry() == *before);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), nullptr) << "frame " << i;
}
