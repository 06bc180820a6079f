// The slice-to-volume registration panel in a plain main window: what it
// shows for which algorithm, the dialog's parameter list, when it renders
// again, the plot of a run, and what a failed or cancelled run reports.
#include "us/registration/SliceToVolumeRegistrationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PlotView.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/Optimizer.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <EGL/egl.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

/// Blobs in world millimetres around the test sweep.
double blobs(const Eigen::Vector3d& p)
{
	const Eigen::Vector3d q = p - turnedPose().block<3, 1>(0, 3);
	return 60.0 + 120.0 * std::exp(-(q - Eigen::Vector3d(-5, 3, 4)).squaredNorm() / 20.0) + 80.0 / (1.0 + std::exp(-(q.x() + 0.5 * q.y())));
}

std::unique_ptr<SharedImageSet> blobVolume()
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = turnedPose().block<3, 1>(0, 3) + turnedPose().block<3, 1>(0, 2) * 10.0;
	ImageDescriptor d(5126, 64, 64, 64, 1);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	const Eigen::Matrix4d toWorld = pose * d.pixelToImageMatrix();
	return makeVolume<float>({64, 64, 64}, Eigen::Vector3d::Ones(), Data::CT, pose,
	                         [&](int x, int y, int z) { return blobs((toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>()); });
}

/// Answers every message box that opens while it lives, keeping title and text.
struct MessageBoxAnswerer
{
	MessageBoxAnswerer()
	{
		timer.setInterval(20);
		QObject::connect(&timer, &QTimer::timeout, [this]() {
			if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
			{
				seen.push_back((box->windowTitle() + ": " + box->text()).toStdString());
				box->accept();
			}
		});
		timer.start();
	}
	QTimer timer;
	std::vector<std::string> seen;
};

class SliceToVolumeRegistrationControllerTest : public RegistrationGlTest
{
protected:
	void SetUp() override
	{
		RegistrationGlTest::SetUp();
		Talvoren::Test::guiApplication();
		window = std::make_unique<PlainMainWindow>();
	}
	void TearDown() override
	{
		panel.reset();
		window.reset();
		RegistrationGlTest::TearDown();
	}
	/// The panel on an algorithm created on `items` data items (0: as the slice-based registration makes it).
	SliceToVolumeRegistrationAlgorithm* open(int items, bool singleFrame = true, int measure = 4)
	{
		auto algorithm = std::make_unique<SliceToVolumeRegistrationAlgorithm>(volume.get(), sweep.get(), items == 3 ? third.get() : nullptr);
		algorithm->setSingleFrame(singleFrame);
		algorithm->setSimilarityMeasure(measure);
		algorithm->setDownsampling(4);
		DataList data;
		if (items >= 2)
			data = DataList({sweep.get(), volume.get()});
		if (items == 3)
			data.add(third.get());
		algorithm->setFactoryInfo({"US.SliceToVolumeRegistration", "Slice to Volume Registration", data});
		SliceToVolumeRegistrationAlgorithm* kept = algorithm.get();
		window->addAlgorithm(std::move(algorithm), false);
		panel.reset();
		panel = std::make_unique<SliceToVolumeRegistrationController>(kept);
		panel->setMainWindowBase(window.get());
		panel->init();
		return kept;
	}
	void setFocus(int focus, int skip = 1)
	{
		Selection s = Selection::fromAll(sweep->size());
		s.setFirstLastSkip(0, sweep->size() - 1, skip);
		s.setFocus(focus);
		sweep->setSelection(s);
	}
	const SliceToVolumeRegistrationController::Form& form() const { return panel->form(); }

	std::unique_ptr<UltrasoundSweep> sweep = makeSweep(20);
	std::unique_ptr<SharedImageSet> volume = blobVolume();
	std::unique_ptr<SharedImageSet> third = blobVolume();
	std::unique_ptr<PlainMainWindow> window;
	std::unique_ptr<SliceToVolumeRegistrationController> panel;
};

TEST_F(SliceToVolumeRegistrationControllerTest, ResliceIsOfferedOnlyOnThreeDataItems)
{
	struct Case
	{
		const char* name;
		int items;
		bool shown;
	};
	for (const Case& c : {Case{"sweep and volume", 2, false}, Case{"sweep and two volumes", 3, true}, Case{"the slice-based registration's own", 0, false}})
	{
		SCOPED_TRACE(c.name);
		open(c.items);
		EXPECT_EQ(!form().pushButtonReslice->isHidden(), c.shown);
		EXPECT_EQ(!form().checkBoxResliceInvert->isHidden(), c.shown);
	}
}

