/*
 * Builds the landmark panel, lets the user edit the paired point sets through two manipulators and
 * a list, and hands them to the algorithm for fitting. The points live in the algorithm, which the
 * panel holds by plain pointer and still uses in its destructor, so the algorithm must outlive the
 * panel. `init` has to follow construction: it wires the buttons, fills empty point sets from
 * annotations and subscribes to landmark changes. From then on a reported change runs
 * `updateError`, which rewrites the status bar summary and tells penalty displays to refresh.
 */
#include "us/registration/SweepPointCorrController.h"
#include "us/registration/UltrasoundRegistrationController.h"

#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/GlSliceView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/PanelRun.h"
#include "sdk/gui/PointCorrespondencesWidget.h"
#include "sdk/gui/PointsOnImageManipulator.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/motion/SweepMotion.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QPushButton>
#include <QStatusBar>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

// Holds plain pointers to the fixed controls. Qt's parent chain owns the widgets and layouts, so
// deleting the form does not delete them.
struct SweepPointCorrController::Form
{
	QVBoxLayout* verticalLayout = nullptr;
	QGridLayout* gridLayout = nullptr;
	QCheckBox* checkBoxUseMPR = nullptr;
	QCheckBox* checkBoxUsMoving = nullptr;
	QPushButton* pushButtonExport = nullptr;
	QPushButton* pushButtonCompute = nullptr;

	// Makes `verticalLayout` the layout of `w` with the grid of buttons first. The constructor
	// appends the list of pairs below it, so this has to run before that.
	void setupUi(QWidget* w)
	{
		w->setObjectName("SweepPointCorrController");
		w->resize(219, 67);
		w->setWindowTitle(tr("Sweep Point Correspondences"));
		verticalLayout = new QVBoxLayout(w);
		verticalLayout->setObjectName("verticalLayout");
		gridLayout = new QGridLayout;
		gridLayout->setObjectName("gridLayout");
		checkBoxUseMPR = new QCheckBox(tr("Use MPR rotation"), w);
		checkBoxUseMPR->setObjectName("checkBoxUseMPR");
		checkBoxUsMoving = new QCheckBox(tr("US is moving"), w);
		checkBoxUsMoving->setObjectName("checkBoxUsMoving");
		checkBoxUsMoving->setChecked(true);
		pushButtonExport = new QPushButton(tr("Export"), w);
		pushButtonExport->setObjectName("pushButtonExport");
		pushButtonCompute = new QPushButton(tr("Register"), w);
		pushButtonCompute->setObjectName("pushButtonCompute");
		gridLayout->addWidget(checkBoxUseMPR, 0, 0);
		gridLayout->addWidget(checkBoxUsMoving, 0, 1);
		gridLayout->addWidget(pushButtonExport, 1, 0);
		gridLayout->addWidget(pushButtonCompute, 1, 1);
		verticalLayout->addLayout(gridLayout);
	}
	// Looks texts up under the panel's context by name, since this struct is no QObject with a
	// `tr` of its own.
	static QString tr(const char* text) { return QCoreApplication::translate("SweepPointCorrController", text); }
};

// The manipulators are made before the list because the list takes plain pointers to both.
// Whatever needs the main window waits for `init`.
SweepPointCorrController::SweepPointCorrController(SweepPointCorrAlgorithm* algorithm)
    : AlgorithmController(algorithm)
    , m_ui(std::make_unique<Form>())
    , m_algorithm(algorithm)
{
	m_ui->setupUi(this);
	m_sweepPointsManipulator = std::make_unique<PointsOnSweepManipulator>(*m_algorithm->sweepPoints());
	m_sweepPointsManipulator->setPointColor(Eigen::Vector3d(0.0, 1.0, 0.0));
	m_volumePointsManipulator = std::make_unique<PointsOnImageManipulator>(*m_algorithm->volumePoints(), false);
	m_volumePointsManipulator->setPointColor(Eigen::Vector3d(1.0, 0.0, 0.0));
	m_correspondencesWidget = new PointCorrespondencesWidget(m_algorithm->correspondences(), m_sweepPointsManipulator.get(),
	                                                         m_volumePointsManipulator.get(), this);
	m_correspondencesWidget->layout()->setContentsMargins(0, 0, 0, 0);
	m_correspondencesWidget->setShowRankError(true);
	m_ui->verticalLayout->addWidget(m_correspondencesWidget);
}

// The subscription goes first: its lambda captures this panel and would run `updateError` on a
// half-dismantled object if the steps below touched the landmarks.
SweepPointCorrController::~SweepPointCorrController()
{
	m_algorithm->correspondences().correspondencesChanged.disconnect(this);
	// The list refers to the manipulators: it goes first.
	delete m_correspondencesWidget;
	m_correspondencesWidget = nullptr;
	m_volumePointsManipulator.reset();
	m_sweepPointsManipulator.reset();
	m_ui.reset();
}

