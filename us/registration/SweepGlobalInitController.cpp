/*
 * Puts a Qt panel in front of a global initialisation algorithm. The constructor builds the
 * widgets and, where the algorithm has sweep points, the manipulator that places them; `init` has
 * to follow, since only then are Export and Compute connected. The algorithm's switches and the
 * check boxes are separate copies: `init` reads the switches into the boxes, and `onCompute`
 * writes them back just before it runs. The algorithm is held by plain pointer and used even in
 * the destructor, so it must outlive the panel.
 */
#include "us/registration/SweepGlobalInitController.h"
#include "us/registration/UltrasoundRegistrationController.h"

#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

// Holds plain pointers only: the widgets belong to their Qt parents, so destroying a Form deletes
// none of them.
struct SweepGlobalInitController::Form
{
	QGroupBox* groupBoxInit = nullptr;
	QCheckBox* checkBoxUseSkinSurface = nullptr;
	QCheckBox* checkBoxUsePredMap = nullptr;
	QCheckBox* checkBoxUseOrientationEstimation = nullptr;
	QCheckBox* checkBoxUseMlKeypoints = nullptr;
	QPushButton* pushButtonAddSweepPoints = nullptr;
	QCheckBox* checkBoxUsMoving = nullptr;
	QPushButton* pushButtonExport = nullptr;
	QPushButton* pushButtonCompute = nullptr;

	// Form is no QObject, so the translation context is spelled out; it has to match the context
	// in the translation files.
	static QString tr(const char* text) { return QCoreApplication::translate("SweepGlobalInitController", text); }

	void setupUi(QWidget* w)
	{
		w->setObjectName("SweepGlobalInitController");
		w->resize(218, 112);
		w->setWindowTitle(tr("Sweep Init 3D"));
		// Hands back the pointer with its own type, so that a widget can be created, named and
		// stored in one expression.
		auto named = [](auto* widget, const char* name) {
			widget->setObjectName(name);
			return widget;
		};
		auto* layout = new QVBoxLayout(w);
		groupBoxInit = named(new QGroupBox(tr("Anatomy for Initialization"), w), "groupBoxInit");
		auto* anatomy = new QGridLayout(groupBoxInit);
		checkBoxUseSkinSurface = named(new QCheckBox(tr("Skin Surface"), groupBoxInit), "checkBoxUseSkinSurface");
		checkBoxUsePredMap = named(new QCheckBox(tr("Diaphragm+GB+IVC"), groupBoxInit), "checkBoxUsePredMap");
		checkBoxUseOrientationEstimation = named(new QCheckBox(tr("Orientation Estimation"), groupBoxInit), "checkBoxUseOrientationEstimation");
		checkBoxUseMlKeypoints = named(new QCheckBox(tr("ML Keypoints"), groupBoxInit), "checkBoxUseMlKeypoints");
		anatomy->addWidget(checkBoxUseSkinSurface, 0, 0);
		anatomy->addWidget(checkBoxUsePredMap, 0, 1);
		anatomy->addWidget(checkBoxUseOrientationEstimation, 1, 0);
		anatomy->addWidget(checkBoxUseMlKeypoints, 1, 1);
		layout->addWidget(groupBoxInit);

		auto* grid = new QGridLayout;
		pushButtonAddSweepPoints = named(new QPushButton(tr("Add Sweep Points"), w), "pushButtonAddSweepPoints");
		// Without this the button could not stay pressed, and both `onAddSweepPoints` and the
		// repeated placing depend on its checked state.
		pushButtonAddSweepPoints->setCheckable(true);
		checkBoxUsMoving = named(new QCheckBox(tr("US is moving"), w), "checkBoxUsMoving");
		checkBoxUsMoving->setChecked(true);
		pushButtonExport = named(new QPushButton(tr("Export"), w), "pushButtonExport");
		pushButtonCompute = named(new QPushButton(tr("Compute"), w), "pushButtonCompute");
		grid->addWidget(pushButtonAddSweepPoints, 0, 0);
		grid->addWidget(checkBoxUsMoving, 0, 1);
		grid->addWidget(pushButtonExport, 1, 0);
		grid->addWidget(pushButtonCompute, 1, 1);
		layout->addLayout(grid);
	}
};

