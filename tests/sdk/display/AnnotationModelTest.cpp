/*
 * Exercises AnnotationModel as the keeper of annotations, each tied to a data set, to one frame of
 * it, or to nothing. Annotations enter through add, are looked up by data set, and leave through
 * remove, through the destruction of their data set, or with the model itself; the removal signal
 * fires while the object can still be read. A rendering test in between drives a manipulator with
 * mouse events and checks both the stored control points and the drawn pixels. Because signals
 * still fire during destruction, the order in which the locals are declared matters in these
 * tests.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlSpline.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/Interactive.h"
#include "sdk/display/PointBasedAnnotationManipulator.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <QMouseEvent>

#include <epoxy/gl.h>

#include <string>

using namespace Talvoren;

namespace {

using SplineAnnotation = Interactive<GlSpline, Manipulator>;

// Returns a raw pointer that the caller must give an owner: the removal test passes it to the
// model, the placing test to a unique_ptr.
SplineAnnotation* splineAnnotation(const std::string& name)
{
	auto* spline = new GlSpline();
	spline->setName(name);
	return new SplineAnnotation(spline, AnnotationModel::createDefaultManipulator(spline), true);
}

}    // namespace

TEST(AnnotationModel, RemovalIsAnnouncedWhileTheAnnotationLivesWhoeverRemovesIt)
{
	// Held by pointer so that the test can destroy it midway. The list of names stands outside the
	// inner block because the model's destructor still appends to it.
	auto data = std::make_unique<SharedImageSet>();
	SharedImageSet other;
	std::vector<std::string> announced;
	{
		// Declared before the model and so destroyed after it, which keeps the connection alive
		// for the removals announced by the model's destructor.
		SignalReceiver receiver;
		AnnotationModel model;
		// Reading the spline here would trip the address checker, were it deleted already.
		model.annotationAboutToBeRemoved.connect(&receiver, [&](InteractiveObject* a) {
			auto* spline = static_cast<GlSpline*>(a->object());
			// The splines never get control points, so a count other than 0 would add a "?" and
			// break the comparison of names at the end.
			announced.push_back(spline->name() + (spline->spline()->numControlPoints() == 0 ? "" : "?"));
		});
		SplineAnnotation* whole = splineAnnotation("whole");
		SplineAnnotation* onFrame = splineAnnotation("frame 2");
		SplineAnnotation* loose = splineAnnotation("loose");
		SplineAnnotation* elsewhere = splineAnnotation("elsewhere");
		model.add(whole, data.get());
		model.add(onFrame, data.get(), 2);
		model.add(loose);
		model.add(elsewhere, &other);
		model.add(loose);    // once only

		// By default the frame-bound annotation is listed with those of the whole set; passing
		// false leaves it out, and a null data pointer selects annotations tied to no data.
		EXPECT_EQ(model.getAnnotations(data.get()), (std::vector<InteractiveObject*>{whole, onFrame}));
		EXPECT_EQ(model.getAnnotations(data.get(), false), std::vector<InteractiveObject*>{whole});
		EXPECT_EQ(model.getAnnotations(nullptr), std::vector<InteractiveObject*>{loose});
		EXPECT_EQ(model.frame(onFrame), 2);
		EXPECT_EQ(model.data(elsewhere), &other);

		// Taken out without deleting: the caller owns it again.
		std::unique_ptr<InteractiveObject> taken(loose);
		EXPECT_TRUE(model.remove(loose, false));
		// The first call already took it out, so this one must return false and must not delete,
		// although deletion is asked for: the unique_ptr owns the object now.
		EXPECT_FALSE(model.remove(loose, true));
		EXPECT_FALSE(model.contains(loose));

		// Deleting the data takes its annotations with it.
		data.reset();
		EXPECT_EQ(model.annotations(), std::vector<InteractiveObject*>{elsewhere});
	}
	// The model's end removes the rest, announced as well.
	EXPECT_EQ(announced, (std::vector<std::string>{"loose", "whole", "frame 2", "elsewhere"}));
}

using AnnotationPlacingTest = Test::GlTest;

TEST_F(AnnotationPlacingTest, ClicksPlaceSplinePointsOnTheSliceAndTheCurveIsDrawn)
{
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(8, 8, 8));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(MemImage::create(descriptor)));
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({set.get()});
	// A half-width of 4 mm shown on 8 pixels gives 1 mm per pixel, which the expected coordinates
	// below rely on.
	view.sliceView().slice().setSlice(Slice(Eigen::Matrix4d::Identity(), 4.0, 4.0));
	view.render(QSize(8, 8));

	std::unique_ptr<SplineAnnotation> annotation(splineAnnotation("Transducer Spline"));
	annotation->gl()->setColor(Eigen::Vector3d(1, 0, 0));
	view.glView().addObject(annotation.get());
	auto* placing = dynamic_cast<PointBasedAnnotationManipulator*>(annotation->manipulator());
	ASSERT_NE(placing, nullptr);
	placing->startPlacing(1, nullptr);
	auto click = [&](double x, double y, Qt::MouseButton button) {
		QMouseEvent press(QEvent::MouseButtonPress, QPointF(x, y), button, button, Qt::NoModifier);
		return view.dispatchEvent(&press);
	};
	// Pixel centres of an 8 x 8 picture of a slice 8 mm wide: x mm = pixel - 3.5.
	EXPECT_TRUE(click(0.5, 4.5, Qt::LeftButton));
	EXPECT_TRUE(click(7.5, 4.5, Qt::LeftButton));
	// The right button ends placing without adding a point: the count stays at the two left
	// clicks.
	EXPECT_TRUE(click(0, 0, Qt::RightButton));
	EXPECT_FALSE(placing->isPlacing());
	const Spline& spline = *annotation->gl()->spline();
	ASSERT_EQ(spline.numControlPoints(), 2);
	EXPECT_NEAR(spline.controlPoints()[0].x(), -3.5, 0.01);
	EXPECT_NEAR(spline.controlPoints()[1].x(), 3.5, 0.01);
	// Row position 4.5 lies half a pixel from the middle at 4.0, hence 0.5 mm; abs leaves open
	// which way y runs.
	EXPECT_NEAR(std::abs(spline.controlPoints()[0].y()), 0.5, 0.01);
	EXPECT_NEAR(spline.controlPoints()[0].z(), 0.0, 1e-6);
	click(3.5, 4.5, Qt::LeftButton);
	EXPECT_EQ(spline.numControlPoints(), 2) << "placing has ended";

	// The curve between the two points is drawn across the row.
	const QImage picture = view.render(QSize(8, 8));
	// Counts columns with red in row 3 or 4, the two rows beside the middle. Seven of eight
	// suffice, as the curve ends at the centres of the outer columns.
	int red = 0;
	for (int x = 0; x < 8; ++x)
		red += qRed(picture.pixel(x, 4)) > 128 || qRed(picture.pixel(x, 3)) > 128;
	EXPECT_GE(red, 7);
}

namespace {

// The x coordinate doubles as the annotation's identity: the signal handlers print it as an
// integer.
std::unique_ptr<InteractiveObject> pointAnnotation(double x)
{
	return std::make_unique<InteractiveObject>(new GlPoint(Eigen::Vector3d(x, 0, 0)));
}

}    // namespace

TEST(AnnotationModelTest, AnnouncesAddingAndRemovalAndKnowsEachAnnotationsDataSet)
{
	AnnotationModel model;
	std::string events;
	model.annotationAdded.connect([&](InteractiveObject* o) { events += "+" + std::to_string(int(static_cast<GlAnnotation*>(o->object())->points()[0].x())); });
	model.annotationAboutToBeRemoved.connect([&](InteractiveObject* o) {
		// Still whole while it is announced.
		events += "-" + std::to_string(int(static_cast<GlAnnotation*>(o->object())->points()[0].x()));
	});
	// Declared after the event string, so both sets are destroyed before it, and the removals of
	// p2 and p3 they cause still find a live string to append to.
	auto a = std::make_unique<SharedImageSet>(), b = std::make_unique<SharedImageSet>();
	InteractiveObject* p1 = model.add(pointAnnotation(1), a.get());
	InteractiveObject* p2 = model.add(pointAnnotation(2), b.get());
	InteractiveObject* p3 = model.add(pointAnnotation(3), a.get());
	// The cast picks the raw pointer overload, since a bare nullptr would fit the unique_ptr one
	// too. Adding null returns null and announces nothing, as the event string shows.
	EXPECT_EQ(model.add(static_cast<InteractiveObject*>(nullptr), a.get()), nullptr);
	EXPECT_EQ(model.getAnnotations(a.get()), (std::vector<InteractiveObject*>{p1, p3}));
	EXPECT_EQ(model.data(p2), b.get());
	EXPECT_TRUE(model.remove(p1));
	EXPECT_FALSE(model.remove(p1));
	EXPECT_EQ(events, "+1+2+3-1");
	EXPECT_EQ(model.data(p1), nullptr);
	EXPECT_EQ(model.annotations(), (std::vector<InteractiveObject*>{p2, p3}));
}

TEST(AnnotationModelTest, DeletingADataSetRemovesItsAnnotationsOnly)
{
	// Declared before the model, which removes its last annotations as it goes.
	int removed = 0;
	AnnotationModel model;
	auto a = std::make_unique<SharedImageSet>(), b = std::make_unique<SharedImageSet>();
	model.add(pointAnnotation(1), a.get());
	InteractiveObject* kept = model.add(pointAnnotation(2), b.get());
	model.add(pointAnnotation(3), a.get());
	// Connected after the three additions; destroying the first set must raise the count by its
	// two annotations and leave the one of the other set alone.
	model.annotationAboutToBeRemoved.connect([&](InteractiveObject*) { ++removed; });
	a.reset();
	EXPECT_EQ(removed, 2);
	EXPECT_EQ(model.annotations(), std::vector<InteractiveObject*>{kept});
	// A new set at the same address is no longer taken for the old one.
	a = std::make_unique<SharedImageSet>();
	model.add(pointAnnotation(4), a.get());
	a.reset();
	EXPECT_EQ(removed, 3);
}
