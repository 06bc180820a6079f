/*
 * Renders small synthetic volumes through ImageView2D and compares single pixels with values
 * worked out by hand. Each test builds its data with makeVolume, makes it visible, sets window,
 * level and interpolation, and then renders at a size where a pixel matches a known spot in the
 * data. Oblique cuts, colour mapping, pixel types, blending and the focus frame are covered this
 * way. The last test also asks a slice renderer directly for its default pose and extent.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlSliceRendererImage.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <epoxy/gl.h>

#include <cmath>
#include <functional>

using namespace Talvoren;

namespace {

// Fills each voxel from the callback and adds 10 per further channel, so that channels can be told
// apart in the picture.
std::unique_ptr<SharedImageSet> makeVolume(int pixelType, const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing,
                                           const std::function<double(int, int, int)>& value, int channels = 1)
{
	ImageDescriptor descriptor(pixelType, dims, channels);
	descriptor.setSpacing(spacing, true);
	std::shared_ptr<MemImage> image = MemImage::create(descriptor);
	for (int z = 0; z < dims[2]; ++z)
		for (int y = 0; y < dims[1]; ++y)
			for (int x = 0; x < dims[0]; ++x)
				for (int c = 0; c < channels; ++c)
					image->setValueFromDouble(value(x, y, z) + 10 * c, x, y, z, c);
	auto set = std::make_unique<SharedImageSet>();
	set->add(image);
	return set;
}

/// A view of the set through a slice of `size` pixels of 1 mm.
QImage cut(SharedImageSet& set, const Eigen::Matrix4d& pose, int size, const std::function<void(DisplayOptions2d&)>& options)
{
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({&set});
	options(view.displayOptions(&set));
	// Half the pixel count is passed as half-extent in mm, which makes a pixel exactly 1 mm at any
	// size.
	view.sliceView().slice().setSlice(Slice(pose, 0.5 * size, 0.5 * size));
	return view.render(QSize(size, size));
}

/// The world position of pixel (i, j) of such a view.
Eigen::Vector3d pixelPosition(const Eigen::Matrix4d& pose, int size, int i, int j)
{
	// Takes the pixel's centre, measured from the middle of the slice: with 48 pixels, i = 0 gives
	// 0.5 - 24 = -23.5 mm and i = 47 gives 23.5 mm. The pose then carries this point of the slice
	// plane into the world.
	return (pose * Eigen::Vector4d(i + 0.5 - 0.5 * size, j + 0.5 - 0.5 * size, 0.0, 1.0)).head<3>();
}

}    // namespace

using SliceRendererTest = Test::GlTest;

TEST_F(SliceRendererTest, ObliqueVolumeCutsMatchTheRampLinearlyAndVoxelsWithNearest)
{
	// 2x + 3y + 5z over voxel indices, voxels of 1 x 0.5 x 2 mm.
	const Eigen::Vector3i dims(64, 64, 64);
	const Eigen::Vector3d spacing(1.0, 0.5, 2.0);
	auto set = makeVolume(GL_FLOAT, dims, spacing, [](int x, int y, int z) { return 2.0 * x + 3.0 * y + 5.0 * z; });
	const double maximum = 2.0 * 63 + 3.0 * 63 + 5.0 * 63;
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// Turning about x makes the picture rows cross y and z together, so errors in either spacing
	// show up in the ramp.
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(30.0 * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.3, -0.2, 0.7);
	const int size = 48;
	auto grey = [&](double value) { return value / maximum * 255.0; };
	// The inverse of the volume's placement: it is centred on the world origin, so for 64 voxels
	// the world position 0 falls on index 31.5, between the two middle voxels.
	auto voxel = [&](const Eigen::Vector3d& world) { return (world.cwiseQuotient(spacing) + 0.5 * (dims.cast<double>() - Eigen::Vector3d::Ones())).eval(); };

	for (int mode : {DisplayOptions2d::Linear, DisplayOptions2d::Nearest})
	{
		// With nearest, one value per grey level around the middle (values 188 … 443 as 0 … 255).
		const double low = mode == DisplayOptions2d::Linear ? 0.0 : 188.0;
		// A window of 255 gives each integer value its own grey level, so nearest can be compared
		// exactly: a voxel of 300 shows as 300 - 188 = 112. The linear case squeezes the whole
		// range of 0 to 630 into 255 levels and needs a tolerance.
		const double window = mode == DisplayOptions2d::Linear ? maximum : 255.0;
		const QImage picture = cut(*set, pose, size, [&](DisplayOptions2d& o) {
			o.setWindowLevel(window, low + 0.5 * window);
			o.setInterpolation(mode);
		});
		int checked = 0;
		for (int j = 0; j < size; ++j)
			for (int i = 0; i < size; ++i)
			{
				const Eigen::Vector3d p = voxel(pixelPosition(pose, size, i, j));
				const int shown = qRed(picture.pixel(i, j));
				if ((p.array() < 0.0).any() || (p.array() > 63.0).any())
					continue;    // near and beyond the border the value is clamped
				if (mode == DisplayOptions2d::Linear)
					EXPECT_NEAR(shown, grey(2 * p.x() + 3 * p.y() + 5 * p.z()), 1.0) << i << "," << j;
				else
				{
					const Eigen::Vector3d fraction = p - p.array().floor().matrix();
					if (((fraction.array() - 0.5).abs() < 0.02).any())
						continue;    // a voxel border: either neighbour is right
					const Eigen::Vector3d nearest = p.array().round();
					const double value = 2 * nearest.x() + 3 * nearest.y() + 5 * nearest.z();
					// Values at or beyond the ends of the window are clipped to 0 or 255 and no
					// longer tell which voxel was read.
					if (value <= low || value >= low + 255.0)
						continue;
					EXPECT_EQ(shown, value - low) << i << "," << j;
				}
				++checked;
			}
		// Guards against the skips above emptying the test: more than 1152 of the 2304 pixels must
		// really have been compared.
		EXPECT_GT(checked, size * size / 2) << mode;
	}
}

TEST_F(SliceRendererTest, WindowLevelInvertAndLookupMapValuesToColours)
{
	// One slice of three columns holding 75, 100 and 125.
	auto set = makeVolume(GL_UNSIGNED_SHORT, {3, 1, 1}, {1, 1, 1}, [](int x, int, int) { return 75.0 + 25.0 * x; });
	struct Case
	{
		bool invert;
		std::string lookup;
		Eigen::Vector3i expected[3];    // RGB of 75, 100, 125
	};
	// Window 50 around level 100 spans 75 to 125, so the three columns land at 0, 0.5 and 1 of the
	// lookup. The middle one is 127.5 in 8 bits, which is why the check allows a difference of 1.
	const Case cases[] = {
	    {false, "", {{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}},
	    {true, "", {{255, 255, 255}, {128, 128, 128}, {0, 0, 0}}},
	    // Hot: black, red at a third, yellow at two thirds, white.
	    {false, "hot", {{0, 0, 0}, {255, 128, 0}, {255, 255, 255}}},
	};
	for (const Case& c : cases)
	{
		GUI::ImageView2D view(GlView::FrameView);
		view.setVisibleData({set.get()});
		DisplayOptions2d& o = view.displayOptions(set.get());
		o.setWindowLevel(50, 100);
		// Keeps each column's value unmixed with its neighbours.
		o.setInterpolation(DisplayOptions2d::Nearest);
		o.setInvert(c.invert);
		ASSERT_TRUE(o.setLookup(c.lookup));
		const QImage picture = view.render(QSize(3, 1));
		for (int x = 0; x < 3; ++x)
		{
			const QRgb p = picture.pixel(x, 0);
			const Eigen::Vector3i rgb(qRed(p), qGreen(p), qBlue(p));
			EXPECT_LE((rgb - c.expected[x]).cwiseAbs().maxCoeff(), 1) << c.lookup << " invert " << c.invert << " x " << x << ": " << rgb.transpose();
		}
	}
}

TEST_F(SliceRendererTest, EveryPixelTypeAndColourImagesAreShown)
{
	struct Case
	{
		int pixelType;
		int channels;
	};
	// The single-channel values stop at 80, which even a signed byte can hold, so one set of
	// expectations serves all the types.
	const Case cases[] = {{GL_UNSIGNED_BYTE, 1}, {GL_BYTE, 1}, {GL_UNSIGNED_SHORT, 1}, {GL_SHORT, 1}, {GL_INT, 1}, {GL_UNSIGNED_INT, 1},
	                      {GL_FLOAT, 1}, {GL_DOUBLE, 1}, {GL_UNSIGNED_BYTE, 3}, {GL_UNSIGNED_BYTE, 4}, {GL_FLOAT, 3}};
	for (const Case& c : cases)
	{
		// Values 0, 40, 80 in channel 0, 10 more in each further channel; the window spans 0 … 100.
		auto set = makeVolume(c.pixelType, {3, 1, 1}, {1, 1, 1}, [](int x, int, int) { return 40.0 * x; }, c.channels);
		// Three pixels over three columns put each pixel centre on a voxel centre, where both
		// interpolation modes must give the same result.
		for (int mode : {0, 1})
		{
			GUI::ImageView2D view(GlView::FrameView);
			view.setVisibleData({set.get()});
			DisplayOptions2d& o = view.displayOptions(set.get());
			o.setWindowLevel(100, 50);
			o.setInterpolation(mode);
			const QImage picture = view.render(QSize(3, 1));
			for (int x = 0; x < 3; ++x)
			{
				const QRgb p = picture.pixel(x, 0);
				const double base = 40.0 * x;
				// A window of 100 starting at 0 gives 2.55 grey levels per unit: 40 shows as 102
				// and 80 as 204.
				EXPECT_NEAR(qRed(p), base * 2.55, 1.0) << c.pixelType << " x" << c.channels << " at " << x;
				// Single-channel images are shown grey, so green repeats the base value; with
				// three or more channels it has its own, 10 higher, for example (40 + 10) * 2.55 =
				// 127.5.
				EXPECT_NEAR(qGreen(p), (c.channels >= 3 ? base + 10 : base) * 2.55, 1.0) << c.pixelType << " x" << c.channels << " at " << x;
			}
		}
	}
}

TEST_F(SliceRendererTest, LaterDataIsBlendedOverTheFirstByTheBlendFactor)
{
	auto dark = makeVolume(GL_UNSIGNED_BYTE, {4, 4, 1}, {1, 1, 1}, [](int, int, int) { return 0.0; });
	// Both images are centred, so this 2 x 2 square covers only the pixels 1 and 2 of the 4 x 4
	// picture in each direction.
	auto bright = makeVolume(GL_UNSIGNED_BYTE, {2, 2, 1}, {1, 1, 1}, [](int, int, int) { return 200.0; });
	GUI::ImageView2D view(GlView::Mpr);
	view.setVisibleData({dark.get(), bright.get()});
	ASSERT_EQ(view.imageData().size(), 2u);
	view.sliceView().slice().setSlice(Slice(Eigen::Matrix4d::Identity(), 2.0, 2.0));
	double reported = -1.0;
	view.blendFactorChanged.connect([&](double f) { reported = f; });
	// The 8-bit data keep their values on screen, so the overlap becomes 0.75 * 0 + 0.25 * 200 =
	// 50.
	view.setBlendFactor(0.25);
	EXPECT_EQ(reported, 0.25);
	const QImage picture = view.render(QSize(4, 4));
	EXPECT_NEAR(qRed(picture.pixel(1, 1)), 50, 1) << "the bright square in the middle, at a quarter";
	EXPECT_EQ(qRed(picture.pixel(0, 0)), 0) << "outside the bright square the first data alone";

	// Destroying data takes it out of the view.
	bright.reset();
	EXPECT_EQ(view.imageData().size(), 1u);
	EXPECT_EQ(qRed(view.render(QSize(4, 4)).pixel(1, 1)), 0);
}

TEST_F(SliceRendererTest, FrameViewsFollowTheFocusFrameAndRendererPosesCentreOnTheData)
{
	// The pixel checked below, (3, 1), holds 10 * (3 + 4) = 70 here and 100 + 3 = 103 in the
	// second frame, so its grey tells which frame is shown.
	auto set = makeVolume(GL_UNSIGNED_BYTE, {4, 2, 1}, {1, 1, 1}, [](int x, int y, int) { return 10.0 * (x + 4 * y); });
	auto second = MemImage::create(set->img(0)->descriptor());
	for (int y = 0; y < 2; ++y)
		for (int x = 0; x < 4; ++x)
			second->setValueFromDouble(100 + x, x, y);
	set->add(std::shared_ptr<MemImage>(std::move(second)));
	Eigen::Matrix4d moved = Eigen::Matrix4d::Identity();
	moved.block<3, 1>(0, 3) = Eigen::Vector3d(50, 0, 20);
	// Moves only frame 1, which gives the two frames different matrices for the view to follow.
	set->setMatrix(moved, 1);
	GUI::ImageView2D view(GlView::FrameView);
	view.setVisibleData({set.get()});
	view.displayOptions(set.get()).setInterpolation(DisplayOptions2d::Nearest);
	for (int focus : {0, 1})
	{
		// Works on a copy, so the new focus reaches the set only through setSelection.
		Selection selection = set->selection();
		selection.setFocus(focus);
		set->setSelection(selection);
		const QImage picture = view.render(QSize(4, 2));
		EXPECT_EQ(qRed(picture.pixel(3, 1)), focus == 0 ? 70 : 103) << focus;
		EXPECT_EQ(view.sliceView().matrix(), set->matrix(focus));
	}

	GlSliceRendererImage renderer;
	EXPECT_TRUE(renderer.accepts(set.get()));
	// The default pose takes its rotation from the requested plane and its position from the
	// centre of the bounds of both frames.
	const Eigen::Matrix4d pose = renderer.defaultPose(*set, Slice::Coronal);
	const Eigen::Matrix3d rotation = pose.topLeftCorner<3, 3>();
	EXPECT_TRUE(rotation.isApprox(Slice::planeMatrix(Slice::Coronal).topLeftCorner<3, 3>()));
	const Eigen::Vector3d centre = pose.topRightCorner<3, 1>();
	EXPECT_TRUE(centre.isApprox(set->bounds().center()));
	const Eigen::Vector2d extent = renderer.extent(Slice(Slice::Axial), *set);
	// In x, frame 0 covers -2 to 2 and the moved frame 1 covers 48 to 52, together 54 mm. In y
	// both lie at the same place, so the extent stays at 2 mm.
	EXPECT_NEAR(extent.x(), 54.0, 1e-9);    // 4 mm wide frames, 50 mm apart
	EXPECT_NEAR(extent.y(), 2.0, 1e-9);
}