TEST_F(SliceToVolumeRegistrationControllerTest, TheModelPathIsShownAndWrittenOnlyWithTheLearnedMeasure)
{
	// Opened with the learned measure already set: hidden until the combo or configure says otherwise.
	SliceToVolumeRegistrationAlgorithm* algorithm = open(2, true, 7);
	EXPECT_EQ(form().comboBoxUSRegSim->currentIndex(), 7);
	EXPECT_TRUE(form().lineEditMLModelPath->isHidden());
	EXPECT_TRUE(form().label_5->isHidden());
	Properties given;
	given.setParam("mLModelFilePath", std::string("/models/lc2.yaml"));
	panel->configure(&given);
	EXPECT_FALSE(form().lineEditMLModelPath->isHidden());
	EXPECT_EQ(form().lineEditMLModelPath->text(), "/models/lc2.yaml");
	EXPECT_EQ(algorithm->mLModelFilePath(), "/models/lc2.yaml");

	struct Case
	{
		int index;
		bool shown;
	};
	for (const Case& c : {Case{0, false}, Case{7, true}, Case{4, false}, Case{6, false}, Case{7, true}})
	{
		SCOPED_TRACE(c.index);
		form().comboBoxUSRegSim->setCurrentIndex(c.index);
		EXPECT_EQ(algorithm->similarityMeasure(), c.index);
		EXPECT_EQ(!form().lineEditMLModelPath->isHidden(), c.shown);
		EXPECT_EQ(!form().label_5->isHidden(), c.shown);
		Properties written;
		panel->configuration(&written);
		EXPECT_EQ(written.hasParam("mLModelFilePath"), c.shown);
	}
	form().lineEditMLModelPath->setText("/other.yaml");
	EXPECT_EQ(algorithm->mLModelFilePath(), "/other.yaml");
}

TEST_F(SliceToVolumeRegistrationControllerTest, TheDialogListsTheWholeParameterVector)
{
	const std::vector<std::string> calibration = {"Cal. Trans. X", "Cal. Trans. Y", "Cal. Trans. Z", "Cal. Rot. X", "Cal. Rot. Y",
	                                              "Cal. Rot. Z",    "Cal. Temporal", "Cal. Size X",   "Cal. Size Y"};
	auto expected = [&](int motions) {
		std::vector<std::string> names = {"Translation X", "Translation Y", "Translation Z", "Rotation X", "Rotation Y", "Rotation Z",
		                                  "Scaling X",     "Scaling Y",     "Scaling Z",     "Shear XY",   "Shear XZ",   "Shear YZ"};
		names.insert(names.end(), calibration.begin(), calibration.end());
		for (int i = 1; i <= motions; ++i)
			names.push_back("Sweep Motion " + std::to_string(i));
		for (const char* n : {"Deformation", "Compression", "Gating Offset"})
			names.push_back(n);
		return names;
	};
	open(2);
	ASSERT_TRUE(panel->optimizationDialog());
	EXPECT_EQ(panel->optimizationDialog()->parameterNames(), expected(0));
	EXPECT_EQ(panel->optimizationDialog()->numberOfParameters(), 24);
	for (int n : {6, 0, 2})
	{
		SCOPED_TRACE(n);
		panel->onNumMotionParsChanged(n);
		EXPECT_EQ(panel->optimizationDialog()->parameterNames(), expected(n));
		// Motion entries are the ones checked beside the rigid six.
		const std::vector<bool> checks = panel->optimizationDialog()->selection();
		for (size_t i = 0; i < checks.size(); ++i)
			EXPECT_EQ(checks[i], i < 6 || (i >= 21 && i < 21 + size_t(n))) << i;
	}

	// A motion open on the sweep sets the count and becomes the algorithm's motion.
	auto motion = std::make_unique<SweepMotion>(*sweep);
	motion->setFactoryInfo({"US.SweepMotion", "Sweep Motion", DataList({sweep.get()})});
	SweepMotion* kept = motion.get();
	const int n = kept->numberOfParameters();
	window->addAlgorithm(std::move(motion), false);
	SliceToVolumeRegistrationAlgorithm* algorithm = open(2);
	EXPECT_EQ(algorithm->motion(), kept);
	EXPECT_EQ(panel->optimizationDialog()->parameterNames(), expected(n));
}

