/*
 * Shows the settings and tissue constants of an UltrasoundSimulationHybrid in a Qt panel, writes
 * user edits back to it and starts its sweep simulation. The constructor builds the widgets; init
 * must follow, since it connects them and loads the algorithm's values. An edit arrives in
 * onParsChanged, which finds the writer stored for the sending control in m_writers and runs it.
 * updateGUI goes the other way, with m_updating raised so that a refresh is not written back. The
 * tissue boxes have no writers: their values wait for the save button. The panel of the synthetic
 * sweep algorithm is created here too and handed to the main window when there is one.
 */
#include "us/simulation/UltrasoundSimulationHybridController.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/FactoryRegistry.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include <QAction>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QCoreApplication>
#include <QDoubleSpinBox>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QVBoxLayout>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>
#include <vector>

namespace Talvoren::US {

namespace {

// Translates for the free helpers below. Inside the panel's own methods the name tr finds the
// class member first, so this function is not the one they call.
QString tr(const char* text)
{
	return QCoreApplication::translate("UltrasoundSimulationHybridController", text);
}

// Makes a box with its range and format but without a setting: until updateGUI loads one, it
// stands at 0 or the nearest end of its range. The box belongs to `parent`, which deletes it.
// `suffix` and `toolTip` are translated here, so callers pass the plain text.
QDoubleSpinBox* doubleBox(QWidget* parent, const char* name, double minimum, double maximum, double step, int decimals,
                          const char* suffix = nullptr, const char* toolTip = nullptr)
{
	auto* box = new QDoubleSpinBox(parent);
	box->setObjectName(name);
	// The decimals come before the range because Qt rounds minimum and maximum to the decimals in
	// force, two by default. With 4 decimals set first, a minimum of 0.0001 is kept as it is.
	box->setDecimals(decimals);
	box->setMinimum(minimum);
	box->setMaximum(maximum);
	box->setSingleStep(step);
	if (suffix)
		box->setSuffix(tr(suffix));
	if (toolTip)
		box->setToolTip(tr(toolTip));
	return box;
}

// The whole-number counterpart of doubleBox, with the same ownership and the same provisional
// value until updateGUI runs.
QSpinBox* spinBox(QWidget* parent, const char* name, int minimum, int maximum, int step, const char* toolTip = nullptr)
{
	auto* box = new QSpinBox(parent);
	box->setObjectName(name);
	box->setMinimum(minimum);
	box->setMaximum(maximum);
	box->setSingleStep(step);
	if (toolTip)
		box->setToolTip(tr(toolTip));
	return box;
}

QLabel* label(QWidget* parent, const char* text, const char* name, const char* toolTip = nullptr)
{
	auto* l = new QLabel(tr(text), parent);
	l->setObjectName(name);
	if (toolTip)
		l->setToolTip(tr(toolTip));
	return l;
}

/// "%g": six significant digits, no trailing zeros.
QString shortNumber(double value)
{
	// For example 1540.5 stays "1540.5", while 1234567 becomes "1.23457e+06".
	return QString::number(value, 'g', 6);
}

/// "05 - CSF": the medium with two digits below 10, so that the texts sort by number.
QString mediumText(int medium, const std::string& name)
{
	// currentMedium reads the number back from this text, up to the first " -", so the separator
	// here and the parsing there must change together.
	return QString::fromStdString((medium < 10 ? "0" : "") + std::to_string(medium) + " - " + name);
}

}    // namespace

// The widgets that later methods need to reach. The pointers own nothing: the widgets are deleted
// through their Qt parents, and destroying the Form leaves them alone. They are null until setupUi
// has filled them.
struct UltrasoundSimulationHybridController::Form
{
	QWidget* widget = nullptr;
	// Simulation Parameters
	QGroupBox* groupSimulation = nullptr;
	QDoubleSpinBox* doubleSpinBoxElementHeight = nullptr;
	// Kept, unlike most plain captions, because init hides it together with its box.
	QLabel* labelSignalFreq = nullptr;
	QDoubleSpinBox* doubleSpinBox_signalFreq = nullptr;
	QSlider* sliderFocusDepth = nullptr;
	QLabel* label_focus = nullptr;
	QTabWidget* tabWidget = nullptr;
	// Ray
	QSpinBox* spinBoxScanLines = nullptr;
	QSpinBox* spinBoxElevationRayCount = nullptr;
	QSpinBox* spinBoxAxialRes = nullptr;
	QSpinBox* spinBoxMultipleReflection = nullptr;
	QDoubleSpinBox* doubleSpinBox_reflectFactor = nullptr;
	QDoubleSpinBox* doubleSpinBox_intensityThreshold = nullptr;
	QSlider* sliderSoundSpeed = nullptr;
	QLabel* labelSoundSpeed = nullptr;
	// Conv.
	QDoubleSpinBox* doubleSpinBox_textureSize = nullptr;
	QDoubleSpinBox* doubleSpinBox_attenuationScale = nullptr;
	QDoubleSpinBox* doubleSpinBox_waveWidth = nullptr;
	QDoubleSpinBox* doubleSpinBox_SxFactor = nullptr;
	QDoubleSpinBox* doubleSpinBox_beamSmoothness = nullptr;
	QDoubleSpinBox* doubleSpinBox_SyFactor = nullptr;
	QDoubleSpinBox* doubleSpinBox_intensityScale = nullptr;
	// Also kept so that init can hide it; the loop over the convolution boxes in setupUi picks it
	// out.
	QLabel* labelWavePerPulse = nullptr;
	QDoubleSpinBox* doubleSpinBox_wavePerPulse = nullptr;
	QComboBox* comboBoxConvolutionParallelRuns = nullptr;
	// Post.
	QDoubleSpinBox* doubleSpinBox_RFNoise = nullptr;
	QDoubleSpinBox* doubleSpinBox_TGCScale = nullptr;
	QDoubleSpinBox* doubleSpinBox_scaleExponent1 = nullptr;
	QDoubleSpinBox* doubleSpinBox_scaleExponent2 = nullptr;
	QDoubleSpinBox* doubleSpinBox_TGCAlpha = nullptr;
	QDoubleSpinBox* doubleSpinBox_rejectThreshold = nullptr;
	QLabel* labelHilbert = nullptr;
	QSpinBox* spinBoxHilbertLength = nullptr;
	QCheckBox* checkBoxEnvelope = nullptr;
	// AC.Prop.
	QComboBox* comboBox_Medium = nullptr;
	QDoubleSpinBox* doubleSpinBox_PropC = nullptr;
	QDoubleSpinBox* doubleSpinBox_PropZ = nullptr;
	QDoubleSpinBox* doubleSpinBox_PropA = nullptr;
	QDoubleSpinBox* doubleSpinBox_PropM0 = nullptr;
	QDoubleSpinBox* doubleSpinBox_PropM1 = nullptr;
	QDoubleSpinBox* doubleSpinBox_PropS0 = nullptr;
	QPushButton* pushButton_saveAcParam = nullptr;
	QPushButton* pushButton_resetAll = nullptr;
	// Slice
	QCheckBox* checkBoxSliceFlipX = nullptr;
	QCheckBox* checkBoxSliceFlipY = nullptr;
	QCheckBox* checkBoxDataFlipX = nullptr;
	QCheckBox* checkBoxDataFlipY = nullptr;

