/*
 * Builds the settings panel of a slice-to-volume registration and keeps three things in step: the
 * widgets, the algorithm and the views that show its result. A widget change is written to the
 * algorithm and most changes then render once through `evaluateAndShow`; changes from the
 * algorithm or a probe deformation come back silently, so they start no new round. `init` must run
 * after construction, as it finds the sweep's other panels, creates the optimiser dialog and the
 * views and connects nearly everything. A run takes its optimiser from that dialog, plots each
 * progress step and ends by refreshing the widgets and reporting a failure.
 */
#include "us/registration/SliceToVolumeRegistrationController.h"

#include "sdk/core/Log.h"
#include "sdk/core/NestedProgress.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/GlPlotView.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/OptimizationDialog.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PlotView.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/display/SweepTrackingProperties.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QVBoxLayout>

namespace Talvoren::US {

namespace {

const char* const kLogCategory = "";
// Position of "ML" in the list `setupUi` fills, counted from zero (SAD is 0, LC2 is 4, HIST is 6).
// Inserting or reordering entries there moves it, and the model path would then be shown and saved
// for the wrong measure.
const int kMLMeasure = 7;

QLabel* captionLabel(const char* name, const QString& text, QWidget* parent)
{
	auto* label = new QLabel(text, parent);
	label->setObjectName(name);
	label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
	return label;
}

QSlider* percentSlider(const char* name, int value, QWidget* parent)
{
	auto* slider = new QSlider(Qt::Horizontal, parent);
	slider->setObjectName(name);
	slider->setRange(0, 100);
	slider->setValue(value);
	return slider;
}

// A `minimumWidth` of 0 leaves the width to the layout; a positive one keeps the column from
// jumping as the number gains or loses digits.
QLabel* numberLabel(const char* name, const QString& text, QWidget* parent, int minimumWidth)
{
	auto* label = new QLabel(text, parent);
	label->setObjectName(name);
	if (minimumWidth > 0)
		label->setMinimumWidth(minimumWidth);
	return label;
}

QCheckBox* checkBox(const char* name, const QString& text, QWidget* parent)
{
	auto* box = new QCheckBox(text, parent);
	box->setObjectName(name);
	return box;
}

// Looks a slot up by name at run time, base classes included, for panels whose concrete type is
// not known here. The signature is normalised first because Qt stores it without extra blanks and
// would not find it otherwise. Null gives false, so callers need no check of their own before a
// string-based connect, which would only warn at run time about a missing slot.
bool hasSlot(const QObject* object, const char* signature)
{
	return object && object->metaObject()->indexOfSlot(QMetaObject::normalizedSignature(signature).constData()) >= 0;
}

/// What the result view shows of an evaluation. The comparison's output
/// holds four channels (the frame the volume gives, the real frame, the
/// gradient, the weight), which as colours with the weight for alpha show
/// nearly black: the view gets the frame from the volume alone, which is
/// what the real frame is compared with. One-channel results (the
/// simulated frame, the per-pixel LC2) are shown as they are.
std::unique_ptr<SharedImage> comparedFrame(SharedImage* result)
{
	if (!result)
		return nullptr;
	// The pixels are read from main memory; a result that has none there yields null, just like no
	// result at all.
	const MemImage* mem = result->mem();
	if (!mem)
		return nullptr;
	const ImageDescriptor& d = mem->descriptor();
	// Past this test the memory is read as `float`, so another pixel type must not get through.
	// Such images, and those with one channel, are cloned whole. The caller owns what it gets in
	// each case, and the algorithm's own image is left unchanged.
	if (d.channels() <= 1 || d.pixelType() != 5126)
		return result->clone();
	auto frame = TypedImage<float>::zeros(d.dimensions(), 1);
	if (!frame)
		return nullptr;
	const auto* from = static_cast<const float*>(mem->data());
	float* to = frame->pointer();
	const size_t pixels = size_t(d.dimensions().prod());
	const size_t channels = size_t(d.channels());
	// Channels lie interleaved, so the first channel of pixel p sits at p times the channel count:
	// with four channels, pixel 2 is read from index 8 and written to index 2.
	for (size_t p = 0; p < pixels; ++p)
		to[p] = from[p * channels];
	auto shared = std::make_unique<SharedImage>(std::shared_ptr<MemImage>(std::move(frame)));
	// A new image knows nothing of the source's pixel size; without this the view would lose the
	// frame's physical proportions.
	shared->setSpacing(d.spacing(), d.isMetric());
	return shared;
}

}    // namespace

// Creates the widgets with placeholder values only. The algorithm's values replace most of them in
// `init`, before the slots that write to the algorithm are connected, so nothing set here reaches
// it. The panel becomes the widgets' parent and deletes them.
void SliceToVolumeRegistrationController::Form::setupUi(QWidget* panel)
{
	panel->setObjectName("SliceToVolumeRegistrationController");
	panel->setWindowTitle("Form");
	panel->resize(326, 322);
	verticalLayout = new QVBoxLayout(panel);
	verticalLayout->setObjectName("verticalLayout");

	gridLayout = new QGridLayout;
	gridLayout->setObjectName("gridLayout");
	label_7 = captionLabel("label_7", "similarity:", panel);
	comboBoxUSRegSim = new QComboBox(panel);
	comboBoxUSRegSim->setObjectName("comboBoxUSRegSim");
	// Each entry carries its own index as data, so position and mode number agree. The slots pass
	// the position straight to `setSimilarityMeasure`, which makes the order of these names part
	// of the interface.
	int mode = 0;
	for (const char* item : {"SAD", "SSD", "NCC", "LCC", "LC2", "NMI", "HIST", "ML"})
		comboBoxUSRegSim->addItem(item, mode++);
	comboBoxUSRegSim->setCurrentIndex(4);
	checkBoxUSRegSimGPU = checkBox("checkBoxUSRegSimGPU", "GPU", panel);
	label = captionLabel("label", "LC2 patch size:", panel);
	spinBoxUSRegPatchSize = new QSpinBox(panel);
	spinBoxUSRegPatchSize->setObjectName("spinBoxUSRegPatchSize");
	spinBoxUSRegPatchSize->setRange(1, 49);
	spinBoxUSRegPatchSize->setValue(9);
	checkBoxUSRegShowLC2 = checkBox("checkBoxUSRegShowLC2", "show LC2", panel);
	label_2 = captionLabel("label_2", "downsample:", panel);
	spinBoxUSRegDownsample = new QSpinBox(panel);
	spinBoxUSRegDownsample->setObjectName("spinBoxUSRegDownsample");
	// The lower bound keeps a factor of 0 from being entered; the upper one stays at Qt's default
	// of 99.
	spinBoxUSRegDownsample->setMinimum(1);
	spinBoxUSRegDownsample->setValue(2);
	checkBoxUSRegSingle = checkBox("checkBoxUSRegSingle", "single frame", panel);
	checkBoxUSRegSingle->setChecked(true);
	gridLayout->addWidget(label_7, 0, 0);
	gridLayout->addWidget(comboBoxUSRegSim, 0, 1);
	gridLayout->addWidget(checkBoxUSRegSimGPU, 0, 2);
	gridLayout->addWidget(label, 1, 0);
	gridLayout->addWidget(spinBoxUSRegPatchSize, 1, 1);
	gridLayout->addWidget(checkBoxUSRegShowLC2, 1, 2);
	gridLayout->addWidget(label_2, 2, 0);
	gridLayout->addWidget(spinBoxUSRegDownsample, 2, 1);
	gridLayout->addWidget(checkBoxUSRegSingle, 2, 2);
	verticalLayout->addLayout(gridLayout);

	gridLayout_2 = new QGridLayout;
	gridLayout_2->setObjectName("gridLayout_2");
	label_3 = captionLabel("label_3", "attenuation:", panel);
	horizontalSliderUSRegAttenuation = percentSlider("horizontalSliderUSRegAttenuation", 0, panel);
	labelAttenuation = numberLabel("labelAttenuation", "30", panel, 18);
	label_4 = captionLabel("label_4", "gain:", panel);
	horizontalSliderUSRegGain = percentSlider("horizontalSliderUSRegGain", 50, panel);
	labelGain = numberLabel("labelGain", "50", panel, 18);
	label_6 = captionLabel("label_6", "deformation:", panel);
	horizontalSliderUSRegDeformation = percentSlider("horizontalSliderUSRegDeformation", 50, panel);
	labelDeformation = numberLabel("labelDeformation", "50", panel, 18);
	label_10 = captionLabel("label_10", "compression:", panel);
	horizontalSliderUSRegCompression = percentSlider("horizontalSliderUSRegCompression", 0, panel);
	labelCompression = numberLabel("labelCompression", "0", panel, 0);
	// One entry per grid row: caption in column 0, slider in column 1, number in column 2. A
	// further percent setting needs an entry here, its label connection in the constructor and its
	// slot connection in `init`.
	const std::pair<QLabel*, std::pair<QSlider*, QLabel*>> rows[] = {
	    {label_3, {horizontalSliderUSRegAttenuation, labelAttenuation}},
	    {label_4, {horizontalSliderUSRegGain, labelGain}},
	    {label_6, {horizontalSliderUSRegDeformation, labelDeformation}},
	    {label_10, {horizontalSliderUSRegCompression, labelCompression}},
	};
	int row = 0;
	for (const auto& [caption, sliderAndNumber] : rows)
	{
		gridLayout_2->addWidget(caption, row, 0);
		gridLayout_2->addWidget(sliderAndNumber.first, row, 1);
		gridLayout_2->addWidget(sliderAndNumber.second, row, 2);
		++row;
	}
	verticalLayout->addLayout(gridLayout_2);

	gridLayout_3 = new QGridLayout;
	gridLayout_3->setObjectName("gridLayout_3");
	checkBoxDeformable = checkBox("checkBoxDeformable", "deformable", panel);
	checkBoxMoveVolume = checkBox("checkBoxMoveVolume", "move volume", panel);
	checkBoxResliceInvert = checkBox("checkBoxResliceInvert", "invert", panel);
	checkBoxDefOrig = checkBox("checkBoxDefOrig", "deformation origin", panel);
	checkBoxSim = checkBox("checkBoxSim", "simulation", panel);
	pushButtonReslice = new QPushButton("Reslice", panel);
	pushButtonReslice->setObjectName("pushButtonReslice");
	gridLayout_3->addWidget(checkBoxDeformable, 0, 0);
	gridLayout_3->addWidget(checkBoxMoveVolume, 0, 1);
	gridLayout_3->addWidget(checkBoxResliceInvert, 0, 2);
	gridLayout_3->addWidget(checkBoxDefOrig, 1, 0);
	gridLayout_3->addWidget(checkBoxSim, 1, 1);
	gridLayout_3->addWidget(pushButtonReslice, 1, 2);
	verticalLayout->addLayout(gridLayout_3);

	gridLayout_5 = new QGridLayout;
	gridLayout_5->setObjectName("gridLayout_5");
	label_5 = new QLabel("ML Model Config File Path:", panel);
	label_5->setObjectName("label_5");
	lineEditMLModelPath = new QLineEdit(panel);
	lineEditMLModelPath->setObjectName("lineEditMLModelPath");
	lineEditMLModelPath->setFrame(true);
	gridLayout_5->addWidget(label_5, 0, 0);
	gridLayout_5->addWidget(lineEditMLModelPath, 1, 0);
	verticalLayout->addLayout(gridLayout_5);
}

// Only the number labels are wired here, as they need nothing but the widgets. Whatever depends on
// the algorithm's state, the sweep or the main window waits for `init`. The algorithm is kept as a
// plain pointer and must outlive the panel's use of it.
SliceToVolumeRegistrationController::SliceToVolumeRegistrationController(SliceToVolumeRegistrationAlgorithm* algorithm)
    : QWidget(nullptr)
    , AlgorithmController(algorithm)
    , m_form(std::make_unique<Form>())
    , m_algorithm(algorithm)
{
	m_form->setupUi(this);
	connect(m_form->horizontalSliderUSRegAttenuation, &QSlider::valueChanged, m_form->labelAttenuation, qOverload<int>(&QLabel::setNum));
	connect(m_form->horizontalSliderUSRegGain, &QSlider::valueChanged, m_form->labelGain, qOverload<int>(&QLabel::setNum));
	connect(m_form->horizontalSliderUSRegDeformation, &QSlider::valueChanged, m_form->labelDeformation, qOverload<int>(&QLabel::setNum));
	connect(m_form->horizontalSliderUSRegCompression, &QSlider::valueChanged, m_form->labelCompression, qOverload<int>(&QLabel::setNum));
}

SliceToVolumeRegistrationController::~SliceToVolumeRegistrationController()
{
	// The dialog's parent is the main window, not this panel, so it would stay behind if it were
	// not deleted here.
	delete m_dialog;
	m_dialog = nullptr;
	// The views belong to the display and are taken out through it. Without a main window there is
	// no display to ask, and the pointers are merely dropped. Each is tested because the
	// `viewDeleted` handler may have cleared it earlier.
	if (MainWindowBase* window = mainWindowBase())
	{
		if (m_resultView)
			window->display().removeView(m_resultView);
		if (m_plotView)
			window->display().removeView(m_plotView);
	}
	m_resultView = nullptr;
	m_plotView = nullptr;
	m_trackingPanel.clear();
}

// Handles just the model path, the one setting the panel stores itself. Without the key, field and
// algorithm keep what they have; with it, the path is set on the algorithm directly, so this also
// works before `init` has connected the field.
void SliceToVolumeRegistrationController::configure(const Properties* p)
{
	if (!p || !p->hasParam("mLModelFilePath"))
		return;
	const std::string path = p->param<std::string>("mLModelFilePath", "");
	m_form->lineEditMLModelPath->setText(QString::fromStdString(path));
	m_algorithm->setMLModelFilePath(path);
	m_form->lineEditMLModelPath->show();
	m_form->label_5->show();
}

// The path is written only while ML is the chosen measure. A configuration saved with another
// measure lacks the key, and `configure` then returns without touching the field.
void SliceToVolumeRegistrationController::configuration(Properties* p) const
{
	if (p && m_form->comboBoxUSRegSim->currentIndex() == kMLMeasure)
		p->setParam("mLModelFilePath", m_algorithm->mLModelFilePath());
}

// The order matters: widgets are filled before their slots are connected, or each value would
// trigger a rendering; the dialog exists before its parameters are named; the views exist before
// the first evaluation, whose result they show.
void SliceToVolumeRegistrationController::init()
{
	Form& f = *m_form;
	// A panel for a sweep and a volume, or for the slice-based registration's
	// own algorithm, has no third image set to reslice with.
	if (m_algorithm->factoryInfo().data.size() != 3)
	{
		f.pushButtonReslice->hide();
		f.checkBoxResliceInvert->hide();
	}
	QtHelpers::setSilent(f.checkBoxDeformable, m_algorithm->isDeformable());
	onAlgorithmParametersChanged();
	m_algorithm->parametersChanged.connect(this, [this]() { onAlgorithmParametersChanged(); });
	if (UltrasoundSweep* sweep = m_algorithm->sweep())
		sweep->selectionChanged.connect(this, [this]() { onSelectionChanged(); });
	f.lineEditMLModelPath->hide();
	f.label_5->hide();

	MainWindowBase* window = mainWindowBase();
	int motionParameters = 0;
	QObject* motionPanel = nullptr;
	if (window && m_algorithm->sweep())
	{
		// The tracking panel is the first one found among the sweep's algorithms, whereas the
		// motion is the last: each further motion replaces the earlier one in the algorithm,
		// together with its parameter count and panel.
		for (Algorithm* other : window->algorithmsOn(*m_algorithm->sweep()))
		{
			AlgorithmController* panel = window->controllerOf(other);
			if (auto* tracking = dynamic_cast<SweepTrackingProperties*>(panel); tracking && !m_trackingPanel)
				m_trackingPanel = tracking;
			if (auto* motion = dynamic_cast<SweepMotion*>(other))
			{
				motionParameters = motion->numberOfParameters();
				m_algorithm->setMotion(motion);
				motionPanel = dynamic_cast<QObject*>(panel);
			}
		}
	}
	if (motionPanel)
	{
		// String-based connects are needed since the motion panel is known only as a `QObject`. A
		// changed motion renames the dialog's parameters, a run request starts the optimiser here,
		// and `registrationFinished` goes back if the panel has a slot for it.
		connect(motionPanel, SIGNAL(numParsChanged(int)), this, SLOT(onNumMotionParsChanged(int)));
		connect(motionPanel, SIGNAL(runOptimizer(bool)), this, SLOT(onRunOptimization(bool)));
		if (hasSlot(motionPanel, "onOptimizationComplete()"))
			connect(this, SIGNAL(registrationFinished()), motionPanel, SLOT(onOptimizationComplete()));
	}

	m_dialog = new OptimizationDialog(window);
	// Also called with 0 when no motion was found, because the dialog needs the pose, calibration
	// and trailing parameters in any case.
	onNumMotionParsChanged(motionParameters);
	if (window)
		m_dialog->show();
	connect(m_dialog, &OptimizationDialog::run, this, &SliceToVolumeRegistrationController::onRunUltrasoundReg);

	connect(f.comboBoxUSRegSim, qOverload<int>(&QComboBox::currentIndexChanged), this, &SliceToVolumeRegistrationController::onUSRegSimilarityMeasure);
	connect(f.checkBoxUSRegSimGPU, &QCheckBox::toggled, this, &SliceToVolumeRegistrationController::onUSRegSimGPU);
	connect(f.spinBoxUSRegPatchSize, qOverload<int>(&QSpinBox::valueChanged), this, &SliceToVolumeRegistrationController::onUSRegLC2PatchSize);
	connect(f.spinBoxUSRegDownsample, qOverload<int>(&QSpinBox::valueChanged), this, &SliceToVolumeRegistrationController::onUSRegDownsampling);
	connect(f.checkBoxUSRegShowLC2, &QCheckBox::toggled, this, &SliceToVolumeRegistrationController::onUSRegLC2DebugOut);
	connect(f.checkBoxUSRegSingle, &QCheckBox::toggled, this, &SliceToVolumeRegistrationController::onUSRegSingleFrame);
	connect(f.horizontalSliderUSRegAttenuation, &QSlider::valueChanged, this, &SliceToVolumeRegistrationController::onUSRegAttenuation);
	connect(f.horizontalSliderUSRegGain, &QSlider::valueChanged, this, &SliceToVolumeRegistrationController::onUSRegGain);
	connect(f.horizontalSliderUSRegDeformation, &QSlider::valueChanged, this, &SliceToVolumeRegistrationController::onUSRegDeformation);
	connect(f.horizontalSliderUSRegCompression, &QSlider::valueChanged, this, &SliceToVolumeRegistrationController::onUSRegCompression);
	connect(f.checkBoxDefOrig, &QCheckBox::toggled, this, &SliceToVolumeRegistrationController::onUSRegDefOrigin);
	connect(f.checkBoxDeformable, &QCheckBox::toggled, this, &SliceToVolumeRegistrationController::onUSRegDeformable);
	connect(f.checkBoxMoveVolume, &QCheckBox::toggled, this, &SliceToVolumeRegistrationController::onUSRegMoveVolume);
	connect(f.checkBoxSim, &QCheckBox::toggled, this, &SliceToVolumeRegistrationController::onUSRegShowSim);
	connect(f.pushButtonReslice, &QPushButton::clicked, this, &SliceToVolumeRegistrationController::onReslice);
	connect(f.lineEditMLModelPath, &QLineEdit::textChanged, this, &SliceToVolumeRegistrationController::onMLModelFilePath);
	// Moving the volume by hand in a slice view shows up here as an update request.
	// `onInteractiveUpdate` decides whether it is worth a rendering.
	if (window)
		for (int i = 0; i < 3; ++i)
			if (GUI::ImageView2D* slice = window->display().viewSlice(i))
				slice->updateRequested.connect(this, [this]() { onInteractiveUpdate(); });

	// The tracking panel keeps the sweep's state per result of the dialog,
	// when it offers the slots for it.
	if (QWidget* tracking = m_trackingPanel.data())
	{
		if (hasSlot(tracking, "resultAdd()"))
			connect(m_dialog, SIGNAL(addResult()), tracking, SLOT(resultAdd()));
		if (hasSlot(tracking, "resultClear()"))
			connect(m_dialog, SIGNAL(clearResults()), tracking, SLOT(resultClear()));
		if (hasSlot(tracking, "resultNum(int)"))
			connect(m_dialog, SIGNAL(selectResult(int)), tracking, SLOT(resultNum(int)));
	}

	// The data may arrive with a deformation already attached; without this call its events would
	// go unheard until the checkbox was toggled.
	listenToDeformation();

	if (window)
	{
		GUI::DisplayWidgetMulti& display = window->display();
		m_resultView = display.addView2D(true, false);
		// Takes over the orientation of the first 2D view so both show the frame the same way
		// round. If the result view is itself the first one, there is nothing to copy.
		if (GUI::ImageView2D* first = display.view2D(0); first && first != m_resultView)
			m_resultView->setFlip(first->flip());
		// In all-frames mode the focus frame is rendered last, so the view
		// has a frame to show in either mode.
		m_resultView->setVisible(true);
		auto plot = std::make_unique<PlotView>(nullptr, &display, false);
		// Ownership moves to the display a few lines below, so the plain pointer is taken before
		// the move.
		m_plotView = plot.get();
		m_plotView->plot().setLabels("evaluation", "similarity");
		// Series 0 takes the similarity of each evaluation; series 1 starts empty and is carried
		// along unchanged. `plotProgress` relies on this order.
		m_plotView->plot().addPlot2d(std::vector<double>{}, std::vector<double>{}, "g-", false, false);
		m_plotView->plot().addPlot2d(std::vector<double>{}, std::vector<double>{}, "r-", false, false);
		display.addView(std::move(plot));
		// The display can delete a view while the panel lives on. Clearing the pointer here is
		// what makes the null checks on both views in the other methods meaningful.
		connect(&display, &GUI::DisplayWidgetMulti::viewDeleted, this, [this](GUI::View* view) {
			if (view == m_resultView)
				m_resultView = nullptr;
			if (view == m_plotView)
				m_plotView = nullptr;
		});
	}
	// The first focus counts as a change, which renders in single-frame
	// mode only: all-frames mode would show no frame and no similarity
	// until the selection changed.
	const bool rendersAtFocusChange = m_algorithm->singleFrame();
	onSelectionChanged();
	if (!rendersAtFocusChange)
		evaluateAndShow();
	// The host connects the output hook only once `init` returned: the
	// evaluation just made would leave the result view empty until the next.
	onAlgorithmOutputChanged();
}

// Copies the algorithm's state into the widgets without emitting their signals; otherwise each
// differing value would be written back and rendered. The number labels normally follow the
// sliders' signals, so they have to be set separately here.
void SliceToVolumeRegistrationController::onAlgorithmParametersChanged()
{
	Form& f = *m_form;
	QtHelpers::setSilent(f.comboBoxUSRegSim, m_algorithm->similarityMeasure());
	QtHelpers::setSilent(f.checkBoxUSRegSimGPU, m_algorithm->simGPU());
	QtHelpers::setSilent(f.checkBoxUSRegShowLC2, m_algorithm->LC2DebugOut());
	QtHelpers::setSilent(f.checkBoxUSRegSingle, m_algorithm->singleFrame());
	QtHelpers::setSilent(f.spinBoxUSRegPatchSize, m_algorithm->LC2PatchSize());
	QtHelpers::setSilent(f.spinBoxUSRegDownsample, m_algorithm->downsampling());
	QtHelpers::setSilent(f.horizontalSliderUSRegAttenuation, m_algorithm->attenuation());
	QtHelpers::setSilent(f.horizontalSliderUSRegGain, m_algorithm->gain());
	QtHelpers::setSilent(f.horizontalSliderUSRegDeformation, m_algorithm->deformation());
	QtHelpers::setSilent(f.horizontalSliderUSRegCompression, m_algorithm->compression());
	f.labelAttenuation->setNum(m_algorithm->attenuation());
	f.labelGain->setNum(m_algorithm->gain());
	f.labelDeformation->setNum(m_algorithm->deformation());
	f.labelCompression->setNum(m_algorithm->compression());
}

void SliceToVolumeRegistrationController::onAlgorithmOutputChanged()
{
	if (!mainWindowBase())
		return;
	// A hidden view is skipped, which saves copying the pixels for nobody. The extracted frame
	// lives only until the end of this block, and with no result the view is handed null.
	if (m_resultView && m_resultView->isVisible())
	{
		const std::unique_ptr<SharedImage> shown = comparedFrame(m_algorithm->resultImage());
		m_resultView->setImage(shown.get());
	}
	redraw();
}

// Common last step of most setting slots. If no context can be made current the new setting still
// stands in the algorithm, but nothing is rendered and the evaluation is not counted. The image
// itself reaches the view through `onAlgorithmOutputChanged`.
void SliceToVolumeRegistrationController::evaluateAndShow()
{
	// The evaluations, the reslice and the run render on the GPU, and no
	// view's context need be current when a panel slot runs.
	if (!GL::ContextManager::get().makeCurrentOrLog("US.SliceToVolumeRegistration"))
		return;
	m_algorithm->evaluate();
	++m_evaluations;
	if (MainWindowBase* window = mainWindowBase(); window && m_algorithm->simulation())
		window->showStatusMessage(m_algorithm->simulation()->statusText, 0);
}

void SliceToVolumeRegistrationController::redraw()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

// Decides by mode and focus whether a rendering is due. If the focus moves from frame 3 to 5,
// single-frame mode renders frame 5, while all-frames mode only records the new focus. If the
// focus stays at 5 and other frames are selected, all-frames mode renders and single-frame mode
// does nothing. Without a sweep the focus counts as -1.
void SliceToVolumeRegistrationController::onSelectionChanged()
{
	UltrasoundSweep* sweep = m_algorithm->sweep();
	const int focus = sweep ? sweep->selection().focus() : -1;
	if (focus == m_lastFocus)
	{
		if (!m_algorithm->singleFrame())
			evaluateAndShow();
		return;
	}
	if (m_algorithm->singleFrame())
		evaluateAndShow();
	m_lastFocus = focus;
}

void SliceToVolumeRegistrationController::onUSRegSimilarityMeasure(int val)
{
	// The old picture belongs to the previous measure. It is removed first so that it does not
	// stay on show if the evaluation below cannot run.
	if (m_resultView)
		m_resultView->setImage(nullptr);
	m_algorithm->setSimilarityMeasure(val);
	const bool ml = val == kMLMeasure;
	m_form->lineEditMLModelPath->setVisible(ml);
	m_form->label_5->setVisible(ml);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegSimGPU(bool flag)
{
	m_algorithm->setSimGPU(flag);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegLC2PatchSize(int size)
{
	m_algorithm->setLC2PatchSize(size);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegDownsampling(int factor)
{
	m_algorithm->setDownsampling(factor);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegLC2DebugOut(bool flag)
{
	m_algorithm->setLC2DebugOut(flag);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegSingleFrame(bool flag)
{
	m_algorithm->setSingleFrame(flag);
	// A view that was never shown has no place in the layout yet.
	if (flag && m_resultView && !m_resultView->isVisible())
		m_resultView->setVisible(true);
	evaluateAndShow();
}

// The percent sliders deliver whole numbers from 0 to 100 and, with Qt's default tracking, one
// signal per step while dragging, so each step costs a rendering.
void SliceToVolumeRegistrationController::onUSRegAttenuation(int value)
{
	m_algorithm->setAttenuation(value);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegGain(int value)
{
	m_algorithm->setGain(value);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegDeformation(int value)
{
	m_algorithm->setDeformation(value);
	evaluateAndShow();
}

void SliceToVolumeRegistrationController::onUSRegCompression(int value)
{
	m_algorithm->setCompression(value);
	evaluateAndShow();
}

// Concerns the volume's deformation alone. With none attached, or one of another type, the cast
// gives null and the flag has no effect. Nothing is rendered here.
void SliceToVolumeRegistrationController::onUSRegDefOrigin(bool flag)
{
	if (auto* probe = dynamic_cast<GlProbeDeformation*>(m_algorithm->volume()->deformation().get()))
		probe->setModifyProbeParameters(flag);
}

// Unlike `onAlgorithmParametersChanged` this lets the widgets emit: each one whose value differs
// runs its slot, which sets the algorithm again and evaluates. With all values equal Qt emits
// nothing and no rendering follows.
void SliceToVolumeRegistrationController::onUSRegUpdateGUI()
{
	Form& f = *m_form;
	f.spinBoxUSRegPatchSize->setValue(m_algorithm->LC2PatchSize());
	f.spinBoxUSRegDownsample->setValue(m_algorithm->downsampling());
	f.checkBoxUSRegShowLC2->setChecked(m_algorithm->LC2DebugOut());
	f.checkBoxUSRegSingle->setChecked(m_algorithm->singleFrame());
	f.horizontalSliderUSRegAttenuation->setValue(m_algorithm->attenuation());
	f.horizontalSliderUSRegGain->setValue(m_algorithm->gain());
	f.horizontalSliderUSRegDeformation->setValue(m_algorithm->deformation());
}

void SliceToVolumeRegistrationController::onUSRegDeformable(bool flag)
{
	m_algorithm->setDeformable(flag);
	// Switching on may have created a new deformation, which has no listener yet. After switching
	// off there may be none left, and the call returns at once.
	listenToDeformation();
	redraw();
}

// No `evaluateAndShow` follows, since `setMoveVolume` renders by itself and announces the change,
// which refreshes the widgets.
void SliceToVolumeRegistrationController::onUSRegMoveVolume(bool flag) { m_algorithm->setMoveVolume(flag); }

void SliceToVolumeRegistrationController::onUSRegShowSim(bool flag)
{
	m_algorithm->setSimulationMode(flag);
	evaluateAndShow();
}

// View updates also come for reasons other than a moved volume; `volMatChanged` filters those out
// so that they do not cost a rendering. All-frames mode does not follow the mouse at all.
void SliceToVolumeRegistrationController::onInteractiveUpdate()
{
	if (m_algorithm->singleFrame() && m_algorithm->volMatChanged())
		evaluateAndShow();
}

void SliceToVolumeRegistrationController::onReslice()
{
	GlUltrasoundSimulation* simulation = m_algorithm->simulation();
	MainWindowBase* window = mainWindowBase();
	// The context is requested last, so it is switched only when there is a simulation to render
	// with and a window to take the result.
	if (!simulation || !window || !GL::ContextManager::get().makeCurrentOrLog("US.SliceToVolumeRegistration"))
		return;
	std::unique_ptr<SharedImageSet> simulated = simulation->simulateSweep(m_form->checkBoxResliceInvert->isChecked());
	// A failed inversion of the deformation fields returns nothing; an empty
	// set would only be a nameless item without frames in the data list.
	if (!simulated || simulated->size() == 0)
	{
		Log::log(Log::Warning, kLogCategory, "The simulation of the sweep produced no frames; nothing was added.");
		return;
	}
	// The frames change owner twice: from the simulation's return value to the list, and with the
	// list to the main window, which adds them to the data.
	OwningDataList list;
	list.add(std::move(simulated));
	window->addData(std::move(list), "", "");
}

// Runs at each edit of the text, so the algorithm may briefly hold an incomplete path. No
// evaluation is started from here for that reason.
void SliceToVolumeRegistrationController::onMLModelFilePath()
{
	m_algorithm->setMLModelFilePath(m_form->lineEditMLModelPath->text().toStdString());
}

// Names the dialog's parameters in the order of the optimiser's vector: pose, nine for
// calibration, temporal offset and frame size, n for the motion, and three at the end. With n = 3
// that makes 15 names after the affine ones. The order must stay that of the vector `evaluate`
// reads, or values would land in the wrong group.
void SliceToVolumeRegistrationController::onNumMotionParsChanged(int n)
{
	if (!m_dialog)
		return;
	m_dialog->addAffineParameters(true);
	for (const char* name : {"Cal. Trans. X", "Cal. Trans. Y", "Cal. Trans. Z", "Cal. Rot. X", "Cal. Rot. Y", "Cal. Rot. Z", "Cal. Temporal", "Cal. Size X",
	                         "Cal. Size Y"})
		m_dialog->addParameter(name, false, false);
	for (int i = 1; i <= n; ++i)
		m_dialog->addParameter(QString("Sweep Motion %1").arg(i).toStdString(), false, true);
	for (const char* name : {"Deformation", "Compression", "Gating Offset"})
		m_dialog->addParameter(name, false, false);
}

void SliceToVolumeRegistrationController::onRunOptimization(bool onlyMotionParameters)
{
	if (!m_dialog)
		return;
	// The first six entries are the rigid pose. They are deselected for a run on the motion alone
	// and selected otherwise; the selection of the remaining parameters stays as the user left it.
	for (int i = 0; i < 6; ++i)
		m_dialog->setSelected(i, !onlyMotionParameters);
	// Lets the dialog show the changed selection before the run occupies this thread.
	QApplication::processEvents();
	onRunUltrasoundReg();
}

void SliceToVolumeRegistrationController::plotProgress()
{
	auto* optimizer = m_algorithm->optimizer();
	if (!optimizer || !m_plotView)
		return;
	GlPlotView& plot = m_plotView->plot();
	const int count = optimizer->numberOfEvaluations();
	// The optimiser's count restarts with a new search, so a smaller count than the last one
	// plotted marks a new curve: after 40 evaluations a count of 1 clears the plot first.
	if (count < m_lastPlotted)
	{
		plot.clear();
		plot.addPlot2d(std::vector<double>{}, std::vector<double>{}, "g-", false, false);
		plot.addPlot2d(std::vector<double>{}, std::vector<double>{}, "r-", false, false);
	}
	m_lastPlotted = count;
	// The plot itself stores the curve. Its first series is read back, extended by the new point
	// and drawn again, which is why it must be fetched before `clear`.
	std::vector<GlPlotView::Series> series = plot.series();
	std::vector<double> x, y;
	if (!series.empty())
	{
		x = series[0].x;
		y = series[0].y;
	}
	x.push_back(count);
	y.push_back(m_algorithm->lastResult());
	plot.clear();
	plot.addPlot2d(x, y, "g-", false, true);
	plot.addPlot2d(series.size() > 1 ? series[1].x : std::vector<double>{}, series.size() > 1 ? series[1].y : std::vector<double>{}, "r-", false, false);
}

// Runs the registration on the calling thread and returns when it is over. The progress signal,
// not a timer, drives the plot in the meantime.
void SliceToVolumeRegistrationController::onRunUltrasoundReg()
{
	if (!GL::ContextManager::get().makeCurrentOrLog("US.SliceToVolumeRegistration"))
		return;
	MainWindowBase* window = mainWindowBase();
	Progress* outer = window ? &window->progress() : nullptr;
	// The busy task keeps the application's progress shown for the whole run;
	// the optimiser's task nests below it and every one of its steps is an
	// evaluation to plot.
	std::unique_ptr<Progress::Task> busy = outer ? outer->addTask(0, "") : nullptr;
	NestedProgress progress(outer);
	progress.progressChanged.connect(this, [this](const Progress::Task*) { plotProgress(); });

	// Without a dialog, or if it makes no optimiser, the algorithm keeps the one it has or falls
	// back to its default. The run then starts all the same, only without the progress settings
	// made below.
	std::shared_ptr<OptimizerNL> optimizer = m_dialog ? m_dialog->createOptimizer(true) : nullptr;
	if (optimizer)
	{
		optimizer->setProgressText("Registering...");
		// Every evaluation advances the task, so every evaluation is plotted.
		optimizer->setProgressBetter(false);
		optimizer->setProgress(&progress);
		if (m_plotView)
		{
			m_plotView->plot().clear();
			m_plotView->plot().addPlot2d(std::vector<double>{}, std::vector<double>{}, "g-", false, false);
			m_plotView->plot().addPlot2d(std::vector<double>{}, std::vector<double>{}, "r-", false, false);
		}
		m_lastPlotted = 0;
		m_algorithm->setOptimizer(optimizer);
	}
	clearPanelFailure(this);
	const PanelRun run = computeFromPanel(*m_algorithm);
	// Has to be read before `busy` is reset, as the task that knows of the cancel is gone
	// afterwards.
	const bool canceled = (optimizer && optimizer->wasCanceled()) || (busy && busy->wasCanceled());
	// The algorithm shares the optimiser and keeps it beyond this method, while `progress` is a
	// local object; the pointer must be taken back before that ends.
	if (optimizer)
		optimizer->setProgress(nullptr);
	// Ends the busy display now, or it would stay up behind the message box until the user closed
	// that.
	busy.reset();

	onAlgorithmParametersChanged();
	// Only a cancel holds the signal back; a failed run emits it as well, before the failure is
	// reported.
	if (!canceled)
		emit registrationFinished();
	if (run.failed())
	{
		// Why it failed stays in the panel and on the status bar once the box is closed.
		showPanelFailure(this, window, "Registration failed: " + run.reason);
		QMessageBox box(QMessageBox::Warning, QString::fromStdString(m_algorithm->factoryInfo().name), "Could not compute registration!",
		                QMessageBox::Ok, window ? static_cast<QWidget*>(window) : this);
		box.setInformativeText(QString::fromStdString(run.reason));
		box.exec();
	}
}

// Connects to the current deformation at most once. The map remembers the connection per address:
// a live one is kept, since a second would handle each event twice, and a missing or broken one is
// replaced. It can be called after any change that may bring a new deformation.
void SliceToVolumeRegistrationController::listenToDeformation()
{
	ParametricDeformation* deformation = m_algorithm->defInstance();
	if (!deformation)
		return;
	// A deformation made after another was dropped may lie at its address.
	auto& connection = m_listenedDeformations[deformation];
	if (connection && connection->isConnected())
		return;
	connection = deformation->notifyListeners.connect(this, [this](DeformationEvent event) { onDeformationEvent(event); });
}

// Carries a change made on the probe deformation itself into sliders, labels and simulation. The
// sliders are set silently, as their slots would write the rounded value to the algorithm and
// render in the middle of the event.
void SliceToVolumeRegistrationController::onDeformationEvent(const DeformationEvent& event)
{
	const auto* probe = dynamic_cast<const GlProbeDeformation*>(event.deformation);
	if (!probe)
		return;
	std::vector<double> p;
	probe->parameters(p);
	if (p.size() < 2)
		return;
	// Parameter 0 is the compression and 1 the deformation, both in percent. Adding 0.5 before the
	// cut rounds values from zero up: 37.6 becomes 38.
	const int compression = static_cast<int>(p[0] + 0.5);
	const int deformation = static_cast<int>(p[1] + 0.5);
	QtHelpers::setSilent(m_form->horizontalSliderUSRegCompression, compression);
	QtHelpers::setSilent(m_form->horizontalSliderUSRegDeformation, deformation);
	m_form->labelCompression->setNum(compression);
	m_form->labelDeformation->setNum(deformation);
	if (GlUltrasoundSimulation* simulation = m_algorithm->simulation())
	{
		// The simulation receives the unrounded value as a fraction, so 37.6 percent arrives as
		// 0.376 although the slider shows 38.
		simulation->compression = static_cast<float>(p[0] * 0.01);
		simulation->deformation = static_cast<float>(p[1] * 0.01);
	}
}

}    // namespace Talvoren::US
