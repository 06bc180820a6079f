/*
 * Drives the sweep motion panel through its widgets and checks what arrives in the motion
 * algorithm, the sweep and the error plot. PanelFixture ties these together, and widgets are
 * looked up by object name, so the names are part of what is tested. The later tests cover the
 * piecewise run: the panel narrows the sweep's selection to one piece, emits runOptimizer, and
 * waits for onOptimizationComplete before it goes on. Some tests only record these requests; one
 * plays the optimiser's part, with a cost measured against a known straight path.
 */
#include "us/motion/SweepMotionController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/gui/PlotView.h"
#include "sdk/lib/CostFunction.h"
#include "sdk/lib/OptimizerNL.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/motion/SweepMotionPanelFixture.h"
#include "tests/us/motion/SweepMotionTestSupport.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/motion/SweepOptimization.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QStatusBar>

#include <functional>

namespace Talvoren::US {
namespace {

using Talvoren::Test::pose;

template <typename W>
W* child(QWidget& panel, const char* name)
{
	W* w = panel.findChild<W*>(name);
	EXPECT_TRUE(w) << name;
	return w;
}

TEST(SweepMotionController, FormNamesTextsRangesAndDefaults)
{
	PanelFixture f(US::Test::trackedSweep(12));
	SweepMotionController& p = *f.panel;
	EXPECT_EQ(p.objectName(), "SweepMotionController");
	EXPECT_EQ(p.windowTitle(), "Sweep Motion");
	EXPECT_EQ(p.size(), QSize(379, 482));

	struct Text
	{
		const char* name;
		const char* text;
	};
	const Text texts[] = {
		{"labelStream", "Stream:"}, {"checkBoxReplaceStream", "Mix:"}, {"checkBoxRef1st", "Use first as error reference"},
		{"pushButtonRegister", "Register at Focus"}, {"labelReplace", "Replace:"}, {"pushButtonAcceptAndAddNew", "Accept and Add"},
		{"labelReplace2", "Replace R:"}, {"labelModel", "Model:"}, {"checkBoxSeparate", "Sep."}, {"checkBoxPlot", "Plot"},
		{"radioButtonRigid", "Rigid"}, {"radioButtonShiftRot", "Shift:"}, {"labelRotate", "Rot.:"}, {"checkBoxSymmetric", "Sym."},
		{"labelControlPoints", "Control Points:"}, {"checkBoxControlOpt", "Optimize"}, {"checkBoxLocalCoordinates", "Local coordinates"},
		{"checkBoxTrajectoryCoordinates", "Trajectory"}, {"labelAveragingTrajectory", "Averaging points:"}, {"labelSlabSize", "Slab size:"},
		{"checkBoxAlternatePieces", "Alternate piece direction"}, {"checkBoxExposeAllPieceParams", "Expose all params"},
		{"pushButtonNextPiece", "Next Piece"}, {"pushButtonAllPieces", "Compute All"}, {"checkBoxTop", "Top Shift"}, {"checkBoxAdd", "Add"},
		{"checkBoxMotionEstimation", "Motion Estimation"}, {"checkBoxExportAnalysisResults", "Export results as image set"},
		{"pushButtonEstimate", "Estimate"}, {"checkBoxShowTracking", "Show Tracking"}, {"pushButtonOptimizeWeights", "Optimize Weights"},
	};
	// QLabel and QAbstractButton share no text() method, so each is tried in turn. A widget that
	// is neither leaves the text empty and fails the comparison.
	for (const Text& t : texts)
	{
		QWidget* w = f.get<QWidget>(t.name);
		ASSERT_TRUE(w);
		QString shown;
		if (auto* l = qobject_cast<QLabel*>(w))
			shown = l->text();
		else if (auto* b = qobject_cast<QAbstractButton*>(w))
			shown = b->text();
		EXPECT_EQ(shown, t.text) << t.name;
	}
	EXPECT_EQ(f.get<QGroupBox>("groupBoxMulti")->title(), "Multiple Tracking Streams");
	EXPECT_EQ(f.get<QGroupBox>("groupBoxMotionEstimation")->title(), "Motion Estimation");
	EXPECT_FALSE(f.get<QGroupBox>("groupBoxMotionEstimation")->isCheckable());

	struct Range
	{
		const char* name;
		double minimum, maximum, value;
	};
	// The limits are stored as double so that one table serves integer spin boxes, sliders and
	// double spin boxes. The stream boxes count from 1, and their maximum of 2 follows from the
	// number of streams in this sweep.
	const Range ranges[] = {
		{"spinBoxStream", 1, 2, 1}, {"spinBoxReplaceStream", 1, 2, 1}, {"horizontalSliderReplace", 0, 100, 0},
		{"horizontalSliderReplace2", 0, 100, 0}, {"doubleSpinBoxShift", -999.9, 999.9, 0}, {"doubleSpinBoxRotate", -180, 180, 0},
		{"spinBoxControlPoints", 1, 999, 1}, {"spinBoxSlabSize", -100, 100, 20}, {"horizontalSliderEstimatePar1", -300, 300, 10},
		{"horizontalSliderEstimatePar2", -300, 300, 0},
	};
	for (const Range& r : ranges)
	{
		SCOPED_TRACE(r.name);
		QWidget* w = f.get<QWidget>(r.name);
		ASSERT_TRUE(w);
		if (auto* s = qobject_cast<QSpinBox*>(w))
			EXPECT_EQ(std::vector<double>({double(s->minimum()), double(s->maximum()), double(s->value())}),
			          std::vector<double>({r.minimum, r.maximum, r.value}));
		else if (auto* d = qobject_cast<QDoubleSpinBox*>(w))
		{
			EXPECT_EQ(std::vector<double>({d->minimum(), d->maximum(), d->value()}), std::vector<double>({r.minimum, r.maximum, r.value}));
			EXPECT_EQ(d->decimals(), 1);
		}
		else if (auto* sl = qobject_cast<QSlider*>(w))
			EXPECT_EQ(std::vector<double>({double(sl->minimum()), double(sl->maximum()), double(sl->value())}),
			          std::vector<double>({r.minimum, r.maximum, r.value}));
		else
			ADD_FAILURE() << "no range widget";
	}
	EXPECT_EQ(f.get<QSpinBox>("spinBoxSlabSize")->singleStep(), 5);
	EXPECT_EQ(f.get<QSpinBox>("spinBoxAveragingTrajectory")->minimum(), 1);
	EXPECT_EQ(f.get<QDoubleSpinBox>("doubleSpinBoxShift")->suffix(), " mm");
	EXPECT_EQ(f.get<QDoubleSpinBox>("doubleSpinBoxRotate")->suffix(), QString::fromUtf8(" \u00b0"));
	EXPECT_FALSE(f.get<QSpinBox>("spinBoxReplaceStream")->isEnabled());

	struct Check
	{
		const char* name;
		bool checked;
	};
	for (const Check& c : {Check{"checkBoxSymmetric", true}, Check{"radioButtonShiftRot", true}, Check{"radioButtonRigid", false},
	                       Check{"checkBoxTop", true}, Check{"checkBoxShowTracking", true}, Check{"checkBoxAdd", false},
	                       Check{"checkBoxPlot", false}, Check{"checkBoxSeparate", false}})
		EXPECT_EQ(f.get<QAbstractButton>(c.name)->isChecked(), c.checked) << c.name;

	// Joining the entries checks their number, order and spelling in one string. The order matters
	// beyond looks: the tests pick a model by index, with 0 for SimpleMotion, 2 for EveryFrame and
	// 3 for PiecewiseMotion, and the index of the plot box is passed on as the error quantity.
	auto items = [&](const char* name) {
		QStringList list;
		auto* box = f.get<QComboBox>(name);
		for (int i = 0; i < box->count(); ++i)
			list << box->itemText(i);
		return list.join(",");
	};
	EXPECT_EQ(items("comboBoxMode"), "SimpleMotion,ParametricMotion,EveryFrame,PiecewiseMotion,ComposedMotion,KeyframeMotion,GatingMotion");
	EXPECT_EQ(items("comboBoxPlot"), "TX,TY,TZ,RX,RY,RZ,Tr. RMS,R. RMS,Abs. TX,Abs. TY,Abs. TZ,A. RMS");
	// Index 11 is the last entry, A. RMS. With 12 visible items the open list shows every entry
	// without scrolling.
	EXPECT_EQ(f.get<QComboBox>("comboBoxPlot")->currentIndex(), 11);
	EXPECT_EQ(f.get<QComboBox>("comboBoxPlot")->maxVisibleItems(), 12);
	EXPECT_EQ(items("comboBoxEstimatorMode"), "Mean,Median,Mode");
	EXPECT_EQ(items("comboBoxEstimate"), "Motion X,Motion Y,Motion Z,Motion Size,Content");

	// Estimation group and the second replace row start hidden; the box follows its check box.
	EXPECT_TRUE(f.get<QWidget>("groupBoxMotionEstimation")->isHidden());
	// isHidden() reports the widget's own state. isVisible() would also be false for a widget
	// whose window is not shown, and so could not tell the two cases apart.
	EXPECT_TRUE(f.get<QWidget>("labelReplace2")->isHidden());
	EXPECT_TRUE(f.get<QWidget>("horizontalSliderReplace2")->isHidden());
	f.get<QCheckBox>("checkBoxMotionEstimation")->setChecked(true);
	EXPECT_FALSE(f.get<QWidget>("groupBoxMotionEstimation")->isHidden());
	f.get<QCheckBox>("checkBoxReplaceStream")->setChecked(true);
	EXPECT_TRUE(f.get<QSpinBox>("spinBoxReplaceStream")->isEnabled());
}

// Every widget of onParsChanged, changed through the widget: the
// algorithm's state afterwards shows that the slot ran and what it passed.
TEST(SweepMotionController, WidgetStatesReachTheAlgorithm)
{
	using Form = PanelFixture;
	// The casts give null for another model type, so the checks test the pointer before they read
	// a value. A wrong model then fails the case instead of crashing the test.
	auto simple = [](SweepMotion& m) { return dynamic_cast<SimpleMotionModel*>(m.motionModel().get()); };
	auto everyFrame = [](SweepMotion& m) { return dynamic_cast<EveryFrameModel*>(m.motionModel().get()); };
	struct Case
	{
		const char* what;
		std::function<void(Form&)> act;
		std::function<bool(SweepMotion&)> holds;
	};
	// Each case is one action on a fresh form and one condition on the motion afterwards. Cases
	// for another model choose it in comboBoxMode first; the first four rely on the simple model
	// being in place from the start.
	const std::vector<Case> cases = {
		{"shift", [](Form& f) { f.get<QDoubleSpinBox>("doubleSpinBoxShift")->setValue(2.5); },
		 [&](SweepMotion& m) { return simple(m) && simple(m)->shift() == 2.5; }},
		{"rotation", [](Form& f) { f.get<QDoubleSpinBox>("doubleSpinBoxRotate")->setValue(-3.0); },
		 [&](SweepMotion& m) { return simple(m) && simple(m)->rotation() == -3.0; }},
		{"symmetric", [](Form& f) { f.get<QCheckBox>("checkBoxSymmetric")->setChecked(false); },
		 [&](SweepMotion& m) { return simple(m) && !simple(m)->distributeSymmetrically(); }},
		{"rigid", [](Form& f) { f.get<QRadioButton>("radioButtonRigid")->setChecked(true); },
		 [&](SweepMotion& m) { return simple(m) && simple(m)->motionType() == SimpleMotionModel::Rigid; }},
		{"control points",
		 [](Form& f) {
			 f.get<QComboBox>("comboBoxMode")->setCurrentIndex(1);
			 f.get<QSpinBox>("spinBoxControlPoints")->setValue(3);
		 },
		 [](SweepMotion& m) {
			 auto* p = dynamic_cast<ParametricMotionModel*>(m.motionModel().get());
			 return p && p->numberOfControlPoints() == 3 && !p->optimizeControlPoints();
		 }},
		{"optimise control points",
		 [](Form& f) {
			 f.get<QComboBox>("comboBoxMode")->setCurrentIndex(1);
			 f.get<QCheckBox>("checkBoxControlOpt")->setChecked(true);
		 },
		 [](SweepMotion& m) {
			 auto* p = dynamic_cast<ParametricMotionModel*>(m.motionModel().get());
			 return p && p->optimizeControlPoints();
		 }},
		{"every frame, world", [](Form& f) { f.get<QComboBox>("comboBoxMode")->setCurrentIndex(2); },
		 [&](SweepMotion& m) { return everyFrame(m) && everyFrame(m)->coordinateMode() == EveryFrameModel::World; }},
		{"every frame, local",
		 [](Form& f) {
			 f.get<QComboBox>("comboBoxMode")->setCurrentIndex(2);
			 f.get<QCheckBox>("checkBoxLocalCoordinates")->setChecked(true);
		 },
		 [&](SweepMotion& m) { return everyFrame(m) && everyFrame(m)->coordinateMode() == EveryFrameModel::Local; }},
		{"every frame, trajectory",
		 [](Form& f) {
			 f.get<QComboBox>("comboBoxMode")->setCurrentIndex(2);
			 f.get<QCheckBox>("checkBoxLocalCoordinates")->setChecked(true);
			 // Trajectory needs local coordinates to take effect. The next case ticks it alone and
			 // expects World.
			 f.get<QCheckBox>("checkBoxTrajectoryCoordinates")->setChecked(true);
			 f.get<QSpinBox>("spinBoxAveragingTrajectory")->setValue(4);
		 },
		 [&](SweepMotion& m) {
			 return everyFrame(m) && everyFrame(m)->coordinateMode() == EveryFrameModel::Trajectory && everyFrame(m)->averageInterval() == 4;
		 }},
		{"trajectory without local", [](Form& f) {
			 f.get<QComboBox>("comboBoxMode")->setCurrentIndex(2);
			 f.get<QCheckBox>("checkBoxTrajectoryCoordinates")->setChecked(true);
		 },
		 [&](SweepMotion& m) { return everyFrame(m) && everyFrame(m)->coordinateMode() == EveryFrameModel::World; }},
		{"piecewise", [](Form& f) { f.get<QComboBox>("comboBoxMode")->setCurrentIndex(3); },
		 [](SweepMotion& m) { return US::Test::modelName(m) == "PiecewiseMotion"; }},
		{"index 4 counts as piecewise", [](Form& f) { f.get<QComboBox>("comboBoxMode")->setCurrentIndex(4); },
		 [](SweepMotion& m) { return US::Test::modelName(m) == "PiecewiseMotion"; }},
		{"index 6 counts as piecewise", [](Form& f) { f.get<QComboBox>("comboBoxMode")->setCurrentIndex(6); },
		 [](SweepMotion& m) { return US::Test::modelName(m) == "PiecewiseMotion"; }},
		{"replace, not separate", [](Form& f) { f.get<QSlider>("horizontalSliderReplace")->setValue(40); },
		 [](SweepMotion& m) { return m.replace() == 0.4 && m.replaceRotation() == -1.0; }},
		{"replace, separate",
		 [](Form& f) {
			 // The slider's percentage arrives as a fraction, 40 as 0.4. In the case above,
			 // without the separate box, the rotation value is -1; here the second slider supplies
			 // it.
			 f.get<QSlider>("horizontalSliderReplace")->setValue(40);
			 f.get<QCheckBox>("checkBoxSeparate")->setChecked(true);
			 // Has to come after the box is ticked, because ticking copies the first slider's
			 // value, 40, into this one.
			 f.get<QSlider>("horizontalSliderReplace2")->setValue(70);
		 },
		 [](SweepMotion& m) { return m.replace() == 0.4 && m.replaceRotation() == 0.7; }},
		{"stream", [](Form& f) { f.get<QSpinBox>("spinBoxStream")->setValue(2); },
		 [](SweepMotion& m) { return m.referenceTrackingUsed() == 1 && m.otherMotion() == -1; }},
		{"first as reference", [](Form& f) { f.get<QCheckBox>("checkBoxRef1st")->setChecked(true); },
		 [](SweepMotion& m) { return m.useFirstAsErrorReference(); }},
		{"mix", [](Form& f) {
			 // The spin boxes count streams from 1 and the algorithm from 0, so 2 arrives as 1.
			 // Without this box ticked otherMotion() stays at -1, as the stream case above checks.
			 f.get<QCheckBox>("checkBoxReplaceStream")->setChecked(true);
			 f.get<QSpinBox>("spinBoxReplaceStream")->setValue(2);
		 },
		 [](SweepMotion& m) { return m.otherMotion() == 1; }},
		{"top shift", [](Form& f) { f.get<QCheckBox>("checkBoxTop")->setChecked(false); }, [](SweepMotion& m) { return !m.topShift(); }},
		{"add", [](Form& f) { f.get<QCheckBox>("checkBoxAdd")->setChecked(true); }, [](SweepMotion& m) { return m.addMotion(); }},
		{"error quantity", [](Form& f) { f.get<QComboBox>("comboBoxPlot")->setCurrentIndex(3); },
		 [](SweepMotion& m) { return m.errorParameter() == 3; }},
	};
	// A new sweep and panel for each case keep one change from carrying over into the next. The
	// replace slider is moved to 100 before the action, so a case that needs another value sets it
	// itself.
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		PanelFixture f(US::Test::trackedSweep(12, false, 3));
		f.get<QSlider>("horizontalSliderReplace")->setValue(100);
		c.act(f);
		EXPECT_TRUE(c.holds(f.motion));
	}

