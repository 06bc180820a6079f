/*
 * Drives an ultrasound calibration from a panel of widgets: it hands the user's settings to the
 * algorithm, starts evaluations and optimiser runs, and shows a computed slice together with the
 * current frame in an extra 2D view. The constructor builds the widgets, and init() then connects
 * them, fills the optimisation dialog and opens the properties panels. A calibration change ends
 * in calibrationChanged, which makes those panels read the new values. Changes made in a panel
 * come back through the sweeps' matrixChanged signal, are passed on to the other sweeps, and are
 * told apart from the controller's own changes by m_changingCalibration. Evaluating, running,
 * flipping and redrawing the preview first need a current GL context and give up without one.
 */
#include "us/calibration/UltrasoundCalibrationController.h"

#include "sdk/core/NestedProgress.h"
#include "sdk/core/Log.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/FieldPairsLayout.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/WrappingCheckBox.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/display/SweepTrackingProperties.h"
#include "us/motion/SweepMotion.h"
#include "us/motion/SweepMotionController.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSpinBox>
#include <QVBoxLayout>

#include <typeinfo>

namespace Talvoren::US {

// Plain pointers to the widgets of the panel. Qt's parent-child tree owns the widgets, so
// destroying a Form deletes none of them.
struct UltrasoundCalibrationController::Form
{
	QPushButton* pushButtonInit = nullptr;
	QPushButton* pushButtonReset = nullptr;
	QPushButton* pushButtonEval = nullptr;
	QCheckBox* checkBoxMask = nullptr;
	QLabel* label = nullptr;
	QComboBox* comboBoxSim = nullptr;
	QSpinBox* spinBoxPatchSize = nullptr;
	QLabel* labelMaxFrames = nullptr;
	QSpinBox* spinBoxMaxFrames = nullptr;
	QCheckBox* checkBoxShow = nullptr;
	QLabel* labelUseSweeps = nullptr;
	QComboBox* comboBoxUseSweeps = nullptr;
	QLabel* label_2 = nullptr;
	QSpinBox* spinBoxOverlap = nullptr;
	QLabel* labelMultiMode = nullptr;
	QComboBox* comboBoxMultiMode = nullptr;
	QCheckBox* checkBoxBackwardCompounding = nullptr;
	QCheckBox* checkBoxOptRelativeToProbeTip = nullptr;
	QLabel* flipLabel = nullptr;
	QPushButton* flipButton = nullptr;