TEST_F(SliceToVolumeRegistrationControllerTest, RenderingFollowsTheFocusAndTheVolumeAsTheModeSays)
{
	struct Case
	{
		const char* name;
		bool singleFrame;
		int focusMoved;     // renders when the focus moves
		int sameFocus;      // renders when the selection changes around the same focus
		int volumeMoved;    // renders on a view update after the volume moved
		int volumeStill;    // renders on a view update without a move
	};
	const Case cases[] = {{"single frame", true, 1, 0, 1, 0}, {"all frames", false, 0, 1, 0, 0}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		setFocus(3);
		open(2, c.singleFrame);
		auto rendered = [&](const std::function<void()>& action) {
			const long long before = panel->evaluationCount();
			action();
			return int(panel->evaluationCount() - before);
		};
		EXPECT_EQ(rendered([&] { setFocus(8); }), c.focusMoved);
		EXPECT_EQ(rendered([&] { setFocus(8, 2); }), c.sameFocus);
		GUI::ImageView2D* slice = window->display().viewSlice(0);
		ASSERT_TRUE(slice);
		EXPECT_EQ(rendered([&] {
			          Eigen::Matrix4d m = volume->matrix(-1);
			          m(0, 3) += 2.0;
			          volume->setMatrix(m, -1);
			          slice->updateRequested.emitSignal();
		          }),
		          c.volumeMoved);
		EXPECT_EQ(rendered([&] { slice->updateRequested.emitSignal(); }), c.volumeStill);
		// A setting always renders and reports on the status bar.
		window->showStatusMessage("", 0);
		EXPECT_EQ(rendered([&] { form().horizontalSliderUSRegGain->setValue(30); }), 1);
		EXPECT_EQ(form().labelGain->text(), "30");
	}
}

// The result view shows a picture of the focus frame, not the comparison's
// four channels (which as colours, with the weight for alpha, show black):
// the frame the volume gives, the simulated frame, or the per-pixel LC2. A
// panel opened in all-frames mode (the default of a short sweep) shows the
// focus frame and the similarity over the frames at once, as single-frame
// mode does.
TEST_F(SliceToVolumeRegistrationControllerTest, TheResultViewShowsAFrameWithTheVolumesStructures)
{
	struct Case
	{
		const char* name;
		bool singleFrame;
		const char* box;    // ticked after opening, or none
	};
	const Case cases[] = {{"frame from the volume", true, nullptr},
	                      {"simulated frame", true, "checkBoxSim"},
	                      {"per-pixel LC2", true, "checkBoxUSRegShowLC2"},
	                      {"all frames", false, nullptr}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		setFocus(10);
		window->showStatusMessage("", 0);
		SliceToVolumeRegistrationAlgorithm* algorithm = open(2, c.singleFrame);
		if (!c.box)
		{
			const QString status = window->statusBar()->currentMessage();
			EXPECT_TRUE(status.startsWith("Similarity")) << status.toStdString();
			EXPECT_EQ(status.contains(" 1 frame,"), c.singleFrame) << status.toStdString();
		}
		// As the application connects it, after the panel's start-up.
		SliceToVolumeRegistrationController* shownPanel = panel.get();
		algorithm->outputChanged.connect(shownPanel, [shownPanel] { shownPanel->onAlgorithmOutputChanged(); });
		if (c.box)
			panel->findChild<QCheckBox*>(c.box)->setChecked(true);
		GUI::ImageView2D* view = panel->resultView();
		ASSERT_TRUE(view);
		EXPECT_TRUE(view->isVisible());
		const std::vector<SharedImageSet*> shown = view->imageData();
		ASSERT_EQ(shown.size(), 1u);
		const MemImage* image = shown[0]->mem(-1);
		ASSERT_TRUE(image);
		EXPECT_EQ(image->descriptor().channels(), 1);
		ASSERT_EQ(image->descriptor().pixelType(), 5126);
		const auto* values = static_cast<const float*>(image->data());
		const size_t count = size_t(image->descriptor().numberOfValues());
		const auto [low, high] = std::minmax_element(values, values + count);
		EXPECT_GT(*high - *low, 1e-3f) << "a flat picture shows nothing";
	}
}

