/*
 * Tests how a sweep is drawn in 2D slice views, first as plain arithmetic on a bare renderer and
 * then as rendered pictures. The picture tests build a small synthetic sweep, make it visible in a
 * view, place the slice and read pixels from the image that comes back. The position of the slice
 * decides the path: a cut across the frames is reconstructed from several of them, while a slice
 * in a frame's plane shows that frame. The last tests follow the pixels between main memory and
 * the GPU, where asking a frame for its memory can itself bring the pixels back, so the order of
 * checks matters.
 */
#include "tests/us/display/SweepDisplayTestSupport.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/gl/GlSharpenFilter.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestSupport.h"
#include "us/compounding/GlSweepReconstruction.h"
#include "us/display/SweepDisplayOptions.h"

#include <Eigen/Geometry>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Takes degrees and normalises the axis itself, so callers can pass a direction of arbitrary
// length such as {1, 2, 3}.
Eigen::Matrix4d rotation(double degrees, const Eigen::Vector3d& axis)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()).toRotationMatrix();
	return m;
}

TEST(GlSliceRendererSweepPlane, TheOriginalPlaneIsTheFramePlaneOrItsTurnAboutX)
{
	GlSliceRendererSweep renderer;
	Eigen::Matrix4d frame = US::Test::translation(3, -2, 7) * rotation(20, {1, 2, 3});
	struct Case
	{
		const char* name;
		Eigen::Matrix4d slice;
		bool original;
		bool flipped;
	};
	// Negating both y and z is a proper half turn about x (determinant +1), not a mirror image.
	const Eigen::Matrix4d flip = Eigen::Vector4d(1, -1, -1, 1).asDiagonal();
	// The offsets are multiplied on the right, so they act along the frame's own axes: z is its
	// normal whatever the frame's pose in space.
	const Case cases[] = {
	    {"equal", frame, true, false},
	    {"shifted within the plane", frame * US::Test::translation(5, -4, 0), true, false},
	    {"turned 180 degrees about x", frame * flip, true, true},
	    {"0.01 mm along the normal", frame * US::Test::translation(0, 0, 0.01), false, false},
	    {"0.01 degrees about the normal", frame * rotation(0.01, {0, 0, 1}), false, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Starts as the opposite of the expected answer. An accepted plane must therefore write
		// the flag, and for a refused plane the untouched starting value shows that nothing was
		// written.
		bool flipped = !c.flipped;
		EXPECT_EQ(renderer.isOriginalPlane(Slice(c.slice, 10, 10), frame, &flipped), c.original);
		if (c.original)
			EXPECT_EQ(flipped, c.flipped);
		else
			EXPECT_EQ(flipped, !c.flipped) << "left alone";
	}
	// The 0.01 mm shift refused in the table lies within the new 0.02 mm tolerance. A null flag
	// pointer is allowed when the caller does not need the side.
	renderer.setOriginalPlaneTolerance(0.02, 0.0);
	EXPECT_TRUE(renderer.isOriginalPlane(Slice(frame * US::Test::translation(0, 0, 0.01), 10, 10), frame, nullptr));
	// The zero passed above is raised to a small floor: 1e-6 radians is 5.73e-5 degrees. The
	// negative translation tolerance below likewise ends at 1e-6.
	EXPECT_NEAR(renderer.originalPlaneAngleTolerance(), 5.73e-5, 1e-7);
	renderer.setOriginalPlaneTranslationTolerance(-1.0);
	EXPECT_EQ(renderer.originalPlaneTranslationTolerance(), 1e-6);
}

TEST(GlSliceRendererSweepPlane, TheSmoothingKernelSpansAboutThreeMillimetres)
{
	struct Case
	{
		double side;
		int kernel;
	};
	// The expected sizes follow from 3 mm divided by the diagonal step. Side 0.1 gives 3 / 0.0707
	// = 42.4, taken up to the odd 43; side 0.02 gives 212, cut to the limit of 101; side 5 gives
	// 0.85, hence 1. A zero or non-finite step yields 0.
	for (const Case& c : {Case{0.1, 43}, Case{0.02, 101}, Case{5.0, 1}, Case{0.0, 0}, Case{NAN, 0}, Case{INFINITY, 0}})
	{
		SCOPED_TRACE(c.side);
		// Square pixels of side s step s / sqrt(2) along the diagonal mean.
		EXPECT_EQ(GlSliceRendererSweep::sharpenKernelSize(c.side / std::sqrt(2.0)), c.kernel);
	}
	GL::GlSharpenFilter filter;
	// The filter keeps to the same rules when set directly: an even size becomes the next odd one,
	// so that the kernel has a centre, and 101 is the limit.
	filter.setKernelSize(42, 1.0);
	EXPECT_EQ(filter.kernelSize(), 43);
	filter.setKernelSize(500, 1.0);
	EXPECT_EQ(filter.kernelSize(), 101);
	// The weights hold one half of a symmetric kernel. Index 0 is the centre and counts once, the
	// others stand for both sides and count twice. A sum of 1 keeps flat regions at their
	// brightness.
	double total = filter.weights()[0];
	for (size_t i = 1; i < filter.weights().size(); ++i)
		total += 2.0 * filter.weights()[i];
	EXPECT_NEAR(total, 1.0, 1e-5);
}

TEST(GlSliceRendererSweepPlane, ExtentAndDefaultPoseFollowTheSweepsBoxAndStayFinite)
{
	GlSliceRendererSweep renderer;
	// Frames 40 mm wide and 60 mm deep, 30 mm apart.
	auto two = US::Test::makeSweep(2, 40, 60, 1.0, [](int, int, int) { return 1; }, [](int f) { return US::Test::translation(0, 0, 30.0 * f); });
	const Slice along(Eigen::Matrix4d::Identity(), 10, 10);
	EXPECT_TRUE(renderer.extent(along, *two).isApprox(Eigen::Vector2d(140, 60)));
	// Frames at z = 0 and z = 30 put the middle of the box at z = 15.
	EXPECT_TRUE((renderer.defaultPose(*two, Slice::AnatomicalPlane(0)).block<3, 1>(0, 3).isApprox(Eigen::Vector3d(0, 0, 15))));

	// Frames on one spot, or moving along their own depth, give no sweep direction.
	for (double depthStep : {0.0, 5.0})
	{
		SCOPED_TRACE(depthStep);
		auto still = US::Test::makeSweep(3, 40, 60, 1.0, [](int, int, int) { return 1; }, [&](int f) { return US::Test::translation(0, depthStep * f, 0); });
		// Without a usable direction, a normalisation could divide by zero, so finiteness is
		// tested apart from the values. The extent must equal that of the moving sweep above.
		const Eigen::Vector2d e = renderer.extent(along, *still);
		EXPECT_TRUE(e.allFinite()) << e.transpose();
		EXPECT_TRUE(e.isApprox(Eigen::Vector2d(140, 60))) << e.transpose();
		const Eigen::Matrix4d pose = renderer.defaultPose(*still, Slice::AnatomicalPlane(1));
		EXPECT_TRUE(pose.allFinite());
		// Frames at 0, 1 and 2 steps have their middle at one step. For step 0 the expected vector
		// is zero, and Eigen's relative isApprox() then accepts nothing but an exact zero.
		EXPECT_TRUE((pose.block<3, 1>(0, 3).isApprox(Eigen::Vector3d(0, depthStep, 0))));
	}
}

TEST(GlSliceRendererSweepPlane, ConfigurationKeysDependOnTheModeAndSharpeningIsClamped)
{
	GlSliceRendererSweep renderer;
	Properties direct;
	renderer.configuration(&direct);
	// Comparing the whole list fixes the order of the keys too, and shows that "thickness" is left
	// out in the default mode.
	EXPECT_EQ(direct.paramKeys(), (std::vector<std::string>{"showAll", "compoundingMode", "interpolationMode", "sharpenFactor", "sharpenAngleWeighting"}));
	EXPECT_EQ(direct.paramType("compoundingMode"), 8);
	EXPECT_EQ(direct.paramAttribute("interpolationMode", "values"), "Nearest neighbor, Linear interpolation");

	Properties settings;
	settings.setParam("compoundingMode", 1);
	settings.setParam("thickness", 2.5);
	settings.setParam("sharpenFactor", 3.0);
	settings.setParam("sharpenAngleWeighting", -1.0);
	// Outside the two modes offered, so the renderer keeps the one it had, whereas the sharpening
	// values above are clamped into 0 to 1.
	settings.setParam("interpolationMode", 7);
	renderer.configure(&settings);
	EXPECT_EQ(renderer.compoundingMode(), GlSliceRendererSweep::BackwardCompounding);
	EXPECT_EQ(renderer.interpolationMode(), GlSliceRendererSweep::Linear) << "an unknown mode is refused";
	EXPECT_EQ(renderer.sharpenFactor(), 1.0);
	EXPECT_EQ(renderer.sharpenAngleWeighting(), 0.0);
	Properties backward;
	renderer.configuration(&backward);
	// The five keys of the default mode plus "thickness", which backward compounding adds.
	EXPECT_EQ(backward.numParams(), 6u);
	EXPECT_EQ(backward.param<double>("thickness", 0.0), 2.5);
}

class GlSliceRendererSweepTest : public US::Test::SweepDisplayTest
{
protected:
	/// Three 32 x 24 frames of 1 mm pixels, 2 mm apart along z, all of `value`.
	std::unique_ptr<UltrasoundSweep> flatSweep(int value)
	{
		// The frames lie at z = 0, 2 and 4, so the middle one is where across() centres its slice.
		auto s = US::Test::makeSweep(3, 32, 24, 1.0, [=](int, int, int) { return value; }, [](int f) { return US::Test::translation(0, 0, 2.0 * f); });
		s->setSelection(Selection::fromAll(3));
		return s;
	}
	/// The plane x = 0 (across the frames), 1 mm pixels.
	QImage across(GUI::ImageView2D& view, int width, int height)
	{
		// The quarter turn about y lays the slice normal along x and the picture's horizontal axis
		// along z, the direction in which the frames are stacked. Slice takes half sizes: 8 for a
		// 16 pixel picture makes 16 mm.
		view.sliceView().slice().setSlice(Slice(US::Test::translation(0, 0, 2) * rotation(90, {0, 1, 0}), 0.5 * width, 0.5 * height));
		return view.render(QSize(width, height));
	}
	static GlSliceRendererSweep& rendererOf(GUI::ImageView2D& view, const Data& data)
	{
		// The data must already be shown in the view by a sweep renderer, because the result of
		// the cast is dereferenced at once.
		return *dynamic_cast<GlSliceRendererSweep*>(view.sliceView().slice().renderer(&data));
	}
};

TEST_F(GlSliceRendererSweepTest, ReconstructedSlicesGoThroughWindowLevelAndTheShowFlag)
{
	auto s = flatSweep(100);
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({s.get()});
	struct Case
	{
		double window, level;
		int grey;
	};
	// The window spans level - window / 2 to level + window / 2 and is stretched to 0..255. For
	// the value 100, a range of 0..255 leaves 100, 0..100 gives 255, and 0..200 gives 127.5,
	// rounded to 128.
	for (const Case& c : {Case{255, 127.5, 100}, Case{100, 50, 255}, Case{200, 100, 128}})
	{
		SCOPED_TRACE(c.window);
		view.displayOptions(s.get()).setWindowLevel(c.window, c.level);
		const QImage picture = across(view, 16, 16);
		EXPECT_NEAR(qRed(picture.pixel(8, 8)), c.grey, 1);
	}
	s->components().getOrCreate<SweepDisplayOptions>().showInMPR = false;
	EXPECT_EQ(qRed(across(view, 16, 16).pixel(8, 8)), 0) << "hidden from 2D views";
}

TEST_F(GlSliceRendererSweepTest, SharpeningMakesItsImagesPerViewSizeAndLeavesFlatRegionsAlone)
{
	auto s = flatSweep(120);
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({s.get()});
	view.displayOptions(s.get()).setWindowLevel(255, 127.5);
	const QImage plain = across(view, 16, 16);
	GlSliceRendererSweep& renderer = rendererOf(view, *s);
	EXPECT_EQ(renderer.offscreenImageGenerations(), 0) << "no offscreen images without sharpening";

	renderer.setSharpening(1.0, 0.5);
	const QImage sharpened = across(view, 16, 16);
	// A repeated render at the same size must reuse the offscreen images, so the counter still
	// reads 1 after two sharpened pictures.
	across(view, 16, 16);
	EXPECT_EQ(renderer.offscreenImageGenerations(), 1);
	ASSERT_NE(renderer.intensityImage(), nullptr);
	EXPECT_EQ(renderer.intensityImage()->dimensions(), Eigen::Vector3i(16, 16, 1));
	across(view, 20, 16);
	EXPECT_EQ(renderer.offscreenImageGenerations(), 2) << "a new size makes them once";
	EXPECT_EQ(renderer.intensityImage()->dimensions(), Eigen::Vector3i(20, 16, 1));
	// Stays two pixels away from the picture's border and compares with the unsharpened picture,
	// allowing one grey level for rounding.
	for (int y = 2; y < 14; ++y)
		for (int x = 2; x < 14; ++x)
			EXPECT_NEAR(qRed(sharpened.pixel(x, y)), qRed(plain.pixel(x, y)), 1) << x << ", " << y;
}

TEST_F(GlSliceRendererSweepTest, WithoutTheSharpenProgramTheSliceIsDrawnUnsharpened)
{
	auto s = flatSweep(90);
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({s.get()});
	view.displayOptions(s.get()).setWindowLevel(255, 127.5);
	// Draws once with sharpening off before the shader source is removed, so the renderer is
	// already at work when sharpening is requested without its program.
	across(view, 16, 16);
	GL::ShaderSources::remove("TalvorenUS/SliceRendererSweepSharpen.frag");
	GlSliceRendererSweep& renderer = rendererOf(view, *s);
	renderer.setSharpening(1.0, 0.5);
	const QImage picture = across(view, 16, 16);
	EXPECT_NEAR(qRed(picture.pixel(8, 8)), 90, 1);
	// The fallback draws straight to the view: no offscreen images are made for a sharpening pass
	// that cannot run.
	EXPECT_EQ(renderer.offscreenImageGenerations(), 0);
}

/// Four 32 x 24 frames whose pixels differ within and between frames.
std::unique_ptr<UltrasoundSweep> patternSweep()
{
	// The pattern can be recomputed from the indices: frame 1, x 2, y 3 gives 60 + 14 + 9 = 83.
	// holdsPattern() repeats this formula and the frame size, so they must change together.
	auto s = US::Test::makeSweep(4, 32, 24, 1.0, [](int f, int x, int y) { return (60 * f + 7 * x + 3 * y) % 256; },
	                             [](int f) { return US::Test::translation(0, 0, 2.0 * f); });
	s->setSelection(Selection::fromAll(4));
	return s;
}

/// The view in the plane of frame `f`, as a user scrolling to it sees it.
QImage inFrame(GUI::ImageView2D& view, UltrasoundSweep& sweep, int f)
{
	Selection selection = Selection::fromAll(sweep.size());
	// The focus has to be set before sweep.matrix() is read below, since that call takes no index
	// and gives the pose of the focused frame.
	selection.setFocus(f);
	sweep.setSelection(selection);
	view.sliceView().slice().setSlice(Slice(sweep.matrix(), 16, 12));
	return view.render(QSize(32, 24));
}

// Compares 8-bit pixels row by row and stops at the first difference, described in `where`; on
// success `where` is left as it was. It calls mem(), which reads back frames held on the GPU
// alone, so test hasMem() before calling this.
bool holdsPattern(const SharedImageSet& set, std::string& where)
{
	for (int f = 0; f < set.size(); ++f)
	{
		const MemImage* mem = set.get(f)->mem();
		if (!mem)
			return where = "frame " + std::to_string(f) + " has no pixels", false;
		const auto* pixels = static_cast<const unsigned char*>(mem->data());
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 32; ++x)
				if (pixels[y * 32 + x] != (60 * f + 7 * x + 3 * y) % 256)
					return where = "frame " + std::to_string(f) + " pixel " + std::to_string(x) + ", " + std::to_string(y), false;
	}
	return true;
}