	void setupUi(QWidget* w)
	{
		w->setObjectName("UltrasoundCalibrationController");
		w->setWindowTitle("Form");
		w->resize(653, 267);
		auto* layout = new QVBoxLayout(w);
		// Takes and returns the widget's own pointer type, so that creating, naming and assigning
		// a widget fit in one expression.
		auto named = [](auto* widget, const char* name) {
			widget->setObjectName(name);
			return widget;
		};
		auto textLabel = [&](const QString& text, const char* name) {
			auto* l = named(new QLabel(text, w), name);
			l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
			return l;
		};

		auto* buttons = new QHBoxLayout;
		pushButtonInit = named(new QPushButton(QObject::tr("Init"), w), "pushButtonInit");
		pushButtonInit->setToolTip(QObject::tr("When checked, Run starts from the sweeps' paths alone (no images)"));
		pushButtonReset = named(new QPushButton(QObject::tr("Reset"), w), "pushButtonReset");
		pushButtonEval = named(new QPushButton(QObject::tr("Evaluate"), w), "pushButtonEval");
		buttons->addWidget(pushButtonInit);
		buttons->addWidget(pushButtonReset);
		buttons->addWidget(pushButtonEval);
		layout->addLayout(buttons);

		// Two label-field pairs to a row in a wide column, one to a row in a
		// narrow one: beside the views of a 1280-pixel window the column
		// stays narrow enough for the views to keep a usable size.
		auto* pairs = named(new FieldPairsLayout, "fieldPairs");
		layout->addLayout(pairs);
		auto* similarity = new QHBoxLayout;
		label = textLabel(QObject::tr("similarity:"), "label");
		comboBoxSim = named(new QComboBox(w), "comboBoxSim");
		// The order of the entries matters: the index is passed on unchanged as the measure
		// number, and onSetSM() tests for index 3, LNCC.
		comboBoxSim->addItems({"SAD", "SSD", "NCC", "LNCC"});
		// Set before init() connects the signals, so no handler runs for it.
		comboBoxSim->setCurrentIndex(2);
		spinBoxPatchSize = named(new QSpinBox(w), "spinBoxPatchSize");
		spinBoxPatchSize->setToolTip(QObject::tr("patch size"));
		spinBoxPatchSize->setMinimum(1);
		spinBoxPatchSize->setValue(9);
		similarity->addWidget(comboBoxSim, 1);
		similarity->addWidget(spinBoxPatchSize);
		pairs->addPair(label, similarity);
		labelMaxFrames = textLabel(QObject::tr("frames:"), "labelMaxFrames");
		spinBoxMaxFrames = named(new QSpinBox(w), "spinBoxMaxFrames");
		spinBoxMaxFrames->setRange(0, 9999);
		// Nothing listens to this field. onEval() and onRun() read it just before they compute.
		spinBoxMaxFrames->setValue(20);
		pairs->addPair(labelMaxFrames, spinBoxMaxFrames);

		labelUseSweeps = textLabel(QObject::tr("use sweeps:"), "labelUseSweeps");
		comboBoxUseSweeps = named(new QComboBox(w), "comboBoxUseSweeps");
		// The algorithm's mode is the index less one: Both gives -1, First 0 and Second 1.
		// Reordering the entries would change which sweeps are used.
		comboBoxUseSweeps->addItems({QObject::tr("Both"), QObject::tr("First"), QObject::tr("Second")});
		pairs->addPair(labelUseSweeps, comboBoxUseSweeps);
		label_2 = textLabel(QObject::tr("min. overlap:"), "label_2");
		spinBoxOverlap = named(new QSpinBox(w), "spinBoxOverlap");
		spinBoxOverlap->setSuffix(" %");
		spinBoxOverlap->setRange(0, 100);
		pairs->addPair(label_2, spinBoxOverlap);
		labelMultiMode = textLabel(QObject::tr("multi-mode:"), "labelMultiMode");
		comboBoxMultiMode = named(new QComboBox(w), "comboBoxMultiMode");
		// The index itself is the value given to setMultiMode(), so the order of the entries must
		// stay.
		comboBoxMultiMode->addItems({QObject::tr("Concatenate"), QObject::tr("Successive Pairs")});
		pairs->addPair(labelMultiMode, comboBoxMultiMode);

		auto* boxes = new QHBoxLayout;
		checkBoxMask = named(new QCheckBox(QObject::tr("mask"), w), "checkBoxMask");
		checkBoxMask->setChecked(true);
		checkBoxShow = named(new QCheckBox(QObject::tr("show"), w), "checkBoxShow");
		checkBoxShow->setChecked(true);
		boxes->addWidget(checkBoxMask);
		boxes->addWidget(checkBoxShow);
		boxes->addStretch(1);
		layout->addLayout(boxes);

		checkBoxBackwardCompounding = named(new WrappingCheckBox(QObject::tr("Use Backward Compounding"), w), "checkBoxBackwardCompounding");
		layout->addWidget(checkBoxBackwardCompounding);
		checkBoxOptRelativeToProbeTip =
		    named(new WrappingCheckBox(QObject::tr("Optimize relative to tip of probe"), w), "checkBoxOptRelativeToProbeTip");
		layout->addWidget(checkBoxOptRelativeToProbeTip);

		auto* flip = new QHBoxLayout;
		flipLabel = named(new QLabel(QObject::tr("The calibration can be determined up to a flip"), w), "flipLabel");
		// The warning wraps in a narrow column rather than widen it.
		flipLabel->setWordWrap(true);
		flipButton = named(new QPushButton(QObject::tr("Flip"), w), "flipButton");
		flip->addWidget(flipLabel, 1);
		flip->addWidget(flipButton);
		layout->addLayout(flip);
	}
};

namespace {

/// A set that shows an image it does not own.
void ultrasoundCalibrationShow(SharedImageSet& set, SharedImage* image)
{
	// The empty deleter keeps the set from freeing the image when its last reference goes. The
	// image must therefore outlive its entry, which is why updateMPR() empties the sets before it
	// fills them again. A null image adds nothing.
	if (image)
		set.add(std::shared_ptr<SharedImage>(image, [](SharedImage*) {}));
}

}    // namespace

UltrasoundCalibrationController::UltrasoundCalibrationController(UltrasoundCalibration* algorithm)
    : AlgorithmController(algorithm)
    , m_ui(std::make_unique<Form>())
    , m_algorithm(algorithm)
    , m_previewSet(std::make_unique<SharedImageSet>())
    , m_frameSet(std::make_unique<SharedImageSet>())
{
	m_ui->setupUi(this);
	m_previewSet->setName("Calibration preview");
	m_frameSet->setName("Calibration frame");
}

// The teardown order matters: the view lets go of the two sets first, then the dialog goes, then
// the properties panels are closed, and the sets themselves are freed last, as members.
UltrasoundCalibrationController::~UltrasoundCalibrationController()
{
	MainWindowBase* window = mainWindowBase();
	if (m_previewView)
	{
		// The view holds plain pointers to m_previewSet and m_frameSet, which die with this
		// controller, so it is emptied before it is removed.
		m_previewView->setVisibleData({});
		if (window)
			window->display().removeView(m_previewView);
		m_previewView = nullptr;
	}
	// The dialog was created with the main window as its parent, so it would not be deleted along
	// with this panel.
	delete m_dialog;
	m_dialog = nullptr;
	if (window)
	{
		// Properties panels the user closed already are no longer kept.
		for (TrackedSharedImageSetPropertiesAlgorithm* properties : m_propertyAlgorithms)
			if (AlgorithmController* panel = window->controllerOf(properties))
				window->closeAlgorithm(*panel, true);
		window->hideData(*m_previewSet, 0);
		window->hideData(*m_frameSet, 0);
	}
	m_propertyAlgorithms.clear();
}

// Several steps depend on their order: the dialog must exist before detectMotionMode() adds
// parameters to it, m_motionMode must be settled before the parameter list and the panels are
// chosen, and the image sizes must be recorded before a panel can change them.
void UltrasoundCalibrationController::init()
{
	MainWindowBase* window = mainWindowBase();
	UltrasoundCalibration& a = *m_algorithm;

	// The lambda keeps the plain sweep pointer, so that selectionChanged() can tell which sweep
	// moved to another frame.
	for (int i = 0; i < a.numSweeps(); ++i)
		if (UltrasoundSweep* s = a.sweep(i))
			s->selectionChanged.connect(this, [this, s] { selectionChanged(s); });

	m_dialog = new OptimizationDialog(window);

	// Two sweeps form a single pair, so there is no choice between concatenating and successive
	// pairs. Motion mode is looked for only here because it needs one motion for each of two
	// sweeps.
	if (a.numSweeps() == 2)
	{
		m_ui->labelMultiMode->hide();
		m_ui->comboBoxMultiMode->hide();
		detectMotionMode();
	}

	// Hidden at first because the measure starts as NCC; onSetSM() shows the field once LNCC is
	// chosen.
	m_ui->spinBoxPatchSize->hide();
	connect(m_ui->pushButtonReset, &QPushButton::clicked, this, &UltrasoundCalibrationController::onReset);
	connect(m_ui->pushButtonEval, &QPushButton::clicked, this, &UltrasoundCalibrationController::onEval);
	connect(m_ui->checkBoxMask, &QCheckBox::toggled, this, &UltrasoundCalibrationController::onSetMask);
	connect(m_ui->comboBoxSim, qOverload<int>(&QComboBox::currentIndexChanged), this, &UltrasoundCalibrationController::onSetSM);
	connect(m_ui->spinBoxPatchSize, qOverload<int>(&QSpinBox::valueChanged), this, &UltrasoundCalibrationController::onSetPatchSize);
	connect(m_ui->checkBoxShow, &QCheckBox::toggled, this, &UltrasoundCalibrationController::onSetShow);
	connect(m_ui->comboBoxUseSweeps, qOverload<int>(&QComboBox::currentIndexChanged), this, &UltrasoundCalibrationController::onSetUseSweeps);
	connect(m_ui->spinBoxOverlap, qOverload<int>(&QSpinBox::valueChanged), this, &UltrasoundCalibrationController::onSetMinOverlap);
	connect(m_ui->comboBoxMultiMode, qOverload<int>(&QComboBox::currentIndexChanged), this, &UltrasoundCalibrationController::onSetMultiMode);
	connect(m_ui->flipButton, &QPushButton::clicked, this, &UltrasoundCalibrationController::onFlip);
	connect(m_dialog, &OptimizationDialog::run, this, &UltrasoundCalibrationController::onRun);
	// The button stays pressed instead of starting anything: onRun() looks at its state to choose
	// the mode.
	m_ui->pushButtonInit->setCheckable(true);
	connect(m_ui->checkBoxBackwardCompounding, &QCheckBox::toggled, this, [this](bool on) { m_algorithm->setUseBackwardCompounding(on); });
	// Ticked before the signal is connected, so that showing the algorithm's present state neither
	// sets it again nor announces a calibration change.
	if (a.optRelativeToProbeTip())
		m_ui->checkBoxOptRelativeToProbeTip->setChecked(true);
	connect(m_ui->checkBoxOptRelativeToProbeTip, &QCheckBox::toggled, this, [this](bool on) {
		m_algorithm->setOptRelativeToProbeTip(on);
		refresh();
		emit calibrationChanged();
	});

	// The answer decides what the panel warns about. A flip is offered only for FlipAmbiguity; an
	// ill-posed problem gets a text without the button, and a well-posed one shows neither.
	switch (a.solvability(0.12, 20))
	{
	case UltrasoundCalibration::WellPosed:
		m_ui->flipLabel->hide();
		m_ui->flipButton->hide();
		break;
	case UltrasoundCalibration::FlipAmbiguity:
		m_ui->flipLabel->setText(tr("The computed calibration might be flipped"));
		m_ui->flipLabel->show();
		m_ui->flipButton->show();
		break;
	case UltrasoundCalibration::IllPosed:
		m_ui->flipLabel->setText(tr("The calibration problem is ill posed, consider taking new sweeps"));
		m_ui->flipLabel->show();
		m_ui->flipButton->hide();
		break;
	}

	// In motion mode detectMotionMode() has already filled the dialog through
	// onNumMotionParsChanged(), so adding these as well would mix two parameter lists.
	if (!m_motionMode)
	{
		// The nine parameters of the calibration, in the algorithm's order.
		m_dialog->addRigidParameters(false);
		for (const char* name : {"Temporal Offset", "Image Size X", "Image Size Y"})
			m_dialog->addParameter(name, false, false);
	}

	m_dialog->show();
	// Docked in the main window it has its place; floating, it moves off the panel.
	if (m_dialog->isWindow())
		m_dialog->move(m_dialog->pos() - QPoint(400, 0));

	if (window)
	{
		// The preview view takes over the flip of the first 2D view, so that both show images the
		// same way round.
		GUI::DisplayWidgetMulti& display = window->display();
		m_previewView = display.addView2D(false, true);
		if (GUI::ImageView2D* first = display.view2D(0))
			m_previewView->setFlip(first->flip());
		m_previewView->setVisible(m_ui->checkBoxShow->isChecked());
		if (UltrasoundSweep* s = a.sweep(0))
			window->selectData(DataList({s}));
	}
	// Must come before the panels open, since onCalibrationChanged() compares against these sizes
	// as soon as a panel changes a sweep.
	definePreviousSizes();

	if (!m_motionMode)
		openPropertiesPanels();

	refresh();
	emit calibrationChanged();
}

// Turns motion mode on when exactly two SweepMotion algorithms are open on the two sweeps; with
// none, one or three the ordinary parameters stay in use. It needs the main window, which knows
// the open algorithms, and m_dialog, which receives the parameters.
void UltrasoundCalibrationController::detectMotionMode()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	// Filled in sweep order, so a motion found on the first sweep comes before one found on the
	// second. The calls to setMotion() and setMotion2() rely on that.
	std::vector<SweepMotion*> motions;
	for (int i = 0; i < 2; ++i)
		if (UltrasoundSweep* s = m_algorithm->sweep(i))
			for (Algorithm* open : window->algorithmsOn(*s))
				if (auto* motion = dynamic_cast<SweepMotion*>(open))
					motions.push_back(motion);
	if (motions.size() != 2)
		return;
	m_motionMode = true;
	m_algorithm->setMotion(motions[0]);
	m_algorithm->setMotion2(motions[1]);
	for (SweepMotion* motion : motions)
		if (auto* panel = dynamic_cast<SweepMotionController*>(window->controllerOf(motion)))
			connect(panel, &SweepMotionController::numParsChanged, this, &UltrasoundCalibrationController::onNumMotionParsChanged);
	// The signal reports later changes only, so the present parameter counts are entered by a
	// direct call.
	onNumMotionParsChanged();
}

