// The global initialisation panel in an application window offscreen: which
// steps it offers and how they exclude each other, the sweep landmarks, what
// a run hands to the application, and when it moves the views.
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/registration/SweepGlobalInitController.h"
#include "us/sweep/FrameGeometryConvex.h"

#include <QCheckBox>
#include <QGroupBox>
#include <QPushButton>
#include <QStatusBar>

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

using namespace RegistrationTest;

/// Stands in for the other plug-in's keypoint registration: it only has to exist.
class GlobalInitPanelKeypoints : public Algorithm
{
public:
	// Accepts exactly two data sets. `out` may be null when the caller only asks about
	// compatibility; otherwise the caller receives a new object through it.
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		if (data.size() != 2)
			return false;
		if (out)
			*out = new GlobalInitPanelKeypoints;
		return true;
	}
	void compute() override { setStatus(Success); }
};

class GlobalInitPanelKeypointsFactory : public AlgorithmFactory
{
public:
	GlobalInitPanelKeypointsFactory() : AlgorithmFactory("")
	{
		// Once this entry is registered, the panel of an abdominal fusion shows the keypoint check
		// box; without it the box stays hidden.
		registerAlgorithm<GlobalInitPanelKeypoints>("Keypoint-based Registration", "Test;Keypoints");
	}
};

// Builds an application window with a sweep, a volume and, on request, prediction maps, then opens
// the panel on them. The window owns the data, the algorithm and the panel; the pointers here only
// refer to them and are valid as long as the window lives.
struct GlobalInitWindow
{
	struct Options
	{
		Data::Modality volumeModality = Data::CT;
		bool predictionMaps = false;
		bool useSkinSurface = false;
		// Runs when the data is loaded and selected but the algorithm is not yet made, so
		// `algorithm` and `panel` are still null inside it. It is the place to prepare whatever
		// the panel should find on opening.
		std::function<void(GlobalInitWindow&)> beforeOpening;
		/// A convex sweep on a CT of 256 x 208 x 176 mm: an abdominal fusion.
		bool abdominal = false;
	};
	explicit GlobalInitWindow(const Options& o)
	{
		auto s = makeSweep(20);
		if (o.abdominal)
		{
			// The convex fan is one half of what makes an abdominal fusion; the large volume below
			// is the other.
			FrameGeometryConvex fan(CoordinateSystem::Image);
			fan.setShortRadius(20.0);
			fan.setLongRadius(50.0);
			fan.setOpeningAngle(30.0);
			s->setFrameGeometry(fan);
		}
		sweep = static_cast<UltrasoundSweep*>(window.dataModel().add(std::move(s)));
		// Sixteen voxels a side give 256 x 208 x 176 mm with the abdominal spacing, but a cube of
		// just 32 mm with the spacing of 2 mm.
		const Eigen::Vector3d spacing = o.abdominal ? Eigen::Vector3d(16.0, 13.0, 11.0) : Eigen::Vector3d::Constant(2.0);
		volume = static_cast<SharedImageSet*>(window.dataModel().add(makeVolume({16, 16, 16}, spacing, o.volumeModality, turnedPose(-30, 5, 60))));
		// The maps take over the volume's matrix so that they lie on it in the world. Without the
		// option `maps` stays null, which the algorithm's constructor takes as no maps.
		if (o.predictionMaps)
			maps = static_cast<SharedImageSet*>(
			    window.dataModel().add(makeVolume<float>({16, 16, 16}, Eigen::Vector3d::Constant(2.0), Data::AnyModality, volume->matrix(0))));
		window.selectData(DataList({sweep, volume}));
		if (o.beforeOpening)
			o.beforeOpening(*this);
		// Made after the hook, so that landmarks stored there are already present when the
		// algorithm and its panel start.
		auto made = std::make_unique<SweepGlobalInitAlgorithm>(*sweep, *volume, maps);
		made->useSkinSurface = o.useSkinSurface;
		// The algorithm is constructed directly here, so the factory information is filled in by
		// hand.
		made->setFactoryInfo({"US.SweepGlobalInit", "Sweep Global Initialization", DataList({sweep, volume})});
		// The plain pointer has to be taken before ownership moves to the window in the next
		// statement.
		algorithm = made.get();
		// The cast gives null when no panel or one of another type was opened, hence the
		// ASSERT_TRUE on `panel` at the start of the tests.
		panel = dynamic_cast<SweepGlobalInitController*>(window.addAlgorithm(std::move(made)));
	}
	template <typename W>
	W* get(const char* name) const
	{
		W* w = panel->findChild<W*>(name);
		// An ASSERT cannot be used in a function that returns a value, so a missing widget is
		// recorded together with its name.
		EXPECT_TRUE(w) << name;
		return w;
	}
	QCheckBox* box(const char* name) const { return get<QCheckBox>(name); }

