/*
 * Tests how a manipulator keeps two interactive objects for a point of a PointsOnImage handler: a
 * world object in the MPR and 3D views and an image object in the frame view. Changes to the
 * handler flow out to the objects; edits of the objects flow back through the manipulator's event
 * methods, which the tests call directly in place of mouse input. The sweep's focus decides which
 * image objects are visible and on which frame a clicked image point lands. The last test covers
 * the visual guide, a volume resliced under the sweep's frames.
 */
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlBox.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/Interactive.h"
#include "sdk/display/PointBasedAnnotationManipulator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/PlainMainWindow.h"
#include "sdk/lib/PointsOnImage.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/display/FanGeometries.h"
#include "tests/us/display/SweepDisplayTestSupport.h"
#include "us/display/PointsOnSweepManipulator.h"
#include "us/io/VolumeReslicingAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

namespace Talvoren::US::Test {
namespace {

class PointsOnSweepTest : public SweepDisplayTest
{
protected:
	void SetUp() override
	{
		SweepDisplayTest::SetUp();
		// A skip or fatal failure in the base SetUp only returns from that function, so it has to
		// be checked here before any window is made. TearDown runs all the same and then resets
		// pointers that are still null, which does nothing.
		if (IsSkipped() || HasFatalFailure())
			return;
		Talvoren::Test::guiApplication();
		// Frame f lies at z = 2f, so a point on frame 5 has world z 10. The largest pixel value is
		// 20 · 9 + 63 = 243, which still fits in a byte.
		sweep = makeSweep(10, 64, 64, 0.5, [](int f, int x, int) { return 20 * f + x; }, [](int f) { return translation(0.0, 0.0, 2.0 * f); });
		window = std::make_unique<PlainMainWindow>();
		for (GUI::View* view : display().views())
			view->setVisibleData({sweep.get()});
		handler = std::make_unique<PointsOnImage>(sweep.get());
		focus(2);
		manipulator = std::make_unique<PointsOnSweepManipulator>(*handler);
		manipulator->init(&display());
	}
	void TearDown() override
	{
		// Users go before what they use: the manipulator refers to the handler and the display,
		// the handler to the sweep.
		manipulator.reset();
		handler.reset();
		window.reset();
		sweep.reset();
		SweepDisplayTest::TearDown();
	}
	GUI::DisplayWidgetMulti& display() { return window->display(); }
	void focus(int f)
	{
		Selection s = sweep->selection();
		s.setFocus(f);
		sweep->setSelection(s);
	}
	// Counts entries, not views, so an object added twice to one view shows up as a wrong total.
	int objectsIn(int filter, const InteractiveObject* object)
	{
		int n = 0;
		for (GUI::View* view : display().views(filter))
			n += static_cast<int>(std::count(view->glView().objects().begin(), view->glView().objects().end(), object));
		return n;
	}
	// Works only while the entry still holds its object, so not after exportPoints has emptied it.
	Eigen::Vector3d imagePosition(size_t i) const
	{
		return dynamic_cast<GlAnnotation*>(manipulator->imagePoints()[i].first->object())->points().front();
	}