// Opens the panels in which the calibration can be edited by hand and wires them both ways: an
// edit reaches onCalibrationChanged() through matrixChanged, and calibrationChanged makes the
// panels show the result.
void UltrasoundCalibrationController::openPropertiesPanels()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	const UltrasoundCalibration& a = *m_algorithm;
	UltrasoundSweep* first = a.sweep(0);
	UltrasoundSweep* second = a.sweep(1);
	bool linked = false;
	// The size checks guard the get(0) calls below, whose results are dereferenced. A missing or
	// empty sweep leaves linked false.
	if (a.numSweeps() == 2 && first && second && first->size() > 0 && second->size() > 0)
	{
		const SharedImage* i0 = first->get(0);
		const SharedImage* i1 = second->get(0);
		const FrameGeometry& firstGeometry = first->frameGeometry();
		const FrameGeometry& secondGeometry = second->frameGeometry();
		// One panel can serve both sweeps only if their images match in format and spacing and
		// their geometries are of the same class. For a polymorphic type, typeid of a reference
		// gives the class of the actual object.
		linked = Image::compatible(*i0, *i1, false, false, false) && i0->descriptor().spacing() == i1->descriptor().spacing() &&
		         typeid(firstGeometry) == typeid(secondGeometry);
	}
	// Two matching sweeps share one panel and two differing ones get a panel each. With one sweep,
	// or with three or more, a single panel opens for the first, and its changes reach the others
	// by transfer.
	const int panels = linked ? 1 : (a.numSweeps() == 2 ? 2 : 1);
	for (int k = 0; k < panels; ++k)
	{
		DataList sets = linked ? DataList({first, second}) : DataList({a.sweep(k)});
		std::unique_ptr<Algorithm> made = FactoryRegistry::get().instantiateAlgorithm("Base.TrackedSharedImageSetProperties", sets);
		// The cast yields null both when the factory returned nothing and when it returned another
		// class, so either case leads to the fallback.
		if (!dynamic_cast<TrackedSharedImageSetPropertiesAlgorithm*>(made.get()))
		{
			// Outside an application with the platform's algorithms: the same algorithm, made here.
			std::vector<TrackedSharedImageSet*> tracked;
			for (Data* d : sets)
				tracked.push_back(static_cast<UltrasoundSweep*>(d));
			made = std::make_unique<TrackedSharedImageSetPropertiesAlgorithm>(tracked);
			made->setFactoryInfo({"Base.TrackedSharedImageSetProperties", "Tracked Image Set Properties", sets});
		}
		auto* properties = static_cast<TrackedSharedImageSetPropertiesAlgorithm*>(made.get());
		// The plain pointer is kept because ownership moves to the window on the next line. The
		// destructor uses it to ask the window whether a panel for it is still open.
		m_propertyAlgorithms.push_back(properties);
		auto* panel = dynamic_cast<SweepTrackingProperties*>(window->addAlgorithm(std::move(made)));
		// A window may supply some other controller or none. The algorithm stays in
		// m_propertyAlgorithms, so the destructor still closes whatever was opened for it.
		if (!panel)
			continue;
		for (TrackedSharedImageSet* set : properties->images())
			set->matrixChanged.connect(this, [this](Data* d) { onCalibrationChanged(d); });
		// With the panel as context object, Qt drops this connection and the three below when the
		// panel is destroyed, so the lambdas cannot reach a closed panel.
		connect(this, &UltrasoundCalibrationController::calibrationChanged, panel, [panel] { panel->updateGUI(); });
		connect(m_dialog, &OptimizationDialog::addResult, panel, [panel] { panel->addResult(); });
		connect(m_dialog, &OptimizationDialog::clearResults, panel, [panel] { panel->clearResult(); });
		connect(m_dialog, &OptimizationDialog::selectResult, panel, [panel](int n) { panel->setResultNumber(n); });
		QString title;
		if (linked)
			title = tr("Properties of %1 and %2").arg(QString::fromStdString(first->name()), QString::fromStdString(second->name()));
		else if (panels == 2)
		{
			// 1 - k is the index of the other sweep: panel 0 names sweep 1 as its partner, and
			// panel 1 names sweep 0.
			title = tr("Properties of %1 (calibration linked with %2)")
			            .arg(QString::fromStdString(a.sweep(k)->name()), QString::fromStdString(a.sweep(1 - k)->name()));
			// Side by side where panels float as windows of their own; a
			// docked panel keeps its place in the column.
			QWidget* frame = panel->getDecorator() ? static_cast<QWidget*>(panel->getDecorator()) : panel;
			if (frame->isWindow())
				frame->move(frame->pos() + QPoint(k * 400, 0));
		}
		else
			title = tr("Properties of %1 (calibration linked with other sweeps)").arg(QString::fromStdString(first->name()));
		panel->setWindowTitle(title);
		if (DefaultControllerDecorator* decorator = panel->getDecorator())
			decorator->setTitleOverride(title);
	}
}