	// The order of these members matters. Qt needs the application object before the first widget,
	// and as members are destroyed in reverse, the window goes before the registered panels and
	// the shader sources.
	QApplication& application = Talvoren::Test::guiApplication();
	Talvoren::Test::PluginShaderSources sources;
	Test::RegisteredPanels panels;
	PlainMainWindow window;
	UltrasoundSweep* sweep = nullptr;
	SharedImageSet* volume = nullptr;
	SharedImageSet* maps = nullptr;
	SweepGlobalInitAlgorithm* algorithm = nullptr;
	SweepGlobalInitController* panel = nullptr;
};

class GlobalInitPanel : public Talvoren::Test::GlTest
{
};

TEST_F(GlobalInitPanel, LearnedKeypointsExcludeTheOtherSteps)
{
	auto factory = std::make_unique<GlobalInitPanelKeypointsFactory>();
	// The registry takes ownership of the factory; this pointer is kept to name it when it is
	// removed again.
	const AlgorithmFactory* registered = factory.get();
	FactoryRegistry::get().registerFactories(std::move(factory), nullptr);
	struct Case
	{
		const char* what;
		// Applied in this order to a fresh panel; the four flags after it are the states expected
		// once all of them are done.
		std::vector<std::pair<const char*, bool>> clicks;
		bool skin, predMap, orientation, keypoints;
	};
	// In the first case skin and anatomy are ticked and stay together until the keypoints are
	// ticked, which clears both. The next two go the other way: ticking an ordinary step clears
	// the keypoints.
	const Case cases[] = {
	    {"keypoints after skin and anatomy leave only keypoints",
	     {{"checkBoxUseSkinSurface", true}, {"checkBoxUsePredMap", true}, {"checkBoxUseMlKeypoints", true}}, false, false, false, true},
	    {"skin again unchecks keypoints", {{"checkBoxUseMlKeypoints", true}, {"checkBoxUseSkinSurface", true}}, true, false, false, false},
	    {"orientation unchecks keypoints", {{"checkBoxUseMlKeypoints", true}, {"checkBoxUseOrientationEstimation", true}}, false, false, true, false},
	    {"unchecking changes nothing else", {{"checkBoxUseSkinSurface", true}, {"checkBoxUsePredMap", true}, {"checkBoxUsePredMap", false}}, true, false,
	     false, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		GlobalInitWindow::Options abdominal;
		abdominal.abdominal = true;
		GlobalInitWindow w(abdominal);
		ASSERT_TRUE(w.panel);
		ASSERT_TRUE(w.algorithm->isAbdominalFusion());
		EXPECT_TRUE(w.box("checkBoxUseMlKeypoints")->isVisibleTo(w.panel));
		for (const auto& [name, on] : c.clicks)
			w.box(name)->setChecked(on);
		EXPECT_EQ(w.box("checkBoxUseSkinSurface")->isChecked(), c.skin);
		EXPECT_EQ(w.box("checkBoxUsePredMap")->isChecked(), c.predMap);
		EXPECT_EQ(w.box("checkBoxUseOrientationEstimation")->isChecked(), c.orientation);
		EXPECT_EQ(w.box("checkBoxUseMlKeypoints")->isChecked(), c.keypoints);
	}
	// Removed before the next window opens, because the second half checks the panel without it;
	// later tests in this process must not find it either.
	FactoryRegistry::get().removeAlgorithmFactory(registered);
	GlobalInitWindow::Options abdominal;
	abdominal.abdominal = true;
	GlobalInitWindow without(abdominal);
	EXPECT_FALSE(without.box("checkBoxUseMlKeypoints")->isVisibleTo(without.panel)) << "no keypoint registration, no choice";
	EXPECT_TRUE(without.box("checkBoxUsePredMap")->isVisibleTo(without.panel));
}

TEST_F(GlobalInitPanel, WhatIsOfferedFollowsTheData)
{
	struct Case
	{
		const char* what;
		Data::Modality modality;
		bool predictionMaps, skin;
		bool boxShown, skinShown, predMapShown, addPointsShown;
		bool computeEnabled;    // a compute with nothing ticked and no map would do nothing
	};
	// The last row has nothing ticked and still enables the compute, because a map alone is
	// enough; the third shows the skin step but enables nothing until it is ticked.
	const Case cases[] = {
	    {"an ultrasound volume without skin: no anatomy box", Data::Ultrasound, false, false, false, false, false, false, false},
	    {"an ultrasound volume with skin on keeps the skin", Data::Ultrasound, false, true, true, true, false, false, true},
	    {"a CT of no abdominal fusion keeps only the skin", Data::CT, false, false, true, true, false, false, false},
	    {"prediction maps offer sweep points and the anatomy step", Data::CT, true, false, true, true, true, true, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		GlobalInitWindow w({c.modality, c.predictionMaps, c.skin, nullptr, false});
		ASSERT_TRUE(w.panel);
		EXPECT_EQ(w.get<QGroupBox>("groupBoxInit")->isVisibleTo(w.panel), c.boxShown);
		EXPECT_EQ(w.box("checkBoxUseSkinSurface")->isVisibleTo(w.panel), c.skinShown);
		EXPECT_EQ(w.box("checkBoxUsePredMap")->isVisibleTo(w.panel), c.predMapShown);
		EXPECT_EQ(w.get<QPushButton>("pushButtonAddSweepPoints")->isVisibleTo(w.panel), c.addPointsShown);
		// The manipulator for placing points exists just when there are prediction maps, like the
		// button that starts it.
		EXPECT_EQ(w.panel->pointManipulator() != nullptr, c.predictionMaps);
		EXPECT_EQ(w.box("checkBoxUseSkinSurface")->isChecked(), c.skin);
		EXPECT_TRUE(w.window.statusBar()->currentMessage().isEmpty());
		auto* compute = w.get<QPushButton>("pushButtonCompute");
		EXPECT_EQ(compute->isEnabled(), c.computeEnabled);
		// Ticking a step offers the compute; unticking the last takes it back.
		const bool skin = w.box("checkBoxUseSkinSurface")->isChecked();
		w.box("checkBoxUseSkinSurface")->setChecked(!skin);
		// After the toggle the skin is ticked exactly if it was not before. For the second case,
		// skin on and no maps, this gives false: the last step is gone.
		EXPECT_EQ(compute->isEnabled(), !skin || c.predictionMaps);
		w.box("checkBoxUseSkinSurface")->setChecked(skin);
		EXPECT_EQ(compute->isEnabled(), c.computeEnabled);
	}
}

TEST_F(GlobalInitPanel, SweepPointsAreCountedAndPlacedUntilTheButtonIsReleased)
{
	GlobalInitWindow w({Data::CT, true, false, [](GlobalInitWindow& gw) {
		                    // Points from an earlier session are counted at once.
		                    SweepGlobalInitAlgorithm early(*gw.sweep, *gw.volume, gw.maps);
		                    // `early` is destroyed at the end of the hook, before the panel's
		                    // algorithm is made. The count of 2 below therefore shows that the
		                    // points outlive the algorithm that added them.
		                    early.sweepPoints()->addImagePoint(Eigen::Vector3d(1, 2, 0), 3);
		                    early.sweepPoints()->addImagePoint(Eigen::Vector3d(3, 4, 0), 5);
	                    }, false});
	ASSERT_TRUE(w.panel);
	EXPECT_EQ(w.window.statusBar()->currentMessage(), "2 sweep points");
	auto* add = w.get<QPushButton>("pushButtonAddSweepPoints");
	add->setChecked(true);
	EXPECT_TRUE(w.panel->pointManipulator()->pendingPoint());
	// A placed point starts the next on the next turn of the event loop.
	w.panel->pointManipulator()->onCreatePointInteraction(w.sweep->matrixToWorld(5).block<3, 1>(0, 3));
	EXPECT_EQ(w.algorithm->sweepPoints()->size(), 3);
	// Runs the deferred start of the next point; until then the placement of the last one is still
	// being finished.
	QCoreApplication::processEvents();
	EXPECT_TRUE(w.panel->pointManipulator()->pendingPoint());
	add->setChecked(false);
	EXPECT_FALSE(w.panel->pointManipulator()->pendingPoint());
	// A point added by code also reports a change. It must not bring back the placing mode that
	// the released button has ended.
	w.algorithm->sweepPoints()->addImagePoint(Eigen::Vector3d(0, 0, 0), 1);
	QCoreApplication::processEvents();
	EXPECT_FALSE(w.panel->pointManipulator()->pendingPoint()) << "released: no further point is started";
}

TEST_F(GlobalInitPanel, ComputeCopiesTheChoicesAndHandsNothingWhenNoDeformationWasBuilt)
{
	// An anatomy map offers the compute without a step: it prepares the
	// map's distance and builds no deformation.
	GlobalInitWindow w({Data::CT, true, false, nullptr, false});
	ASSERT_TRUE(w.panel);
	const size_t before = w.window.algorithms().size();
	int penalties = 0;
	// The lambda refers to the local counter, which is declared after the window; no signal is
	// expected beyond the checks below.
	QObject::connect(w.panel, &SweepGlobalInitController::penaltyChanged, [&] { ++penalties; });
	w.box("checkBoxUsMoving")->setChecked(false);
	w.get<QPushButton>("pushButtonCompute")->click();
	// The check box was cleared before the click, so this shows that its state has reached the
	// algorithm.
	EXPECT_FALSE(bool(w.algorithm->usIsMoving));
	EXPECT_EQ(w.window.algorithms().size(), before);
	// The signal comes once even though the run hands no further algorithm to the window.
	EXPECT_EQ(penalties, 1);
	EXPECT_EQ(w.algorithm->probeDeformationAlgorithm(), nullptr);
}

TEST_F(GlobalInitPanel, TheViewsAreCentredOnTheVolumeOnlyWhenTheyLookElsewhere)
{
	struct Case
	{
		const char* what;
		bool inside;
	};
	for (const Case& c : {Case{"centre outside the volume", false}, Case{"centre inside the volume", true}})
	{
		SCOPED_TRACE(c.what);
		Eigen::Vector3d before;
		Eigen::Vector3d volumeCentre;
		GlobalInitWindow w({Data::CT, false, false, [&](GlobalInitWindow& gw) {
			                    GUI::ViewGroup* group = gw.window.display().viewGroup(0);
			                    volumeCentre = gw.volume->bounds().center();
			                    // The small offset is about 3.7 mm long, and the volume is a 32 mm
			                    // cube, so the point is inside whatever the volume's rotation. The
			                    // other point lies far outside it.
			                    group->centerSlices(c.inside ? volumeCentre + Eigen::Vector3d(3.0, -2.0, 1.0) : Eigen::Vector3d(900.0, 0.0, 0.0));
			                    before = group->intersectionCenter().value_or(Eigen::Vector3d::Constant(-1.0));
		                    }, false});
		ASSERT_TRUE(w.panel);
		const auto after = w.window.display().viewGroup(0)->intersectionCenter();
		ASSERT_TRUE(after);
		// A view that already looks into the volume must keep its position and not just stay near
		// it; otherwise it has to land on the volume's centre.
		if (c.inside)
			EXPECT_LT((*after - before).norm(), 1e-9);
		else
			EXPECT_LT((*after - volumeCentre).norm(), 1e-6);
	}
}

}    // namespace
}    // namespace Talvoren::US