// Without a main window the view step is skipped, but the buttons and the subscription are still
// set up.
void SweepPointCorrController::init()
{
	MainWindowBase* window = mainWindowBase();
	GUI::DisplayWidgetMulti* display = window ? &window->display() : nullptr;
	m_correspondencesWidget->init(display);
	connect(m_ui->pushButtonExport, &QPushButton::clicked, this, &SweepPointCorrController::onExportPoints);
	connect(m_ui->pushButtonCompute, &QPushButton::clicked, this, &SweepPointCorrController::onCompute);
	m_ui->checkBoxUsMoving->setChecked(m_algorithm->usIsMoving);

	if (GUI::ViewGroup* group = display ? display->viewGroup(0) : nullptr)
	{
		const std::vector<Data*> shown = group->visibleData();
		// Recentres only when the volume is shown in the first view group and the crossing point
		// of its slices is missing or outside the volume's bounds. A view already inside the
		// volume keeps its position.
		if (std::find(shown.begin(), shown.end(), &m_algorithm->volume()) != shown.end())
		{
			const auto centre = group->intersectionCenter();
			if (!centre || !m_algorithm->volume().bounds().contains(*centre))
				group->centerOnData(m_algorithm->volume());
		}
	}

	// Both sets must be empty. Pairing goes by index, so annotation points added to existing
	// landmarks could end up with unrelated partners.
	if (m_algorithm->sweepPoints()->size() == 0 && m_algorithm->volumePoints()->size() == 0)
		takeOverAnnotations();

	// Subscribed after the takeover, so the points added there do not each trigger an update; the
	// single call below covers them all.
	m_algorithm->correspondences().correspondencesChanged.connect(this, [this] { updateError(); });
	updateError();
	// A registration panel already open on the sweep lists this penalty too.
	UltrasoundRegistrationController::addRelatedController(mainWindowBase(), &m_algorithm->sweep(), this, m_algorithm);
}

// Works in passes over the sweep's, the volume's and, if needed, the unattached annotations. The
// order in which the model returns them decides the pairs: the first one taken for the sweep meets
// the first one taken for the volume.
void SweepPointCorrController::takeOverAnnotations()
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
		return;
	AnnotationModel& model = window->annotationModel();
	std::vector<InteractiveObject*> taken;
	// Null for an annotation that is not a point or holds no point yet; such annotations are
	// skipped and stay in the model. Only the first point of an object counts.
	auto firstPoint = [](InteractiveObject* annotation) -> const GlPoint* {
		const auto* point = dynamic_cast<const GlPoint*>(annotation->object());
		return point && !point->points().empty() ? point : nullptr;
	};
	// Drops the fourth homogeneous component without dividing by it, so the object's matrix is
	// taken to be affine.
	auto world = [](const GlPoint& point) { return Eigen::Vector3d((point.matrix() * point.points().front().homogeneous()).head<3>()); };

	PointsOnImage& sweepPoints = *m_algorithm->sweepPoints();
	PointsOnImage& volumePoints = *m_algorithm->volumePoints();
	for (InteractiveObject* annotation : model.getAnnotations(&m_algorithm->sweep(), true))
	{
		// Valid frames run from 0 to size - 1: in a sweep of 200 frames, frame 199 is taken and
		// frame 200 passed over. An annotation passed over is not put in `taken`, so it is not
		// removed either.
		const int frame = model.frame(annotation);
		const GlPoint* point = firstPoint(annotation);
		if (frame < 0 || !point || frame >= m_algorithm->sweep().size())
			continue;
		// Frame annotations keep their point in the frame's image coordinates.
		sweepPoints.addImagePoint(point->points().front(), frame);
		taken.push_back(annotation);
	}
	for (InteractiveObject* annotation : model.getAnnotations(&m_algorithm->volume(), true))
		if (const GlPoint* point = firstPoint(annotation))
		{
			volumePoints.addWorldPoint(world(*point), true);
			taken.push_back(annotation);
		}
	// Fallback for when the volume got landmarks but no frame annotation was usable. These points
	// come in world coordinates and carry no frame, hence the -1.
	if (sweepPoints.size() == 0 && volumePoints.size() > 0)
		for (InteractiveObject* annotation : model.getAnnotations(nullptr, true))
			if (const GlPoint* point = firstPoint(annotation))
			{
				sweepPoints.addPoint(world(*point), -1);
				taken.push_back(annotation);
			}
	// Removal waits until the passes are done, so the model is not altered while its annotations
	// are still being read.
	for (InteractiveObject* annotation : taken)
		model.remove(annotation);
}