// Does nothing while "show" is unticked, which spares computing a slice nobody sees. onSetShow()
// catches up when the box is ticked again.
void UltrasoundCalibrationController::refresh()
{
	if (!m_ui->checkBoxShow->isChecked())
		return;
	updateMPR();
	repaint();
}

void UltrasoundCalibrationController::repaint()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

// Measures the similarity for the calibration as it stands, without an optimiser, and reports it
// in the status line.
void UltrasoundCalibrationController::onEval()
{
	if (!GL::ContextManager::get().makeCurrentOrLog("US.UltrasoundCalibration"))
		return;
	// Set again here because an earlier run with Init pressed leaves the mode at -2, and
	// onSetUseSweeps() acts only when the combo box changes.
	m_algorithm->setMode(m_ui->comboBoxUseSweeps->currentIndex() - 1);
	m_algorithm->setMaxFrames(m_ui->spinBoxMaxFrames->value());
	QElapsedTimer timer;
	timer.start();
	const double similarity = m_algorithm->evaluate(0, nullptr, nullptr);
	const double elapsed = static_cast<double>(timer.elapsed());
	const QString message = tr("Similarity %1, overlap %2 %, %3 frames, %4 ms")
	                            .arg(similarity, 0, 'g')
	                            .arg(m_algorithm->overlap() * 100.0, 0, 'g', 3)
	                            .arg(m_algorithm->frameCount())
	                            .arg(elapsed, 0, 'g', 3);
	if (MainWindowBase* window = mainWindowBase())
		window->showStatusMessage(message.toStdString(), 0);
	refresh();
}