	// The buttons: register, accept.
	PanelFixture f(US::Test::trackedSweep(12, false, 3));
	// Counted before the click, because the sweep already holds more than its tracked streams: the
	// panel's algorithm has added its own. Accepting must add exactly one.
	const int streams = f.sweep->numTracking();
	f.get<QPushButton>("pushButtonAcceptAndAddNew")->click();
	EXPECT_EQ(f.sweep->numTracking(), streams + 1);
	// Kept as a copy so that the value from before the click is still there to compare. Stream 1
	// is the one that moves, towards stream 0.
	const Eigen::Matrix4d before = f.sweep->tracking(1)->registration();
	f.get<QPushButton>("pushButtonRegister")->click();
	EXPECT_FALSE(before.isApprox(f.sweep->tracking(1)->registration())) << "the second stream was not registered to the first";
}

TEST(SweepMotionController, RowsFollowTheModelAndTheStreams)
{
	PanelFixture f(US::Test::trackedSweep(12));
	auto* mode = f.get<QComboBox>("comboBoxMode");
	// Entry r is one widget from the row that belongs to model index r. Indices 4 to 6 match no
	// entry, so all four rows must be hidden there, even though 4 and 6 lead to a piecewise model.
	const char* rows[4] = {"radioButtonRigid", "spinBoxControlPoints", "checkBoxLocalCoordinates", "spinBoxSlabSize"};
	for (int index = 0; index <= 6; ++index)
	{
		SCOPED_TRACE(index);
		mode->setCurrentIndex(index);
		for (int r = 0; r < 4; ++r)
			EXPECT_EQ(!f.get<QWidget>(rows[r])->isHidden(), r == index) << rows[r];
		// The two piece buttons belong to EveryFrame (2) and PiecewiseMotion (3) alike, unlike the
		// rows above, which belong to one index each.
		EXPECT_EQ(!f.get<QWidget>("pushButtonAllPieces")->isHidden(), index == 2 || index == 3);
		EXPECT_EQ(!f.get<QWidget>("pushButtonNextPiece")->isHidden(), index == 2 || index == 3);
	}

	// "Sep." shows the second slider with the first one's value.
	f.get<QSlider>("horizontalSliderReplace")->setValue(35);
	f.get<QCheckBox>("checkBoxSeparate")->setChecked(true);
	EXPECT_FALSE(f.get<QWidget>("horizontalSliderReplace2")->isHidden());
	EXPECT_EQ(f.get<QSlider>("horizontalSliderReplace2")->value(), 35);
	EXPECT_EQ(f.get<QLabel>("labelReplace")->text(), "Replace T:");
	f.get<QCheckBox>("checkBoxSeparate")->setChecked(false);
	EXPECT_TRUE(f.get<QWidget>("horizontalSliderReplace2")->isHidden());
	EXPECT_EQ(f.get<QLabel>("labelReplace")->text(), "Replace:");

	// "Mix:" takes the model choice away and shows the control-point row.
	mode->setCurrentIndex(3);
	f.get<QCheckBox>("checkBoxReplaceStream")->setChecked(true);
	EXPECT_FALSE(mode->isEnabled());
	EXPECT_FALSE(f.get<QWidget>("labelModel")->isEnabled());
	// Piecewise was chosen beforehand so that there is a slab row to lose. Mixing swaps it for the
	// control-point row, and unticking brings it back from the mode that is still selected.
	EXPECT_FALSE(f.get<QWidget>("spinBoxControlPoints")->isHidden());
	EXPECT_TRUE(f.get<QWidget>("spinBoxSlabSize")->isHidden());
	f.get<QCheckBox>("checkBoxReplaceStream")->setChecked(false);
	EXPECT_TRUE(mode->isEnabled());
	EXPECT_FALSE(f.get<QWidget>("spinBoxSlabSize")->isHidden());

	// Streams: the box shows from three on, whose spin boxes reach stream index n - 2.
	for (int streams : {1, 2, 3})
	{
		SCOPED_TRACE(streams);
		PanelFixture g(US::Test::trackedSweep(6, false, streams));
		// The panel's algorithm added its output stream.
		const int n = g.sweep->numTracking();
		// n includes the output stream. With n = 3 the boxes run from 1 to 2, which are stream
		// indices 0 and 1, so the last stream cannot be picked.
		EXPECT_EQ(g.get<QWidget>("groupBoxMulti")->isHidden(), n < 3);
		if (n >= 3)
		{
			EXPECT_EQ(g.get<QSpinBox>("spinBoxStream")->maximum(), n - 1);
			EXPECT_EQ(g.get<QSpinBox>("spinBoxReplaceStream")->maximum(), n - 1);
			EXPECT_EQ(g.get<QSpinBox>("spinBoxStream")->minimum(), 1);
		}
		else
		{
			// With the box hidden nothing can be chosen, so the algorithm must be on the first
			// stream with no other one mixed in.
			EXPECT_EQ(g.motion.referenceTrackingUsed(), 0);
			EXPECT_EQ(g.motion.otherMotion(), -1);
		}
	}
}

TEST(SweepMotionController, ParameterCountSignal)
{
	PanelFixture f(US::Test::trackedSweep(12));
	std::vector<int> emitted;
	// The handler runs inside the call that changes the widget, so the list can be checked right
	// after each change without running an event loop.
	QObject::connect(f.panel.get(), &SweepMotionController::numParsChanged, [&](int n) { emitted.push_back(n); });

	// A new value within the same model leaves the count alone, so no signal is due. Going from
	// shift and rotation to rigid turns two values into six, and that must give exactly one
	// signal.
	f.get<QDoubleSpinBox>("doubleSpinBoxShift")->setValue(1.0);
	EXPECT_TRUE(emitted.empty()) << "the count stayed at " << f.motion.numberOfParameters();
	f.get<QRadioButton>("radioButtonRigid")->setChecked(true);
	ASSERT_EQ(emitted.size(), 1u);
	EXPECT_EQ(emitted.back(), f.motion.numberOfParameters());

	// All frames are selected before the piecewise model is chosen, so that it has its two control
	// points at once. The list is cleared after the mode change to drop whatever that emitted.
	f.sweep->setSelection(Selection::fromAll(12));
	f.get<QComboBox>("comboBoxMode")->setCurrentIndex(3);
	emitted.clear();
	auto* expose = f.get<QCheckBox>("checkBoxExposeAllPieceParams");
	expose->setChecked(true);    // 2 control points: 12 either way, still emitted
	ASSERT_EQ(emitted, std::vector<int>{12});
	// Stepping to the next piece is blocked while all parameters are exposed and comes back when
	// the box is unticked.
	EXPECT_FALSE(f.get<QWidget>("pushButtonNextPiece")->isEnabled());
	expose->setChecked(false);
	EXPECT_EQ(emitted, (std::vector<int>{12, 12}));
	EXPECT_TRUE(f.get<QWidget>("pushButtonNextPiece")->isEnabled());
}

TEST(SweepMotionController, ErrorPlotAndStatus)
{
	PanelFixture f(US::Test::trackedSweep(12));
	EXPECT_EQ(f.panel->plotView(), nullptr) << "no plot before one is asked for";

	// The base for the checks below: one view more once the plot is asked for, still one more
	// after hiding and showing it, and back to this number when the panel is gone.
	const size_t views = f.views();
	f.get<QSlider>("horizontalSliderReplace")->setValue(50);
	f.get<QDoubleSpinBox>("doubleSpinBoxShift")->setValue(4.0);
	f.get<QCheckBox>("checkBoxPlot")->setChecked(true);
	PlotView* view = f.panel->plotView();
	ASSERT_NE(view, nullptr);
	EXPECT_EQ(f.views(), views + 1);
	EXPECT_TRUE(view->isVisible());
	// The expected text is built from the figures the algorithm itself reports, so this checks
	// their order and formatting, not their values.
	EXPECT_EQ(f.status(), QString("Maximum error in sweep center %1 mm, mean %2 mm").arg(f.motion.maxError()).arg(f.motion.meanError()));

	struct Focus
	{
		int focus;
		size_t marker;    // index into the error vector
	};
	const std::vector<double>& e = f.motion.error();
	ASSERT_EQ(e.size(), 12u);
	for (const Focus& c : {Focus{0, 0}, Focus{5, 5}, Focus{11, 11}})
	{
		// Nothing but the focus changes here. Setting the selection on the sweep is enough to
		// bring the open plot up to date, with no widget touched.
		Selection s = f.sweep->selection();
		s.setFocus(c.focus);
		f.sweep->setSelection(s);
		// The x axis counts frames from 1 and the error vector from 0, so focus 5 is marked at x =
		// 6 with the value e[5].
		const auto& series = view->plot().series();
		ASSERT_EQ(series.size(), 2u);
		EXPECT_EQ(series[0].styleText, "r-");
		ASSERT_EQ(series[0].x.size(), 12u);
		EXPECT_EQ(series[0].x.front(), 1.0);
		EXPECT_EQ(series[0].x.back(), 12.0);
		EXPECT_EQ(series[0].y, e);
		EXPECT_EQ(series[1].styleText, "y*n");
		EXPECT_EQ(series[1].x, std::vector<double>{double(c.marker + 1)});
		EXPECT_EQ(series[1].y, std::vector<double>{e[c.marker]});
	}
	EXPECT_EQ(view->plot().title(), "Error");

	// Units by error quantity.
	auto* quantity = f.get<QComboBox>("comboBoxPlot");
	for (int i = 0; i < quantity->count(); ++i)
	{
		quantity->setCurrentIndex(i);
		// Indices 3 to 5 are RX, RY and RZ, and 7 is R. RMS. The other eight quantities, A. RMS
		// among them, are in mm.
		const bool degrees = i == 3 || i == 4 || i == 5 || i == 7;
		EXPECT_EQ(view->plot().yLabel(), (quantity->itemText(i) + (degrees ? " (deg)" : " (mm)")).toStdString());
		EXPECT_EQ(view->plot().xLabel(), "frame");
	}

	// Unticking hides the view but keeps it. Ticking again has to show the same object, not add a
	// second one.
	f.get<QCheckBox>("checkBoxPlot")->setChecked(false);
	EXPECT_FALSE(view->isVisible());
	f.get<QCheckBox>("checkBoxPlot")->setChecked(true);
	EXPECT_EQ(f.panel->plotView(), view);
	EXPECT_TRUE(view->isVisible());
	EXPECT_EQ(f.views(), views + 1);

	// The panel's end takes its view out and ends its selection connection.
	const size_t connections = f.sweep->selectionChanged.numConnections();
	f.panel.reset();
	EXPECT_EQ(f.views(), views);
	EXPECT_EQ(f.sweep->selectionChanged.numConnections(), connections - 1);
	// A connection left behind would now call into the destroyed panel, so this change of
	// selection has to pass without one.
	f.sweep->setSelection(Selection({1, 2}, 2));
}

TEST(SweepMotionController, TheMarkerStaysOnTheLastErrorForAFocusBeyondIt)
{
	PanelFixture f(US::Test::trackedSweep(6));
	Selection s = f.sweep->selection();
	// Focus 40 lies far beyond the six frames. The marker index has to stop at the last error, 5,
	// which is drawn at x = 6; used as it is, it would read past the end of the vector.
	s.setFocus(40);
	f.sweep->setSelection(s);
	f.get<QCheckBox>("checkBoxPlot")->setChecked(true);
	ASSERT_NE(f.panel->plotView(), nullptr);
	const auto& series = f.panel->plotView()->plot().series();
	ASSERT_EQ(series.size(), 2u);
	EXPECT_EQ(series[1].x, std::vector<double>{6.0});
}

// ---- Piece by piece, with a test-side optimiser ----

// A 200-frame sweep whose true path is a straight line; the tracking drifts
// off it sideways, up to 2 mm.
Eigen::Matrix4d truthPose(int i) { return pose(0.3 * i, 0.0, 0.5 * i, 0, 0, 0); }

// Each tracked pose is the true pose times an offset of 2 sin(i / 15) mm, which is 0 at frame 0
// and first peaks near frame 24. The true path has no rotation, so the offset lies along the
// world's y axis.
std::unique_ptr<UltrasoundSweep> driftingSweep(int frames)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int i = 0; i < frames; ++i)
	{
		sweep->add(US::Test::makeFrame(8, 6, uint32_t(i)));
		tracking->add(truthPose(i) * pose(0.0, 2.0 * std::sin(i / 15.0), 0.0, 0, 0, 0));
	}
	sweep->addTracking(std::move(tracking));
	sweep->setUseTracking(0);
	return sweep;
}

