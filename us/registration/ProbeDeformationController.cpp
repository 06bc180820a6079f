/*
 * Ties a small Qt panel (an enable box, a mode box and three sliders) to the parametric
 * deformation that the algorithm finds on its volume. User input goes from the widgets through
 * onEnable, onModeChanged and onUpdatePars to the deformation and ends in a redraw. Changes made
 * elsewhere come back through the deformation's listeners and the volume's framesChanged, and are
 * written to the widgets silently so that they do not start another round. While the panel itself
 * writes, m_updating makes it ignore the notifications it causes. init has to run before these
 * handlers, because it creates the widgets they read.
 */
#include "us/registration/ProbeDeformationController.h"

#include "sdk/gl/ParametricDeformation.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/QtHelpers.h"
#include "sdk/lib/Deformation.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

namespace {

/// The mode box's entry of the manual mode, the one mode that reads the elevation.
constexpr int kProbePanelManualMode = 2;
/// The grid row of the Elevation slider.
constexpr int kProbePanelElevationRow = 2;

}    // namespace

ProbeDeformationController::ProbeDeformationController(ProbeDeformationAlgorithm* algorithm)
    : QWidget(nullptr)
    , AlgorithmController(algorithm)
    , m_algorithm(algorithm)
{
}

ProbeDeformationController::~ProbeDeformationController()
{
	// The global initialisations that took the algorithm must not keep it
	// once the panel that handed it over is gone; their own panel hears of it
	// through destroyed(), and one without a panel is told here.
	if (MainWindowBase* window = mainWindowBase(); window && m_algorithm->sweep())
	{
		// Only an algorithm that the window itself still lists is told; one that turns up on the
		// sweep but not in this list is left alone.
		const std::vector<Algorithm*> kept = window->algorithms();
		for (Algorithm* other : window->algorithmsOn(*m_algorithm->sweep()))
			if (auto* globalInit = dynamic_cast<SweepGlobalInitAlgorithm*>(other);
			    globalInit && globalInit->probeDeformationAlgorithm() == m_algorithm && std::find(kept.begin(), kept.end(), other) != kept.end())
				globalInit->setProbeDeformationAlgorithm(nullptr);
	}
}

// The number of sliders so far gives the grid row, and the same index is the parameter's place in
// applySliders and onDeformationEvent. The order of the calls in init is therefore the parameter
// order, with Elevation in row 2 as kProbePanelElevationRow expects.
void ProbeDeformationController::addSlider(const QString& name, bool symmetric)
{
	const int row = static_cast<int>(m_sliders.size());
	auto* label = new QLabel(name, this);
	auto* slider = new QSlider(Qt::Horizontal, this);
	if (symmetric)
		slider->setRange(-50, 50);
	else
		slider->setRange(0, 100);
	// 0 lies in both ranges and is set before the connections, so building the panel never reaches
	// onUpdatePars.
	slider->setValue(0);
	auto* value = new QLabel("0", this);
	connect(slider, &QSlider::valueChanged, value, qOverload<int>(&QLabel::setNum));
	connect(slider, &QSlider::valueChanged, this, &ProbeDeformationController::onUpdatePars);
	m_grid->addWidget(label, row, 0);
	m_grid->addWidget(slider, row, 1);
	m_grid->addWidget(value, row, 2);
	m_sliders.append(slider);
	m_valueLabels.append(value);
}

void ProbeDeformationController::init()
{
	auto* layout = new QVBoxLayout(this);
	auto* row = new QHBoxLayout;
	m_enable = new QCheckBox("Enable", this);
	m_mode = new QComboBox(this);
	// The index of an entry is the mode number handed to setEnabled and compared with the
	// deformation's mode(), so the order is fixed; Manual at index 2 matches
	// kProbePanelManualMode.
	m_mode->addItems({"Spherical", "Ellipsoid", "Manual", "Distance Volume"});
	m_mode->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Fixed);
	row->addWidget(m_enable);
	row->addWidget(new QLabel("Mode:", this));
	row->addWidget(m_mode);
	layout->addLayout(row);
	m_grid = new QGridLayout;
	layout->addLayout(m_grid);
	addSlider("Amplitude", false);
	addSlider("Propagation", true);
	addSlider("Elevation", false);

	// A deformation already on the volume is taken over as it is. The box is checked before
	// toggled is connected, since onEnable would otherwise attach anew and write the sliders over
	// its values.
	if (ParametricDeformation* deformation = m_algorithm->deformation())
	{
		listenTo(deformation);
		m_enable->setChecked(true);
		onDeformationEvent(DeformationEvent{deformation, DeformationEvent::ValuesChanged});
	}
	showMode();
	connect(m_enable, &QCheckBox::toggled, this, &ProbeDeformationController::onEnable);
	connect(m_mode, qOverload<int>(&QComboBox::currentIndexChanged), this, &ProbeDeformationController::onModeChanged);
	m_algorithm->volume().framesChanged.connect(this, [this]() { onImageChanged(); });

	// Without a sweep there is neither a global initialisation of it to hand
	// the algorithm to nor a probe whose distance could be shown.
	UltrasoundSweep* sweep = m_algorithm->sweep();
	MainWindowBase* window = mainWindowBase();
	if (!sweep)
		return;
	if (window)
	{
		for (Algorithm* other : window->algorithmsOn(*sweep))
		{
			auto* globalInit = dynamic_cast<SweepGlobalInitAlgorithm*>(other);
			if (!globalInit)
				continue;
			globalInit->setProbeDeformationAlgorithm(m_algorithm);
			m_handedToGlobalInit = true;
			// The slot is looked up by name, so the panel's class need not be known here; a panel
			// without it is simply not connected.
			auto* panel = dynamic_cast<QObject*>(window->controllerOf(other));
			if (panel && panel->metaObject()->indexOfSlot("onDefDeleted()") >= 0)
				connect(this, SIGNAL(destroyed()), panel, SLOT(onDefDeleted()));
		}
	}
	if (!m_handedToGlobalInit)
	{
		m_algorithm->volume().matrixChanged.connect(this, [this](Data*) { updateStatus(); });
		sweep->matrixChanged.connect(this, [this](Data*) { updateStatus(); });
	}
}