// Runs the optimisation with the dialog's settings. The progress object lives on this stack frame
// while the optimiser is shared with the algorithm, so the two must be separated before the
// function returns.
void UltrasoundCalibrationController::onRun()
{
	if (!GL::ContextManager::get().makeCurrentOrLog("US.UltrasoundCalibration"))
		return;
	MainWindowBase* window = mainWindowBase();
	NestedProgress progress(window ? window->progressReporter() : nullptr);
	// Redraws the slice at each reported step, so the calibration can be watched as it converges.
	progress.progressChanged.connect(this, [this](const Progress::Task*) {
		if (m_ui->checkBoxShow->isChecked())
			updateMPR();
	});
	std::shared_ptr<OptimizerNL> optimizer = m_dialog->createOptimizer(true);
	optimizer->setProgress(&progress);
	optimizer->setProgressText("Computing calibration...");
	// Init pressed gives -2, whatever the combo box says; otherwise the mode is -1, 0 or 1 for
	// Both, First or Second.
	const int mode = m_ui->pushButtonInit->isChecked() ? -2 : m_ui->comboBoxUseSweeps->currentIndex() - 1;
	m_algorithm->setMode(mode);
	m_algorithm->setMaxFrames(m_ui->spinBoxMaxFrames->value());
	m_algorithm->setOptimizer(optimizer);
	clearPanelFailure(this);
	// The run may move the sweeps and so raise matrixChanged. Without the flag,
	// onCalibrationChanged() would transfer half-finished values between the sweeps during the
	// optimisation.
	m_changingCalibration = true;
	const PanelRun run = computeFromPanel(*m_algorithm);
	m_changingCalibration = false;
	// What the run kept, read before the preview is redrawn.
	const double overlap = m_algorithm->overlap();
	const int frameCount = m_algorithm->frameCount();
	// The optimiser reports to a progress that ends here.
	const bool canceled = progress.wasCanceled() || (window && window->progressReporter()->wasCanceled());
	optimizer->setProgress(nullptr);
	// The optimiser may run more than once in a calibration: the results
	// list and the status line give the same count, that of the whole run.
	m_dialog->reportRunEvaluations(m_algorithm->evaluations());
	// Image sizes are among the parameters, so a run can change them. Without new reference sizes,
	// the next manual edit would correct the probe tip from outdated ones.
	definePreviousSizes();
	refresh();
	emit calibrationChanged();
	if (run.failed())
		showPanelFailure(this, window, "Calibration failed: " + run.reason);
	else if (window)
	{
		const QString line = tr("Calibration %1: similarity %2 to %3 after %4 evaluations, overlap %5 %, %6 frames.")
			           .arg(canceled ? tr("cancelled, the best found kept") : tr("done"))
			           .arg(m_algorithm->startCost(), 0, 'g', 4)
			           .arg(optimizer->bestCost(), 0, 'g', 4)
			           .arg(m_algorithm->evaluations())
			           .arg(overlap * 100.0, 0, 'g', 3)
			           .arg(frameCount);
		window->showStatusMessage(line.toStdString(), 0);
	}
}