TEST_F(GlSliceRendererSweepTest, FramesDrawnAcrossAreHeldOnceAndReadBackWhole)
{
	// The same recording twice: one only ever shown in its frames' planes
	// (each frame through its own texture), one first cut across, which
	// moves its frames into the views' array.
	auto kept = patternSweep();
	auto moved = patternSweep();
	GUI::ImageView2D keptView(GlView::Mpr), movedView(GlView::Mpr);
	keptView.setVisibleData({kept.get()});
	movedView.setVisibleData({moved.get()});
	for (auto* v : {&keptView, &movedView})
		v->displayOptions(v == &keptView ? kept.get() : moved.get()).setWindowLevel(255, 127.5);

	// This first cut is what moves the frames, so it precedes the checks on where they are held.
	// The picture is kept for comparison after the read-back.
	const QImage acrossFirst = across(movedView, 16, 16);
	for (int f = 0; f < moved->size(); ++f)
	{
		EXPECT_FALSE(moved->get(f)->hasMem()) << "frame " << f << " is held in memory beside the array";
		EXPECT_TRUE(moved->get(f)->isGlValid()) << f;
	}

	// Scrolling shows each frame as the recording held in memory shows it.
	for (int f = 0; f < moved->size(); ++f)
	{
		SCOPED_TRACE(f);
		const QImage expected = inFrame(keptView, *kept, f);
		EXPECT_EQ(inFrame(movedView, *moved, f), expected);
		// Neighbouring frames differ by 60 grey levels modulo 256, and the index wraps from 3 to
		// 0. Without this guard, a view stuck on one frame could pass the comparison above.
		EXPECT_NE(expected, inFrame(keptView, *kept, (f + 1) % 4)) << "the frames look alike: the comparison shows nothing";
	}
	// Has to come before the save and holdsPattern(), both of which need the pixels in memory.
	EXPECT_FALSE(moved->get(2)->hasMem()) << "drawing a frame's plane reads nothing back";

	// A save writes the pixels put in.
	Talvoren::Test::TemporaryDirectory folder;
	std::string error;
	ASSERT_TRUE(DataIO::save(DataList{moved.get()}, folder / "moved.tvf", &error)) << error;
	auto loaded = DataIO::load(folder / "moved.tvf", &error);
	ASSERT_TRUE(loaded) << error;
	ASSERT_EQ(loaded->getImages().size(), 1u);
	std::string where;
	EXPECT_TRUE(holdsPattern(*loaded->getImages().front(), where)) << where;
	// An algorithm reading the frames gets them back; the views still draw
	// the same, and a change written into a frame reaches the array.
	EXPECT_TRUE(holdsPattern(*moved, where)) << where;
	EXPECT_EQ(across(movedView, 16, 16), acrossFirst);
	SharedImage& third = *moved->get(2);
	std::fill_n(static_cast<unsigned char*>(third.mem()->data()), 32 * 24, 255);
	// Writing through the raw pointer goes unnoticed by the image. This call marks its memory as
	// the newer copy, so that the next drawing uploads it.
	third.setDirtyMem();
	EXPECT_EQ(qRed(inFrame(movedView, *moved, 2).pixel(16, 12)), 255);
	// Frame 2 lies at z = 4, inside the stretch cut by across(), so its new white pixels must
	// alter that picture as well.
	EXPECT_NE(across(movedView, 16, 16), acrossFirst);
}