SweepGlobalInitController::SweepGlobalInitController(SweepGlobalInitAlgorithm* algorithm)
    : AlgorithmController(algorithm)
    , m_ui(std::make_unique<Form>())
    , m_algorithm(algorithm)
{
	m_ui->setupUi(this);
	m_ui->checkBoxUseMlKeypoints->setVisible(m_algorithm->hasKeypointsRegistration());
	// A null `m_manipulator` afterwards means that there are no sweep points to edit; the other
	// methods test for it.
	if (PointsOnImage* points = m_algorithm->sweepPoints())
	{
		m_manipulator = std::make_unique<PointsOnSweepManipulator>(*points);
		m_manipulator->setPointColor(Eigen::Vector3d(0.0, 1.0, 0.0));
		// Placing goes on point after point until the button is released.
		points->pointsAdded.connect(this, [this](int, int) {
			// The zero timer starts the next point from the event loop, after the `pointsAdded`
			// call has returned. The button is tested only then, as it may have been released
			// meanwhile, and with `this` as context the call is dropped if the panel is gone.
			QTimer::singleShot(0, this, [this] {
				if (m_manipulator && m_ui->pushButtonAddSweepPoints->isChecked())
					m_manipulator->startPointCreation();
			});
		});
		connect(m_ui->pushButtonAddSweepPoints, &QPushButton::toggled, this, &SweepGlobalInitController::onAddSweepPoints);
	}
	else
		m_ui->pushButtonAddSweepPoints->setVisible(false);
}

SweepGlobalInitController::~SweepGlobalInitController()
{
	// The points are shared and may live longer than the panel, whose address the connected lambda
	// holds.
	if (PointsOnImage* points = m_algorithm->sweepPoints())
		points->pointsAdded.disconnect(this);
	m_manipulator.reset();
	m_ui.reset();
}

void SweepGlobalInitController::init()
{
	connect(m_ui->pushButtonExport, &QPushButton::clicked, this, &SweepGlobalInitController::onExportPoints);
	connect(m_ui->pushButtonCompute, &QPushButton::clicked, this, &SweepGlobalInitController::onCompute);
	// The boxes are filled before the handlers below are connected, so they show the switches as
	// they are, even a combination that those handlers would not let the user click together.
	m_ui->checkBoxUsMoving->setChecked(m_algorithm->usIsMoving);
	m_ui->checkBoxUseSkinSurface->setChecked(m_algorithm->useSkinSurface);
	m_ui->checkBoxUsePredMap->setChecked(m_algorithm->usePredMap);
	m_ui->checkBoxUseMlKeypoints->setChecked(m_algorithm->useKeypoints);
	m_ui->checkBoxUseOrientationEstimation->setChecked(m_algorithm->useSliceOrientation);

	if (!m_algorithm->isAbdominalFusion())
	{
		// For example, an ultrasound volume with the skin step off loses the whole group, while a
		// CT keeps at least the skin box. Hiding does not untick: `onCompute` still reads a hidden
		// box.
		if (!m_algorithm->useSkinSurface && m_algorithm->volume().modality() == Data::Ultrasound)
			m_ui->groupBoxInit->setVisible(false);
		else
		{
			// An anatomy map given beside the volume is what the anatomy
			// step and its sweep points are for: the step stays offered.
			m_ui->checkBoxUsePredMap->setVisible(m_algorithm->sweepPoints() != nullptr);
			m_ui->checkBoxUseMlKeypoints->setVisible(false);
			m_ui->checkBoxUseOrientationEstimation->setVisible(false);
		}
	}

	// The learned keypoints place the sweep on their own: they exclude the other steps.
	QCheckBox* keypoints = m_ui->checkBoxUseMlKeypoints;
	for (QCheckBox* other : {m_ui->checkBoxUsePredMap, m_ui->checkBoxUseSkinSurface, m_ui->checkBoxUseOrientationEstimation})
	{
		// The two handlers cannot chase each other: ticking Skin Surface while ML Keypoints is on
		// unticks the latter, whose `toggled(false)` then fails the `on` test and leaves the other
		// boxes alone.
		connect(keypoints, &QCheckBox::toggled, other, [other](bool on) {
			if (on)
				other->setChecked(false);
		});
		connect(other, &QCheckBox::toggled, keypoints, [keypoints](bool on) {
			if (on)
				keypoints->setChecked(false);
		});
	}
	// Without a step a compute does nothing (an anatomy map still gets its
	// distance for the penalties and the export).
	for (QCheckBox* step : {m_ui->checkBoxUsePredMap, m_ui->checkBoxUseSkinSurface, m_ui->checkBoxUseOrientationEstimation, keypoints})
		connect(step, &QCheckBox::toggled, this, &SweepGlobalInitController::updateComputeEnabled);
	// The boxes were set before the connections existed, so the button's first state has to be
	// worked out here.
	updateComputeEnabled();

	MainWindowBase* window = mainWindowBase();
	GUI::DisplayWidgetMulti* display = window ? &window->display() : nullptr;
	if (m_manipulator)
		m_manipulator->init(display);
	if (GUI::ViewGroup* group = display ? display->viewGroup(0) : nullptr)
	{
		const std::vector<Data*> shown = group->visibleData();
		if (std::find(shown.begin(), shown.end(), &m_algorithm->volume()) != shown.end())
		{
			// The view moves only if it shows the volume but its intersection point is missing or
			// outside the volume's bounds; a position already inside is kept.
			const auto centre = group->intersectionCenter();
			if (!centre || !m_algorithm->volume().bounds().contains(*centre))
				group->centerOnData(m_algorithm->volume());
		}
	}
	updateError();
	// A registration panel already open on the sweep lists these penalties too.
	UltrasoundRegistrationController::addRelatedController(mainWindowBase(), &m_algorithm->sweep(), this, m_algorithm);
}