	QPushButton* pushButtonSweep = nullptr;
};

// Builds the widgets and the two slider read-outs only. Until init is called the controls show
// provisional values and edits do not reach the algorithm.
UltrasoundSimulationHybridController::UltrasoundSimulationHybridController(UltrasoundSimulationHybrid* algorithm)
    : QWidget(nullptr), AlgorithmController(algorithm), m_form(std::make_unique<Form>()), m_algorithm(algorithm)
{
	// Rejected here because the later methods dereference m_algorithm without a check.
	if (!algorithm)
		throw std::invalid_argument("The hybrid simulation panel needs its algorithm.");
	setupUi();
	// The number beside a slider follows it while it is dragged. These two connections do not
	// touch the algorithm; connectControls adds the ones that do.
	connect(m_form->sliderSoundSpeed, &QSlider::valueChanged, m_form->labelSoundSpeed, qOverload<int>(&QLabel::setNum));
	connect(m_form->sliderFocusDepth, &QSlider::valueChanged, m_form->label_focus, qOverload<int>(&QLabel::setNum));
}

// Two cases: a panel still held by m_ownedSweepPanel is deleted here, while one that was handed to
// the main window is removed through that window.
UltrasoundSimulationHybridController::~UltrasoundSimulationHybridController()
{
	// The sweep-definition panel works on the simulation's synthetic sweep
	// algorithm and must not outlive it in the application.
	if (m_ownedSweepPanel)
		m_ownedSweepPanel.reset();
	else if (m_sweepPanelWidget && m_sweepPanel && mainWindowBase())
		mainWindowBase()->removeController(m_sweepPanel);
}

// Hands out the panel only while m_sweepPanelWidget or the owning pointer is set; m_sweepPanel by
// itself is not taken as proof that the panel still exists.
SyntheticUltrasoundSweepController* UltrasoundSimulationHybridController::sweepDefinitionPanel() const
{
	return m_sweepPanelWidget || m_ownedSweepPanel ? m_sweepPanel : nullptr;
}

// Creates the widgets, their ranges and the layout without reading a single setting, so it can run
// before the algorithm's values are shown. The ranges chosen here limit what a user can enter;
// they do not limit what the algorithm may hold.
void UltrasoundSimulationHybridController::setupUi()
{
	Form& f = *m_form;
	if (objectName().isEmpty())
		setObjectName("UltrasoundSimulationHybridController");
	resize(748, 611);
	setWindowTitle(tr("Form"));
	auto* outer = new QGridLayout(this);
	outer->setContentsMargins(0, 0, 0, 0);
	f.widget = new QWidget(this);
	f.widget->setObjectName("widget");
	f.widget->setProperty("expandable", true);
	outer->addWidget(f.widget, 0, 0);
	auto* column = new QVBoxLayout(f.widget);

	// Simulation Parameters
	f.groupSimulation = new QGroupBox(tr("Simulation Parameters"), f.widget);
	f.groupSimulation->setObjectName("groupBoxSimulation");
	auto* simulation = new QGridLayout(f.groupSimulation);
	f.doubleSpinBoxElementHeight = doubleBox(f.groupSimulation, "doubleSpinBoxElementHeight", 0.1, 20, 0.1, 3, " mm");
	simulation->addWidget(label(f.groupSimulation, "Element Height", "labelElementHeight"), 0, 0);
	simulation->addWidget(f.doubleSpinBoxElementHeight, 0, 1, 1, 2);
	f.labelSignalFreq = label(f.groupSimulation, "Signal Freq.", "labelSignalFreq");
	f.doubleSpinBox_signalFreq = doubleBox(f.groupSimulation, "doubleSpinBox_signalFreq", 1, 30, 0.1, 3, " MHz");
	simulation->addWidget(f.labelSignalFreq, 1, 0);
	simulation->addWidget(f.doubleSpinBox_signalFreq, 1, 1, 1, 2);
	f.sliderFocusDepth = new QSlider(Qt::Horizontal, f.groupSimulation);
	f.sliderFocusDepth->setObjectName("sliderFocusDepth");
	// Whole millimetres only. A focus depth with a fraction is shown in full by label_focus, see
	// updateGUI.
	f.sliderFocusDepth->setRange(20, 120);
	f.label_focus = label(f.groupSimulation, "", "label_focus");
	simulation->addWidget(label(f.groupSimulation, "Focus Depth", "labelFocusDepth"), 2, 0);
	simulation->addWidget(f.sliderFocusDepth, 2, 1);
	simulation->addWidget(f.label_focus, 2, 2);
	simulation->addWidget(label(f.groupSimulation, "mm", "labelFocusUnit"), 2, 3);
	column->addWidget(f.groupSimulation);

	f.tabWidget = new QTabWidget(f.widget);
	f.tabWidget->setObjectName("tabWidget");
	f.tabWidget->setMovable(true);
	f.tabWidget->setTabsClosable(false);
	f.tabWidget->setDocumentMode(false);
	column->addWidget(f.tabWidget);

	// Ray
	auto* ray = new QWidget();
	ray->setObjectName("tabRay");
	auto* rayGrid = new QGridLayout(ray);
	f.spinBoxScanLines = spinBox(ray, "spinBoxScanLines", 1, 10000, 32);
	f.spinBoxElevationRayCount = spinBox(ray, "spinBoxElevationRayCount", 1, 50, 1);
	f.spinBoxAxialRes = spinBox(ray, "spinBoxAxialRes", 1, 10000, 100);
	f.spinBoxMultipleReflection = spinBox(ray, "spinBoxMultipleReflection", 0, 15, 1);
	f.doubleSpinBox_reflectFactor = doubleBox(ray, "doubleSpinBox_reflectFactor", 0.1, 99.99, 0.1, 1, nullptr,
	                                          "Affects the intensity of reflected rays");
	f.doubleSpinBox_intensityThreshold = doubleBox(ray, "doubleSpinBox_intensityThreshold", 0, 5, 0.000001, 8);
	rayGrid->addWidget(label(ray, "Scan Lines", "labelScanLines"), 0, 0);
	rayGrid->addWidget(f.spinBoxScanLines, 0, 1, 1, 2);
	rayGrid->addWidget(label(ray, "Elevation Rays ", "labelElevationRays"), 1, 0);
	rayGrid->addWidget(f.spinBoxElevationRayCount, 1, 1, 1, 2);
	rayGrid->addWidget(label(ray, "Axial Resolution ", "labelAxialRes"), 2, 0);
	rayGrid->addWidget(f.spinBoxAxialRes, 2, 1, 1, 2);
	rayGrid->addWidget(label(ray, "Multiple Reflections ", "labelMultipleReflection"), 3, 0);
	rayGrid->addWidget(f.spinBoxMultipleReflection, 3, 1, 1, 2);
	rayGrid->addWidget(label(ray, "Reflection Factor", "labelReflectFactor", "Affects the intensity of reflected rays"), 4, 0);
	rayGrid->addWidget(f.doubleSpinBox_reflectFactor, 4, 1, 1, 2);
	rayGrid->addWidget(label(ray, "Intensity Threshold ", "labelIntensityThreshold"), 5, 0);
	rayGrid->addWidget(f.doubleSpinBox_intensityThreshold, 5, 1, 1, 2);
	f.sliderSoundSpeed = new QSlider(Qt::Horizontal, ray);
	f.sliderSoundSpeed->setObjectName("sliderSoundSpeed");
	// Metres per second in whole steps; a sound speed outside 1450 to 1650 stops the slider at the
	// nearer end.
	f.sliderSoundSpeed->setRange(1450, 1650);
	f.sliderSoundSpeed->setSingleStep(1);
	f.sliderSoundSpeed->setPageStep(10);
	f.labelSoundSpeed = label(ray, "", "labelSoundSpeed");
	rayGrid->addWidget(label(ray, "Sound Speed", "labelSoundSpeedName"), 6, 0);
	rayGrid->addWidget(f.sliderSoundSpeed, 6, 1);
	rayGrid->addWidget(f.labelSoundSpeed, 6, 2);
	rayGrid->addWidget(label(ray, "m/s", "labelSoundSpeedUnit"), 6, 3);
	f.tabWidget->addTab(ray, tr("Ray"));

	// Conv.
	auto* conv = new QWidget();
	conv->setObjectName("tabConv");
	auto* convColumn = new QVBoxLayout(conv);
	auto* frame = new QFrame(conv);
	frame->setObjectName("frameConvolution");
	auto* convGrid = new QGridLayout(frame);
	// One row of the table below. `box` points at the Form's pointer rather than at a widget,
	// because the widget does not exist yet: the loop creates it and stores it through this
	// address.
	struct ConvBox
	{
		QDoubleSpinBox** box;
		const char* name;
		const char* text;
		double minimum, maximum, step;
		const char* toolTip;
	};
	// The order of the rows decides the place in the grid, filled from left to right in pairs.
	const ConvBox convBoxes[] = {
	    {&f.doubleSpinBox_textureSize, "doubleSpinBox_textureSize", "Texture Size", 0.5, 50, 0.5, "Scatterers texture size scale. 1/x [mm]"},
	    {&f.doubleSpinBox_attenuationScale, "doubleSpinBox_attenuationScale", "Atten.", 0.01, 10, 0.1, "Attenuation scale factor"},
	    {&f.doubleSpinBox_waveWidth, "doubleSpinBox_waveWidth", "Wave Width", 0.1, 5, 0.1, nullptr},
	    {&f.doubleSpinBox_SxFactor, "doubleSpinBox_SxFactor", "Sx Factor", 0.01, 100, 0.1, "Higher -> Focus"},
	    {&f.doubleSpinBox_beamSmoothness, "doubleSpinBox_beamSmoothness", "Smoothness", 0.1, 20, 0.1,
	     "The higher this is the beam shape is less curved"},
	    {&f.doubleSpinBox_SyFactor, "doubleSpinBox_SyFactor", "Sy Factor", 0.01, 100, 0.1, "Higher -> Focus"},
	    {&f.doubleSpinBox_intensityScale, "doubleSpinBox_intensityScale", "Intensity", 0.1, 100, 0.1, "Noise intensity scale"},
	    {&f.doubleSpinBox_wavePerPulse, "doubleSpinBox_wavePerPulse", "Osc. Pulse", 1, 5, 0.1, nullptr},
	};
	// The bound is the number of rows in convBoxes, so a row added or removed there needs the same
	// change here.
	for (int i = 0; i < 8; ++i)
	{
		const ConvBox& c = convBoxes[i];
		*c.box = doubleBox(frame, c.name, c.minimum, c.maximum, c.step, 3, nullptr, c.toolTip);
		QLabel* l = label(frame, c.text, (std::string("label_") + c.name).c_str(), c.toolTip);
		// The row just stored its box in the Form, so comparing the pointers tells whether this is
		// the pulse row, whose caption init has to hide.
		if (*c.box == f.doubleSpinBox_wavePerPulse)
			f.labelWavePerPulse = l;
		// Two caption and box pairs per grid row. Row i = 5 (Sy Factor) gives 5 / 2 = 2 and (5 %
		// 2) * 2 = 2, so its caption lands in row 2, column 2 and its box in column 3.
		convGrid->addWidget(l, i / 2, (i % 2) * 2);
		convGrid->addWidget(*c.box, i / 2, (i % 2) * 2 + 1);
	}
	convColumn->addWidget(frame);
	f.comboBoxConvolutionParallelRuns = new QComboBox(conv);
	// Left empty here; init adds the entries, and their index is the number of runs.
	f.comboBoxConvolutionParallelRuns->setObjectName("comboBoxConvolutionParallelRuns");
	convColumn->addWidget(f.comboBoxConvolutionParallelRuns);
	f.tabWidget->addTab(conv, tr(" Conv."));

	// Post.
	auto* post = new QWidget();
	post->setObjectName("tabPost");
	auto* postColumn = new QVBoxLayout(post);
	auto* postGrid = new QGridLayout();
	f.doubleSpinBox_RFNoise = doubleBox(post, "doubleSpinBox_RFNoise", 0, 10, 0.000001, 6, nullptr, "Added to the RF data before TGC");
	f.doubleSpinBox_TGCScale = doubleBox(post, "doubleSpinBox_TGCScale", 0.0001, 100, 0.1, 4, nullptr, "Coefficient of the TGC's exponent term");
	f.doubleSpinBox_scaleExponent1 = doubleBox(post, "doubleSpinBox_scaleExponent1", 1, 10, 0.1, 3);
	f.doubleSpinBox_scaleExponent2 = doubleBox(post, "doubleSpinBox_scaleExponent2", 0.01, 100, 0.1, 3);
	postGrid->addWidget(label(post, "RF Noise:", "labelRFNoise", "Added to the RF data before TGC"), 0, 0);
	postGrid->addWidget(f.doubleSpinBox_RFNoise, 0, 1);
	postGrid->addWidget(label(post, "TGC Scale:", "labelTGCScale", "Coefficient of the TGC's exponent term"), 1, 0);
	postGrid->addWidget(f.doubleSpinBox_TGCScale, 1, 1);
	postGrid->addWidget(label(post, "Scale Exp. 1:", "labelScaleExponent1"), 2, 0);
	postGrid->addWidget(f.doubleSpinBox_scaleExponent1, 2, 1);
	postGrid->addWidget(label(post, "Scale Exp. 2:", "labelScaleExponent2"), 3, 0);
	postGrid->addWidget(f.doubleSpinBox_scaleExponent2, 3, 1);
	postColumn->addLayout(postGrid);
	auto* postGrid2 = new QGridLayout();
	const char* const tgcTip = "Default attenuation coefficient for the TGC";
	f.doubleSpinBox_TGCAlpha = doubleBox(post, "doubleSpinBox_TGCAlpha", 0.0001, 10, 0.1, 4, nullptr, tgcTip);
	postGrid2->addWidget(label(post, "TGC Alpha:", "labelTGCAlpha", tgcTip), 0, 0);
	postGrid2->addWidget(f.doubleSpinBox_TGCAlpha, 0, 1);
	postGrid2->addWidget(label(post, "dB/(MHz.cm)", "labelTGCAlphaUnit", tgcTip), 0, 2);
	const char* const rejectTip = "Signals under this value are ignored";
	f.doubleSpinBox_rejectThreshold =
	    doubleBox(post, "doubleSpinBox_rejectThreshold", 0, 10, 0.0001, 6, nullptr, "Signal amplitude under this value is ignored");
	postGrid2->addWidget(label(post, "Reject Threshold:", "labelRejectThreshold", rejectTip), 1, 0);
	postGrid2->addWidget(f.doubleSpinBox_rejectThreshold, 1, 1);
	postGrid2->addWidget(label(post, "", "labelRejectThresholdUnit", rejectTip), 1, 2);
	const char* const hilbertTip = "Hilbert filter length - Must be even";
	f.labelHilbert = label(post, "Hilbert:", "labelHilbert", hilbertTip);
	// From the minimum of 2 the arrows move in steps of 2 and so pass through even lengths.
	f.spinBoxHilbertLength = spinBox(post, "spinBoxHilbertLength", 2, 1000, 2, hilbertTip);
	postGrid2->addWidget(f.labelHilbert, 2, 0);
	postGrid2->addWidget(f.spinBoxHilbertLength, 2, 1);
	f.checkBoxEnvelope = new QCheckBox(tr("Envelope"), post);
	f.checkBoxEnvelope->setObjectName("checkBoxEnvelope");
	postGrid2->addWidget(f.checkBoxEnvelope, 3, 0);
	postColumn->addLayout(postGrid2);
	postColumn->addStretch();
	connect(f.checkBoxEnvelope, &QCheckBox::clicked, f.spinBoxHilbertLength, &QWidget::setEnabled);
	connect(f.checkBoxEnvelope, &QCheckBox::clicked, f.labelHilbert, &QWidget::setEnabled);
	f.tabWidget->addTab(post, tr("Post."));

	// AC.Prop.: the tissue editor
	auto* tissue = new QWidget();
	tissue->setObjectName("tabAcProp");
	auto* tissueColumn = new QVBoxLayout(tissue);
	f.comboBox_Medium = new QComboBox(tissue);
	f.comboBox_Medium->setObjectName("comboBox_Medium");
	tissueColumn->addWidget(f.comboBox_Medium);
	auto* tissueGrid = new QGridLayout();
	// Like ConvBox, with a unit caption, decimals and a suffix that differ from row to row. `unit`
	// may be null, and the third column then stays empty.
	struct TissueBox
	{
		QDoubleSpinBox** box;
		const char* name;
		const char* text;
		const char* unit;
		double minimum, maximum, step;
		int decimals;
		const char* suffix;
		const char* toolTip;
	};
	// The impedance is edited in units of 100000, hence the suffix "e5". updateAcParam divides by
	// that factor and onSaveAcParam multiplies by it, so the three places belong together.
	const TissueBox tissueBoxes[] = {
	    {&f.doubleSpinBox_PropC, "doubleSpinBox_PropC", "c: ", "m/s", 100, 10000, 1, 2, nullptr, "Speed of sound in the tissue [m/s]"},
	    {&f.doubleSpinBox_PropZ, "doubleSpinBox_PropZ", "z: ", "g/(cm2.s)", 0, 100, 0.1, 5, "e5", "Acoustic impedance [g/(cm2.s)]"},
	    {&f.doubleSpinBox_PropA, "doubleSpinBox_PropA", "a: ", "dB/(MHz.cm)", 0, 100, 0.1, 4, nullptr, "Attenuation coefficient [dB/(MHz.cm)]"},
	    {&f.doubleSpinBox_PropM0, "doubleSpinBox_PropM0", "m0: ", nullptr, -2, 2, 0.01, 3, nullptr, nullptr},
	    {&f.doubleSpinBox_PropM1, "doubleSpinBox_PropM1", "m1: ", nullptr, -2, 2, 0.01, 3, nullptr, nullptr},
	    {&f.doubleSpinBox_PropS0, "doubleSpinBox_PropS0", "s0: ", nullptr, -2, 2, 0.01, 3, nullptr, nullptr},
	};
	// Runs over the six rows of tissueBoxes; the row index is also the grid row.
	for (int i = 0; i < 6; ++i)
	{
		const TissueBox& t = tissueBoxes[i];
		*t.box = doubleBox(tissue, t.name, t.minimum, t.maximum, t.step, t.decimals, t.suffix, t.toolTip);
		tissueGrid->addWidget(label(tissue, t.text, (std::string("label_") + t.name).c_str(), t.toolTip), i, 0);
		tissueGrid->addWidget(*t.box, i, 1);
		if (t.unit)
			tissueGrid->addWidget(label(tissue, t.unit, (std::string("unit_") + t.name).c_str(), t.toolTip), i, 2);
	}
	tissueColumn->addLayout(tissueGrid);
	auto* tissueButtons = new QHBoxLayout();
	f.pushButton_saveAcParam = new QPushButton(tr("Save Current Tissue"), tissue);
	f.pushButton_saveAcParam->setObjectName("pushButton_saveAcParam");
	f.pushButton_resetAll = new QPushButton(tr("Reset All Tissues"), tissue);
	f.pushButton_resetAll->setObjectName("pushButton_resetAll");
	tissueButtons->addWidget(f.pushButton_saveAcParam);
	tissueButtons->addWidget(f.pushButton_resetAll);
	tissueColumn->addLayout(tissueButtons);
	tissueColumn->addStretch();
	connect(f.pushButton_saveAcParam, &QPushButton::clicked, this, &UltrasoundSimulationHybridController::onSaveAcParam);
	connect(f.pushButton_resetAll, &QPushButton::clicked, this, &UltrasoundSimulationHybridController::onResetAcParam);
	f.tabWidget->addTab(tissue, tr("AC.Prop."));

	// Slice
	auto* slice = new QWidget();
	slice->setObjectName("tabSlice");
	auto* sliceColumn = new QVBoxLayout(slice);
	// `x` and `y` are references to the Form's pointers, so the two boxes made here end up in the
	// Form.
	auto flipGroup = [&](const char* title, const char* name, QCheckBox*& x, QCheckBox*& y, const char* xName, const char* yName) {
		auto* group = new QGroupBox(tr(title), slice);
		group->setObjectName(name);
		auto* row = new QHBoxLayout(group);
		x = new QCheckBox(tr("X"), group);
		x->setObjectName(xName);
		y = new QCheckBox(tr("Y"), group);
		y->setObjectName(yName);
		row->addWidget(x);
		row->addWidget(y);
		sliceColumn->addWidget(group);
	};
	flipGroup("Flip Slice", "groupBoxFlipSlice", f.checkBoxSliceFlipX, f.checkBoxSliceFlipY, "checkBoxSliceFlipX", "checkBoxSliceFlipY");
	flipGroup("Flip Final Data", "groupBoxFlipData", f.checkBoxDataFlipX, f.checkBoxDataFlipY, "checkBoxDataFlipX", "checkBoxDataFlipY");
	sliceColumn->addStretch();
	f.tabWidget->addTab(slice, tr("Slice"));
	f.tabWidget->setCurrentIndex(0);

	auto* buttons = new QHBoxLayout();
	f.pushButtonSweep = new QPushButton(tr("Simulate Sweep"), f.widget);
	f.pushButtonSweep->setObjectName("pushButtonSweep");
	buttons->addWidget(f.pushButtonSweep);
	column->addLayout(buttons);
}

// Fills, connects and loads the panel. The order matters: lists first, then connections, then
// values. The main window has to be set before this call, because setUpSweepDefinitionPanel asks
// for it and otherwise keeps the sweep panel in this object.
void UltrasoundSimulationHybridController::init()
{
	if (DefaultControllerDecorator* decorator = getDecorator())
		decorator->addMenuActionPopulator([this](QMenu& menu) { addConfigurationMenuActions(menu); });
	Form& f = *m_form;
	// The entry at index k stands for k runs, with 0 for no convolution. The writer in
	// connectControls and the display in updateGUI both use the index directly as the setting, so
	// entries must not be reordered.
	for (int k = 0; k <= 4; ++k)
		f.comboBoxConvolutionParallelRuns->addItem(k == 0 ? tr("Do not use convolution")
		                                                  : tr("Run convolution in %1 sub-runs%2").arg(k).arg(k == 2 ? tr(" (default)") : QString()));
	f.comboBoxConvolutionParallelRuns->setCurrentIndex(2);
	// Connected only after the combo box is filled: adding the first entry and selecting index 2
	// both change its current index, which would otherwise write a run count over the algorithm's
	// own.
	connectControls();
	fillMediumList();
	// The signal frequency and the oscillations per pulse are not offered to the user. Their boxes
	// stay connected and refreshed, and the algorithm's values are passed on unchanged when
	// another setting of the same group is written.
	f.labelSignalFreq->hide();
	f.doubleSpinBox_signalFreq->hide();
	f.labelWavePerPulse->hide();
	f.doubleSpinBox_wavePerPulse->hide();
	setUpSweepDefinitionPanel();
	// Only shown: a setting is written when the user changes its control.
	updateGUI();
}

// Gives each setting control a writer that puts its value into the algorithm. The writers read the
// control when they run, so the value carried by the signal is not needed and one slot,
// onParsChanged, serves signals of different types.
void UltrasoundSimulationHybridController::connectControls()
{
	Form& f = *m_form;
	UltrasoundSimulationHybrid& a = *m_algorithm;
	// Registers `write` under the control's address, the same key that onParsChanged looks up with
	// sender(). A control has one writer: registering it a second time would replace the writer
	// but add a second connection.
	auto watch = [this](auto* control, auto signal, std::function<void()> write) {
		connect(control, signal, this, &UltrasoundSimulationHybridController::onParsChanged);
		m_writers[control] = std::move(write);
	};
	// Each grouped setter gets the algorithm's own values for everything but
	// the changed setting; the gain (a whole number in the setter) and the
	// two single-precision ray settings are put back exactly afterwards.
	auto simulation = [&a](auto change) {
		// The capture of `a` refers to the algorithm itself and not to the local name, so the
		// writers stay usable after this method returns, for as long as the algorithm lives.
		return [&a, change] {
			// Read when the control changes and not when it is connected, so settings altered in
			// between, for example by a pasted configuration, are not set back.
			double eh = a.elementsHeight, sf = a.signalFreq, ss = a.soundSpeed, fd = a.focusDepth;
			const double gain = a.gain;
			change(eh, sf, ss, fd);
			// The 0 only fills the gain argument. The setter takes an int, which would cut a gain
			// of 2.5 to 2, so the double saved above is stored again on the next line.
			a.setSimulationParams(eh, sf, 0, ss, fd);
			a.gain = gain;
		};
	};
	auto rays = [&a](auto change) {
		return [&a, change] {
			int lc = a.linesCount, er = a.elevationRayCount, ap = a.axialSamplePoints, mr = a.multReflection;
			double it = a.intensityThreshold, rf = a.reflectFactor;
			change(lc, er, ap, mr, it, rf);
			// The casts lose digits: 0.000001 comes back from float as about 0.00000099999999747.
			// The two assignments that follow put the double values in place again.
			a.setRayTracingParams(lc, er, ap, mr, static_cast<float>(it), static_cast<float>(rf));
			a.intensityThreshold = it;
			a.reflectFactor = rf;
		};
	};
	// Named fields instead of nine references, so that a change function can touch one value
	// without listing the others.
	struct Convolution
	{
		double waveWidth, wavePerPulse, noiseSizeScale, noiseIntensityScale, SxFactor, SyFactor, attenuation, beamSmoothness;
		int runs;
	};
	// Takes a copy of the nine settings, lets `change` alter it and passes the whole group on. The
	// initialiser goes by position, so its order has to match the fields of Convolution.
	auto convolution = [&a](auto change) {
		return [&a, change] {
			Convolution c{a.waveWidth, a.wavePerPulse, a.noiseSizeScale, a.noiseIntensityScale, a.SxFactor, a.SyFactor, a.attenuationCoefficient,
			              a.beamSmoothness, a.convolutionParallelRuns};
			change(c);
			a.setConvolutionParams(c.waveWidth, c.wavePerPulse, c.noiseSizeScale, c.noiseIntensityScale, c.SxFactor, c.SyFactor, c.attenuation,
			                       c.beamSmoothness, c.runs);
		};
	};
	struct Post
	{
		double RFNoise, TGCScaleFactor, TGCAlpha, rejectThreshold, scaleExponent1, scaleExponent2;
	};
	// Works as the convolution group does; here too the initialiser depends on the field order of
	// Post.
	auto postProcessing = [&a](auto change) {
		return [&a, change] {
			Post p{a.RFNoise, a.TGCScaleFactor, a.TGCAlpha, a.rejectThreshold, a.scaleExponent1, a.scaleExponent2};
			change(p);
			a.setPostProcessingParams(p.RFNoise, p.TGCScaleFactor, p.TGCAlpha, p.rejectThreshold, p.scaleExponent1, p.scaleExponent2);
		};
	};
	// `which` is the index in the algorithm's flips: 0 and 1 flip the slice in x and y, 2 and 3
	// the final data. setFlip takes them in the same order.
	auto flip = [&a](int which, QCheckBox* box) {
		return [&a, which, box] {
			auto flips = a.flips;
			flips[static_cast<size_t>(which)] = box->isChecked();
			a.setFlip(flips[0], flips[1], flips[2], flips[3]);
		};
	};
	// qOverload picks the signal with the number, since some Qt versions also declare a
	// valueChanged that carries the text.
	const auto intChanged = qOverload<int>(&QSpinBox::valueChanged);
	const auto doubleChanged = qOverload<double>(&QDoubleSpinBox::valueChanged);

	// Each change function assigns one of the references it gets. Moving this slider to 1500 sets
	// ss to 1500, and the element height, frequency and focus depth go back to the setter as they
	// were read.
	watch(f.sliderSoundSpeed, &QSlider::valueChanged, simulation([s = f.sliderSoundSpeed](double&, double&, double& ss, double&) { ss = s->value(); }));
	watch(f.sliderFocusDepth, &QSlider::valueChanged, simulation([s = f.sliderFocusDepth](double&, double&, double&, double& fd) { fd = s->value(); }));
	watch(f.spinBoxAxialRes, intChanged, rays([b = f.spinBoxAxialRes](int&, int&, int& ap, int&, double&, double&) { ap = b->value(); }));
	watch(f.spinBoxElevationRayCount, intChanged,
	      rays([b = f.spinBoxElevationRayCount](int&, int& er, int&, int&, double&, double&) { er = b->value(); }));
	watch(f.spinBoxMultipleReflection, intChanged,
	      rays([b = f.spinBoxMultipleReflection](int&, int&, int&, int& mr, double&, double&) { mr = b->value(); }));
	watch(f.spinBoxScanLines, intChanged, rays([b = f.spinBoxScanLines](int& lc, int&, int&, int&, double&, double&) { lc = b->value(); }));
	watch(f.doubleSpinBoxElementHeight, doubleChanged,
	      simulation([b = f.doubleSpinBoxElementHeight](double& eh, double&, double&, double&) { eh = b->value(); }));
	watch(f.doubleSpinBox_intensityThreshold, doubleChanged,
	      rays([b = f.doubleSpinBox_intensityThreshold](int&, int&, int&, int&, double& it, double&) { it = b->value(); }));
	watch(f.doubleSpinBox_attenuationScale, doubleChanged,
	      convolution([b = f.doubleSpinBox_attenuationScale](Convolution& c) { c.attenuation = b->value(); }));
	watch(f.doubleSpinBox_signalFreq, doubleChanged, simulation([b = f.doubleSpinBox_signalFreq](double&, double& sf, double&, double&) { sf = b->value(); }));
	watch(f.doubleSpinBox_waveWidth, doubleChanged, convolution([b = f.doubleSpinBox_waveWidth](Convolution& c) { c.waveWidth = b->value(); }));
	watch(f.doubleSpinBox_wavePerPulse, doubleChanged, convolution([b = f.doubleSpinBox_wavePerPulse](Convolution& c) { c.wavePerPulse = b->value(); }));
	watch(f.doubleSpinBox_textureSize, doubleChanged, convolution([b = f.doubleSpinBox_textureSize](Convolution& c) { c.noiseSizeScale = b->value(); }));
	watch(f.doubleSpinBox_intensityScale, doubleChanged,
	      convolution([b = f.doubleSpinBox_intensityScale](Convolution& c) { c.noiseIntensityScale = b->value(); }));
	watch(f.doubleSpinBox_SxFactor, doubleChanged, convolution([b = f.doubleSpinBox_SxFactor](Convolution& c) { c.SxFactor = b->value(); }));
	watch(f.doubleSpinBox_SyFactor, doubleChanged, convolution([b = f.doubleSpinBox_SyFactor](Convolution& c) { c.SyFactor = b->value(); }));
	watch(f.doubleSpinBox_TGCScale, doubleChanged, postProcessing([b = f.doubleSpinBox_TGCScale](Post& p) { p.TGCScaleFactor = b->value(); }));
	watch(f.doubleSpinBox_TGCAlpha, doubleChanged, postProcessing([b = f.doubleSpinBox_TGCAlpha](Post& p) { p.TGCAlpha = b->value(); }));
	watch(f.doubleSpinBox_RFNoise, doubleChanged, postProcessing([b = f.doubleSpinBox_RFNoise](Post& p) { p.RFNoise = b->value(); }));
	watch(f.doubleSpinBox_scaleExponent1, doubleChanged, postProcessing([b = f.doubleSpinBox_scaleExponent1](Post& p) { p.scaleExponent1 = b->value(); }));
	watch(f.doubleSpinBox_scaleExponent2, doubleChanged, postProcessing([b = f.doubleSpinBox_scaleExponent2](Post& p) { p.scaleExponent2 = b->value(); }));
	watch(f.doubleSpinBox_rejectThreshold, doubleChanged,
	      postProcessing([b = f.doubleSpinBox_rejectThreshold](Post& p) { p.rejectThreshold = b->value(); }));
	watch(f.doubleSpinBox_beamSmoothness, doubleChanged, convolution([b = f.doubleSpinBox_beamSmoothness](Convolution& c) { c.beamSmoothness = b->value(); }));
	// The filter length is not part of a grouped setter, so the field is written directly; the
	// envelope switch below is handled the same way.
	watch(f.spinBoxHilbertLength, intChanged, [&a, b = f.spinBoxHilbertLength] { a.hilbertLength = b->value(); });
	watch(f.doubleSpinBox_reflectFactor, doubleChanged,
	      rays([b = f.doubleSpinBox_reflectFactor](int&, int&, int&, int&, double&, double& rf) { rf = b->value(); }));
	// A combo box without a selection reports index -1, which is stored as 0 runs.
	watch(f.comboBoxConvolutionParallelRuns, qOverload<int>(&QComboBox::currentIndexChanged),
	      convolution([b = f.comboBoxConvolutionParallelRuns](Convolution& c) { c.runs = std::max(b->currentIndex(), 0); }));
	watch(f.checkBoxEnvelope, &QCheckBox::toggled, [&a, b = f.checkBoxEnvelope] { a.envelopeEnabled = b->isChecked(); });
	watch(f.checkBoxSliceFlipX, &QCheckBox::toggled, flip(0, f.checkBoxSliceFlipX));
	watch(f.checkBoxSliceFlipY, &QCheckBox::toggled, flip(1, f.checkBoxSliceFlipY));
	watch(f.checkBoxDataFlipX, &QCheckBox::toggled, flip(2, f.checkBoxDataFlipX));
	watch(f.checkBoxDataFlipY, &QCheckBox::toggled, flip(3, f.checkBoxDataFlipY));
	connect(f.pushButtonSweep, &QPushButton::clicked, this, &UltrasoundSimulationHybridController::onComputeSweep);
}

// Lists the algorithm's media once and selects the first. The list is not rebuilt later, so a
// medium that joins the table afterwards does not appear, and one that leaves it remains listed;
// updateAcParam allows for such a missing entry.
void UltrasoundSimulationHybridController::fillMediumList()
{
	Form& f = *m_form;
	std::vector<QString> texts;
	for (const auto& [medium, entry] : m_algorithm->tissues())
		texts.push_back(mediumText(static_cast<int>(entry.acoustic.medium), entry.acoustic.name));
	// Byte-wise order of the texts: numeric order for media 0 to 99.
	std::sort(texts.begin(), texts.end(), [](const QString& a, const QString& b) { return a.toUtf8() < b.toUtf8(); });
	for (const QString& text : texts)
		f.comboBox_Medium->addItem(text);
	if (!texts.empty())
		f.comboBox_Medium->setCurrentIndex(0);
	// Connected after the list is filled, so that adding the entries does not load tissue values.
	// The first load comes from updateGUI at the end of init.
	connect(f.comboBox_Medium, qOverload<int>(&QComboBox::currentIndexChanged), this, &UltrasoundSimulationHybridController::updateAcParam);
	// Without media there is nothing to edit (the list is built only here).
	const bool any = !texts.empty();
	for (QWidget* w : std::initializer_list<QWidget*>{f.comboBox_Medium, f.doubleSpinBox_PropC, f.doubleSpinBox_PropZ, f.doubleSpinBox_PropA,
	                                                  f.doubleSpinBox_PropM0, f.doubleSpinBox_PropM1, f.doubleSpinBox_PropS0,
	                                                  f.pushButton_saveAcParam, f.pushButton_resetAll})
		w->setEnabled(any);
}

// Creates the panel for the synthetic sweep algorithm and passes it to the main window, or keeps
// it in m_ownedSweepPanel when there is no window. Does nothing without a synthetic algorithm or
// when the factory makes a panel of another type, which is deleted at the end of the block.
void UltrasoundSimulationHybridController::setUpSweepDefinitionPanel()
{
	SyntheticUltrasoundSweepAlgorithm* synthetic = m_algorithm->syntheticSweepAlgorithm();
	// The test of m_sweepPanel keeps a repeated call from creating a second panel.
	if (synthetic && !m_sweepPanel)
	{
		std::unique_ptr<AlgorithmController> panel = FactoryRegistry::get().createAlgorithmController(synthetic);
		// Only the sweep's own panel knows to hand its splines to the algorithm.
		if (auto* definition = dynamic_cast<SyntheticUltrasoundSweepController*>(panel.get()))
		{
			// The generic owner lets go before m_ownedSweepPanel takes the same object; with two
			// owners it would be deleted twice. m_sweepPanel and m_sweepPanelWidget only observe
			// it.
			panel.release();
			m_ownedSweepPanel.reset(definition);
			m_sweepPanel = definition;
			m_sweepPanelWidget = definition;
			m_sweepPanel->setMainWindowBase(mainWindowBase());
		}
	}
	// Empty when no panel was made and also when an earlier call already gave it to the window, so
	// it is not added or initialised again.
	if (!m_ownedSweepPanel)
		return;
	// The window takes the panel over and frames it.
	if (MainWindowBase* window = mainWindowBase())
		window->addController(m_ownedSweepPanel.release());
	// Goes through m_sweepPanel, as m_ownedSweepPanel is empty once the window has taken the
	// panel. init comes after addController, and the decorator is asked for last.
	m_sweepPanel->init();
	// The sweep is started from this panel's own Simulate Sweep button, so the sweep panel does
	// not show one.
	m_sweepPanel->hideComputeButton(true);
	if (DefaultControllerDecorator* decorator = m_sweepPanel->getDecorator())
	{
		decorator->setExpanded(true);
		decorator->setTitleOverride(tr("Ultrasound Sweep Definition"));
	}
}

// The algorithm holds the valid values, so its change signal is answered by reloading the
// controls.
void UltrasoundSimulationHybridController::onAlgorithmParametersChanged()
{
	updateGUI();
}

// Copies the settings from the algorithm to the controls. The algorithm is read through a const
// reference, and what a control cannot represent is only shown differently: a sound speed of 1700
// puts the slider at 1650 while the setting stays 1700.
void UltrasoundSimulationHybridController::updateGUI()
{
	using QtHelpers::setSilent;
	// Makes onParsChanged return at once while the controls are being set. Without it, a value
	// that a control has rounded or limited could be written back over the exact one.
	m_updating = true;
	Form& f = *m_form;
	const UltrasoundSimulationHybrid& a = *m_algorithm;
	setSilent(f.doubleSpinBoxElementHeight, a.elementsHeight);
	setSilent(f.doubleSpinBox_signalFreq, a.signalFreq);
	// The slider takes whole millimetres, so the fraction is dropped: 42.7 puts it at 42.
	setSilent(f.sliderFocusDepth, static_cast<int>(std::trunc(a.focusDepth)));
	// Set after the slider, whose valueChanged signal would write the truncated number here. For
	// 42.7 the text reads 42.7 beside a slider at 42.
	f.label_focus->setText(shortNumber(a.focusDepth));
	setSilent(f.spinBoxScanLines, a.linesCount);
	setSilent(f.spinBoxElevationRayCount, a.elevationRayCount);
	setSilent(f.spinBoxAxialRes, a.axialSamplePoints);
	setSilent(f.spinBoxMultipleReflection, a.multReflection);
	setSilent(f.doubleSpinBox_reflectFactor, a.reflectFactor);
	setSilent(f.doubleSpinBox_intensityThreshold, a.intensityThreshold);
	setSilent(f.sliderSoundSpeed, static_cast<int>(std::trunc(a.soundSpeed)));
	f.labelSoundSpeed->setText(shortNumber(a.soundSpeed));
	setSilent(f.doubleSpinBox_textureSize, a.noiseSizeScale);
	setSilent(f.doubleSpinBox_attenuationScale, a.attenuationCoefficient);
	setSilent(f.doubleSpinBox_waveWidth, a.waveWidth);
	setSilent(f.doubleSpinBox_SxFactor, a.SxFactor);
	setSilent(f.doubleSpinBox_beamSmoothness, a.beamSmoothness);
	setSilent(f.doubleSpinBox_SyFactor, a.SyFactor);
	setSilent(f.doubleSpinBox_intensityScale, a.noiseIntensityScale);
	setSilent(f.doubleSpinBox_wavePerPulse, a.wavePerPulse);
	// The list has the indices 0 to 4, so a larger run count such as 7 is shown as 4 and a
	// negative one as 0; the setting itself is not altered.
	setSilent(f.comboBoxConvolutionParallelRuns, std::clamp(a.convolutionParallelRuns, 0, 4));
	setSilent(f.doubleSpinBox_RFNoise, a.RFNoise);
	setSilent(f.doubleSpinBox_TGCScale, a.TGCScaleFactor);
	setSilent(f.doubleSpinBox_scaleExponent1, a.scaleExponent1);
	setSilent(f.doubleSpinBox_scaleExponent2, a.scaleExponent2);
	setSilent(f.doubleSpinBox_TGCAlpha, a.TGCAlpha);
	setSilent(f.doubleSpinBox_rejectThreshold, a.rejectThreshold);
	setSilent(f.spinBoxHilbertLength, a.hilbertLength);
	setSilent(f.checkBoxEnvelope, a.envelopeEnabled);
	setSilent(f.checkBoxSliceFlipX, a.flips[0]);
	setSilent(f.checkBoxSliceFlipY, a.flips[1]);
	setSilent(f.checkBoxDataFlipX, a.flips[2]);
	setSilent(f.checkBoxDataFlipY, a.flips[3]);
	// Reloads the selected tissue as well, so tissue values that were typed but not saved are lost
	// on a refresh.
	updateAcParam();
	m_updating = false;
}

// The shared slot of the watched controls. It relies on sender(), which is only set while a signal
// is being delivered, so a direct call finds no writer and changes nothing.
void UltrasoundSimulationHybridController::onParsChanged()
{
	if (m_updating)
		return;
	const auto writer = m_writers.find(sender());
	if (writer != m_writers.end())
		writer->second();
}

// Recovers the medium's number from the selected text, which mediumText built. "05 - CSF" is cut
// at the first " -" to "05" and gives 5; later dashes in the name do not matter. Returns no value
// for an empty selection or a text that does not start with a plain number.
std::optional<int> UltrasoundSimulationHybridController::currentMedium() const
{
	const std::string text = m_form->comboBox_Medium->currentText().toStdString();
	// Without " -" find returns npos and the whole text is kept, which then has to be a number by
	// itself.
	const std::string number = text.substr(0, text.find(" -"));
	const char* first = number.data();
	const char* last = first + number.size();
	// from_chars does not accept a leading plus sign, so it is stepped over.
	if (first != last && *first == '+')
		++first;
	int medium = 0;
	const auto [end, error] = std::from_chars(first, last, medium);
	// The number has to fill the whole piece: "5a" stops at the "a" and is rejected instead of
	// being read as 5. A number too large for int is rejected through `error`.
	if (error != std::errc() || end != last || first == last)
		return std::nullopt;
	return medium;
}

// Loads the constants of the selected medium into the six boxes. Nothing is written to the
// algorithm, since these boxes are not among the watched controls. Without a readable medium the
// boxes keep what they show.
void UltrasoundSimulationHybridController::updateAcParam()
{
	const std::optional<int> medium = currentMedium();
	if (!medium)
		return;
	Form& f = *m_form;
	// Null when the table has no such medium, which can happen because the list outlives changes
	// to the table; the calls below then pass 0 to the boxes.
	const SimulationMedium* entry = m_algorithm->tissueProperties(static_cast<Medium>(*medium));
	f.doubleSpinBox_PropC->setValue(entry ? static_cast<double>(entry->acoustic.speedOfSound) : 0.0);
	// An impedance of 154000 is shown as 1.54 with the suffix "e5". The five decimals of the box
	// resolve it to steps of 1.
	f.doubleSpinBox_PropZ->setValue(entry ? static_cast<double>(entry->acoustic.impedance) / 100000.0 : 0.0);
	f.doubleSpinBox_PropA->setValue(entry ? static_cast<double>(entry->acoustic.attenuation) : 0.0);
	f.doubleSpinBox_PropM0->setValue(entry ? static_cast<double>(entry->simulation.m0) : 0.0);
	f.doubleSpinBox_PropM1->setValue(entry ? static_cast<double>(entry->simulation.m1) : 0.0);
	f.doubleSpinBox_PropS0->setValue(entry ? static_cast<double>(entry->simulation.s0) : 0.0);
}

// Stores all six boxes for the selected medium, not just the edited one. What is saved is what the
// boxes show, already rounded to their decimals and limited to their ranges.
void UltrasoundSimulationHybridController::onSaveAcParam()
{
	const std::optional<int> medium = currentMedium();
	if (!medium)
		return;
	const Form& f = *m_form;
	// The impedance is scaled back from the box: 1.54 becomes 154000. The product is formed in
	// double and narrowed to float afterwards.
	m_algorithm->setTissueProperties(static_cast<Medium>(*medium), static_cast<float>(f.doubleSpinBox_PropC->value()),
	                                 static_cast<float>(f.doubleSpinBox_PropZ->value() * 100000.0), static_cast<float>(f.doubleSpinBox_PropA->value()),
	                                 static_cast<float>(f.doubleSpinBox_PropM0->value()), static_cast<float>(f.doubleSpinBox_PropM1->value()),
	                                 static_cast<float>(f.doubleSpinBox_PropS0->value()));
}

// Resets the whole table, not only the selected medium, and then reloads the boxes, which would
// otherwise go on showing the old constants.
void UltrasoundSimulationHybridController::onResetAcParam()
{
	m_algorithm->reinitTissues();
	updateAcParam();
}

// Called by the decorator through the function given to it in init. Both connections name this
// panel as their context, so Qt drops them when the panel is destroyed.
void UltrasoundSimulationHybridController::addConfigurationMenuActions(QMenu& menu)
{
	menu.addSeparator();
	QAction* copy = menu.addAction(QtHelpers::generateMultiSizeIcon("IconCopy.png"), tr("Copy configuration"));
	connect(copy, &QAction::triggered, this, [this] { copyConfigurationToClipboard(); });
	QAction* paste = menu.addAction(QtHelpers::generateMultiSizeIcon("IconPaste.png"), tr("Paste configuration"));
	connect(paste, &QAction::triggered, this, [this] { pasteConfigurationFromClipboard(); });
}

// Puts the algorithm's settings, not the state of the controls, on the clipboard as text. When no
// text comes out, the clipboard keeps its content and no message appears.
void UltrasoundSimulationHybridController::copyConfigurationToClipboard()
{
	Properties configuration;
	m_algorithm->configuration(&configuration);
	const std::string text = PropertiesIO::write(configuration, PropertiesIO::Format::Text);
	if (text.empty())
		return;
	Log::log(Log::Diagnostic, "", "Copying algorithm configuration");
	QGuiApplication::clipboard()->setText(QString::fromStdString(text), QClipboard::Clipboard);
	showStatus(tr("Algorithm configuration copied to clipboard!"));
}

// The counterpart of copying: the clipboard text is parsed completely before the algorithm is
// touched, so a text that cannot be read leaves the settings as they were and only yields a
// message.
void UltrasoundSimulationHybridController::pasteConfigurationFromClipboard()
{
	const std::string text = QGuiApplication::clipboard()->text(QClipboard::Clipboard).toStdString();
	std::unique_ptr<Properties> configuration = PropertiesIO::read(text);
	if (!configuration)
	{
		showStatus(tr("Impossible to copy configuration from clipboard"));
		return;
	}
	Log::log(Log::Diagnostic, "", "Pasting algorithm configuration");
	m_algorithm->configure(configuration.get());
	// Brings the controls in line with the new settings; otherwise they would show old values
	// until the next refresh.
	updateGUI();
	showStatus(tr("Algorithm configuration copied from clipboard!"));
}

// Messages go to the window's status display, or to the log when the panel runs without a window.
void UltrasoundSimulationHybridController::showStatus(const QString& message)
{
	if (MainWindowBase* window = mainWindowBase())
		window->showStatusMessage(message.toStdString(), 0);
	else
		Log::log(Log::Info, "UltrasoundSimulationHybridController", message.toStdString());
}

// Runs the simulation and hands the result to the main window. Both failure paths, an exception
// and a run that reports failure, return before addData. The panel also works without a window;
// there is then no progress display and errors go to the log.
void UltrasoundSimulationHybridController::onComputeSweep()
{
	MainWindowBase* window = mainWindowBase();
	m_algorithm->setProgress(window ? window->progressReporter() : nullptr);
	// The reporter is the window's; the algorithm must not keep it.
	struct ProgressReset
	{
		UltrasoundSimulationHybrid* algorithm;
		~ProgressReset() { algorithm->setProgress(nullptr); }
	} progressReset{m_algorithm};
	auto failed = [&](const QString& text) {
		if (window)
			QMessageBox::information(window, tr("Ultrasound Simulation"), text, QMessageBox::Ok);
		else
			Log::log(Log::Error, "UltrasoundSimulationHybridController", text.toStdString());
	};
	// Done before the run, so that the failure of an earlier attempt does not stay on display
	// during the new one.
	clearPanelFailure(this);
	PanelRun run;
	try
	{
		run = computeFromPanel(*m_algorithm);
	}
	catch (...)
	{
		// The exception's type and text are not looked at, so the message is a general one.
		// takeOutput is not reached in this case.
		failed(tr("Sweep simulation failed!"));
		return;
	}
	// Taken before the result is judged: after a failed run the list holds whatever the algorithm
	// gave out and is destroyed on return instead of being delivered.
	OwningDataList output = m_algorithm->takeOutput();
	if (run.failed())
	{
		// A failed sweep hands over nothing.
		showPanelFailure(this, window, "Sweep simulation failed: " + run.reason);
		return;
	}
	// The window receives ownership of the data through the move. Without a window the list is
	// destroyed when the method ends.
	if (window)
		window->addData(std::move(output), {}, {});
}

}    // namespace Talvoren::US