TEST_F(GlSliceRendererSweepTest, SignedFramesKeepTheirMemoryBesideTheArray)
{
	// Signed values are stored normalised on the GPU, where the lowest comes
	// back as the one above it: such frames are not given up to the array.
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int f = 0; f < 3; ++f)
	{
		ImageDescriptor descriptor(PixelType::Short, 32, 24, 1, 1);
		descriptor.setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		auto image = std::make_shared<TypedImage<short>>(descriptor);
		// The lowest short is the critical value: normalised by 32767 it is clamped to -1.0, which
		// reads back as -32767.
		std::fill_n(image->pointer(), 32 * 24, static_cast<short>(-32768));
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(US::Test::translation(0, 0, 2.0 * f));
	}
	sweep->addTracking(std::move(tracking));
	sweep->setSelection(Selection::fromAll(3));
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({sweep.get()});
	across(view, 16, 16);
	// Shows that the reconstruction was set up by the cut across; otherwise the frames could have
	// kept their memory merely because nothing was drawn.
	ASSERT_NE(rendererOf(view, *sweep).engine(), nullptr);
	for (int f = 0; f < 3; ++f)
	{
		// Asserted before mem() is called, since mem() could fetch the pixels from the GPU and
		// hide that the memory had been given up.
		ASSERT_TRUE(sweep->get(f)->isMemValid()) << f;
		EXPECT_EQ(static_cast<const short*>(sweep->get(f)->mem()->data())[0], -32768) << f;
	}
}

}    // namespace
