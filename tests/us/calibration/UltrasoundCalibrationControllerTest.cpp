// The image-based calibration panel in an application window offscreen:
// its controls, the optimisation dialog, the properties panels it opens and
// links, the preview view, motion mode, and closing it all again.
#include "us/calibration/UltrasoundCalibrationController.h"

#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/TransformationMatrixWidget.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/calibration/CrossingSweeps.h"
#include "tests/us/display/ProcessingPanelSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/display/SweepTrackingProperties.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QListWidget>
#include <QPushButton>
#include <QRegularExpression>
#include <QSpinBox>
#include <QStatusBar>

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <numbers>

namespace Talvoren::US {
namespace {

using Talvoren::Test::pose;
using Talvoren::Test::posesNear;

const Eigen::Matrix4d kCalibrationPanelTruth = pose(12.0, -31.5, 7.25, 80.0, -4.0, 171.0);
constexpr int kCalibrationPanelFrames = 16;

enum class CalibrationPanelPass
{
	Along,
	Across,
	Straight,          // along the phantom without turning the probe
	StraightAcross,    // the same, probe turned 90° about its beam
	StraightSide,      // sideways, the probe held as in Straight
};

std::unique_ptr<UltrasoundSweep> calibrationPanelSweep(CalibrationPanelPass pass, const std::string& name, double pixel = 0.6,
                                                       const Eigen::Matrix4d& calibration = kCalibrationPanelTruth)
{
	constexpr int n = kCalibrationPanelFrames;
	Test::WorldPose world;
	switch (pass)
	{
	case CalibrationPanelPass::Along: world = [](int i) { return Test::alongPass(i, n); }; break;
	case CalibrationPanelPass::Across: world = [](int i) { return Test::acrossPass(i, n); }; break;
	case CalibrationPanelPass::Straight:
		world = [](int i) { return pose(0.0, 0.0, 18.0 * (double(i) / (n - 1) - 0.5), 0.0, 0.0, 3.0); };
		break;
	case CalibrationPanelPass::StraightAcross:
		world = [](int i) { return pose(18.0 * (double(i) / (n - 1) - 0.5), 0.0, 0.0, 0.0, 90.0, -2.0); };
		break;
	case CalibrationPanelPass::StraightSide:
		world = [](int i) { return pose(18.0 * (double(i) / (n - 1) - 0.5), 0.0, 0.0, 0.0, 0.0, 3.0); };
		break;
	}
	auto sweep = Test::crossingSweep(n, world, calibration, 48, pixel);
	sweep->setName(name);
	return sweep;
}

/// The calibration opened from the menu on sweeps in a window.
class CalibrationPanelWindow
{
public:
	explicit CalibrationPanelWindow(std::vector<std::unique_ptr<UltrasoundSweep>> sweeps, const std::function<void(CalibrationPanelWindow&)>& before = {})
	{
		Talvoren::Test::guiApplication();
		for (auto& s : sweeps)
			this->sweeps.push_back(static_cast<UltrasoundSweep*>(window.dataModel().add(std::move(s))));
		if (before)
			before(*this);
		viewsBefore = window.display().views().size();
		auto made = std::make_unique<UltrasoundCalibration>(this->sweeps);
		made->setFactoryInfo({"US.UltrasoundCalibration", "Ultrasound Calibration", DataList(std::vector<Data*>(this->sweeps.begin(), this->sweeps.end()))});
		algorithm = made.get();
		panel = dynamic_cast<UltrasoundCalibrationController*>(window.addAlgorithm(std::move(made)));
	}

	template <typename W>
	W* get(const char* name) const
	{
		W* w = panel->findChild<W*>(name);
		EXPECT_TRUE(w) << name;
		return w;
	}
	SweepTrackingProperties* propertiesPanel(int k) const
	{
		return dynamic_cast<SweepTrackingProperties*>(window.controllerOf(panel->propertyAlgorithms().at(size_t(k))));
	}
	QString propertiesTitle(int k) const
	{
		SweepTrackingProperties* p = propertiesPanel(k);
		return p && p->getDecorator() ? p->getDecorator()->title() : QString();
	}
	/// Runs the optimisation as the dialog's Run button does.
	void run() const { panel->dialog()->runButton()->click(); }

