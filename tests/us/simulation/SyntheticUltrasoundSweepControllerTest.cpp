/*
 * Runs the panel for synthetic sweeps inside a real main window and checks how its two buttons,
 * the annotations in the display and the splines of the algorithm stay in step. Splines already on
 * the image are adopted when the panel starts; a button press adds one of the panel's own, which
 * the algorithm then follows. Annotations removed through the display must be forgotten by panel
 * and algorithm alike. Whether the algorithm has a usable spline is read from the error that
 * compute() logs, or from its absence.
 */
#include "us/simulation/SyntheticUltrasoundSweepController.h"

#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlSpline.h"
#include "sdk/display/GlView.h"
#include "sdk/display/Interactive.h"
#include "sdk/display/View.h"
#include "sdk/display/PointBasedAnnotationManipulator.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

using SplineAnnotation = SyntheticUltrasoundSweepController::SplineAnnotation;

// An 8 x 8 x 8 single-channel image. These tests look at where annotations go, so its values do
// not matter.
std::unique_ptr<SharedImageSet> smallImage()
{
	auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, 8, 8, 8, 1));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	return set;
}

// A spline annotation as another panel or a workspace would have left it on the image.
SplineAnnotation* existingSpline(const std::string& name, std::vector<Eigen::Vector3d> points)
{
	auto* spline = new GlSpline();
	spline->setName(name);
	spline->setPoints(points);
	return new SplineAnnotation(spline, AnnotationModel::createDefaultManipulator(spline), true);
}

// The panel in a plain main window. With `shown` the reference image is in
// the window's data model and shown in its views.
struct Fixture
{
	// The order matters: the application before any widget, the existing annotations before the
	// panel, since init() looks for splines to adopt, and the main window set before init() is
	// called.
	explicit Fixture(bool withReference, bool shown = true, std::vector<SplineAnnotation*> existing = {})
	{
		Talvoren::Test::guiApplication();
		window = std::make_unique<PlainMainWindow>();
		if (withReference)
		{
			reference = window->dataModel().add(smallImage());
			if (shown)
				window->selectData(DataList({reference}));
		}
		for (SplineAnnotation* annotation : existing)
			model().add(annotation, reference, -1);
		// Without a reference the pointer is null and stays null through the cast, which gives an
		// algorithm without an image.
		algorithm = std::make_unique<SyntheticUltrasoundSweepAlgorithm>(static_cast<SharedImageSet*>(reference));
		panel = std::make_unique<SyntheticUltrasoundSweepController>(algorithm.get());
		panel->setMainWindowBase(window.get());
		panel->init();
	}
	// The panel goes first, while the window and its annotation model still stand. The algorithm
	// is a plain member and dies after this body, so it outlives both.
	~Fixture()
	{
		panel.reset();
		window.reset();
	}
	AnnotationModel& model() { return window->display().annotationModel(); }
	// Finds a button by its visible text. A missing one is recorded as a failure and gives null,
	// so a direct click() on the result would then crash.
	QPushButton* button(const QString& text)
	{
		for (QPushButton* b : panel->findChildren<QPushButton*>())
			if (b->text() == text)
				return b;
		ADD_FAILURE() << "no button " << text.toStdString();
		return nullptr;
	}
	std::vector<std::string> names()
	{
		std::vector<std::string> list;
		// The cast is unchecked and holds because these tests put nothing but splines into the
		// model. The names come in the order of the model.
		for (InteractiveObject* a : model().annotations())
			list.push_back(static_cast<GlSpline*>(a->object())->name());
		return list;
	}
	// The first failure of the sweep's input checks, or "" when it computed.
	std::string computeFailure()
	{
		// The sink lives for this one call, so messages of earlier runs do not count.
		Log::CaptureSink capture(Log::Error);
		algorithm->compute();
		const auto errors = capture.entries(Log::Error, "SyntheticUltrasoundSweepAlgorithm");
		return errors.empty() ? std::string() : errors.front().message;
	}

	std::unique_ptr<PlainMainWindow> window;
	// Owned by the data model of the window; not to be used once the window is gone.
	Data* reference = nullptr;
	std::unique_ptr<SyntheticUltrasoundSweepAlgorithm> algorithm;
	std::unique_ptr<SyntheticUltrasoundSweepController> panel;
};

// Two parallel lines of 40 mm, 30 mm apart: the smallest valid pair of transducer and direction
// splines.
const std::vector<Eigen::Vector3d> alongZ{Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 40)};
const std::vector<Eigen::Vector3d> belowIt{Eigen::Vector3d(0, 30, 0), Eigen::Vector3d(0, 30, 40)};

TEST(SyntheticUltrasoundSweepController, ButtonsStandBeforeComputeAndSplinesOnTheImageAreAdopted)
{
	// Old and new names alike; nothing needs a button press.
	Fixture f(true, true, {existingSpline("SplineCenter", alongZ), existingSpline("Direction Spline", belowIt)});
	ASSERT_NE(f.button("Add center spline"), nullptr);
	ASSERT_NE(f.button("Add direction spline"), nullptr);
	// An empty message proves that both splines were found on the image, because a missing one
	// would be reported as not defined.
	EXPECT_EQ(f.computeFailure(), "");
	EXPECT_EQ(f.algorithm->status(), 0);
	EXPECT_EQ(f.panel->transducerAnnotation(), nullptr) << "adopted splines are not the panel's own";

	// Pressing a button adds a new one beside the adopted one, and the algorithm follows the new (still empty) spline.
	f.button("Add direction spline")->click();
	EXPECT_EQ(f.names(), (std::vector<std::string>{"SplineCenter", "Direction Spline", "Direction Spline"}));
	ASSERT_NE(f.panel->directionAnnotation(), nullptr);
	// The new annotation is attached to the reference image, like the adopted ones.
	EXPECT_EQ(f.model().data(f.panel->directionAnnotation()), f.reference);
	EXPECT_EQ(f.computeFailure(), "Direction spline has no points.");
	// With the direction spline as reference an empty or one-point spline is refused, so the two
	// points set next must reach the algorithm without another button press.
	f.algorithm->sliceReference = SyntheticUltrasoundSweepAlgorithm::Direction;
	f.panel->directionAnnotation()->gl()->setPoints(belowIt);
	EXPECT_EQ(f.computeFailure(), "");
}