// Does the same as a run with Init pressed, but always in mode -2 and without progress or a
// closing status line.
void UltrasoundCalibrationController::onInit()
{
	if (!GL::ContextManager::get().makeCurrentOrLog("US.UltrasoundCalibration"))
		return;
	m_algorithm->setMode(-2);
	std::shared_ptr<OptimizerNL> optimizer = m_dialog->createOptimizer(true);
	m_algorithm->setOptimizer(optimizer);
	clearPanelFailure(this);
	m_changingCalibration = true;
	const PanelRun run = computeFromPanel(*m_algorithm);
	m_changingCalibration = false;
	definePreviousSizes();
	refresh();
	emit calibrationChanged();
	if (run.failed())
		showPanelFailure(this, mainWindowBase(), "Initialisation failed: " + run.reason);
}

void UltrasoundCalibrationController::onReset()
{
	// Resetting may touch the sweeps too, and the flag keeps these changes from being transferred
	// as if they were manual edits.
	m_changingCalibration = true;
	m_algorithm->resetToOriginalState();
	m_changingCalibration = false;
	definePreviousSizes();
	refresh();
	emit calibrationChanged();
}

void UltrasoundCalibrationController::onFlip()
{
	if (!GL::ContextManager::get().makeCurrentOrLog("US.UltrasoundCalibration"))
		return;
	m_changingCalibration = true;
	m_algorithm->flip(20);
	m_changingCalibration = false;
	emit calibrationChanged();
	// Called directly instead of through refresh(), so the slice is recomputed even while "show"
	// is unticked.
	updateMPR();
	repaint();
}

