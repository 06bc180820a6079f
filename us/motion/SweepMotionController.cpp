/*
 * Drives a SweepMotion from a Qt panel and plots the result. Widget changes meet in onParsChanged,
 * which pushes the widget values into the algorithm, computes, reports failures and refreshes plot
 * and display; onAlgorithmParametersChanged carries algorithm state back into the widgets. init
 * has to follow construction, since it makes the widget connections and runs the first compute.
 * Fitting all pieces is a loop across signals: runOptimizer goes out, and onOptimizationComplete
 * adds the next piece until none is left. Image-based estimation shares the plot view with the
 * error curve and takes it over while an analysis is held.
 */
#include "us/motion/SweepMotionController.h"
#include "us/motion/SweepMotionControllerForm.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PlotView.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/gui/DataModel.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/reg/AnalyzeMotion.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>

#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>

namespace Talvoren::US {

SweepMotionController::SweepMotionController(SweepMotion* alg)
	: QWidget(nullptr)
	, AlgorithmController(alg)
	, m_ui(std::make_unique<Form>())
	, m_alg(alg)
{
	m_ui->setupUi(this);
	// Stream numbers in the spin boxes are one higher than the algorithm's indices, so
	// onParsChanged subtracts 1. With n = 3 the maximum is 2, which means index 1 is the highest
	// that can be chosen.
	const int n = sweep().numTracking();
	if (n >= 3)
	{
		m_ui->spinBoxStream->setMaximum(n - 1);
		m_ui->spinBoxStream->setValue(m_alg->referenceTrackingUsed() + 1);
		m_ui->spinBoxReplaceStream->setMaximum(n - 1);
	}
	else
		m_ui->groupBoxMulti->hide();
	m_ui->labelReplace2->hide();
	m_ui->horizontalSliderReplace2->hide();
	m_ui->labelReplace->setText(trUi("Replace:"));
	m_ui->groupBoxMotionEstimation->hide();
	// The lambda holds this panel's pointer, so the destructor has to disconnect it before the
	// panel goes; the sweep can live longer than the panel.
	sweep().selectionChanged.connect(this, [this]() { updatePlot(); });
}

SweepMotionController::~SweepMotionController()
{
	// Reaches the sweep through m_alg, so the algorithm and its sweep must still exist when the
	// panel is destroyed.
	sweep().selectionChanged.disconnect(this);
	if (m_plotView)
	{
		GUI::DisplayWidgetMulti* display = mainWindowBase() ? &mainWindowBase()->display() : nullptr;
		// A view that no display took is the panel's own.
		if (!display || !display->removeView(m_plotView))
			delete m_plotView;
		m_plotView = nullptr;
	}
}

UltrasoundSweep& SweepMotionController::sweep() const { return m_alg->sweep(); }

void SweepMotionController::init()
{
	// The widgets are filled before any connection is made. In the other order, adding the first
	// item or setting the index would already run onParsChanged with half-initialised widgets.
	for (const std::string& name : SweepMotion::supportedModels())
		m_ui->comboBoxMode->addItem(QString::fromStdString(name));
	m_ui->comboBoxMode->setCurrentIndex(m_alg->mode());
	updateModeWidgets(m_alg->mode());
	onAlgorithmParametersChanged();

	Form& f = *m_ui;
	connect(f.comboBoxMode, qOverload<int>(&QComboBox::currentIndexChanged), this, &SweepMotionController::onModeChanged);
	for (QDoubleSpinBox* box : {f.doubleSpinBoxShift, f.doubleSpinBoxRotate})
		connect(box, qOverload<double>(&QDoubleSpinBox::valueChanged), this, &SweepMotionController::onParsChanged);
	// spinBoxSlabSize is not connected here: a new slab size takes effect at the next
	// onParsChanged or piece step. onOptimizationComplete relies on this when it flips the sign.
	for (QSpinBox* box : {f.spinBoxControlPoints, f.spinBoxStream, f.spinBoxReplaceStream, f.spinBoxAveragingTrajectory})
		connect(box, qOverload<int>(&QSpinBox::valueChanged), this, &SweepMotionController::onParsChanged);
	for (QSlider* s : {f.horizontalSliderReplace, f.horizontalSliderReplace2})
		connect(s, &QSlider::valueChanged, this, &SweepMotionController::onParsChanged);
	for (QAbstractButton* b : std::initializer_list<QAbstractButton*>{f.checkBoxSymmetric, f.checkBoxControlOpt, f.radioButtonRigid, f.radioButtonShiftRot,
	                                                                  f.checkBoxTop, f.checkBoxAdd, f.checkBoxPlot, f.checkBoxRef1st,
	                                                                  f.checkBoxLocalCoordinates, f.checkBoxTrajectoryCoordinates})
		connect(b, &QAbstractButton::toggled, this, &SweepMotionController::onParsChanged);
	connect(f.comboBoxPlot, qOverload<int>(&QComboBox::currentIndexChanged), this, &SweepMotionController::onParsChanged);
	connect(f.checkBoxSeparate, &QCheckBox::toggled, this, &SweepMotionController::onReplaceSeparate);
	connect(f.checkBoxReplaceStream, &QCheckBox::toggled, this, &SweepMotionController::onReplaceStream);
	connect(f.pushButtonRegister, &QPushButton::clicked, this, &SweepMotionController::onRegister);
	connect(f.pushButtonAcceptAndAddNew, &QPushButton::clicked, this, &SweepMotionController::onAcceptAndAddNew);
	connect(f.pushButtonNextPiece, &QPushButton::clicked, this, &SweepMotionController::onNextPiece);
	connect(f.pushButtonAllPieces, &QPushButton::clicked, this, &SweepMotionController::onComputeAllPieces);
	connect(f.checkBoxExposeAllPieceParams, &QCheckBox::toggled, this, &SweepMotionController::onExposeAllPiecewiseParameters);
	connect(f.pushButtonEstimate, &QPushButton::clicked, this, &SweepMotionController::onEstimate);
	connect(f.comboBoxEstimate, qOverload<int>(&QComboBox::currentIndexChanged), this, &SweepMotionController::onEstimationPar);
	connect(f.checkBoxShowTracking, &QCheckBox::toggled, this, &SweepMotionController::onEstimationPar);
	for (QSlider* s : {f.horizontalSliderEstimatePar1, f.horizontalSliderEstimatePar2})
		connect(s, &QSlider::valueChanged, this, &SweepMotionController::onEstimationPar);
	connect(f.pushButtonOptimizeWeights, &QPushButton::clicked, this, &SweepMotionController::onOptimizeWeights);

	// Computes straight from the algorithm's own settings, without first pushing the widget values
	// as onParsChanged would.
	m_alg->compute();
}

void SweepMotionController::updateModeWidgets(int mode)
{
	// Form rows 4 to 7 hold the settings of modes 0 to 3, so mode 2 shows row 6 and hides the
	// other three.
	for (int r = 4; r <= 7; ++r)
		for (QWidget* w : m_ui->modelRow(r))
			w->setVisible(mode == r - 4);
	const bool pieces = mode == 2 || mode == 3;
	m_ui->pushButtonNextPiece->setVisible(pieces);
	m_ui->pushButtonAllPieces->setVisible(pieces);
	// The button is blocked only when all piece parameters are exposed and the mode is not 2; an
	// every-frame model can step on regardless of that check box.
	m_ui->pushButtonNextPiece->setEnabled(!(mode != 2 && m_ui->checkBoxExposeAllPieceParams->isChecked()));
}

void SweepMotionController::onModeChanged(int mode)
{
	updateModeWidgets(mode);
	onParsChanged();
}

// Pushes the complete widget state each time, whichever widget changed, so the setters must
// tolerate being called with unchanged values. The model setters write no poses; the compute
// further down does.
void SweepMotionController::onParsChanged()
{
	Form& f = *m_ui;
	m_alg->setTopShift(f.checkBoxTop->isChecked());
	m_alg->setAddMotion(f.checkBoxAdd->isChecked());
	// Taken before the model setters, which can swap the model, so that the comparison after
	// compute tells whether numParsChanged is due.
	const int before = m_alg->numberOfParameters();
	// Sliders count in hundredths: 40 becomes a weight of 0.4. Without separate weights, -1 lets
	// the first weight govern the rotation too.
	m_alg->setReplace(f.horizontalSliderReplace->value() / 100.0, f.checkBoxSeparate->isChecked() ? f.horizontalSliderReplace2->value() / 100.0 : -1.0);
	m_alg->setUseTracking(f.spinBoxStream->value() - 1, f.checkBoxRef1st->isChecked());
	// -1 stands for no other stream, and the model's own trajectory is used.
	m_alg->setOtherMotion(f.checkBoxReplaceStream->isChecked() ? f.spinBoxReplaceStream->value() - 1 : -1);
	switch (f.comboBoxMode->currentIndex())
	{
	case 0:
	{
		const bool s = f.radioButtonShiftRot->isChecked();
		for (QWidget* w : std::initializer_list<QWidget*>{f.labelRotate, f.doubleSpinBoxShift, f.doubleSpinBoxRotate})
			w->setEnabled(s);
		// Shift and rotation come from the spin boxes, whereas the rigid variant takes only the
		// symmetry flag and leaves its parameters to the model.
		if (s)
			m_alg->setSweepMotion(f.doubleSpinBoxShift->value(), f.doubleSpinBoxRotate->value(), f.checkBoxSymmetric->isChecked());
		else
			m_alg->setRigidMotion(f.checkBoxSymmetric->isChecked());
		break;
	}
	case 1: m_alg->setParametricMotionModel(f.spinBoxControlPoints->value(), f.checkBoxControlOpt->isChecked()); break;
	case 2:
	{
		f.spinBoxAveragingTrajectory->setEnabled(f.checkBoxTrajectoryCoordinates->isChecked());
		const bool local = f.checkBoxLocalCoordinates->isChecked(), trajectory = f.checkBoxTrajectoryCoordinates->isChecked();
		// Trajectory coordinates count only together with local ones: with the local box clear,
		// world coordinates are used even if the trajectory box is checked. The averaging interval
		// matters in the last branch alone; the others pass 1.
		if (!local)
			m_alg->setEveryFrameModel(EveryFrameModel::World, 1);
		else if (!trajectory)
			m_alg->setEveryFrameModel(EveryFrameModel::Local, 1);
		else
			m_alg->setEveryFrameModel(EveryFrameModel::Trajectory, f.spinBoxAveragingTrajectory->value());
		break;
	}
	// Index 3 lands here, and so would -1 from an empty combo box. The slab size also selects the
	// model kind, since a value of 1 attaches an every-frame model.
	default: m_alg->setPiecewiseModel(f.spinBoxSlabSize->value()); break;
	}
	m_alg->setErrorParameter(f.comboBoxPlot->currentIndex());
	// Cleared first, so that a message from an earlier run does not outlive a successful one.
	clearPanelFailure(this);
	if (const PanelRun run = computeFromPanel(*m_alg); run.failed())
		showPanelFailure(this, mainWindowBase(), "The motion model failed: " + run.reason);
	if (m_alg->numberOfParameters() != before)
		emit numParsChanged(m_alg->numberOfParameters());

	// While an analysis is held, the plot view shows the estimate, so the error curve may neither
	// show nor hide it, and the status line stays with the estimate.
	if (!analysisActive())
	{
		if (f.checkBoxPlot->isChecked() && !m_alg->error().empty())
		{
			if (ensurePlotView())
				m_plotView->setVisible(true);
		}
		else if (m_plotView)
			m_plotView->setVisible(false);
		if (m_alg->hasError())
			showStatus(trUi("Maximum error in sweep center %1 mm, mean %2 mm").arg(m_alg->maxError()).arg(m_alg->meanError()));
	}
	updatePlot();
	redrawDisplay();
}

// Creates the view on first need. Ownership moves to the display, and m_plotView stays behind as a
// plain pointer for drawing and for the destructor. Without a main window it returns false and
// callers go on without a plot.
bool SweepMotionController::ensurePlotView()
{
	if (m_plotView)
		return true;
	if (!mainWindowBase())
		return false;
	auto view = std::make_unique<PlotView>(nullptr, nullptr, false);
	m_plotView = view.get();
	mainWindowBase()->display().addView(std::move(view));
	m_plotView->plot().setTitle("Error");
	return true;
}

void SweepMotionController::updatePlot()
{
	// Selection changes arrive here too, so the focus marker of the estimate moves along with the
	// focus.
	if (analysisActive())
	{
		onEstimationPar();
		return;
	}
	const std::vector<double>& e = m_alg->error();
	if (!m_ui->checkBoxPlot->isChecked() || e.empty() || !m_plotView)
		return;
	GlPlotView& plot = m_plotView->plot();
	const int index = m_ui->comboBoxPlot->currentIndex();
	// Entries 3 to 5 are the rotational pose differences and 7 the rotational distance; the
	// remaining quantities are lengths.
	const bool degrees = index == 3 || index == 4 || index == 5 || index == 7;
	plot.setLabels("frame", QString("%1 (%2)").arg(m_ui->comboBoxPlot->currentText(), degrees ? "deg" : "mm").toStdString());
	plot.clear();
	std::vector<double> x(e.size());
	for (size_t i = 0; i < e.size(); ++i)
		x[i] = static_cast<double>(i + 1);
	plot.addPlot2d(x, e, "r-", false, true);
	// Frames are drawn counting from 1. The focus is clamped into the curve: -1 marks the first
	// value, and a focus past the end marks the last. The early return on an empty curve keeps
	// size() - 1 from wrapping.
	const size_t i = std::min(e.size() - 1, static_cast<size_t>(std::max(sweep().focus(), 0)));
	plot.addPlot2d(1, std::vector<double>{double(i + 1)}.data(), &e[i], "y*n", false, true);
}

// Most widgets are set silently, because an ordinary change would run onParsChanged and send the
// values straight back to the algorithm.
void SweepMotionController::onAlgorithmParametersChanged()
{
	using QtHelpers::setSilent;
	Form& f = *m_ui;
	setSilent(f.checkBoxTop, m_alg->topShift());
	setSilent(f.checkBoxAdd, m_alg->addMotion());
	setSilent(f.horizontalSliderReplace, static_cast<int>(m_alg->replace() * 100.0));
	// A copy of the shared pointer, not a reference. The radio buttons below can run
	// onParsChanged, which may replace the algorithm's model, and the raw pointers cast from this
	// one must stay valid until the end.
	const auto model = m_alg->motionModel();
	if (auto* simple = dynamic_cast<SimpleMotionModel*>(model.get()))
	{
		// The parameter count tells the motion types apart: two parameters mean shift and
		// rotation, any other count the rigid motion.
		const bool s = simple->parameters().size() == 2;
		// These two run onParsChanged when they change: the algorithm's
		// motion type decides which of the two settings rows applies.
		f.radioButtonRigid->setChecked(!s);
		f.radioButtonShiftRot->setChecked(s);
		for (QWidget* w : std::initializer_list<QWidget*>{f.labelRotate, f.doubleSpinBoxShift, f.doubleSpinBoxRotate})
			w->setEnabled(s);
		if (s)
		{
			setSilent(f.doubleSpinBoxShift, simple->shift());
			setSilent(f.doubleSpinBoxRotate, simple->rotation());
		}
	}
	if (auto* parametric = dynamic_cast<ParametricMotionModel*>(model.get()))
		setSilent(f.spinBoxControlPoints, parametric->numberOfControlPoints());
	if (auto* piecewise = dynamic_cast<PiecewiseMotionModel*>(model.get()))
		setSilent(f.checkBoxExposeAllPieceParams, piecewise->exposeAllParameters());
}

void SweepMotionController::onReplaceSeparate(bool flag)
{
	m_ui->labelReplace2->setVisible(flag);
	m_ui->horizontalSliderReplace2->setVisible(flag);
	if (flag)
	{
		// The rotation slider starts at the translation's value, so splitting the weights leaves
		// the blend as it was until one of them is moved.
		QtHelpers::setSilent(m_ui->horizontalSliderReplace2, m_ui->horizontalSliderReplace->value());
		m_ui->labelReplace->setText(trUi("Replace T:"));
	}
	else
		m_ui->labelReplace->setText(trUi("Replace:"));
}

void SweepMotionController::onReplaceStream()
{
	const bool mix = m_ui->checkBoxReplaceStream->isChecked();
	m_ui->labelModel->setEnabled(!mix);
	m_ui->comboBoxMode->setEnabled(!mix);
	// Another stream takes the model's place, and passing mode 1 hides the piece buttons with it.
	// The combo box keeps its index, so clearing the check box brings back the widgets of the
	// chosen model.
	updateModeWidgets(mix ? 1 : m_ui->comboBoxMode->currentIndex());
	onParsChanged();
}

void SweepMotionController::onRegister()
{
	m_alg->registerFocus();
	// Registering writes no poses itself; this run computes them.
	onParsChanged();
}

void SweepMotionController::onAcceptAndAddNew() { m_alg->acceptMotionAndAddNew(); }

void SweepMotionController::onNextPiece()
{
	// Stepping by hand ends an automatic run: the next onOptimizationComplete finds the flag
	// cleared and returns.
	m_computeAllPieces = false;
	Selection all;
	all.setAll(sweep().size());
	const int before = m_alg->numberOfParameters();
	m_alg->addNewPiece(all, m_ui->spinBoxSlabSize->value());
	if (m_alg->numberOfParameters() != before)
		emit numParsChanged(m_alg->numberOfParameters());
}

// Narrows the sweep's selection to the first piece, fits a model over it and starts the optimizer.
// The user's selection is kept in m_pieceSelection, which bounds the later pieces and is restored
// at the end.
void SweepMotionController::onComputeAllPieces()
{
	Selection s = sweep().selection();
	const int v = m_ui->spinBoxSlabSize->value();
	const int w = std::abs(v);
	const int f = s.firstSelected();
	// Slab sizes -1, 0 and 1 mean single frames: start at the first selected frame, or at frame 0
	// when nothing is selected.
	if (w < 2)
	{
		s.setSingle(std::max(f, 0));
		s.setFocus(s.firstSelected());
		m_pieceSelection = sweep().selection();
		sweep().setSelection(s);
	}
	else
	{
		const int n = sweep().size();
		// With slab size 10, first selected frame 15 and focus 20, the piece runs from 20 - 5 = 15
		// to 15 - 1 + 10 = 24, ten frames. With the focus at 30 it would run from 25 to 24 and is
		// refused below, before any selection is changed.
		const int first = std::max(s.focus() - w / 2, 0), last = std::min(f - 1 + w, n - 1);
		// A focus far beyond the first selected frame would give a piece that
		// ends before it starts: the model cannot be fitted over it.
		if (f < 0 || first > last)
		{
			showStatus(trUi("Cannot compute all pieces: the first piece would run from frame %1 to frame %2. Move the focus nearer to the "
			              "first selected frame or enlarge the slab size.")
			               .arg(first)
			               .arg(last));
			return;
		}
		// Saved before setSelection overwrites it. The selection must be narrowed before
		// onParsChanged, because the piecewise model is set up over the sweep's current selection.
		m_pieceSelection = sweep().selection();
		s.setFirstLastSkip(first, last, 0);
		sweep().setSelection(s);
		m_alg->clearPiecewiseModelControlPoints();
	}
	onParsChanged();
	// Set before the signal, since a directly connected receiver may finish and call
	// onOptimizationComplete while the emit is still running.
	m_computeAllPieces = true;
	emit runOptimizer(true);
}

// One turn of the loop begun in onComputeAllPieces. Optimizations started for other reasons leave
// the flag clear and pass through without effect.
void SweepMotionController::onOptimizationComplete()
{
	if (!m_computeAllPieces)
		return;
	const int v = m_ui->spinBoxSlabSize->value();
	const int before = m_alg->numberOfParameters();
	if (m_alg->addNewPiece(m_pieceSelection, v))
	{
		if (m_alg->numberOfParameters() != before)
			emit numParsChanged(m_alg->numberOfParameters());
		// The sign alternates from piece to piece, for example 10, -10, 10. Setting the spin box
		// triggers no recompute; the new value is read at the next completion.
		if (m_ui->checkBoxAlternatePieces->isChecked())
			m_ui->spinBoxSlabSize->setValue(-v);
		emit runOptimizer(true);
		return;
	}
	Log::log(Log::Info, "", "Optimization complete!");
	m_computeAllPieces = false;
	// Gives the user back the selection that was narrowed for the first piece.
	sweep().setSelection(m_pieceSelection);
}

// The signal goes out even when the model is not piecewise, in which case the count is unchanged.
void SweepMotionController::onExposeAllPiecewiseParameters(bool on)
{
	m_ui->pushButtonNextPiece->setEnabled(!on);
	if (auto* piecewise = dynamic_cast<PiecewiseMotionModel*>(m_alg->motionModel().get()))
		piecewise->setExposeAllParameters(on);
	emit numParsChanged(m_alg->numberOfParameters());
}

void SweepMotionController::showStatus(const QString& message)
{
	if (mainWindowBase())
		mainWindowBase()->showStatusMessage(message.toStdString(), 0);
}

void SweepMotionController::redrawDisplay()
{
	if (mainWindowBase())
		mainWindowBase()->display().update();
}

// Motion estimation from the images.

bool SweepMotionController::analysisActive() const { return m_analyzeMotion != nullptr; }

void SweepMotionController::onEstimate()
{
	// Drops the earlier analysis before the new one is built, so the two are not held at once.
	m_analyzeMotion.reset();
	m_analyzeMotion = std::make_unique<AnalyzeMotion>(&sweep());
	m_analyzeMotion->setEstimatorMode(m_ui->comboBoxEstimatorMode->currentIndex());
	m_analyzeMotion->setOutput(m_ui->checkBoxExportAnalysisResults->isChecked());
	if (mainWindowBase())
		m_analyzeMotion->setProgress(&mainWindowBase()->progress());
	clearPanelFailure(this);
	if (const PanelRun run = computeFromPanel(*m_analyzeMotion); run.failed())
		showPanelFailure(this, mainWindowBase(), "The motion estimation failed: " + run.reason);
	// Taken in a statement of its own: inside the call below, the argument that moves
	// m_analyzeMotion away could be evaluated first and leave a null pointer to call. A failed run
	// comes this way too and shows whatever output it left.
	OwningDataList output = m_analyzeMotion->takeOutput();
	showEstimation(std::move(m_analyzeMotion), std::move(output));
}

void SweepMotionController::showEstimation(std::unique_ptr<AnalyzeMotion> analysis, OwningDataList output)
{
	m_analyzeMotion = std::move(analysis);
	auto images = output.extractAllImages();
	// Exactly two images are expected, the difference first and the flow second; with any other
	// number none is added to the data model.
	if (images.size() == 2 && mainWindowBase())
	{
		mainWindowBase()->dataModel().add(std::move(images[0]), "Image Difference");
		mainWindowBase()->dataModel().add(std::move(images[1]), "Optical Flow");
	}
	m_ui->comboBoxEstimate->setVisible(true);
	m_ui->checkBoxShowTracking->setVisible(true);
	if (ensurePlotView())
	{
		m_plotView->setVisible(true);
		m_plotView->plot().setTitle("Motion Estimation");
	}
	onEstimationPar();
}

namespace {

// Default stream formatting gives six significant digits, so 0.87654321 reads 0.876543 in the plot
// title.
std::string streamed(double value)
{
	std::ostringstream text;
	text << value;
	return text.str();
}

// Mean of the first n values. n must be at least 1 and no larger than v.size(); onOptimizeWeights
// makes sure of both.
double meanOf(const std::vector<double>& v, size_t n)
{
	double sum = 0.0;
	for (size_t i = 0; i < n; ++i)
		sum += v[i];
	return sum / static_cast<double>(n);
}

}    // namespace

// Redraws the estimate, its focus marker and, on request, the tracked motion with error and
// correlations. It runs for slider and combo box changes as well as for selection changes, and
// does nothing until both analysis and plot view exist.
void SweepMotionController::onEstimationPar()
{
	if (!m_analyzeMotion || !m_plotView)
		return;
	GlPlotView& plot = m_plotView->plot();
	plot.clear();
	const Table& table = m_analyzeMotion->table();
	std::vector<std::vector<double>> columns;
	for (int c = 0; c < table.cols(); ++c)
		columns.push_back(table.column(c));
	if (!columns.empty())
	{
		const int k = std::min(m_ui->comboBoxEstimate->currentIndex(), table.cols() - 1);
		for (QWidget* w : std::initializer_list<QWidget*>{m_ui->horizontalSliderEstimatePar1, m_ui->horizontalSliderEstimatePar2,
		                                                  m_ui->pushButtonOptimizeWeights})
			w->setVisible(k == 2);
		// The estimate curve; a table too narrow for the estimate gives none.
		std::vector<double> c;
		if (k == 2)
		{
			// The weighted estimate: sliders at 50 and 20 give 0.5 times column 0 minus 0.2 times
			// column 3, over the shorter of the two.
			if (columns.size() > 3)
			{
				const double a = m_ui->horizontalSliderEstimatePar1->value() * 0.01, b = m_ui->horizontalSliderEstimatePar2->value() * 0.01;
				const size_t m = std::min(columns[0].size(), columns[3].size());
				for (size_t i = 0; i < m; ++i)
					c.push_back(a * columns[0][i] - b * columns[3][i]);
			}
		}
		else
		{
			// Estimates 0 and 1 sit in columns 1 and 2, since column 0 feeds the weighted
			// estimate. From 3 on, estimate and column numbers agree.
			const size_t column = static_cast<size_t>(k < 2 ? k + 1 : k);
			if (column < columns.size())
				c = columns[column];
		}
		plot.addPlot2d(c, "r-", false, true);
		const int f = sweep().focus();
		// Focus 10 marks index 9, clamped into the curve. An empty curve gives 0, and the size
		// checks before each marker then keep it from being read.
		const size_t j = static_cast<size_t>(std::max(std::min(static_cast<int>(c.size()) - 1, f - 1), 0));
		std::vector<double> t;
		if (m_ui->checkBoxShowTracking->isChecked())
		{
			t = m_analyzeMotion->matrixMotion(k);
			plot.addPlot2d(t, "g-", false, true);
			if (j < t.size())
				plot.addPlot2d(1, std::vector<double>{double(j)}.data(), &t[j], "y*n", false, true);
		}
		if (j < c.size())
			plot.addPlot2d(1, std::vector<double>{double(j)}.data(), &c[j], "y*n", false, true);
		plot.setLabels("frame", m_ui->comboBoxEstimate->currentText().toStdString());
		// With tracking hidden t is empty and n is 0, so neither the average error nor the
		// correlations are computed and the title stays as it was.
		const size_t n = std::min(t.size(), c.size());
		if (n > 0)
		{
			double e = 0.0;
			for (size_t i = 0; i < n; ++i)
				e += std::abs(c[i] - t[i]);
			e /= static_cast<double>(n);
			showStatus(trUi("Average error per frame %1").arg(e));
			plot.setTitle("Motion Estimation (Corr. = " + streamed(correlation(t, c)) + " / Spearman Corr. = " + streamed(spearmanCorrelation(t, c)) +
			              ")");
		}
	}
	redrawDisplay();
}

// Searches a 100 by 100 grid of slider positions for the weights whose estimate best follows the
// tracked motion in rank, then scales both weights to match its mean and moves the sliders there.
void SweepMotionController::onOptimizeWeights()
{
	if (!m_analyzeMotion)
		return;
	const Table& table = m_analyzeMotion->table();
	const int k = std::min(table.cols() - 1, m_ui->comboBoxEstimate->currentIndex());
	const std::vector<double> r = m_analyzeMotion->matrixMotion(k), p = table.column(0), q = table.column(3);
	const size_t n = std::min({q.size(), p.size(), r.size()});
	QSlider* s1 = m_ui->horizontalSliderEstimatePar1;
	QSlider* s2 = m_ui->horizontalSliderEstimatePar2;
	if (n == 0)
	{
		Log::log(Log::Warning, "", "The weights cannot be optimized: there is no estimate or tracking to compare.");
		return;
	}
	const double lo1 = s1->minimum(), hi1 = s1->maximum(), lo2 = s2->minimum(), hi2 = s2->maximum();
	double best = -std::numeric_limits<double>::max(), mu = 0.0;
	int bestI = 0, bestJ = 0;
	std::vector<double> g(n);
	for (int i = 0; i < 100; ++i)
		for (int j = 0; j < 100; ++j)
		{
			// Grid steps cover the slider range without its maximum: for a range of 0 to 100, i =
			// 50 gives u = 0.5, and 99 is the last position tried. v carries the minus sign of the
			// second weight, matching the curve in onEstimationPar.
			const double u = (i / 100.0 * (hi1 - lo1) + lo1) * 0.01, v = (j / 100.0 * (hi2 - lo2) + lo2) * -0.01;
			for (size_t x = 0; x < n; ++x)
				g[x] = u * p[x] + v * q[x];
			// The absolute value lets a strongly opposed curve win as well. On equal scores the
			// first pair found stays, and an undefined score never wins.
			const double s = std::abs(spearmanCorrelation(r, g));
			if (s > best)
			{
				best = s;
				bestI = i;
				bestJ = j;
				mu = meanOf(g, n);
			}
		}
	// Rank correlation is blind to scale, so the scale comes from the means: an estimate averaging
	// 4 against a tracked 2 gives 2, and both weights are halved. With a single sample every score
	// is undefined, mu stays 0 and the check below stops the method.
	const double lambda = mu / meanOf(r, n);
	// A zero or undefined scale would send the sliders nowhere.
	if (!std::isfinite(lambda) || lambda == 0.0)
	{
		Log::log(Log::Warning, "", "The weights cannot be optimized: the tracked or the estimated motion has no mean to scale by.");
		return;
	}
	// Back from weight to slider units: u = 0.5 with lambda = 2 gives 25. The second line negates,
	// because v was built negative while the slider holds the positive amount.
	const double w1 = ((bestI / 100.0 * (hi1 - lo1) + lo1) * 0.01 / lambda) / 0.01;
	const double w2 = -((bestJ / 100.0 * (hi2 - lo2) + lo2) * -0.01 / lambda) / 0.01;
	// Clamped before the cast, because converting a double beyond the int range is undefined.
	// QSlider then limits the value to its own range.
	auto toSlider = [](double w) { return static_cast<int>(std::clamp(std::trunc(w), double(std::numeric_limits<int>::min()), double(std::numeric_limits<int>::max()))); };
	s1->setValue(toSlider(w1));
	s2->setValue(toSlider(w2));
}

// Pearson correlation over the common length, as the covariance E[xy] - E[x]E[y] over the root of
// both variances. For {1, 2, 3} and {2, 4, 6} that is 1.333 / sqrt(0.667 * 2.667) = 1. It needs at
// least one pair and inputs that vary.
double SweepMotionController::correlation(const std::vector<double>& x, const std::vector<double>& y)
{
	const size_t n = std::min(x.size(), y.size());
	const double w = 1.0 / static_cast<double>(n);
	double mx = 0.0, my = 0.0, mxy = 0.0;
	for (size_t i = 0; i < n; ++i)
	{
		mx += w * x[i];
		my += w * y[i];
		mxy += w * x[i] * y[i];
	}
	double vx = 0.0, vy = 0.0;
	for (size_t i = 0; i < n; ++i)
	{
		vx += w * (x[i] - mx) * (x[i] - mx);
		vy += w * (y[i] - my) * (y[i] - my);
	}
	return (mxy - mx * my) / std::sqrt(vx * vy);
}

// Turns both inputs into ranks and applies the closed formula on squared rank differences. {10,
// 30, 20} has ranks 0, 2, 1 and {1, 2, 3} has 0, 1, 2, so d2 = 2 and the result is 1 - 12 / 24 =
// 0.5. Ranks start at 0, which is harmless as only differences enter.
double SweepMotionController::spearmanCorrelation(const std::vector<double>& x, const std::vector<double>& y)
{
	const size_t n = std::min(x.size(), y.size());
	auto ranks = [n](const std::vector<double>& v) {
		std::vector<size_t> order(n);
		for (size_t i = 0; i < n; ++i)
			order[i] = i;
		// Ties keep their order of appearance.
		std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
		std::vector<double> rank(n);
		for (size_t p = 0; p < n; ++p)
			rank[order[p]] = static_cast<double>(p);
		return rank;
	};
	const std::vector<double> rx = ranks(x), ry = ranks(y);
	double d2 = 0.0;
	for (size_t i = 0; i < n; ++i)
		d2 += (rx[i] - ry[i]) * (rx[i] - ry[i]);
	// In double, so that cubing a large n cannot wrap around as an integer product could. The
	// denominator is 0 for n = 1, so a defined result takes at least two values.
	const double dn = static_cast<double>(n);
	return 1.0 - 6.0 * d2 / (dn * dn * dn - dn);
}

}    // namespace Talvoren::US