// The largest distance over the origin and two points 10 mm out on x and y. A shift moves all
// three alike, and a rotation about any axis moves at least one of the outer two. The three points
// are not on one line, so 0 means that the whole rigid pose agrees.
double truthDistance(const UltrasoundSweep& sweep, int i)
{
	double worst = 0.0;
	for (const Eigen::Vector4d& p : {Eigen::Vector4d(0, 0, 0, 1), Eigen::Vector4d(10, 0, 0, 1), Eigen::Vector4d(0, 10, 0, 1)})
		worst = std::max(worst, (sweep.matrix(i) * p - truthPose(i) * p).norm());
	return worst;
}

// Squared distances of the selected frames to the true path, after the
// optimiser's parameters went into the motion.
class TruthCost : public CostFunction
{
public:
	// Mapping and sweep are held by reference and must outlive the cost. n has to match the length
	// of the vectors that evaluate receives.
	TruthCost(SweepOptimization& mapping, UltrasoundSweep& sweep, int n)
		: m_mapping(mapping)
		, m_sweep(sweep)
		, m_n(n)
	{
	}
	// No gradient is filled in, which suits Bobyqa because it works without derivatives. Each call
	// changes the motion and with it the matrices that truthDistance reads, so the sweep is left
	// at the last point tried, not necessarily the best.
	double evaluate(int, const double* x, double*) override
	{
		m_mapping.applyMotionPars(m_n, x);
		double sum = 0.0;
		// The panel has narrowed the selection to the piece at hand, so frames outside it have no
		// pull on the fit.
		for (int i : m_sweep.selection().selectedIndices())
			sum += std::pow(truthDistance(m_sweep, i), 2);
		return sum;
	}

private:
	SweepOptimization& m_mapping;
	UltrasoundSweep& m_sweep;
	int m_n;
};

