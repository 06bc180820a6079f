/*
 * Adds two controls to the algorithm's generic form and manages the lifetime of the nested
 * settings panel behind "Advanced". Control mostly runs through the algorithm's signals: a
 * preparation announces the change, which drops the nested panel, then reports the new
 * registration, which rebuilds the panel if the box is checked. Showing creates the panel on
 * demand and hands it to the main window; hiding takes it back but keeps it for reuse. Before a
 * computation, the results record is looked up and passed on.
 */
#include "us/registration/UltrasoundDISARegistrationController.h"

#include "sdk/gui/DefaultControllerDecorator.h"
#include "sdk/gui/DescriptorsRegistrationController.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/RegistrationResults.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QPushButton>
#include <QVBoxLayout>

namespace Talvoren::US {

UltrasoundDISARegistrationController::UltrasoundDISARegistrationController(UltrasoundDISARegistrationAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, std::string(), true, false)
    , m_alg(algorithm)
{
	setObjectName("UltrasoundDISARegistrationController");
}

UltrasoundDISARegistrationController::~UltrasoundDISARegistrationController()
{
	// Signals are cut first, so no late registration change can rebuild the panel that the next
	// line destroys.
	disconnectAll();
	dropAdvanced();
}

void UltrasoundDISARegistrationController::init()
{
	DefaultAlgorithmController::init();
	m_initializeButton = new QPushButton(tr("Initialize Pose"), this);
	m_initializeButton->setObjectName("pushButtonInitializePose");
	m_advancedCheckBox = new QCheckBox(tr("Advanced"), this);
	m_advancedCheckBox->setObjectName("checkBoxAdvanced");
	connect(m_initializeButton, &QPushButton::pressed, this, [this] {
		m_alg->initializePose();
		if (MainWindowBase* window = mainWindowBase())
			window->display().update();
	});
	connect(m_advancedCheckBox, &QCheckBox::toggled, this, &UltrasoundDISARegistrationController::onAdvanced);
	contentLayout()->addWidget(m_initializeButton);
	contentLayout()->addWidget(m_advancedCheckBox);

	m_alg->p_spacing.changed.connect(this, [this] {
		if (m_advanced)
			m_advanced->updatePropertiesWidgets();
	});
	// The advanced panel is bound to one descriptor registration: it goes
	// with it and, while asked for, comes back for the next one.
	m_alg->registrationAboutToChange.connect(this, [this] { dropAdvanced(); });
	m_alg->registrationChanged.connect(this, [this] {
		if (m_advancedCheckBox->isChecked())
			showAdvanced();
	});
}

void UltrasoundDISARegistrationController::onAdvanced(bool show)
{
	if (!show)
	{
		hideAdvanced();
		return;
	}
	// A preparation makes a new descriptor registration; the change signal
	// shows the panel for it, and one made earlier is shown again.
	m_alg->prepare();
	// The box already reads as checked while prepare() runs, so the change signal may have shown
	// the panel; this call then returns early. It matters when no such signal came but a
	// registration exists.
	showAdvanced();
}

bool UltrasoundDISARegistrationController::advancedIsShown() const
{
	return m_advanced && m_advanced->getDecorator() != nullptr;
}

void UltrasoundDISARegistrationController::showAdvanced()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	if (!m_advanced)
	{
		std::shared_ptr<DescriptorsRegistrationAlgorithm> registration = m_alg->registrationAlgorithm();
		if (!registration)
			return;
		// The unique_ptr deletes a controller of another type on the early return. It lets go only
		// after the cast succeeds, because m_advanced is a QPointer and deletes nothing itself.
		std::unique_ptr<AlgorithmController> made = FactoryRegistry::get().createAlgorithmController(registration.get());
		auto* panel = dynamic_cast<DescriptorsRegistrationController*>(made.get());
		if (!panel)
			return;
		(void)made.release();
		m_advanced = panel;
		panel->setMainWindowBase(window);
		panel->setSimplifiedMode(true);
		if (UltrasoundSweep* sweep = m_alg->sweep())
		{
			// The manipulator is built on the points object, so that one comes first; moving the
			// unique_ptr afterwards leaves the object's address unchanged.
			auto points = std::make_unique<PointsOnImage>(sweep);
			auto manipulator = std::make_unique<PointsOnSweepManipulator>(*points);
			panel->setPointHandlers(std::move(points), std::move(manipulator));
		}
		panel->init();
	}
	if (advancedIsShown())
		return;
	window->addController(m_advanced.data());
	if (DefaultControllerDecorator* frame = m_advanced->getDecorator())
		frame->setTitleOverride(tr("Registration Settings"));
}

void UltrasoundDISARegistrationController::hideAdvanced()
{
	// The frame is the test for being shown: a panel that was never made or is already hidden has
	// none, so repeated calls do nothing.
	if (!advancedIsShown())
		return;
	if (MainWindowBase* window = mainWindowBase())
		window->releaseController(m_advanced.data());
}

void UltrasoundDISARegistrationController::dropAdvanced()
{
	if (!m_advanced)
		return;
	DescriptorsRegistrationController* panel = m_advanced.data();
	// Cleared before the panel goes, so anything that runs during removal finds no panel. If the
	// window does not take a framed panel away, it is deleted here.
	m_advanced.clear();
	MainWindowBase* window = mainWindowBase();
	if (panel->getDecorator() && window && window->removeController(panel))
		return;
	delete panel;
}

void UltrasoundDISARegistrationController::applyEdits()
{
	// Looked up at every computation: a record closed since must not be written to.
	RegistrationResults* record = nullptr;
	if (MainWindowBase* window = mainWindowBase())
		for (Algorithm* open : window->algorithms())
			if (auto* results = dynamic_cast<RegistrationResultsAlgorithm*>(open))
			{
				record = &results->results();
				break;
			}
	// Null when no record is open, which also clears one set by an earlier run.
	m_alg->setRegistrationResults(record);
	DefaultAlgorithmController::applyEdits();
}

}    // namespace Talvoren::US
