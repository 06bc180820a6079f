/*
 * Checks what the 2D slice views draw and how they react to changes, by setting up small synthetic
 * volumes, rendering into tiny pictures and reading single pixels. Slices are sized so that one
 * pixel covers one millimetre wherever a single pixel is looked up, which makes world positions
 * easy to turn into rows and columns. The renderer and handler factories are shared by the whole
 * process, so what a test registers there has to be unregistered before it ends. Views are handed
 * plain pointers, so the tests keep the data and the annotations themselves.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/display/DataDisplayHandlerFactory.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlSliceRendererImage.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/RendererFactory.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <epoxy/gl.h>

using namespace Talvoren;
using ViewsOptions2d = LazyInstantiatedDataComponent<DisplayOptions2d, Data>;

namespace {

// No voxel is written after creation; the tests count on such an image drawing as black.
std::unique_ptr<SharedImageSet> blackVolume(const Eigen::Vector3d& spacing = Eigen::Vector3d::Ones())
{
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(8, 8, 8));
	descriptor.setSpacing(spacing, true);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(MemImage::create(descriptor)));
	return set;
}

/// A renderer a plug-in would register: it takes image sets named "special".
class SpecialRenderer : public GlSliceRendererImage
{
public:
	std::string name() const override { return "Special"; }
	bool accepts(const Data* data) const override { return data && data->name() == "special"; }
};

/// A handler a plug-in would register: it takes the same data and counts.
class CountingHandler : public DataDisplayHandler
{
public:
	int shown = 0, hidden = 0, viewsDeleted = 0;
	bool handlesType(const Data* data) const override { return data && data->name() == "special"; }
	bool canBeShownInView(const Data*, const GUI::View&) const override { return true; }
	void show(Data*, GUI::View&) override { ++shown; }
	void hide(Data*, GUI::View&) override { ++hidden; }
	void onViewDeleted(GUI::View&) override { ++viewsDeleted; }
	QWidget* createDisplayOptionsWidget(Data*, GUI::DisplayBase&, GUI::View&) override { return nullptr; }
};

}    // namespace

using ViewsTest = Test::GlTest;

TEST_F(ViewsTest, PluginRenderersAndHandlersComeBeforeThePlatformsOwn)
{
	auto set = blackVolume();
	auto& renderers = RendererFactory::get();
	renderers.registerRenderer("Test.Special", [](bool) { return std::make_unique<SpecialRenderer>(); });
	// With its default name the set fails the accepts test of SpecialRenderer, so create falls
	// through to the built-in renderer although the plug-in's one comes first.
	EXPECT_EQ(renderers.create(*set)->name(), "Image Rendering") << "the plug-in's renderer refuses this data";
	set->setName("special");
	EXPECT_EQ(renderers.create(*set)->name(), "Special");
	EXPECT_TRUE(renderers.unregisterRenderer("Test.Special"));

	auto& handlers = DataDisplayHandlerFactory::get();
	CountingHandler* counting = nullptr;
	// The function hands the handler over to its caller and keeps a raw pointer in counting,
	// captured by reference. That pointer is valid only while the handler lives, so the counters
	// are read before unregisterHandler is called.
	handlers.registerHandler("Test.Counting", [&] {
		auto made = std::make_unique<CountingHandler>();
		counting = made.get();
		return made;
	});
	{
		// The inner scope ends the view before the handler is unregistered; the view's destruction
		// is what raises viewsDeleted to 1.
		GUI::ImageView2D view;
		view.setVisibleData({set.get()});
		ASSERT_NE(counting, nullptr);
		EXPECT_EQ(counting->shown, 1);
		EXPECT_TRUE(view.sliceView().slice().data().empty()) << "the platform's handler was not asked";
		view.setVisibleData({});
		EXPECT_EQ(counting->hidden, 1);
		EXPECT_TRUE(view.visibleData().empty());
	}
	EXPECT_EQ(counting->viewsDeleted, 1);
	EXPECT_TRUE(handlers.unregisterHandler("Test.Counting"));

	// Without it the platform's handler shows the set with the view's own options.
	GUI::ImageView2D view;
	view.setVisibleData({set.get()});
	ASSERT_EQ(view.sliceView().slice().data().size(), 1u);
	// Addresses are compared, not values: ImageView2D keeps options of its own for a set, while a
	// plain SliceView uses the component stored on the data.
	EXPECT_EQ(view.sliceView().slice().data().front().second, &view.displayOptions(set.get()));
	EXPECT_NE(&view.displayOptions(set.get()), &ViewsOptions2d::get(*set));
	GUI::SliceView plain;
	plain.setVisibleData({set.get()});
	EXPECT_EQ(plain.sliceView().slice().data().front().second, &ViewsOptions2d::get(*set))
	    << "other slice views draw with the data's own options";
}

TEST_F(ViewsTest, MatricesConventionsZoomAndStepsThroughSlices)
{
	auto set = blackVolume(Eigen::Vector3d(1.0, 1.0, 0.25));
	GUI::ImageView2D view;
	view.setVisibleData({set.get()});
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
	view.setMatrix(pose, false, Pose::LocalToWorld);
	EXPECT_TRUE(view.sliceView().matrix().isApprox(pose));
	view.setMatrix(pose.inverse(), false, Pose::WorldToLocal);
	EXPECT_TRUE(view.sliceView().matrix().isApprox(pose));

	// The extents are measured from the centre, so the slice is 20 mm by 10 mm. On 100 pixels that
	// asks for 0.2 and 0.1 mm per pixel, and the larger value is used for both directions to keep
	// the whole slice visible.
	view.sliceView().slice().setSlice(Slice(pose, 10.0, 5.0));
	view.sliceView().setViewport(Eigen::Vector4i(0, 0, 100, 100));
	EXPECT_TRUE(view.sliceView().pixelSize().isApprox(Eigen::Vector2d(0.2, 0.2))) << "the wider side fits";
	view.sliceView().setZoom(2.0);
	view.setMatrix(pose, true);
	EXPECT_EQ(view.sliceView().zoom(), 2.0) << "kept";
	view.setMatrix(pose, false);
	EXPECT_EQ(view.sliceView().zoom(), 1.0) << "started over";

	// Steps follow the finest spacing of the shown data, along the normal.
	GlSlice& slice = view.sliceView().slice();
	// The finest spacing is 0.25 mm, along z, so four steps move the slice 4 × 0.25 = 1 mm along
	// its normal.
	slice.setNextSlice(4);
	EXPECT_TRUE(slice.slice().position().isApprox(Eigen::Vector3d(1, 2, 3) + pose.block<3, 1>(0, 2) * 1.0));
	Slice thick = slice.slice();
	thick.setThickness(2.0);
	slice.setSlice(thick);
	// Once a slice has a thickness, a step is that thick instead: from +1 mm, one step back of 2
	// mm ends at -1 mm.
	slice.setNextSlice(-1);
	EXPECT_TRUE(slice.slice().position().isApprox(Eigen::Vector3d(1, 2, 3) - pose.block<3, 1>(0, 2) * 1.0));

	const Eigen::Vector3d centre = slice.defaultPose(*set, Slice::Axial).topRightCorner<3, 1>();
	EXPECT_TRUE(centre.isApprox(set->bounds().center()));
}

TEST_F(ViewsTest, AnnotationsAreDrawnOverTheSliceAndTheZoomIsWritten)
{
	auto set = blackVolume();
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({set.get()});
	// Showing 8 mm on 8 pixels puts a world coordinate at that value plus 4: y = 0.5 gives 4.5,
	// which is row 4, and the point at -2.5 gives 1.5, which is column and row 1.
	view.sliceView().slice().setSlice(Slice(Eigen::Matrix4d::Identity(), 4.0, 4.0));

	GlLine line(Eigen::Vector3d(-4, 0.5, 0), Eigen::Vector3d(4, 0.5, 0));
	line.setColor(Eigen::Vector3d(1, 0, 0));
	GlPoint point(Eigen::Vector3d(-2.5, -2.5, 0));
	point.setColor(Eigen::Vector3d(0, 1, 0));
	GlPolyLine square({{1, -3.5, 0}, {3.5, -3.5, 0}, {3.5, -1, 0}, {1, -1, 0}}, true);
	square.setColor(Eigen::Vector3d(0, 0, 1));
	int changes = 0;
	square.pointsChanged.connect([&] { ++changes; });
	square.setPoints(square.points());
	EXPECT_EQ(changes, 1);
	EXPECT_TRUE(square.bounds().upperCorner().isApprox(Eigen::Vector3d(3.5, -1, 0)));
	for (GlObject* o : std::vector<GlObject*>{&line, &point, &square})
		view.glView().addObject(o);
	const QImage picture = view.render(QSize(8, 8));
	EXPECT_EQ(qRed(picture.pixel(3, 4)), 255) << "the line through row 4";
	EXPECT_EQ(qGreen(picture.pixel(1, 1)), 255) << "the point";
	EXPECT_EQ(qBlue(picture.pixel(7, 2)), 255) << "the square's right edge";
	EXPECT_EQ(qBlue(picture.pixel(6, 1)), 0) << "inside the square";
	EXPECT_TRUE(view.glView().removeObject(&point));
	EXPECT_EQ(qGreen(view.render(QSize(8, 8)).pixel(1, 1)), 0);

	// The zoom label sits in the lower right corner.
	view.glView().removeObject(&line);
	view.glView().removeObject(&square);
	view.sliceView().setShowZoom(true);
	const QImage labelled = view.render(QSize(120, 60));
	// Bright pixels are counted separately for the lower right quarter and the rest. The volume is
	// black and the red line has been removed, so only the label can raise either count.
	int lit = 0, litLeft = 0;
	for (int y = 0; y < 60; ++y)
		for (int x = 0; x < 120; ++x)
			if (qRed(labelled.pixel(x, y)) > 128)
				++(x > 60 && y > 30 ? lit : litLeft);
	EXPECT_GT(lit, 10);
	EXPECT_EQ(litLeft, 0);
}

TEST_F(ViewsTest, IgnoringTheDataMatrixLeavesPlacingToTheViewAndChangesAskForADraw)
{
	ImageDescriptor descriptor(GL_UNSIGNED_BYTE, Eigen::Vector3i(4, 4, 1));
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	for (int y = 0; y < 4; ++y)
		for (int x = 0; x < 4; ++x)
			image->setValueFromDouble(200, x, y);
	SharedImageSet set;
	set.add(image);
	Eigen::Matrix4d far = Eigen::Matrix4d::Identity();
	far(0, 3) = 100.0;
	set.setMatrix(far, 0);
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({&set});
	view.displayOptions(&set).setInterpolation(DisplayOptions2d::Nearest);
	view.sliceView().slice().setSlice(Slice(Eigen::Matrix4d::Identity(), 2.0, 2.0));
	EXPECT_EQ(qRed(view.render(QSize(4, 4)).pixel(1, 1)), 0) << "the image lies 100 mm away";
	auto* renderer = dynamic_cast<GlSliceRendererImage*>(view.sliceView().slice().renderer(&set));
	ASSERT_NE(renderer, nullptr);
	renderer->setIgnoreMatrix(true);
	EXPECT_EQ(qRed(view.render(QSize(4, 4)).pixel(1, 1)), 200) << "image coordinates taken as world coordinates";

	int requests = 0;
	// Connected after the setup so that only the three changes below count: one to the options,
	// one to the slice and one to the view itself, each giving exactly one request.
	view.updateRequested.connect([&] { ++requests; });
	view.displayOptions(&set).setWindow(30);
	view.sliceView().slice().setNextSlice(1);
	view.setFlip(true);
	EXPECT_EQ(requests, 3);
}