// The two lists run in parallel: entry i of each belongs to request i, and entry 0 to the first
// piece.
struct PieceRun
{
	std::vector<Selection> selections;    // the sweep's selection at each request
	std::vector<int> slabs;               // the slab size at each request
};

// Answers every request of the panel: optimises the exposed motion
// parameters towards the true path, then reports completion.
PieceRun answerRequests(PanelFixture& f)
{
	// Shared with the handler, because the connection lives on in the panel after this function
	// has returned. The fixture is captured by reference and has to outlive that connection.
	auto run = std::make_shared<PieceRun>();
	QObject::connect(f.panel.get(), &SweepMotionController::runOptimizer, [&f, run](bool onlyMotion) {
		EXPECT_TRUE(onlyMotion);
		run->selections.push_back(f.sweep->selection());
		run->slabs.push_back(f.get<QSpinBox>("spinBoxSlabSize")->value());
		// Returning without reporting completion breaks the chain, since the panel waits for that
		// report before it asks for another piece.
		if (run->slabs.size() > 30)
			return;    // a loop that never ends
		SweepOptimization mapping(f.sweep.get());
		mapping.setMotion(&f.motion);
		mapping.defineReferenceState();
		const int n = f.motion.numberOfParameters();
		// Another model, or one without parameters, gets no optimisation; its request is answered
		// by the completion alone.
		if (n > 0 && US::Test::modelName(f.motion) == "PiecewiseMotion")
		{
			TruthCost cost(mapping, *f.sweep, n);
			OptimizerNL optimizer(n, OptimizerNL::Bobyqa, &cost);
			// The search starts from zeros with a first step of 1 in each parameter. It ends after
			// 300 evaluations at the latest, or sooner when a tolerance is met.
			optimizer.setSteps(std::vector<double>(size_t(n), 1.0));
			optimizer.setMaxEvaluations(300);
			optimizer.setRelativeTolerance(1e-4);
			optimizer.setAbsoluteTolerance(1e-4);
			std::vector<double> x(size_t(n), 0.0);
			optimizer.execute(x.data());
			// The last point tried need not be the best one, so the result is applied once more
			// before the panel moves on.
			mapping.applyMotionPars(n, x.data());
		}
		// The panel asks for the next piece from inside this call, so the handlers nest and the
		// click below returns when the whole run is over. That is why the record is complete when
		// it is returned.
		f.panel->onOptimizationComplete();
	});
	f.get<QPushButton>("pushButtonAllPieces")->click();
	return *run;
}