	std::unique_ptr<UltrasoundSweep> sweep;
	std::unique_ptr<PlainMainWindow> window;
	std::unique_ptr<PointsOnImage> handler;
	std::unique_ptr<PointsOnSweepManipulator> manipulator;
};

TEST_F(PointsOnSweepTest, PointsShowAsWorldAndImageObjectsAndFollowTheFocus)
{
	const int mprAnd3d = GUI::DisplayWidgetMulti::MprViews | GUI::DisplayWidgetMulti::VolumeViews;
	for (int k = 0; k < 3; ++k)
		handler->addImagePoint(Eigen::Vector3d(k, 1.0, 0.0), 5);
	ASSERT_EQ(manipulator->worldPoints().size(), 3u);
	ASSERT_EQ(manipulator->imagePoints().size(), 3u);
	for (int k = 0; k < 3; ++k)
	{
		const InteractiveObject* world = manipulator->worldPoints()[static_cast<size_t>(k)].get();
		const InteractiveObject* image = manipulator->imagePoints()[static_cast<size_t>(k)].first.get();
		EXPECT_EQ(objectsIn(mprAnd3d, world), 4);    // three MPR views and the 3D view
		EXPECT_EQ(objectsIn(GUI::DisplayWidgetMulti::FrameViews, world), 0);
		EXPECT_EQ(objectsIn(GUI::DisplayWidgetMulti::FrameViews, image), 1);
		EXPECT_EQ(objectsIn(mprAnd3d, image), 0);
		// The frames are only shifted along z, so x and y carry over and z is 2 · 5 = 10.
		EXPECT_TRUE(world->bounds().center().isApprox(Eigen::Vector3d(k, 1.0, 10.0)));
		EXPECT_EQ(manipulator->imagePoints()[static_cast<size_t>(k)].second, 5);
		EXPECT_FALSE(image->visible());    // frame 2 is focused
	}
	focus(5);
	for (const auto& [object, frame] : manipulator->imagePoints())
		EXPECT_TRUE(object->visible());

	// goToPoint focuses the point's frame and shows its image points.
	handler->addImagePoint(Eigen::Vector3d(0, 0, 0), 7);
	// The argument is a point's index, not a frame: point 3 lies on frame 7. Indices out of range,
	// as −1 and 99 below, leave the focus alone.
	manipulator->goToPoint(3);
	EXPECT_EQ(sweep->focus(), 7);
	EXPECT_TRUE(manipulator->imagePoints()[3].first->visible());
	EXPECT_FALSE(manipulator->imagePoints()[0].first->visible());
	manipulator->goToPoint(-1);
	manipulator->goToPoint(99);
	EXPECT_EQ(sweep->focus(), 7);

	// Removing points 1 and 2 of four keeps 0 and 3 in order.
	const InteractiveObject* zero = manipulator->imagePoints()[0].first.get();
	const InteractiveObject* three = manipulator->imagePoints()[3].first.get();
	// The second argument is a count, not a last index: here points 1 and 2 go, while remove(0, 1)
	// in the next test takes one of two.
	handler->remove(1, 2);
	ASSERT_EQ(manipulator->imagePoints().size(), 2u);
	ASSERT_EQ(manipulator->worldPoints().size(), 2u);
	// Comparing addresses shows that the remaining objects are kept and not built anew.
	EXPECT_EQ(manipulator->imagePoints()[0].first.get(), zero);
	EXPECT_EQ(manipulator->imagePoints()[1].first.get(), three);
	EXPECT_EQ(manipulator->imagePoints()[1].second, 7);

	// Names reach both objects; moved points move both.
	handler->setName(1, "tip");
	EXPECT_EQ(dynamic_cast<GlAnnotation*>(manipulator->worldPoints()[1]->object())->label(), "tip");
	EXPECT_EQ(dynamic_cast<GlAnnotation*>(manipulator->imagePoints()[1].first->object())->name(), "tip");
	handler->setImagePoint(0, Eigen::Vector3d(4, 4, 0), 5);
	EXPECT_TRUE(imagePosition(0).isApprox(Eigen::Vector3d(4, 4, 0)));
	EXPECT_TRUE(manipulator->worldPoints()[0]->bounds().center().isApprox(Eigen::Vector3d(4, 4, 10)));
}

TEST_F(PointsOnSweepTest, CreatingMovingAndExporting)
{
	// A click in the frame view places an image point on the focus frame.
	manipulator->setRequestedMode(1);
	manipulator->startPointCreation();
	ASSERT_TRUE(manipulator->pendingPoint());
	// The requested mode is one above the point mode: 1 gives 0 for image points, 2 gives 1 for
	// world points.
	EXPECT_EQ(manipulator->pointMode(), 0);
	auto* pending = dynamic_cast<GlAnnotation*>(manipulator->pendingPoint()->object());
	pending->setPoints({Eigen::Vector3d(3, 2, 0)});
	manipulator->onManipulatorEvent(manipulator->pendingPoint()->manipulator(), nullptr);
	EXPECT_FALSE(manipulator->pendingPoint());
	ASSERT_EQ(handler->size(), 1);
	// Frame 2 is the focus set in SetUp; the pending object itself only held a position in the
	// image.
	EXPECT_EQ(handler->imagePoint(0).second, 2);
	EXPECT_TRUE(handler->imagePoint(0).first.isApprox(Eigen::Vector3d(3, 2, 0)));

	// World points land on the focus frame too.
	manipulator->setRequestedMode(2);
	manipulator->startPointCreation();
	EXPECT_EQ(manipulator->pointMode(), 1);
	dynamic_cast<GlAnnotation*>(manipulator->pendingPoint()->object())->setPoints({Eigen::Vector3d(1, 1, 4)});
	manipulator->onManipulatorEvent(manipulator->pendingPoint()->manipulator(), nullptr);
	ASSERT_EQ(handler->size(), 2);
	EXPECT_TRUE(handler->point(1).isApprox(Eigen::Vector3d(1, 1, 4)));

	// Dragging an image object moves the handler's point on its frame.
	auto* image = dynamic_cast<GlAnnotation*>(manipulator->imagePoints()[0].first->object());
	image->setPoints({Eigen::Vector3d(-2, 5, 0)});
	manipulator->onMovePointInteraction(manipulator->imagePoints()[0].first->manipulator());
	// The drag gave image coordinates; on frame 2 they become world z 2 · 2 = 4.
	EXPECT_TRUE(handler->point(0).isApprox(Eigen::Vector3d(-2, 5, 4)));

	manipulator->setEditable(false);
	for (const auto& [object, frame] : manipulator->imagePoints())
		EXPECT_EQ(dynamic_cast<PointBasedAnnotationManipulator*>(object->manipulator())->editingMode(), 0);

	// Exporting moves the image objects into the model; the entries stay, empty.
	AnnotationModel model;
	int changes = 0;
	handler->pointsChanged.connect([&] { ++changes; });
	// The address is taken before the export, because the entry is empty afterwards.
	const InteractiveObject* first = manipulator->imagePoints()[0].first.get();
	manipulator->exportPoints(&model);
	ASSERT_EQ(model.getAnnotations(sweep.get()).size(), 2u);
	EXPECT_EQ(model.annotations()[0], first);
	EXPECT_EQ(manipulator->imagePoints().size(), 2u);
	EXPECT_FALSE(manipulator->imagePoints()[0].first);
	EXPECT_EQ(objectsIn(GUI::DisplayWidgetMulti::AnyView, first), 0);
	EXPECT_EQ(changes, 1);
	manipulator->exportPoints(nullptr);
	// Later signals pass over the empty entries.
	handler->setImagePoint(0, Eigen::Vector3d(1, 1, 0), 3);
	focus(3);
	handler->remove(0, 1);
	EXPECT_EQ(manipulator->imagePoints().size(), 1u);
}

TEST_F(PointsOnSweepTest, TheVisualGuideIsThePhantomReslicedUnderTheFrames)
{
	// A 64³ volume whose value grows along x, around the sweep.
	auto volume = std::make_unique<SharedImageSet>();
	ImageDescriptor d(5121, 64, 64, 64, 1);
	d.setSpacing(Eigen::Vector3d(0.5, 0.5, 0.5), true);
	auto image = std::make_shared<TypedImage<unsigned char>>(d);
	// x runs fastest in memory, so i % 64 is x and the values run from 0 to 126.
	for (int i = 0; i < 64 * 64 * 64; ++i)
		image->pointer()[i] = static_cast<unsigned char>(2 * (i % 64));
	volume->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	// Shifts the volume to z = 9, midway between the first frame at 0 and the last at 18.
	volume->setMatrixToWorld(translation(0, 0, 9));

	Interactive<GlBox> guide(new GlBox());
	GUI::ImageView2D* frameView = display().view2D(0);
	const double blend = frameView->blendFactor();
	manipulator->showVisualGuideInViews(guide, *volume, nullptr);
	UltrasoundSweep* resliced = manipulator->visualGuide();
	ASSERT_TRUE(resliced);
	EXPECT_EQ(resliced->name(), "visualGuide");
	ASSERT_EQ(resliced->size(), sweep->size());
	EXPECT_EQ(resliced->focus(), sweep->focus());
	// Its frames are the volume resliced by the reslicing algorithm.
	VolumeReslicingAlgorithm reference(volume.get(), sweep.get());
	reference.compute();
	auto expected = reference.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(expected);
	// Checks both end frames and one between, at one byte per pixel.
	for (int f : {0, 4, 9})
		EXPECT_EQ(std::memcmp(resliced->mem(f)->data(), expected->mem(f)->data(), 64 * 64), 0) << f;
	const auto& shown = frameView->visibleData();
	EXPECT_EQ(std::count(shown.begin(), shown.end(), resliced), 1);
	EXPECT_EQ(objectsIn(GUI::DisplayWidgetMulti::MprViews, &guide), 3);

	manipulator->hideVisualGuideInViews();
	// `resliced` serves only as an address here and is not followed, so the check does not need
	// the sweep to be alive after hiding.
	EXPECT_EQ(std::count(frameView->visibleData().begin(), frameView->visibleData().end(), resliced), 0);
	EXPECT_EQ(objectsIn(GUI::DisplayWidgetMulti::AnyView, &guide), 0);
	EXPECT_DOUBLE_EQ(frameView->blendFactor(), blend);

	// The two failures: no display, and nothing to reslice.
	PointsOnSweepManipulator loose(*handler);
	// `loose` was never given a display through init, which brings about the first error; the
	// empty image set below brings about the second.
	loose.showVisualGuideInViews(guide, *volume, nullptr);
	SharedImageSet empty;
	manipulator->showVisualGuideInViews(guide, empty, nullptr);
	EXPECT_EQ(count(Log::Error, "DisplayWidgetMulti is nullptr. Cannot show visual guide."), 1);
	EXPECT_EQ(count(Log::Error, "Could not reslice visual guide volume to UltrasoundSweep."), 1);
}

}    // namespace
}    // namespace Talvoren::US::Test