void SweepGlobalInitController::onCompute()
{
	m_algorithm->usIsMoving = m_ui->checkBoxUsMoving->isChecked();
	m_algorithm->useSkinSurface = m_ui->checkBoxUseSkinSurface->isChecked();
	m_algorithm->usePredMap = m_ui->checkBoxUsePredMap->isChecked();
	m_algorithm->useSliceOrientation = m_ui->checkBoxUseOrientationEstimation->isChecked();
	m_algorithm->useKeypoints = m_ui->checkBoxUseMlKeypoints->isChecked();
	clearPanelFailure(this);
	const PanelRun run = computeFromPanel(*m_algorithm);
	MainWindowBase* window = mainWindowBase();
	// Ownership is taken over after a failed run too. The algorithm goes on using the object, so
	// its pointer must be cleared once the new owner deletes it.
	if (Algorithm* deformation = m_algorithm->transferProbeDeformationAlgorithm())
	{
		// Without a window, `owned` deletes the object at the end of this block, after the
		// algorithm's pointer has been cleared.
		std::unique_ptr<Algorithm> owned(deformation);
		if (window)
			window->addAlgorithm(std::move(owned));
		else
			// Nobody to hand it to: the initialisation must not keep a pointer to it.
			m_algorithm->setProbeDeformationAlgorithm(nullptr);
	}
	// Comes before the result note because both use the status bar, where the later message
	// replaces the earlier one.
	updateError();
	// A placement the run itself calls poor must reach the user here too.
	if (run.failed())
		showPanelFailure(this, window, "Initialisation failed: " + run.reason);
	else if (!m_algorithm->resultNote().empty() && window)
		window->statusBar()->showMessage(QString::fromStdString(m_algorithm->resultNote()), 0);
	// Listeners are told and the sweep's display is refreshed whatever the outcome of the run.
	emit penaltyChanged();
	MainWindowBase::showMovedData(window, m_algorithm->sweep());
}

void SweepGlobalInitController::updateComputeEnabled()
{
	const bool step = m_ui->checkBoxUsePredMap->isChecked() || m_ui->checkBoxUseSkinSurface->isChecked() ||
	                  m_ui->checkBoxUseOrientationEstimation->isChecked() || m_ui->checkBoxUseMlKeypoints->isChecked();
	// Sweep points alone are enough: with all four boxes off the button is enabled if they exist
	// and disabled if not.
	m_ui->pushButtonCompute->setEnabled(step || m_algorithm->sweepPoints() != nullptr);
}

// Deletes nothing; it only makes the algorithm forget a deformation algorithm that its owner has
// destroyed.
void SweepGlobalInitController::onDefDeleted()
{
	m_algorithm->setProbeDeformationAlgorithm(nullptr);
}

// Exporting gives the outputs away, and with the distance volume goes the landmark cost function.
// Without a window `takeOutput` is not called, so the algorithm keeps them.
void SweepGlobalInitController::onExportPoints()
{
	if (MainWindowBase* window = mainWindowBase())
		window->addData(m_algorithm->takeOutput(), "", "");
}

// Releasing the button also abandons a point that is still being placed.
void SweepGlobalInitController::onAddSweepPoints(bool on)
{
	if (!m_manipulator)
		return;
	if (on)
		m_manipulator->startPointCreation();
	else
		m_manipulator->cancelPointCreation();
}

// Shows the number of sweep points, such as "3 sweep points", until another message replaces it.
// With no points or no window the status bar is left as it is.
void SweepGlobalInitController::updateError()
{
	const PointsOnImage* points = m_algorithm->sweepPoints();
	MainWindowBase* window = mainWindowBase();
	if (!points || points->size() < 1 || !window)
		return;
	window->statusBar()->showMessage(QCoreApplication::translate("SweepGlobalInitController", "%1 sweep points").arg(points->size()), 0);
}

}    // namespace Talvoren::US
