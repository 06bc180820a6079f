/*
 * Shows the simulated frame in a 2D view of its own and reruns the simulation when a slider, a
 * slice view or the followed sweep changes. Slider moves and sweep signals render at once, while
 * redraws of the slice views pass through onViewUpdate, which renders only if pose or extent
 * differ from the last frame. The sweep button runs the whole simulation with the sweep's signals
 * disconnected, then adds the result to the application's data. When the algorithm can lay its
 * sweep along splines, init also opens a second panel for drawing them. The main window must be
 * set before init.
 */
#include "us/simulation/UltrasoundSimulationController.h"

#include "sdk/core/Log.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/OwningDataList.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/simulation/SyntheticUltrasoundSweepController.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QSlider>
#include <QSpacerItem>
#include <QVBoxLayout>
#include <QVariant>

#include <fmt/format.h>

namespace Talvoren::US {

namespace {

// A slider position p stands for the value p / 100.
int position(float value)
{
	// The cast cuts off the fraction: 0.5 becomes 50, while 0.125 becomes 12 and reads back as
	// 0.12.
	return static_cast<int>(value * 100.0f);
}

float value(const QSlider* slider)
{
	return static_cast<float>(slider->value()) / 100.0f;
}

}    // namespace

// The widgets get a parent, directly or through a layout, so Qt deletes them with the panel and
// the form's plain pointers need no cleanup.
void UltrasoundSimulationController::Form::setupUi(QWidget* panel)
{
	if (panel->objectName().isEmpty())
		panel->setObjectName("UltrasoundSimulationController");
	panel->resize(549, 295);
	panel->setWindowTitle("Form");
	gridLayout_4 = new QGridLayout(panel);
	gridLayout_4->setObjectName("gridLayout_4");
	gridLayout_4->setContentsMargins(0, 0, 0, 0);
	widget = new QWidget(panel);
	widget->setObjectName("widget");
	widget->setProperty("expandable", QVariant(true));
	verticalLayout = new QVBoxLayout(widget);
	verticalLayout->setObjectName("verticalLayout");
	groupBoxSimulatioParam = new QGroupBox(widget);
	groupBoxSimulatioParam->setObjectName("groupBoxSimulatioParam");
	groupBoxSimulatioParam->setTitle("Simulation Parameters");
	gridLayout = new QGridLayout(groupBoxSimulatioParam);
	gridLayout->setObjectName("gridLayout");

	// The pointer references let the loop below fill the form's own members: assigning row.slider
	// in the second row sets sliderGain.
	struct Row
	{
		QLabel*& name;
		const char* nameObject;
		const char* text;
		QSlider*& slider;
		const char* sliderObject;
		QLabel*& shown;
		const char* shownObject;
	};
	Row rows[] = {
		{label, "label", "attenuation", sliderAttenuation, "sliderAttenuation", labelAttenuation, "labelAttenuation"},
		{label_2, "label_2", "gain", sliderGain, "sliderGain", labelGain, "labelGain"},
		{label_3, "label_3", "noise strength", sliderNoiseStrength, "sliderNoiseStrength", labelNoiseStrength, "labelNoiseStrength"},
		{label_4, "label_4", "noise size", sliderNoiseSize, "sliderNoiseSize", labelNoiseSize, "labelNoiseSize"},
	};
	int r = 0;
	for (Row& row : rows)
	{
		row.name = new QLabel(row.text, groupBoxSimulatioParam);
		row.name->setObjectName(row.nameObject);
		row.name->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
		row.slider = new QSlider(Qt::Horizontal, groupBoxSimulatioParam);
		row.slider->setObjectName(row.sliderObject);
		// Covers values from 0.00 to 1.00. QSlider clamps what lies outside, so a gain of 1.5
		// would appear as position 100.
		row.slider->setRange(0, 100);
		// Starts at "0" because a slider that is set to the 0 it already has sends no
		// valueChanged, and the label would stay blank.
		row.shown = new QLabel("0", groupBoxSimulatioParam);
		row.shown->setObjectName(row.shownObject);
		row.shown->setMinimumWidth(22);
		row.name->setBuddy(row.slider);
		row.shown->setBuddy(row.slider);
		gridLayout->addWidget(row.name, r, 0);
		gridLayout->addWidget(row.slider, r, 1);
		gridLayout->addWidget(row.shown, r, 2);
		++r;
	}
	// One page step moves the attenuation by 0.05.
	sliderAttenuation->setPageStep(5);
	verticalLayout->addWidget(groupBoxSimulatioParam);

	horizontalLayout = new QHBoxLayout();
	horizontalLayout->setObjectName("horizontalLayout");
	pushButtonSweep = new QPushButton("Simulate Sweep", widget);
	pushButtonSweep->setObjectName("pushButtonSweep");
	horizontalLayout->addWidget(pushButtonSweep);
	horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
	verticalLayout->addLayout(horizontalLayout);
	labelSweepStatus = new QLabel(widget);
	labelSweepStatus->setObjectName("labelSweepStatus");
	labelSweepStatus->setWordWrap(true);
	// Stays out of sight until onComputeSweep has an outcome to report.
	labelSweepStatus->hide();
	verticalLayout->addWidget(labelSweepStatus);
	gridLayout_4->addWidget(widget, 0, 0);

	// Each call puts its second widget right after its first, so the chain has to be built from
	// front to back.
	QWidget::setTabOrder(sliderAttenuation, sliderGain);
	QWidget::setTabOrder(sliderGain, sliderNoiseStrength);
	QWidget::setTabOrder(sliderNoiseStrength, sliderNoiseSize);
	QWidget::setTabOrder(sliderNoiseSize, pushButtonSweep);
	// Matches children by object name, so it has to come after the names are set.
	QMetaObject::connectSlotsByName(panel);
}

UltrasoundSimulationController::UltrasoundSimulationController(UltrasoundSimulation* algorithm)
    : QWidget(nullptr)
    , AlgorithmController(algorithm)
    , m_form(std::make_unique<Form>())
    , m_algorithm(algorithm)
{
	if (!algorithm)
		throw std::invalid_argument("The ultrasound simulation panel needs its algorithm, but none was given.");
	m_form->setupUi(this);
	const std::pair<QSlider*, QLabel*> rows[] = {{m_form->sliderAttenuation, m_form->labelAttenuation},
		{m_form->sliderGain, m_form->labelGain},
		{m_form->sliderNoiseStrength, m_form->labelNoiseStrength},
		{m_form->sliderNoiseSize, m_form->labelNoiseSize}};
	// The labels show the slider position, not the value: a gain of 0.5 reads 50. The connection
	// is made before init sets the sliders, so the labels take on the starting values. The
	// overload has to be named because QLabel::setNum also takes a double.
	for (const auto& [slider, label] : rows)
		connect(slider, &QSlider::valueChanged, label, qOverload<int>(&QLabel::setNum));
}

UltrasoundSimulationController::~UltrasoundSimulationController()
{
	// The sweep's callbacks call into this panel, so they are cut before the view and the spline
	// panel are taken down.
	unfollowSweep();
	if (MainWindowBase* window = mainWindowBase())
	{
		if (m_view)
			window->display().removeView(m_view);
		// Still shown by the host: the host takes it out, as it does with any panel.
		if (m_sweepDefinition)
			window->removeController(m_sweepDefinition.data());
	}
	else
		delete m_sweepDefinition.data();
}

// Asks the algorithm for its sweep each time, because computeSweep can put a new one in place.
// When slice-driven there is none yet, and nothing is connected.
void UltrasoundSimulationController::followSweep()
{
	UltrasoundSweep* sweep = m_algorithm->sweep();
	if (!sweep)
		return;
	m_sweepConnections.push_back(sweep->geometryChanged.connect(this, [this](const UltrasoundSweep*) { updateSimulation(); }));
	m_sweepConnections.push_back(sweep->selectionChanged.connect(this, [this]() { updateSimulation(); }));
}

void UltrasoundSimulationController::unfollowSweep()
{
	for (const auto& connection : m_sweepConnections)
		if (connection)
			connection->disconnect();
	// Emptied so that the next followSweep does not pile new connections on top of dead ones.
	m_sweepConnections.clear();
}

void UltrasoundSimulationController::init()
{
	followSweep();
	float attenuation = 0.0f, gain = 0.0f, noiseStrength = 0.0f, noiseSize = 0.0f;
	m_algorithm->parameters(attenuation, gain, noiseStrength, noiseSize);
	// The sliders are set before onParsChanged is connected. Otherwise the first setValue would
	// send the other three sliders, still at 0, to the algorithm and overwrite its gain and noise.
	m_form->sliderAttenuation->setValue(position(attenuation));
	m_form->sliderGain->setValue(position(gain));
	m_form->sliderNoiseStrength->setValue(position(noiseStrength));
	m_form->sliderNoiseSize->setValue(position(noiseSize));
	for (QSlider* slider : {m_form->sliderAttenuation, m_form->sliderGain, m_form->sliderNoiseStrength, m_form->sliderNoiseSize})
		connect(slider, &QSlider::valueChanged, this, &UltrasoundSimulationController::onParsChanged);

	MainWindowBase* window = mainWindowBase();
	if (!window)
		throw std::runtime_error("The ultrasound simulation panel needs the application's window to show its image in.");
	GUI::DisplayWidgetMulti& display = window->display();
	// A redraw of one of these views triggers the check, but onViewUpdate takes the plane from
	// view 0 alone.
	for (int i = 0; i < 3; ++i)
		if (GUI::ImageView2D* slice = display.viewSlice(i))
			slice->updateRequested.connect(this, [this]() { onViewUpdate(); });
	connect(m_form->pushButtonSweep, &QPushButton::clicked, this, &UltrasoundSimulationController::onComputeSweep);

	m_view = display.addView2D(true, true);
	m_view->setVisible(true);
	// The display can delete the view while this panel lives on; clearing the pointer is what
	// makes the null checks before each use of m_view work.
	connect(&display, &GUI::DisplayWidgetMulti::viewDeleted, this, [this](GUI::View* view) {
		if (view == m_view)
			m_view = nullptr;
	});

	if (SyntheticUltrasoundSweepAlgorithm* synthetic = m_algorithm->syntheticSweepAlgorithm(); synthetic && !m_sweepDefinition)
	{
		// Ownership leaves the unique_ptr only once the cast has succeeded. A controller of
		// another type is destroyed at the end of this block, and the panel goes on without spline
		// drawing.
		std::unique_ptr<AlgorithmController> created = FactoryRegistry::get().createAlgorithmController(synthetic);
		if (auto* panel = dynamic_cast<SyntheticUltrasoundSweepController*>(created.get()))
		{
			created.release();
			m_sweepDefinition = panel;
			// The spline panel's init connects to the annotation model and looks for existing
			// splines through the window, so the window must be set first.
			panel->setMainWindowBase(window);
		}
		else
			Log::log(Log::Warning, "UltrasoundSimulationController", "No panel is registered for the synthetic sweep; sweeps cannot be drawn.");
	}
	if (m_sweepDefinition)
	{
		window->addController(m_sweepDefinition.data(), "Ultrasound Sweep Definition");
		m_sweepDefinition->init();
		// Its own compute button is not needed, since "Simulate Sweep" reaches computeSweep, which
		// runs the spline algorithm itself.
		m_sweepDefinition->hideComputeButton(true);
		if (auto* decorator = m_sweepDefinition->getDecorator())
		{
			decorator->setExpanded(true);
			decorator->setTitleOverride("Ultrasound Sweep Definition");
		}
	}
	// Renders once now, so the new view has an image before a slider or slice moves.
	updateSimulation();
}

void UltrasoundSimulationController::updateSimulation()
{
	m_algorithm->compute();
	if (m_view)
		m_view->setImage(m_algorithm->result());
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

void UltrasoundSimulationController::onParsChanged()
{
	// Sends the four slider values whichever one moved. The last two arguments have no slider, so
	// fixed numbers go in.
	m_algorithm->setParameters(value(m_form->sliderAttenuation), value(m_form->sliderGain), value(m_form->sliderNoiseStrength),
		value(m_form->sliderNoiseSize), 0.8f, 4);
	updateSimulation();
}

void UltrasoundSimulationController::onViewUpdate()
{
	MainWindowBase* window = mainWindowBase();
	GUI::ImageView2D* first = window ? window->display().viewSlice(0) : nullptr;
	if (!first)
		return;
	m_algorithm->setSlice(first->sliceView().slice().slice());
	// A redraw that leaves pose and extent alone ends here, so the redraws that follow a render do
	// not start another one.
	if (!m_algorithm->sliceChanged())
		return;
	m_algorithm->compute();
	if (m_view)
		m_view->setImage(m_algorithm->result());
}

void UltrasoundSimulationController::onComputeSweep()
{
	// computeSweep may destroy the simulator whose image is on display, so the view lets go of it
	// first.
	if (m_view)
		m_view->setImage(nullptr);
	// Simulating the sweep walks through its frames; the panel follows it again afterwards.
	unfollowSweep();
	std::unique_ptr<UltrasoundSweep> simulated(m_algorithm->computeSweep());
	// Connects to the sweep now in use, which is a new one if computeSweep has just laid it along
	// the splines.
	followSweep();
	std::string line;
	// Size and name are read here because the sweep is moved into the data list below.
	if (simulated)
		line = fmt::format("Sweep simulated: {} frames, added as \"{}\".", simulated->size(), simulated->name());
	else
		line = "Sweep simulation failed: " + (m_algorithm->sweepFailure().empty() ? std::string("see the log.") : m_algorithm->sweepFailure());
	MainWindowBase* window = mainWindowBase();
	if (simulated && window)
	{
		// Into the data list, selected and shown, as every result of a panel.
		OwningDataList added;
		added.add(std::move(simulated));
		window->addData(std::move(added), {}, {});
	}
	// Puts a live frame back into the view that was emptied at the start, rendered at the focus
	// computeSweep restored.
	updateSimulation();
	m_form->labelSweepStatus->setText(QString::fromStdString(line));
	m_form->labelSweepStatus->show();
	// The line replaces what the run logged on the way (a failure's reason is its own line).
	if (window)
		window->showStatusMessage(line, 0);
}

}    // namespace Talvoren::US