QString SweepPointCorrController::description(const PointCorrespondences& pc)
{
	// Handler 0 is the sweep side, handler 1 the volume side.
	const int s = pc.pointHandler(0).selectedSize();
	const int v = pc.pointHandler(1).selectedSize();
	if (s < 1 && v < 1)
		return {};
	// Three selected on each side read "3 point correspondences"; three against two read "3 sweep
	// points, 2 volume points", and the figures that follow depend on the smaller count, 2.
	QString text = s != v ? Form::tr("%1 sweep points, %2 volume points").arg(s).arg(v) : Form::tr("%1 point correspondences").arg(s);
	const int n = std::min(s, v);
	if (n < 1)
		return text;
	// From 100 mm on the mean distance is left out, and with two or more pairs the residual below
	// is shown in its place.
	const double e = pc.computePairwiseDistances(PointCorrespondences::Mean);
	if (e < 100.0)
		text += Form::tr(", registration error %1 mm").arg(e, 0, 'g', 3);
	if (n < 2)
		return text;
	// With a mean distance of 4.0 mm, a residual of 3.0 gives 0.75 and is shown, while 3.98 gives
	// 0.995 and is not. A mean distance of 0 makes the quotient NaN or infinite, the comparison
	// fails and nothing is added.
	double residual = 0.0;
	int notOnLine = 0;
	SweepPointCorrAlgorithm::pointCorrResidual(pc, residual, notOnLine);
	// Worth showing when the error is large or a rigid fit would still lower it.
	if (e >= 100.0 || residual / e < 0.99)
		text += Form::tr(", residual error %1 mm").arg(residual, 0, 'g', 3);
	// Two points always lie on one line, so the share tells something only from three pairs on.
	if (n > 2)
		text += Form::tr(", not on line %1 %").arg(notOnLine);
	// Pairs that "Register" would refuse say so before it is pressed.
	if (s == v)
	{
		bool refused = false;
		const std::string leftOpen = SweepPointCorrAlgorithm::rotationLeftOpen(pc, refused);
		if (refused)
			text += QStringLiteral(". ") + QString::fromStdString(leftOpen);
	}
	return text;
}

void SweepPointCorrController::updateError()
{
	const QString text = description(m_algorithm->correspondences());
	if (MainWindowBase* window = mainWindowBase())
	{
		QStatusBar* bar = window->statusBar();
		if (!text.isEmpty())
			bar->showMessage(text, 0);
		else if (bar->currentMessage().contains("sweep points"))
			bar->clearMessage();
	}
	if (!text.isEmpty() && m_verbose)
		Log::log(Log::Info, "", text.toStdString());
	// Sent even when the summary is empty, because deselecting the last landmark changes the
	// penalty too. The penalty widget recomputes its values on this signal.
	emit penaltyChanged();
}

// Motion models on the sweep get their start value first, then the panel's choices go to the
// algorithm, then the fit runs. The result of `computeSweepMotion` is ignored because a model it
// cannot start is left unchanged and does not stop the fit.
void SweepPointCorrController::onCompute()
{
	MainWindowBase* window = mainWindowBase();
	if (window)
		for (Algorithm* other : window->algorithmsOn(m_algorithm->sweep()))
			if (auto* motion = dynamic_cast<SweepMotion*>(other))
				m_algorithm->computeSweepMotion(motion);
	// The check box has no handler of its own, so its state reaches the algorithm only here, when
	// the button is pressed.
	m_algorithm->usIsMoving = m_ui->checkBoxUsMoving->isChecked();
	// Identity, meaning no turn, is passed when there is no window or no slice view to read a
	// rotation from.
	Eigen::Matrix4d view = Eigen::Matrix4d::Identity();
	if (GUI::ImageView2D* slice = window ? window->display().viewSlice(0) : nullptr)
		view = slice->sliceView().slice().slice().matrix();
	m_algorithm->setViewMatrix(m_ui->checkBoxUseMPR->isChecked(), view);
	clearPanelFailure(this);
	const PanelRun run = computeFromPanel(*m_algorithm);
	// Has to come before the note is shown, since the note is appended to whatever summary the
	// status bar then holds.
	updateError();
	if (run.failed())
		showPanelFailure(this, window, "Registration failed: " + run.reason);
	// What the fit left open, or why it moved nothing, stays in view beside the summary.
	if (!m_algorithm->fitNote().empty() && window)
	{
		// The summary may already end with the same sentence when the pairs were refused; the test
		// keeps it from appearing twice.
		QStatusBar* bar = window->statusBar();
		const QString note = QString::fromStdString(m_algorithm->fitNote());
		if (!bar->currentMessage().contains(note))
			bar->showMessage(bar->currentMessage().isEmpty() ? note : bar->currentMessage() + QStringLiteral(". ") + note, 0);
	}
	MainWindowBase::showMovedData(window, m_algorithm->sweep());
}

void SweepPointCorrController::onExportPoints()
{
	if (MainWindowBase* window = mainWindowBase())
		m_correspondencesWidget->exportPoints(&window->annotationModel());
}

}    // namespace Talvoren::US