// Fills the dialog with the rigid parameters followed by the motion parameters, first those of
// sweep 1, then those of sweep 2. With counts of 3 and 2, five entries follow, from "Sweep 1
// Motion 1" to "Sweep 2 Motion 2"; a count of zero adds none.
void UltrasoundCalibrationController::onNumMotionParsChanged()
{
	m_dialog->addRigidParameters(true);
	for (int i = 0; i < 2; ++i)
		for (int j = 1; j <= m_algorithm->numMotionPars(i); ++j)
			m_dialog->addParameter(tr("Sweep %1 Motion %2").arg(i + 1).arg(j).toStdString(), false, true);
}

void UltrasoundCalibrationController::onSetSM(int measure)
{
	// Index 3 is LNCC, the one measure for which the patch size is offered.
	m_ui->spinBoxPatchSize->setVisible(measure == 3);
	m_algorithm->setSimilarityMeasure(measure, 0);
}

// Measure and patch size are set by one call, so the current measure is passed along unchanged.
void UltrasoundCalibrationController::onSetPatchSize(int size) { m_algorithm->setSimilarityMeasure(m_ui->comboBoxSim->currentIndex(), size); }

void UltrasoundCalibrationController::onSetMinOverlap(int percent) { m_algorithm->setMinOverlap(percent); }

void UltrasoundCalibrationController::onSetUseSweeps(int index) { m_algorithm->setMode(index - 1); }

void UltrasoundCalibrationController::onSetMultiMode(int mode)
{
	m_algorithm->setMultiMode(mode);
	refresh();
}

void UltrasoundCalibrationController::onSetMask(bool on)
{
	m_algorithm->setZeroMask(on);
	refresh();
}

// The box already has its new state when this runs. Unticking therefore makes refresh() return at
// once, while ticking rebuilds a preview that may have missed changes.
void UltrasoundCalibrationController::onSetShow(bool show)
{
	if (m_previewView)
		m_previewView->setVisible(show);
	refresh();
}