TEST_F(SliceToVolumeRegistrationControllerTest, ASettingRendersWhenNoContextIsCurrent)
{
	// In the application a panel's slot may run while a view's context, or
	// none, is current; the evaluation must still render in its own.
	SliceToVolumeRegistrationAlgorithm* algorithm = open(2, true);
	ASSERT_EQ(eglMakeCurrent(eglGetCurrentDisplay(), EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT), EGL_TRUE);
	const long long before = panel->evaluationCount();
	form().horizontalSliderUSRegGain->setValue(30);
	EXPECT_EQ(panel->evaluationCount(), before + 1);
	ASSERT_TRUE(algorithm->simulation());
	EXPECT_EQ(algorithm->simulation()->statusText.rfind("Similarity", 0), 0u) << algorithm->simulation()->statusText;
}

TEST_F(SliceToVolumeRegistrationControllerTest, ARunPlotsEveryEvaluationAndReportsItsEnd)
{
	SliceToVolumeRegistrationAlgorithm* algorithm = open(2, false);
	OptimizationDialog* dialog = panel->optimizationDialog();
	dialog->setMaxEvaluations(8);
	int finished = 0;
	QObject::connect(panel.get(), &SliceToVolumeRegistrationController::registrationFinished, [&] { ++finished; });
	MessageBoxAnswerer answers;

	struct Case
	{
		bool onlyMotion;
		bool rigidSelected;
	};
	for (const Case& c : {Case{true, false}, Case{false, true}})
	{
		SCOPED_TRACE(c.onlyMotion);
		// One motion parameter keeps the motion-only run from having nothing to move.
		panel->onNumMotionParsChanged(1);
		const int before = finished;
		panel->onRunOptimization(c.onlyMotion);
		const std::vector<bool> checks = dialog->selection();
		for (int i = 0; i < 6; ++i)
			EXPECT_EQ(checks[size_t(i)], c.rigidSelected) << i;
		EXPECT_EQ(finished, before + 1);
	}
	ASSERT_TRUE(algorithm->optimizer());
	const int evaluations = algorithm->optimizer()->numberOfEvaluations();
	EXPECT_GT(evaluations, 0);
	const auto& series = panel->plotView()->plot().series();
	ASSERT_GE(series.size(), 1u);
	ASSERT_EQ(series[0].x.size(), size_t(evaluations));
	for (size_t i = 0; i < series[0].x.size(); ++i)
		EXPECT_EQ(series[0].x[i], double(i + 1));
	EXPECT_EQ(series[0].y.back(), algorithm->lastResult());
	EXPECT_TRUE(answers.seen.empty());

	// A cancelled run: no end reported.
	window->progress().cancel();
	const int before = finished;
	dialog->onRun();
	window->progress().resetCancel();
	EXPECT_EQ(finished, before);

	// A run whose measure cannot evaluate fails and says so.
	answers.seen.clear();
	form().comboBoxUSRegSim->setCurrentIndex(7);
	dialog->onRun();
	EXPECT_NE(algorithm->status(), 0);
	EXPECT_EQ(answers.seen, std::vector<std::string>({"Slice to Volume Registration: Could not compute registration!"}));
}

TEST_F(SliceToVolumeRegistrationControllerTest, ResliceAddsTheSimulatedSweepOrNothingWhenTheSimulationGivesNone)
{
	// What the simulation hands back when it cannot export: nothing (a
	// failed inversion of the fields, or no sweep) or a set without frames.
	struct Case
	{
		const char* name;
		bool dropVolume;
		bool dropSweep;
		bool invert;
		bool added;
	};
	const Case cases[] = {
	    {"as rendered", false, false, false, true},
	    {"inverted", false, false, true, true},
	    {"a set without frames", true, false, false, false},
	    {"no set at all", false, true, true, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		open(3);
		GlUltrasoundSimulation* simulation = panel->registration()->simulation();
		if (c.dropVolume)
			simulation->volume = nullptr;
		if (c.dropSweep)
			simulation->sweep = nullptr;
		const int before = window->dataModel().size();
		form().checkBoxResliceInvert->setChecked(c.invert);
		Log::CaptureSink capture;
		form().pushButtonReslice->click();
		simulation->volume = volume.get();
		simulation->sweep = sweep.get();
		ASSERT_EQ(window->dataModel().size(), before + (c.added ? 1 : 0));
		if (c.added)
			EXPECT_EQ(static_cast<SharedImageSet*>(window->dataModel().data().back())->size(), sweep->size());
		EXPECT_EQ(capture.contains(Log::Warning, "nothing was added"), !c.added);
	}
}

}    // namespace