TEST(SyntheticUltrasoundSweepController, EachPressReplacesThePanelsAnnotationAndStartsPlacingPoints)
{
	Fixture f(true);
	f.button("Add center spline")->click();
	SplineAnnotation* first = f.panel->transducerAnnotation();
	ASSERT_NE(first, nullptr);
	// A default manipulator is of a general type; the cast gives access to the placing state.
	auto* manipulator = dynamic_cast<PointBasedAnnotationManipulator*>(first->manipulator());
	ASSERT_NE(manipulator, nullptr);
	EXPECT_TRUE(manipulator->isPlacing());
	// Guards the loop below, which would pass without checking anything if no slice view showed
	// the image.
	EXPECT_FALSE(f.window->display().dataViews(f.reference, GUI::DisplayWidgetMulti::SliceViews).empty());
	for (GUI::View* view : f.window->display().dataViews(f.reference, GUI::DisplayWidgetMulti::SliceViews))
		EXPECT_NE(std::find(view->glView().objects().begin(), view->glView().objects().end(), first), view->glView().objects().end());

	f.button("Add center spline")->click();
	// One name is left after two presses, so the second annotation took the place of the first
	// instead of joining it.
	EXPECT_EQ(f.names(), std::vector<std::string>{"Transducer Spline"});
	EXPECT_NE(f.panel->transducerAnnotation(), nullptr);
	// Compares with the model and not with `first`, which may no longer point to a living object.
	EXPECT_EQ(f.model().annotations().front(), f.panel->transducerAnnotation());
}

TEST(SyntheticUltrasoundSweepController, AnImageInNoViewGetsAMessageAndNothingElse)
{
	Fixture f(true, false);
	QString shownTitle;
	QString shownText;
	// Must be queued before the click. The message box blocks the click in its own event loop,
	// where this timer fires, copies the texts and closes the box; without it the test would hang.
	QTimer::singleShot(0, [&] {
		if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget()))
		{
			shownTitle = box->windowTitle();
			shownText = box->text();
			box->close();
		}
	});
	Log::CaptureSink capture(Log::Warning);
	f.button("Add direction spline")->click();
	EXPECT_EQ(shownTitle, "Add annotation");
	EXPECT_EQ(shownText, "Cannot add annotation to data set. The image is not displayed in any of the views.");
	EXPECT_TRUE(capture.contains(Log::Warning, "Cannot add annotation to data set. The image is not displayed in any of the views."));
	// The refusal comes before anything is created: the model stays empty and the panel holds no
	// annotation.
	EXPECT_TRUE(f.model().annotations().empty());
	EXPECT_EQ(f.panel->directionAnnotation(), nullptr);
}

TEST(SyntheticUltrasoundSweepController, WithoutAReferenceTheSplineIsAttachedToNothing)
{
	Fixture f(false);
	f.button("Add center spline")->click();
	ASSERT_EQ(f.model().annotations().size(), 1u);
	EXPECT_EQ(f.model().data(f.model().annotations().front()), nullptr);
	// Null works as a key of its own, under which annotations without a data set can be looked up.
	EXPECT_EQ(f.model().getAnnotations(nullptr).size(), 1u);
}

TEST(SyntheticUltrasoundSweepController, ASplineDeletedThroughTheHostIsForgotten)
{
	Fixture f(true);
	f.button("Add center spline")->click();
	f.button("Add direction spline")->click();
	// Fills both splines so that the sweep computes first. The later error then has the removal as
	// its only cause.
	f.panel->transducerAnnotation()->gl()->setPoints(alongZ);
	f.panel->directionAnnotation()->gl()->setPoints(belowIt);
	EXPECT_EQ(f.computeFailure(), "");

	// Deleted, or only taken out (the spline then lives on elsewhere): either way the panel and the algorithm let go.
	f.model().remove(f.panel->transducerAnnotation(), true);
	EXPECT_EQ(f.panel->transducerAnnotation(), nullptr);
	EXPECT_EQ(f.computeFailure(), "Transducer center spline is not defined yet.");
	// Status 3 tells a missing spline from one that exists but cannot be used, which gives 2.
	EXPECT_EQ(f.algorithm->status(), 3);
	// Takes ownership before the removal, since false tells the model not to delete the object,
	// and the panel gives null afterwards.
	std::unique_ptr<InteractiveObject> taken(f.panel->directionAnnotation());
	f.model().remove(taken.get(), false);
	EXPECT_EQ(f.panel->directionAnnotation(), nullptr);

	f.button("Add center spline")->click();
	f.button("Add direction spline")->click();
	// Neither removed annotation gets in the way of a new one.
	EXPECT_EQ(f.model().annotations().size(), 2u);
	// Both new splines are empty, and the transducer is checked before the direction, so its
	// message is the first. It differs from "not defined yet", which shows that the algorithm
	// holds the new spline.
	EXPECT_EQ(f.computeFailure(), "Transducer center spline is not correctly defined. At least two points are required.");
}

}    // namespace
}    // namespace Talvoren::US