void ProbeDeformationController::listenTo(Deformation* deformation)
{
	if (!deformation)
		return;
	// A deformation made after another was dropped may lie at its address.
	auto& connection = m_listened[deformation];
	// A live connection is kept, as a second one would handle each event twice. An entry that is
	// new, or whose connection has ended, gets a fresh one.
	if (connection && connection->isConnected())
		return;
	connection = deformation->notifyListeners.connect(this, [this](DeformationEvent event) { onDeformationEvent(event); });
}

// Positions go out unscaled in slider order, for instance {30, -10, 0} for amplitude, propagation
// and elevation.
void ProbeDeformationController::applySliders()
{
	ParametricDeformation* deformation = m_algorithm->deformation();
	if (!deformation)
		return;
	std::vector<double> positions;
	for (QSlider* slider : m_sliders)
		positions.push_back(slider->value());
	deformation->setParameters(positions);
}

void ProbeDeformationController::redraw()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

// Also serves a change of mode while enabled. The slider positions are written after attaching, so
// the user's values carry over to the new mode. Listening comes last because setEnabled may have
// put another object on the volume; listenTo accepts null when there is none.
void ProbeDeformationController::onEnable(bool flag)
{
	m_updating = true;
	m_algorithm->setEnabled(flag, m_mode->currentIndex());
	if (flag && m_algorithm->deformation())
		applySliders();
	redraw();
	m_updating = false;
	if (flag)
		listenTo(m_algorithm->deformation());
}

// While the box is unchecked nothing is attached; the chosen mode is read when onEnable runs, and
// only the Elevation row reacts now.
void ProbeDeformationController::onModeChanged()
{
	if (m_enable->isChecked())
		onEnable(true);
	showMode();
}

void ProbeDeformationController::showMode()
{
	// The box shows the mode of the deformation on the volume; without one,
	// the mode that Enable will attach.
	if (const auto* probe = dynamic_cast<const GlProbeDeformation*>(m_algorithm->deformation());
	    probe && probe->mode() >= 0 && probe->mode() < m_mode->count())
		QtHelpers::setSilent(m_mode, probe->mode());
	// Only the manual mode reads the elevation ratio: elsewhere the slider
	// would move and change nothing.
	const bool elevationActs = m_mode->currentIndex() == kProbePanelManualMode;
	for (int column = 0; column < 3; ++column)
		if (QLayoutItem* item = m_grid->itemAtPosition(kProbePanelElevationRow, column); item && item->widget())
			item->widget()->setEnabled(elevationActs);
}

// Without a deformation the sliders just keep their positions, which onEnable applies later.
void ProbeDeformationController::onUpdatePars()
{
	if (!m_algorithm->deformation())
		return;
	m_updating = true;
	applySliders();
	redraw();
	m_updating = false;
}

void ProbeDeformationController::onDeformationEvent(const DeformationEvent& event)
{
	if (m_updating)
		return;
	const auto* parametric = dynamic_cast<const ParametricDeformation*>(event.deformation);
	if (!parametric)
		return;
	std::vector<double> parameters;
	parametric->parameters(parameters);
	// The shorter list decides: a deformation with two parameters leaves the Elevation slider
	// where it is.
	const int count = std::min(static_cast<int>(m_sliders.size()), static_cast<int>(parameters.size()));
	for (int i = 0; i < count; ++i)
	{
		const int k = static_cast<int>(parameters[static_cast<size_t>(i)] + 0.5);
		QtHelpers::setSilent(m_sliders[i], k);
		m_valueLabels[i]->setNum(k);
	}
}

void ProbeDeformationController::onImageChanged()
{
	if (m_updating)
		return;
	ParametricDeformation* deformation = m_algorithm->deformation();
	// Only the box is cleared; the sliders stay, so enabling again brings back the same values.
	if (!deformation)
	{
		QtHelpers::setSilent(m_enable, false);
		showMode();
		return;
	}
	listenTo(deformation);
	onDeformationEvent(DeformationEvent{deformation, DeformationEvent::ValuesChanged});
	QtHelpers::setSilent(m_enable, true);
	showMode();
}

void ProbeDeformationController::updateStatus()
{
	const std::vector<double> r = m_algorithm->computeStatistics(nullptr, false);
	MainWindowBase* window = mainWindowBase();
	// Anything but two figures means there is nothing to show, and the status bar keeps its text.
	// {12.5, 3} reads "Distance 12.5, angle 3".
	if (r.size() != 2 || !window)
		return;
	window->showStatusMessage(QString("Distance %1, angle %2").arg(r[0], 0, 'g').arg(r[1], 0, 'g').toStdString(), 0);
}

}    // namespace Talvoren::US