	QApplication& application = Talvoren::Test::guiApplication();
	Talvoren::Test::PluginShaderSources sources;
	US::Test::RegisteredPanels panels;
	PlainMainWindow window;
	std::vector<UltrasoundSweep*> sweeps;
	UltrasoundCalibration* algorithm = nullptr;
	UltrasoundCalibrationController* panel = nullptr;
	size_t viewsBefore = 0;
};

std::vector<std::unique_ptr<UltrasoundSweep>> calibrationPanelPair(double secondPixel = 0.6, CalibrationPanelPass first = CalibrationPanelPass::Along,
                                                                   CalibrationPanelPass second = CalibrationPanelPass::Across)
{
	std::vector<std::unique_ptr<UltrasoundSweep>> list;
	list.push_back(calibrationPanelSweep(first, "A"));
	list.push_back(calibrationPanelSweep(second, "B", secondPixel));
	return list;
}

class UltrasoundCalibrationPanel : public Talvoren::Test::GlTest
{
};

TEST_F(UltrasoundCalibrationPanel, OpensTheDialogPreviewAndPropertiesPanelsTheSweepsCallFor)
{
	struct Case
	{
		const char* name;
		int sweeps;
		double secondPixel;
		bool multiModeShown;
		std::vector<QString> titles;
	};
	const Case cases[] = {
		{"two linked sweeps", 2, 0.6, false, {"Properties of A and B"}},
		{"two sweeps of different spacing", 2, 0.5, false,
		 {"Properties of A (calibration linked with B)", "Properties of B (calibration linked with A)"}},
		{"three sweeps", 3, 0.6, true, {"Properties of A (calibration linked with other sweeps)"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweeps = calibrationPanelPair(c.secondPixel);
		if (c.sweeps == 3)
			sweeps.push_back(calibrationPanelSweep(CalibrationPanelPass::Along, "C"));
		CalibrationPanelWindow w(std::move(sweeps));
		ASSERT_TRUE(w.panel);
		EXPECT_EQ(!w.get<QComboBox>("comboBoxMultiMode")->isHidden(), c.multiModeShown);
		EXPECT_EQ(!w.get<QLabel>("labelMultiMode")->isHidden(), c.multiModeShown);
		EXPECT_FALSE(w.get<QSpinBox>("spinBoxPatchSize")->isVisibleTo(w.panel));
		EXPECT_TRUE(w.get<QPushButton>("pushButtonInit")->isCheckable());

		// The nine calibration parameters, the rigid ones to be optimised.
		const std::vector<std::string> names = w.panel->dialog()->parameterNames();
		ASSERT_EQ(names.size(), 9u);
		EXPECT_EQ(names[0], "Translation X");
		EXPECT_EQ(names[6], "Temporal Offset");
		EXPECT_EQ(names[8], "Image Size Y");
		EXPECT_EQ(w.panel->dialog()->selection(), std::vector<bool>({true, true, true, true, true, true, false, false, false}));
		EXPECT_FALSE(w.panel->dialog()->isHidden());

		ASSERT_EQ(w.panel->propertyAlgorithms().size(), c.titles.size());
		for (size_t k = 0; k < c.titles.size(); ++k)
		{
			ASSERT_TRUE(w.propertiesPanel(int(k))) << k;
			EXPECT_EQ(w.propertiesTitle(int(k)), c.titles[k]);
			EXPECT_EQ(w.propertiesPanel(int(k))->windowTitle(), c.titles[k]);
		}
		if (c.titles.size() == 1)
		{
			EXPECT_EQ(w.panel->propertyAlgorithms()[0]->images().size(), c.sweeps == 2 ? 2u : 1u);
		}

		// The preview view: a view of its own showing sweep 0's focused frame over the other sweep's slice.
		EXPECT_EQ(w.window.display().views().size(), w.viewsBefore + 1);
		ASSERT_TRUE(w.panel->previewView());
		EXPECT_TRUE(w.panel->previewView()->isVisible());
		EXPECT_EQ(w.window.selectedData().size(), 1);
		EXPECT_EQ(w.panel->frameSet().size(), 1);
		EXPECT_EQ(w.panel->frameSet().get(0), w.sweeps[0]->get(-1));
		EXPECT_EQ(w.panel->previewSet().size(), 1);
	}
}

TEST_F(UltrasoundCalibrationPanel, ControlsSetTheAlgorithmAsTheyRead)
{
	CalibrationPanelWindow w(calibrationPanelPair());
	ASSERT_TRUE(w.panel);
	auto* measure = w.get<QComboBox>("comboBoxSim");
	auto* patch = w.get<QSpinBox>("spinBoxPatchSize");
	w.algorithm->setSimilarityMeasure(2, 5);

	// LNCC shows the patch size and keeps the measure's; another measure hides it.
	measure->setCurrentIndex(3);
	EXPECT_TRUE(patch->isVisibleTo(w.panel));
	ASSERT_TRUE(w.algorithm->similarityMeasure());
	EXPECT_EQ(w.algorithm->similarityMeasure()->mode(), 3);
	EXPECT_EQ(w.algorithm->similarityMeasure()->patchSize(), 5);
	patch->setValue(7);
	EXPECT_EQ(w.algorithm->similarityMeasure()->patchSize(), 7);
	measure->setCurrentIndex(1);
	EXPECT_FALSE(patch->isVisibleTo(w.panel));
	EXPECT_EQ(w.algorithm->similarityMeasure()->mode(), 1);
	measure->setCurrentIndex(2);

	w.get<QSpinBox>("spinBoxOverlap")->setValue(30);
	EXPECT_EQ(w.algorithm->minOverlap(), 30);
	w.get<QCheckBox>("checkBoxMask")->setChecked(false);
	EXPECT_FALSE(w.algorithm->zeroMask());
	w.get<QCheckBox>("checkBoxBackwardCompounding")->setChecked(true);
	EXPECT_TRUE(w.algorithm->useBackwardCompounding());
	w.get<QCheckBox>("checkBoxOptRelativeToProbeTip")->setChecked(true);
	EXPECT_TRUE(w.algorithm->optRelativeToProbeTip());
	w.get<QCheckBox>("checkBoxShow")->setChecked(false);
	EXPECT_FALSE(w.panel->previewView()->isVisible());
	w.get<QCheckBox>("checkBoxShow")->setChecked(true);

	// Evaluate, before any run moved the calibration: the similarity, the
	// overlap in per cent, the frames and the time on the status bar. (The
	// preview, redrawn after it, reslices without comparing: it is off.)
	// With the mask on, what the reslices leave black does not count.
	w.get<QCheckBox>("checkBoxMask")->setChecked(true);
	w.get<QCheckBox>("checkBoxShow")->setChecked(false);
	w.get<QPushButton>("pushButtonEval")->click();
	const QString status = w.window.statusBar()->currentMessage();
	ASSERT_GT(w.algorithm->overlap(), 0.0);
	EXPECT_LT(w.algorithm->overlap(), 1.0);
	const QString expected = QString("overlap %1 %, %2 frames").arg(w.algorithm->overlap() * 100.0, 0, 'g', 3).arg(w.algorithm->frameCount());
	EXPECT_TRUE(status.startsWith("Similarity ")) << status.toStdString();
	EXPECT_TRUE(status.contains(expected)) << status.toStdString() << " / " << expected.toStdString();
	EXPECT_TRUE(status.endsWith(" ms")) << status.toStdString();
	w.get<QCheckBox>("checkBoxShow")->setChecked(true);

	// Run: "Init" optimises the paths alone whatever the sweeps say; else the
	// chosen sweeps. Short runs: only the mode matters here.
	w.panel->dialog()->setMaxEvaluations(4);
	auto* useSweeps = w.get<QComboBox>("comboBoxUseSweeps");
	auto* init = w.get<QPushButton>("pushButtonInit");
	struct Case
	{
		bool init;
		int useSweeps;
		int mode;
	};
	for (const Case c : {Case{true, 2, -2}, Case{false, 2, 1}, Case{false, 0, -1}})
	{
		SCOPED_TRACE(testing::Message() << "init " << c.init << ", sweeps " << c.useSweeps);
		init->setChecked(c.init);
		useSweeps->setCurrentIndex(c.useSweeps);
		w.get<QSpinBox>("spinBoxMaxFrames")->setValue(6);
		w.run();
		EXPECT_EQ(w.algorithm->mode(), c.mode);
		EXPECT_EQ(w.algorithm->maxFrames(), 6);
		EXPECT_EQ(w.algorithm->status(), Algorithm::Success);
	}
}

TEST_F(UltrasoundCalibrationPanel, SolvabilityDecidesTheFlipControls)
{
	struct Case
	{
		const char* name;
		CalibrationPanelPass first, second;
		UltrasoundCalibration::Solvability verdict;
		bool labelShown, buttonShown;
		QString text;
	};
	const Case cases[] = {
		{"crossing, tilting passes", CalibrationPanelPass::Along, CalibrationPanelPass::Across, UltrasoundCalibration::WellPosed, false, false, {}},
		{"straight crossing passes", CalibrationPanelPass::Straight, CalibrationPanelPass::StraightAcross, UltrasoundCalibration::FlipAmbiguity, true,
		 true, "The computed calibration might be flipped"},
		{"straight passes, the probe never turned", CalibrationPanelPass::Straight, CalibrationPanelPass::StraightSide,
		 UltrasoundCalibration::IllPosed, true, false, "The calibration problem is ill posed, consider taking new sweeps"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		CalibrationPanelWindow w(calibrationPanelPair(0.6, c.first, c.second));
		ASSERT_TRUE(w.panel);
		ASSERT_EQ(w.algorithm->solvability(0.12, 20), c.verdict);
		EXPECT_EQ(!w.get<QLabel>("flipLabel")->isHidden(), c.labelShown);
		EXPECT_EQ(!w.get<QPushButton>("flipButton")->isHidden(), c.buttonShown);
		if (c.labelShown)
		{
			EXPECT_EQ(w.get<QLabel>("flipLabel")->text(), c.text);
		}
	}
}

TEST_F(UltrasoundCalibrationPanel, AnEditInOnePropertiesPanelReachesEverySweepAndPanel)
{
	CalibrationPanelWindow w(calibrationPanelPair(0.5));
	ASSERT_TRUE(w.panel);
	ASSERT_EQ(w.panel->propertyAlgorithms().size(), 2u);
	SweepTrackingProperties* first = w.propertiesPanel(0);
	SweepTrackingProperties* second = w.propertiesPanel(1);
	ASSERT_TRUE(first && second);

	// Shared as it stands (with the probe-tip setting the other sweep's fan would decide).
	w.get<QCheckBox>("checkBoxOptRelativeToProbeTip")->setChecked(false);
	const Eigen::Matrix4d edited = kCalibrationPanelTruth * pose(2.0, -1.0, 0.5, 3.0, 0.0, -2.0);
	// The edit as the form makes it, in the tracking's own form (the sweep
	// panel's widget may show another one).
	first->TrackedSharedImageSetPropertiesEditor::updateCal(edited);
	for (UltrasoundSweep* s : w.sweeps)
		EXPECT_TRUE(posesNear(s->tracking(-1)->calibration(), edited, 1e-9)) << s->name();
	// The other panel shows it too (its widget shows the form it chose for the sweep's fan).
	ASSERT_TRUE(second->calibrationWidget());
	second->calibrationWidget()->setMatrixSilent(Eigen::Matrix4d::Identity());
	first->TrackedSharedImageSetPropertiesEditor::updateCal(kCalibrationPanelTruth);
	EXPECT_FALSE(second->calibrationWidget()->matrix().isIdentity(1e-9));
	EXPECT_TRUE(posesNear(w.sweeps[1]->tracking(-1)->calibration(), kCalibrationPanelTruth, 1e-9));

	// A temporal offset set in the second panel reaches the first sweep.
	second->updateTemporalOffset(4.0);
	EXPECT_DOUBLE_EQ(w.sweeps[0]->tracking(-1)->temporalOffset(), 4.0);
}

TEST_F(UltrasoundCalibrationPanel, TheDialogsResultsAreTheStatesThePropertiesPanelsStore)
{
	CalibrationPanelWindow w(calibrationPanelPair());
	ASSERT_TRUE(w.panel);
	SweepTrackingProperties* properties = w.propertiesPanel(0);
	ASSERT_TRUE(properties);
	OptimizationDialog& dialog = *w.panel->dialog();
	dialog.setMaxEvaluations(5);
	w.get<QSpinBox>("spinBoxMaxFrames")->setValue(6);
	w.get<QPushButton>("pushButtonInit")->setChecked(true);

	w.run();
	const Eigen::Matrix4d afterFirst = w.sweeps[0]->tracking(-1)->calibration();
	w.get<QPushButton>("pushButtonInit")->setChecked(false);
	w.run();
	ASSERT_EQ(dialog.results().size(), 2u);
	EXPECT_EQ(properties->numberOfResults(), 2);
	EXPECT_TRUE(posesNear(properties->results()[1].calibration, w.sweeps[0]->tracking(-1)->calibration(), 1e-12));

	// Choosing the first result puts its state back on both sweeps.
	dialog.resultList()->setCurrentRow(0);
	emit dialog.resultList()->itemClicked(dialog.resultList()->item(0));
	for (UltrasoundSweep* s : w.sweeps)
		EXPECT_TRUE(posesNear(s->tracking(-1)->calibration(), afterFirst, 1e-9)) << s->name();

	dialog.clearResultsButton()->click();
	EXPECT_TRUE(dialog.results().empty());
	EXPECT_EQ(properties->numberOfResults(), 0);
}

double calibrationPanelRotationError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	const Eigen::Matrix3d relative = found.topLeftCorner<3, 3>().transpose() * truth.topLeftCorner<3, 3>();
	return Eigen::AngleAxisd(relative).angle() * 180.0 / std::numbers::pi;
}

TEST_F(UltrasoundCalibrationPanel, RunFindsTheCalibrationOfTwoCrossingSweepsAndThePreviewMatchesTheFrame)
{
	const Eigen::Matrix4d start = kCalibrationPanelTruth * pose(1.5, -1.0, 1.0, 1.5, -1.0, 1.0);
	std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
	sweeps.push_back(calibrationPanelSweep(CalibrationPanelPass::Along, "A", 0.6, kCalibrationPanelTruth));
	sweeps.push_back(calibrationPanelSweep(CalibrationPanelPass::Across, "B", 0.6, kCalibrationPanelTruth));
	for (auto& s : sweeps)
		s->tracking(-1)->setCalibration(start);
	CalibrationPanelWindow w(std::move(sweeps));
	ASSERT_TRUE(w.panel);
	w.get<QSpinBox>("spinBoxMaxFrames")->setValue(8);
	w.get<QPushButton>("pushButtonEval")->click();
	const QRegularExpressionMatch before = QRegularExpression("^Similarity ([-0-9.e]+),").match(w.window.statusBar()->currentMessage());
	ASSERT_TRUE(before.hasMatch()) << w.window.statusBar()->currentMessage().toStdString();
	w.run();

	const Eigen::Matrix4d found = w.sweeps[0]->tracking(-1)->calibration();
	double worst = 0.0;
	for (const double x : {-14.4, 14.4})
		for (const double y : {-14.4, 14.4})
			worst = std::max(worst, ((found - kCalibrationPanelTruth) * Eigen::Vector4d(x, y, 0, 1)).norm());
	const double degrees = calibrationPanelRotationError(found, kCalibrationPanelTruth);
	RecordProperty("fanCornerErrorMm", std::to_string(worst));
	RecordProperty("rotationErrorDeg", std::to_string(degrees));
	std::printf("panel run: %.3f mm at the fan corners, %.3f degrees\n", worst, degrees);
	EXPECT_LT(worst, 1.0);
	EXPECT_LT(degrees, 1.0);
	EXPECT_TRUE(posesNear(w.sweeps[1]->tracking(-1)->calibration(), found, 1e-9));

	// The run's last line gives the overlap and the frames of the calibration
	// it kept, not of the preview redrawn after it ("show" is on): the same
	// figures as Evaluate gives on the result.
	ASSERT_TRUE(w.get<QCheckBox>("checkBoxShow")->isChecked());
	const QString line = w.window.statusBar()->currentMessage();
	w.get<QPushButton>("pushButtonEval")->click();
	const QRegularExpressionMatch figures = QRegularExpression("overlap ([0-9.]+) %, [0-9]+ frames").match(w.window.statusBar()->currentMessage());
	ASSERT_TRUE(figures.hasMatch()) << w.window.statusBar()->currentMessage().toStdString();
	EXPECT_GT(figures.captured(1).toDouble(), 20.0);
	const QString evaluated = figures.captured(0);
	EXPECT_TRUE(line.startsWith("Calibration done: ")) << line.toStdString();
	EXPECT_TRUE(line.contains(evaluated)) << line.toStdString() << " / " << evaluated.toStdString();
	// It goes from the similarity of the calibration the run started from
	// (what Evaluate gave then) to that of the one it found: the calibration
	// moved, so the two differ, even though the last of its optimiser runs
	// started at the point it kept.
	const QRegularExpressionMatch span = QRegularExpression("similarity ([-0-9.e]+) to ([-0-9.e]+) after ([0-9]+) evaluations").match(line);
	ASSERT_TRUE(span.hasMatch()) << line.toStdString();
	const double from = span.captured(1).toDouble(), to = span.captured(2).toDouble();
	EXPECT_NEAR(from, before.captured(1).toDouble(), 1e-3 * std::abs(from)) << line.toStdString();
	EXPECT_GT(to, from + 1e-3) << line.toStdString();

	// The preview of a frame of A: B resliced there, under the recovered calibration.
	Selection focus = w.sweeps[0]->selection();
	focus.setFocus(7);
	w.sweeps[0]->setSelection(focus);
	ASSERT_EQ(w.panel->frameSet().size(), 1);
	ASSERT_EQ(w.panel->previewSet().size(), 1);
	EXPECT_EQ(w.panel->frameSet().get(0), w.sweeps[0]->get(7));
	SimilarityMeasureWrapper ncc(w.panel->frameSet().get(0), w.panel->previewSet().get(0), 2);
	int pixels = 0;
	const double correlation = ncc.compute(nullptr, &pixels);
	RecordProperty("previewCorrelation", std::to_string(correlation));
	EXPECT_GT(correlation, 0.8);
	EXPECT_GT(pixels, 48 * 48 / 5);
}

// Cancelled part way, a run puts the calibrations back as they were before
// it, says so on the status line (no failure line: the user asked for it),
// and lists no result in the optimisation window, whose line would hold no
// state to go back to. The next run goes on as usual.
TEST_F(UltrasoundCalibrationPanel, ACancelledRunPutsTheCalibrationsBackAndSaysSo)
{
	const Eigen::Matrix4d start = kCalibrationPanelTruth * pose(1.5, -1.0, 1.0, 1.5, -1.0, 1.0);
	std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
	sweeps.push_back(calibrationPanelSweep(CalibrationPanelPass::Along, "A"));
	sweeps.push_back(calibrationPanelSweep(CalibrationPanelPass::Across, "B"));
	for (auto& s : sweeps)
		s->tracking(-1)->setCalibration(start);
	CalibrationPanelWindow w(std::move(sweeps));
	ASSERT_TRUE(w.panel);
	w.get<QSpinBox>("spinBoxMaxFrames")->setValue(8);
	// Every evaluation puts its calibration on the first sweep: the user
	// cancels at the fifteenth, when the optimiser has moved it.
	const Eigen::Matrix4d before[] = {w.sweeps[0]->tracking(-1)->calibration(), w.sweeps[1]->tracking(-1)->calibration()};
	int evaluated = 0;
	auto connection = w.sweeps[0]->tracking(-1)->trackingChanged.connect([&] {
		if (++evaluated == 15)
			w.window.progress().cancel();
	});
	w.run();
	connection->disconnect();
	w.window.progress().resetCancel();
	ASSERT_GE(evaluated, 15);
	EXPECT_EQ(w.algorithm->status(), Algorithm::Error);
	for (size_t k = 0; k < 2; ++k)
		EXPECT_TRUE(w.sweeps[k]->tracking(-1)->calibration() == before[k]) << k << "\n" << w.sweeps[k]->tracking(-1)->calibration() << "\n" << before[k];
	const std::string line = w.window.statusBar()->currentMessage().toStdString();
	EXPECT_TRUE(QRegularExpression("^Calibration cancelled after [0-9]+ evaluations: the calibrations are as they were before the run\\.$")
	                .match(QString::fromStdString(line))
	                .hasMatch())
	    << line;
	EXPECT_EQ(panelFailureText(w.panel), "");
	EXPECT_TRUE(w.panel->dialog()->results().empty());

	w.run();
	EXPECT_EQ(w.algorithm->status(), Algorithm::Success);
	EXPECT_FALSE(w.sweeps[0]->tracking(-1)->calibration() == before[0]);
	EXPECT_EQ(w.panel->dialog()->results().size(), 1u);
	EXPECT_TRUE(w.window.statusBar()->currentMessage().startsWith("Calibration done: "));
}

TEST_F(UltrasoundCalibrationPanel, WithASweepMotionOnEachSweepTheOptimiserMovesTheMotions)
{
	std::vector<SweepMotionController*> motionPanels;
	CalibrationPanelWindow w(calibrationPanelPair(), [&](CalibrationPanelWindow& self) {
		for (UltrasoundSweep* s : self.sweeps)
		{
			auto motion = std::make_unique<SweepMotion>(*s);
			motion->setFactoryInfo({"US.SweepMotion", "Sweep Motion", DataList({s})});
			motionPanels.push_back(dynamic_cast<SweepMotionController*>(self.window.addAlgorithm(std::move(motion))));
		}
	});
	ASSERT_TRUE(w.panel);
	ASSERT_EQ(motionPanels.size(), 2u);
	ASSERT_TRUE(motionPanels[0] && motionPanels[1]);
	EXPECT_TRUE(w.panel->motionMode());
	EXPECT_TRUE(w.panel->propertyAlgorithms().empty());

	auto expectedNames = [&] {
		std::vector<std::string> names = {"Translation X", "Translation Y", "Translation Z", "Rotation X", "Rotation Y", "Rotation Z"};
		for (int i = 0; i < 2; ++i)
			for (int j = 1; j <= w.algorithm->numMotionPars(i); ++j)
				names.push_back("Sweep " + std::to_string(i + 1) + " Motion " + std::to_string(j));
		return names;
	};
	EXPECT_EQ(w.panel->dialog()->parameterNames(), expectedNames());

	// Another motion model on the second sweep: its panel reports the new count and the list follows.
	const int before = w.algorithm->numMotionPars(1);
	auto* mode = motionPanels[1]->findChild<QComboBox*>("comboBoxMode");
	ASSERT_TRUE(mode);
	for (int i = 0; i < mode->count() && w.algorithm->numMotionPars(1) == before; ++i)
		mode->setCurrentIndex(i);
	ASSERT_NE(w.algorithm->numMotionPars(1), before);
	EXPECT_EQ(w.panel->dialog()->parameterNames(), expectedNames());
	const auto names = w.panel->dialog()->parameterNames();
	EXPECT_NE(std::find(names.begin(), names.end(), "Sweep 2 Motion 1"), names.end());
}

TEST_F(UltrasoundCalibrationPanel, ClosesCleanlyInAnyOrder)
{
	enum Order
	{
		PanelFirst,
		PropertiesFirst,
		WindowAtOnce,
		SweepDeleted,
	};
	for (const Order order : {PanelFirst, PropertiesFirst, WindowAtOnce, SweepDeleted})
	{
		SCOPED_TRACE(order);
		auto w = std::make_unique<CalibrationPanelWindow>(calibrationPanelPair(0.5));
		ASSERT_TRUE(w->panel);
		const size_t algorithmsBefore = w->window.algorithms().size();
		ASSERT_EQ(algorithmsBefore, 3u);
		switch (order)
		{
		case PanelFirst:
			w->window.closeAlgorithm(*w->panel, true);
			EXPECT_TRUE(w->window.algorithms().empty());
			EXPECT_EQ(w->window.display().views().size(), w->viewsBefore);
			break;
		case PropertiesFirst:
			w->window.closeAlgorithm(*w->propertiesPanel(1), true);
			w->window.closeAlgorithm(*w->propertiesPanel(0), true);
			w->run();
			w->window.closeAlgorithm(*w->panel, true);
			EXPECT_TRUE(w->window.algorithms().empty());
			break;
		case WindowAtOnce:
			break;
		case SweepDeleted:
			w->window.dataModel().remove(w->sweeps[1]);
			EXPECT_TRUE(w->window.algorithms().empty());
			EXPECT_EQ(w->window.display().views().size(), w->viewsBefore);
			break;
		}
		w.reset();
	}
}

}    // namespace
}    // namespace Talvoren::US
