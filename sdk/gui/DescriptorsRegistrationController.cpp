/*
 * Builds a panel with three parts: the feature settings inherited from the base controller, a form
 * over the current feature-map registration, and optional point placement. Two signals of the
 * algorithm keep that form in step: it is deleted before the registration is replaced and built
 * again afterwards. Both run buttons end in runRegistration, which records poses around the run,
 * shows the outcome in a label and asks for a redraw. Point handlers may arrive before or after
 * init(); whichever comes second hands the manipulator the main window's display, if there is a
 * window.
 */
#include "sdk/gui/DescriptorsRegistrationController.h"

#include "sdk/core/Log.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/ParameterForm.h"
#include "sdk/gui/PointsOnDataManipulator.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"

#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <stdexcept>

namespace Talvoren {

DescriptorsRegistrationController::DescriptorsRegistrationController(DescriptorsRegistrationAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, std::string(), false, false)
    , m_registration(algorithm)
{
	setObjectName("DescriptorsRegistrationController");
	form()->setObjectName("featureSettings");
	computeButton()->setText(tr("Compute Features"));

	m_registrationGroup = new QGroupBox(tr("Registration"), this);
	m_registrationGroup->setObjectName("registrationSettings");
	auto* groupLayout = new QVBoxLayout(m_registrationGroup);
	m_noRegistration = new QLabel(tr("No registration yet: compute the features first."), m_registrationGroup);
	m_noRegistration->setObjectName("noRegistration");
	m_noRegistration->setWordWrap(true);
	groupLayout->addWidget(m_noRegistration);
	auto* runs = new QHBoxLayout();
	m_registerButton = new QPushButton(tr("Register"), m_registrationGroup);
	m_registerButton->setObjectName("pushButtonRegister");
	m_globalSearchButton = new QPushButton(tr("Global Search"), m_registrationGroup);
	m_globalSearchButton->setObjectName("pushButtonGlobalSearch");
	runs->addWidget(m_registerButton);
	runs->addWidget(m_globalSearchButton);
	groupLayout->addLayout(runs);
	m_runStatus = new QLabel(m_registrationGroup);
	m_runStatus->setObjectName("registrationStatus");
	groupLayout->addWidget(m_runStatus);
	contentLayout()->addWidget(m_registrationGroup);

	m_pointsGroup = new QGroupBox(tr("Points"), this);
	m_pointsGroup->setObjectName("pointsGroup");
	auto* pointsLayout = new QHBoxLayout(m_pointsGroup);
	m_pointsLabel = new QLabel(m_pointsGroup);
	m_pointsLabel->setObjectName("pointsLabel");
	auto* add = new QPushButton(tr("Add Point"), m_pointsGroup);
	add->setObjectName("pushButtonAddPoint");
	auto* clear = new QPushButton(tr("Clear"), m_pointsGroup);
	clear->setObjectName("pushButtonClearPoints");
	pointsLayout->addWidget(m_pointsLabel, 1);
	pointsLayout->addWidget(add);
	pointsLayout->addWidget(clear);
	contentLayout()->addWidget(m_pointsGroup);
	m_pointsGroup->hide();

	connect(m_registerButton, &QPushButton::clicked, this, [this] { runRegistration(false); });
	connect(m_globalSearchButton, &QPushButton::clicked, this, [this] { runRegistration(true); });
	// Placing a point needs a manipulator that has already been given a display; until then the
	// click does nothing.
	connect(add, &QPushButton::clicked, this, [this] {
		if (m_manipulator && m_manipulatorShown)
			m_manipulator->startPointCreation();
	});
	connect(clear, &QPushButton::clicked, this, [this] {
		if (m_points)
			m_points->clear();
	});
	// The form shows the new features' registration once they exist.
	connect(this, &DefaultAlgorithmController::computed, this, [this](int) { redraw(); });

	// The form is built on a reference to the registration, so it has to go on this earlier signal
	// and not on registrationChanged.
	m_registration->registrationAboutToChange.connect(this, [this] { dropRegistrationForm(); });
	m_registration->registrationChanged.connect(this, [this] { buildRegistrationForm(); });
	// A registration may already exist at this point without a signal to announce it. With none,
	// the call still sets the label and disables both run buttons.
	buildRegistrationForm();
}

// The connections are cut first, so that nothing signalled during the teardown calls back into
// updatePointsText or the form builders.
DescriptorsRegistrationController::~DescriptorsRegistrationController()
{
	// The manipulator's objects sit in the views; they go before the handler they show.
	disconnectAll();
	m_manipulator.reset();
	m_points.reset();
}

void DescriptorsRegistrationController::init()
{
	m_initialized = true;
	initManipulator();
}

void DescriptorsRegistrationController::setSimplifiedMode(bool simplified)
{
	m_simplified = simplified;
	form()->setHidden(simplified);
	hideComputeButton(simplified);
}

void DescriptorsRegistrationController::setPointHandlers(std::unique_ptr<PointsOnImage> points, std::unique_ptr<PointsOnDataManipulator> manipulator)
{
	// The flag belongs to the manipulator being dropped; left true, it would keep initManipulator
	// from ever setting up the new one. The old manipulator is also released before the points it
	// works on are replaced.
	m_manipulatorShown = false;
	m_manipulator.reset();
	m_points = std::move(points);
	m_manipulator = std::move(manipulator);
	if (m_points)
	{
		auto update = [this](int, int) { updatePointsText(); };
		m_points->pointsAdded.connect(this, update);
		m_points->pointsRemoved.connect(this, update);
	}
	m_pointsGroup->setVisible(m_points != nullptr);
	updatePointsText();
	if (m_initialized)
		initManipulator();
}

// Called from init() and setPointHandlers(), in either order. The flag is set only after the
// manipulator got its display, so a call made without a window changes nothing and a later one can
// still succeed, while a repeated call does not initialise twice.
void DescriptorsRegistrationController::initManipulator()
{
	MainWindowBase* window = mainWindowBase();
	if (!m_manipulator || m_manipulatorShown || !window)
		return;
	m_manipulator->init(&window->display());
	m_manipulatorShown = true;
}

void DescriptorsRegistrationController::updatePointsText()
{
	const int count = m_points ? m_points->size() : 0;
	m_pointsLabel->setText(count == 1 ? tr("1 point") : tr("%1 points").arg(count));
}

// The registration form is rebuilt instead of reverted. The drop has to come first, because
// buildRegistrationForm leaves an existing form alone.
void DescriptorsRegistrationController::updatePropertiesWidgets()
{
	form()->revert();
	dropRegistrationForm();
	buildRegistrationForm();
}

void DescriptorsRegistrationController::dropRegistrationForm()
{
	if (!m_registrationForm)
		return;
	// The replaced registration may be gone right after this: nothing of it stays reachable.
	delete m_registrationForm;
	m_registrationForm = nullptr;
	m_noRegistration->show();
	// Between the drop and the next build there is no form to show what a run would use, so
	// neither run can be started.
	m_registerButton->setEnabled(false);
	m_globalSearchButton->setEnabled(false);
}

void DescriptorsRegistrationController::buildRegistrationForm()
{
	// The buttons and the label follow the current registration even when a form exists already;
	// only the creation of the form is skipped then.
	std::shared_ptr<FeatureMapsRegistrationAlgorithm> current = m_registration->registrationAlgorithm();
	m_registerButton->setEnabled(current != nullptr);
	m_globalSearchButton->setEnabled(current != nullptr);
	m_noRegistration->setVisible(!current);
	if (!current || m_registrationForm)
		return;
	m_registrationForm = new ParameterForm(*current, true, m_registrationGroup);
	m_registrationForm->setObjectName("registrationForm");
	// Index 0 puts the form above the label and the buttons. The cast relies on the constructor
	// having given the group a QVBoxLayout.
	static_cast<QVBoxLayout*>(m_registrationGroup->layout())->insertWidget(0, m_registrationForm);
}

void DescriptorsRegistrationController::runRegistration(bool global)
{
	// The local shared pointer keeps this registration alive until the end of the run, even if the
	// algorithm replaces it meanwhile.
	std::shared_ptr<FeatureMapsRegistrationAlgorithm> features = m_registration->registrationAlgorithm();
	if (!features)
		return;
	// A pose changed since the last entry is recorded before the run moves it, so that the
	// starting pose is kept in the history.
	PoseHistory& history = m_registration->poseHistory();
	if (history.poseHasChanged())
		history.addCurrentPose();
	QString outcome;
	try
	{
		if (global)
		{
			const std::vector<FeatureMapsRegistrationAlgorithm::Candidate> candidates = features->globalSearch();
			if (candidates.empty())
				outcome = tr("The global search found no pose.");
			else
			{
				// Only the first candidate is applied, so this relies on the search returning its
				// best pose first.
				features->applyRegistration(candidates.front().parameters);
				outcome = tr("Global search: similarity %1.").arg(candidates.front().score, 0, 'g', 3);
			}
		}
		else
		{
			features->compute();
			// A run can fail without throwing, so the status is checked as well.
			outcome = features->status() == Algorithm::Success ? tr("Registered.") : tr("The registration failed.");
		}
	}
	catch (const std::exception& e)
	{
		Log::log(Log::Error, "", std::string("The descriptor registration failed: ") + e.what());
		outcome = tr("The registration failed.");
	}
	// Reached after success, failure and a caught exception alike, so the pose the run ended with
	// is recorded in each case.
	history.addCurrentPose();
	m_runStatus->setText(outcome);
	redraw();
}

void DescriptorsRegistrationController::redraw()
{
	if (MainWindowBase* window = mainWindowBase())
		window->display().update();
}

}    // namespace Talvoren