TEST(SweepMotionController, ComputeAllFitsPieceAfterPiece)
{
	struct Case
	{
		const char* what;
		int first, last, slab;
		bool alternate;
		std::pair<int, int> firstPiece;
		std::vector<int> slabs;
		std::vector<int> controlPoints;
	};
	// With focus 50 and a slab of 20 the first piece starts at 50 - 10 = 40. It ends 19 frames
	// after the first selected one: 50 gives 69, 30 gives 49. Forwards goes on to 89, then 109 is
	// cut to the last selected frame, 99. Alternating adds 49 + 20 = 69 and 40 - 20 = 20, cut to
	// 30, and the run ends there although the selection goes on to 199.
	const Case cases[] = {
		// Nothing of the selection lies before frame 40, so the first piece is the only one.
		{"backwards", 50, 199, -20, false, {40, 69}, {-20}, {40, 69}},
		{"forwards", 50, 99, 20, false, {40, 69}, {20, 20, 20}, {40, 69, 89, 99}},
		{"alternating", 30, 199, -20, true, {40, 49}, {-20, 20, -20}, {30, 40, 49, 69}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		PanelFixture f(driftingSweep(200));
		f.get<QSlider>("horizontalSliderReplace")->setValue(100);
		Selection selection = Selection::fromFirstLastSkip(c.first, c.last, 0);
		selection.setFocus(50);
		f.sweep->setSelection(selection);
		f.get<QSpinBox>("spinBoxSlabSize")->setValue(c.slab);
		f.get<QCheckBox>("checkBoxAlternatePieces")->setChecked(c.alternate);
		f.get<QComboBox>("comboBoxMode")->setCurrentIndex(3);

		Log::CaptureSink log;
		const PieceRun run = answerRequests(f);
		ASSERT_FALSE(run.selections.empty());
		EXPECT_EQ(run.selections[0].firstSelected(), c.firstPiece.first);
		EXPECT_EQ(run.selections[0].lastSelected(), c.firstPiece.second);
		EXPECT_EQ(run.selections[0].skip(), 0);
		EXPECT_EQ(run.slabs, c.slabs);
		// One message for the whole run, not one for each piece.
		EXPECT_EQ(log.entries(Log::Info).size(), 1u);
		EXPECT_TRUE(log.contains(Log::Info, "Optimization complete!"));
		EXPECT_FALSE(f.panel->computingAllPieces());
		EXPECT_EQ(f.sweep->selection(), selection) << "the selection was not restored";

		auto* model = dynamic_cast<PiecewiseMotionModel*>(f.motion.motionModel().get());
		ASSERT_NE(model, nullptr);
		std::vector<int> frames;
		for (const auto& p : model->controlPoints())
			frames.push_back(p.frame);
		EXPECT_EQ(frames, c.controlPoints);
		double worst = 0.0;
		// Covers every frame between the outer control points, including those outside the
		// selection, such as 40 to 49 in the backwards case. The bound of 0.1 mm stands against a
		// drift of up to 2 mm.
		for (int i = frames.front(); i <= frames.back(); ++i)
			worst = std::max(worst, truthDistance(*f.sweep, i));
		EXPECT_LT(worst, 0.1);
		// The tracking was 2 mm off at its worst.
		EXPECT_GT(truthDistance(*f.sweep, 0), 0.0);
	}
}

TEST(SweepMotionController, ComputeAllWithASlabOfAtMostOneFrame)
{
	// None of these sizes spans more than one frame. The first piece is then just the first
	// selected frame, 50, and the focus moves there from 60.
	for (int slab : {0, 1, -1})
	{
		SCOPED_TRACE(slab);
		PanelFixture f(driftingSweep(80));
		Selection selection = Selection::fromFirstLastSkip(50, 79, 0);
		selection.setFocus(60);
		f.sweep->setSelection(selection);
		f.get<QComboBox>("comboBoxMode")->setCurrentIndex(3);
		// Holding this pointer keeps the model alive, so equality further down means the same
		// object and not a new one at a reused address.
		const auto model = f.motion.motionModel();
		f.get<QSpinBox>("spinBoxSlabSize")->setValue(slab);
		std::vector<Selection> asked;
		// The handler records the request and does not report completion, so exactly one request
		// arrives and the run is still under way after the click.
		QObject::connect(f.panel.get(), &SweepMotionController::runOptimizer, [&](bool) { asked.push_back(f.sweep->selection()); });
		f.get<QPushButton>("pushButtonAllPieces")->click();
		ASSERT_EQ(asked.size(), 1u);
		EXPECT_EQ(asked[0].selectedIndices(), std::vector<int>{50});
		EXPECT_EQ(asked[0].focus(), 50);
		EXPECT_TRUE(f.panel->computingAllPieces());
		// With size 1 the model may have been replaced by now, so it is not compared.
		if (slab != 1)
		{
			EXPECT_EQ(f.motion.motionModel(), model) << "the control points were cleared";
		}
	}
}

TEST(SweepMotionController, ComputeAllRefusesAPieceThatEndsBeforeItStarts)
{
	PanelFixture f(driftingSweep(200));
	Selection selection = Selection::fromAll(200);
	// Half a slab before focus 50 puts the start at frame 40, but the end is counted from the
	// first selected frame, 0, and comes to 19. The run has to be refused before the optimiser is
	// asked, with the model and the selection left as they were.
	selection.setFocus(50);
	f.sweep->setSelection(selection);
	f.get<QComboBox>("comboBoxMode")->setCurrentIndex(3);
	f.get<QSpinBox>("spinBoxSlabSize")->setValue(20);
	const auto model = f.motion.motionModel();
	int asked = 0;
	QObject::connect(f.panel.get(), &SweepMotionController::runOptimizer, [&](bool) { ++asked; });
	f.get<QPushButton>("pushButtonAllPieces")->click();
	EXPECT_EQ(asked, 0);
	EXPECT_FALSE(f.panel->computingAllPieces());
	EXPECT_EQ(f.sweep->selection(), selection);
	EXPECT_EQ(f.motion.motionModel(), model);
	EXPECT_TRUE(f.status().contains("from frame 40 to frame 19")) << f.status().toStdString();
	// A completion without a run under way changes nothing.
	f.panel->onOptimizationComplete();
	EXPECT_EQ(f.sweep->selection(), selection);
}

TEST(SweepMotionController, NextPieceStepsOverAllFramesAndEndsARun)
{
	PanelFixture f(driftingSweep(100));
	Selection selection = Selection::fromFirstLastSkip(40, 59, 0);
	f.sweep->setSelection(selection);
	f.get<QComboBox>("comboBoxMode")->setCurrentIndex(3);
	std::vector<int> counts;
	// Connected after the mode change, so that a signal from choosing the model is not counted.
	QObject::connect(f.panel.get(), &SweepMotionController::numParsChanged, [&](int n) { counts.push_back(n); });
	// The selection begins at frame 40, yet a step of -20 has to put the new point at 20. This
	// button is bounded by the sweep's frames and not by the selection, unlike Compute All, which
	// stops at the selected range.
	f.get<QSpinBox>("spinBoxSlabSize")->setValue(-20);
	f.get<QPushButton>("pushButtonNextPiece")->click();
	auto* model = dynamic_cast<PiecewiseMotionModel*>(f.motion.motionModel().get());
	ASSERT_NE(model, nullptr);
	// Two points from choosing the model plus the one just added. The exposed piece still has two
	// ends of six values each, so the parameter count does not change.
	ASSERT_EQ(model->controlPoints().size(), 3u);
	EXPECT_EQ(model->controlPoints().front().frame, 20);
	EXPECT_TRUE(counts.empty()) << "a new piece keeps twelve parameters";
	EXPECT_FALSE(f.panel->computingAllPieces());
}

}    // namespace
}    // namespace Talvoren::US