// Handles a change made outside this controller, for instance in a properties panel, and carries
// it over to the other sweeps.
void UltrasoundCalibrationController::onCalibrationChanged(const Data* data)
{
	// The transfer below changes sweeps itself and would otherwise call this function again for
	// each of them.
	if (m_changingCalibration)
		return;
	// Data that is not a sweep becomes null in the cast, and whichSweep() answers -1 for null as
	// well as for a sweep outside this calibration.
	const int i = whichSweep(dynamic_cast<const UltrasoundSweep*>(data));
	if (i < 0)
		return;
	m_changingCalibration = true;
	// A new image size would shift the probe tip, so its position is restored using the size from
	// before the change. This has to precede the transfer, so that the other sweeps receive the
	// corrected calibration.
	if (m_algorithm->optRelativeToProbeTip() && i < static_cast<int>(m_previousSizes.size()))
		SweepOptimization::restorePositionOfProbeTipAfterSizeChange(m_algorithm->sweep(i),
		                                                            Eigen::Vector2d(m_previousSizes[size_t(i)].first, m_previousSizes[size_t(i)].second));
	m_algorithm->transferCalibrationToOtherSweeps(i, true, true);
	m_changingCalibration = false;
	// The sizes just reached become the reference for the next change.
	definePreviousSizes();
	emit calibrationChanged();
}

// Keeps one entry per sweep, at the sweep's own index; a missing sweep keeps 0 by 0. Call it after
// each change of calibration has been dealt with, not before, or the old sizes are lost.
void UltrasoundCalibrationController::definePreviousSizes()
{
	m_previousSizes.assign(static_cast<size_t>(m_algorithm->numSweeps()), {0.0, 0.0});
	for (int i = 0; i < m_algorithm->numSweeps(); ++i)
		if (const UltrasoundSweep* s = m_algorithm->sweep(i))
			m_previousSizes[size_t(i)] = {s->sizeX(), s->sizeY()};
}

void UltrasoundCalibrationController::onSelectedDataChanged(const DataList& selected)
{
	// Filling the preview can itself change the selection, and reacting to that would start
	// another update from within the first. A selection of several items does not say which sweep
	// is meant.
	if (m_updatingPreview || selected.size() != 1)
		return;
	if (const SharedImageSet* set = selected.getImage(Data::ImageSet, Data::AnyModality); set && whichSweep(set) >= 0)
		selectionChanged(set);
}

void UltrasoundCalibrationController::selectionChanged(const SharedImageSet* s)
{
	if (const int i = whichSweep(s); i >= 0)
	{
		// Forgetting the frame makes a change of sweep redraw even if both stand at the same
		// index: going from frame 12 of one sweep to frame 12 of another compares 12 with -1 and
		// goes on.
		if (i != m_currentSweep)
		{
			m_currentSweep = i;
			m_currentFrame = -1;
		}
		const int focus = s->focus();
		// The signal can arrive without a change of frame, and the slice need not be computed
		// again then.
		if (focus == m_currentFrame)
			return;
		m_currentFrame = focus;
	}
	refresh();
}

// Recomputes the slice for the current sweep and shows it with the sweep's frame. Until a sweep
// has been selected, m_currentSweep is negative and nothing happens.
void UltrasoundCalibrationController::updateMPR()
{
	if (m_currentSweep < 0 || !GL::ContextManager::get().makeCurrentOrLog("US.UltrasoundCalibration"))
		return;
	m_updatingPreview = true;
	// Emptied before previewImage() is called, so the set does not hold on to an image which that
	// call may replace.
	m_previewSet->clear();
	ultrasoundCalibrationShow(*m_previewSet, m_algorithm->previewImage(m_currentSweep));
	m_frameSet->clear();
	UltrasoundSweep* sweep = m_algorithm->sweep(m_currentSweep);
	SharedImage* frame = sweep && sweep->size() > 0 ? sweep->get(-1) : nullptr;
	ultrasoundCalibrationShow(*m_frameSet, frame);
	if (m_previewView)
	{
		// Must be read before setVisibleData() fills the view. Only the first filling resets the
		// view, so later updates do not reset it again.
		const bool first = m_previewView->visibleData().empty();
		if (frame)
			m_previewView->setVisibleData({m_previewSet.get(), m_frameSet.get()});
		else
			m_previewView->setVisibleData({m_previewSet.get()});
		if (first)
			m_previewView->resetToPlane();
		// The view cuts the world in the frame's own plane, where frame and slice lie.
		if (frame)
			m_previewView->setMatrix(frame->matrix(), true);
	}
	m_updatingPreview = false;
}

// Finds a sweep by address, not by content. The handlers use the -1 for null or unknown sets to
// ignore data that does not belong to this calibration.
int UltrasoundCalibrationController::whichSweep(const SharedImageSet* s) const
{
	if (!s)
		return -1;
	for (int i = 0; i < m_algorithm->numSweeps(); ++i)
		if (m_algorithm->sweep(i) == s)
			return i;
	return -1;
}

}    // namespace Talvoren::US
