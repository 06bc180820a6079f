/*
 * Lets the user draw the two splines that define a synthetic sweep and keeps the algorithm's
 * spline pointers in step with the annotations on screen. A button press goes through onSpline,
 * which replaces the annotation held in the matching member, registers it with the display's
 * annotation model and passes its spline on. Removal comes back through the model's signal and
 * clears both the member and the algorithm's pointer. The main window has to be set before init,
 * since the signal connection and the adoption of existing splines are skipped without one.
 */
#include "us/simulation/SyntheticUltrasoundSweepController.h"

#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlSpline.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/display/Interactive.h"
#include "sdk/display/PointBasedAnnotationManipulator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"

#include <QMessageBox>

namespace Talvoren::US {

namespace {
const std::string transducerName = "Transducer Spline";
const std::string directionName = "Direction Spline";
// Names older workspaces gave the two splines.
const std::string legacyTransducerName = "SplineCenter";
const std::string legacyDirectionName = "SplineDirection";
}    // namespace

SyntheticUltrasoundSweepController::SyntheticUltrasoundSweepController(SyntheticUltrasoundSweepAlgorithm* algorithm)
    : DefaultAlgorithmController(algorithm, {}, true, false)
    , m_algorithm(algorithm)
{
}

SyntheticUltrasoundSweepController::~SyntheticUltrasoundSweepController() = default;

void SyntheticUltrasoundSweepController::init()
{
	addButton("Add center spline", [this]() { addTransducerSpline(); }, 0);
	addButton("Add direction spline", [this]() { addDirectionSpline(); }, 1);
	DefaultAlgorithmController::init();
	if (MainWindowBase* window = mainWindowBase())
		window->display().annotationModel().annotationAboutToBeRemoved.connect(
			this, [this](InteractiveObject* annotation) { annotationAboutToBeRemoved(annotation); });
	adoptSplines();
}

// Splines found here go to the algorithm only. The annotation members stay null, so a later button
// press has nothing to remove and draws a new spline beside the adopted one. If several splines
// carry a matching name, the last one in the model's order wins.
void SyntheticUltrasoundSweepController::adoptSplines()
{
	SharedImageSet* reference = m_algorithm->referenceImage();
	MainWindowBase* window = mainWindowBase();
	if (!reference || !window)
		return;
	for (InteractiveObject* annotation : window->display().annotationModel().getAnnotations(reference, true))
	{
		// The image can also carry annotations of other kinds; the cast gives null for these and
		// they are passed over.
		auto* spline = dynamic_cast<GlSpline*>(annotation->object());
		if (!spline)
			continue;
		if (spline->name() == transducerName || spline->name() == legacyTransducerName)
			m_algorithm->setTransducerSpline(spline->spline());
		else if (spline->name() == directionName || spline->name() == legacyDirectionName)
			m_algorithm->setDirectionSpline(spline->spline());
	}
}

void SyntheticUltrasoundSweepController::addTransducerSpline() { onSpline(m_transducerAnnotation, transducerName); }

void SyntheticUltrasoundSweepController::addDirectionSpline() { onSpline(m_directionAnnotation, directionName); }

// The annotation parameter is a reference to one of the two members, so assigning it changes the
// panel's own state, while the name decides which of the algorithm's splines is set.
void SyntheticUltrasoundSweepController::onSpline(SplineAnnotation*& annotation, const std::string& name)
{
	MainWindowBase* window = mainWindowBase();
	if (!window)
	{
		Log::log(Log::Warning, "SyntheticUltrasoundSweepController", "Splines can only be drawn in a panel shown by the application.");
		return;
	}
	GUI::DisplayWidgetMulti& display = window->display();
	SharedImageSet* reference = m_algorithm->referenceImage();
	std::vector<GUI::View*> views;
	if (reference)
		views = display.dataViews(reference, GUI::DisplayWidgetMulti::AnyView);
	else
	{
		for (GUI::ImageView2D* view : display.viewsSlice())
			views.push_back(view);
		if (GUI::ImageView3D* view = display.view3D(0))
			views.push_back(view);
	}
	// Nothing has been removed up to here, so refusing at this point keeps the previous spline and
	// its annotation.
	if (views.empty() && reference)
	{
		const QString text = tr("Cannot add annotation to data set. The image is not displayed in any of the views.");
		Log::log(Log::Warning, "", text.toStdString());
		QMessageBox::information(this, tr("Add annotation"), text, QMessageBox::Ok, QMessageBox::NoButton);
		return;
	}

	AnnotationModel& model = display.annotationModel();
	if (annotation)
	{
		// The member is cleared before the removal, so annotationAboutToBeRemoved finds no match
		// for the old annotation and leaves the algorithm alone; the new spline is handed over
		// further down.
		SplineAnnotation* previous = annotation;
		annotation = nullptr;
		model.remove(previous, true);
	}
	auto* spline = new GlSpline();
	spline->setName(name);
	spline->setEditable(true);
	// The interactive object owns the spline, so that removing it from the model ends both.
	annotation = new SplineAnnotation(spline, AnnotationModel::createDefaultManipulator(spline), true);
	SplineAnnotation* added = annotation;
	model.add(added, reference, -1);
	if (name == transducerName)
		m_algorithm->setTransducerSpline(spline->spline());
	else if (name == directionName)
		m_algorithm->setDirectionSpline(spline->spline());
	// Placing mode exists only on a point-based manipulator; with another kind the spline is added
	// without entering it.
	if (auto* placing = dynamic_cast<PointBasedAnnotationManipulator*>(added->manipulator()))
		placing->startPlacing(1, nullptr);
	display.update();
}

void SyntheticUltrasoundSweepController::annotationAboutToBeRemoved(InteractiveObject* annotation)
{
	// The algorithm drops a spline that is deleted on its own; an annotation
	// taken out of the model without being deleted must not be used either.
	if (annotation == m_transducerAnnotation)
	{
		m_transducerAnnotation = nullptr;
		m_algorithm->setTransducerSpline(nullptr);
	}
	if (annotation == m_directionAnnotation)
	{
		m_directionAnnotation = nullptr;
		m_algorithm->setDirectionSpline(nullptr);
	}
}

}    // namespace Talvoren::US
