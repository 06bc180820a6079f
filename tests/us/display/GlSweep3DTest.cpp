/*
 * Renders small synthetic sweeps in a 3D view and checks single pixels, pixel counts and renderer
 * state against values worked out by hand. The fixture's look() sets up the display options, the
 * view and the camera and returns the picture; at() then reads the pixel under a world position.
 * Since at() projects with the camera that look() left in the view, it must run afterwards and on
 * the same view. The background is pure blue, so a grey pixel, even a black one from a value of 0,
 * cannot be mistaken for it.
 */
#include "tests/us/display/SweepDisplayTestSupport.h"

#include "sdk/display/DisplayOptions3d.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gl/ProgramCache.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "us/display/GlSweep3D.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"

#include <Eigen/Geometry>

#include <algorithm>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

using GlSweep3DMode = SweepDisplayOptions::RenderMode3d;
constexpr int kSize = 96;

class GlSweep3DTest : public US::Test::SweepDisplayTest
{
protected:
	/// Shows the sweep alone in a 3D view looking along +z and returns the picture.
	QImage look(GUI::ImageView3D& view, UltrasoundSweep& sweep, GlSweep3DMode mode, const std::function<void(GlSweep3D&)>& setUp = {})
	{
		auto& options = sweep.components().getOrCreate<SweepDisplayOptions>();
		options.renderMode3d = mode;
		auto& options3d = LazyInstantiatedDataComponent<DisplayOptions3d, Data>::get(sweep);
		// A window of 255 around level 127.5 spans exactly 0 to 255, so pixel values are expected
		// to reach the picture unchanged, for example 180 as red 180.
		options3d.setWindow(255.0);
		options3d.setLevel(127.5);
		options3d.setAlpha(1.0);
		view.setVisibleData({&sweep});
		// The callback gets the renderer belonging to this sweep, so it runs after the view has
		// been given the sweep and before the picture is rendered.
		if (setUp)
			setUp(*handler().renderer3d(&sweep));
		view.volumeView().setBackgroundColor(Eigen::Vector4d(0, 0, 1, 1));
		view.volumeView().setViewport(Eigen::Vector4i(0, 0, kSize, kSize));
		view.resetCamera(0.0, 0.0);
		return view.render(QSize(kSize, kSize));
	}
	static QRgb at(const GUI::ImageView3D& view, const QImage& picture, const Eigen::Vector3d& world)
	{
		const Eigen::Vector3d window = view.volumeView().viewState().project(world);
		// A position that projects outside the picture reads the nearest border pixel instead of
		// failing.
		return picture.pixel(std::clamp(int(window.x()), 0, kSize - 1), std::clamp(int(window.y()), 0, kSize - 1));
	}
	static bool isBackground(QRgb c) { return qRed(c) == 0 && qGreen(c) == 0 && qBlue(c) == 255; }
};

TEST_F(GlSweep3DTest, SimpleShowsTheValuesAndMaskZeroPixelsShowsTheBackgroundThere)
{
	// Left half 0, right half 180.
	auto sweep = US::Test::makeSweep(1, 16, 16, 1.0, [](int, int x, int) { return x < 8 ? 0 : 180; }, [](int) { return Eigen::Matrix4d::Identity(); });
	sweep->setSelection(Selection::fromAll(1));
	// The value 9 must pass the same checks as Simple; only MaskZeroPixels expects background
	// where the data is 0.
	for (GlSweep3DMode mode : {GlSweep3DMode::Simple, GlSweep3DMode::MaskZeroPixels, static_cast<GlSweep3DMode>(9)})
	{
		SCOPED_TRACE(static_cast<int>(mode));
		GUI::ImageView3D view;
		const QImage picture = look(view, *sweep, mode);
		// The frame is 16 mm wide and centred on the origin, so x = 4 falls at pixel 11.5 (value
		// 180) and x = -4 at pixel 3.5 (value 0).
		const QRgb right = at(view, picture, {4, 0, 0});
		EXPECT_NEAR(qRed(right), 180, 1);
		EXPECT_NEAR(qBlue(right), 180, 1);
		const QRgb left = at(view, picture, {-4, 0, 0});
		if (mode == GlSweep3DMode::MaskZeroPixels)
			EXPECT_TRUE(isBackground(left));
		else
			EXPECT_EQ(left & 0xffffff, 0u) << "drawn like the simple mode";
		EXPECT_EQ(handler().renderer3d(sweep.get())->drawPass(), GlObject::OpaquePass);
	}
}

TEST_F(GlSweep3DTest, TheTransferFunctionModeGivesTheSamePictureInEitherFrameOrder)
{
	// Two translucent frames crossing each other; the far one must not cover the near one.
	const Eigen::Matrix4d a = US::Test::translation(0, 0, -3) * Eigen::Affine3d(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitY())).matrix();
	// The planes meet at local x = -3 / sin(0.5), about -6.3 mm, well inside the half width of 12
	// mm. Each frame is therefore in front on one side of that line, and no single frame order is
	// right for the whole picture.
	const Eigen::Matrix4d b = US::Test::translation(0, 0, 3) * Eigen::Affine3d(Eigen::AngleAxisd(-0.5, Eigen::Vector3d::UnitY())).matrix();
	const int values[2] = {120, 220};
	for (bool oit : {true, false})
	{
		SCOPED_TRACE(oit);
		QImage pictures[2];
		for (int order = 0; order < 2; ++order)
		{
			// Both rounds build the same scene, since value and pose are swapped together. With
			// order 0 the list is (120, a), (220, b); with order 1 it is (220, b), (120, a).
			auto sweep = US::Test::makeSweep(
			    2, 24, 24, 1.0, [&](int f, int, int) { return values[(f + order) % 2]; }, [&](int f) { return (f + order) % 2 == 0 ? a : b; });
			sweep->setSelection(Selection::fromAll(2));
			GUI::ImageView3D view;
			view.volumeView().setOrderIndependentTransparencyEnabled(oit);
			pictures[order] = look(view, *sweep, GlSweep3DMode::Fancy);
			EXPECT_EQ(handler().renderer3d(sweep.get())->drawPass(), GlObject::TranslucentPass);
		}
		// Two blank pictures would also be equal, so the red pixels are counted as well; the blue
		// background adds none.
		int differing = 0, coloured = 0;
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
			{
				const QRgb p = pictures[0].pixel(x, y), q = pictures[1].pixel(x, y);
				differing += std::abs(qRed(p) - qRed(q)) > 2 || std::abs(qBlue(p) - qBlue(q)) > 2;
				coloured += qRed(p) > 10;
			}
		EXPECT_EQ(differing, 0);
		EXPECT_GT(coloured, 200);
	}
}

TEST_F(GlSweep3DTest, ShowNumberOfImagesKeepsTheLastFramesOfTheDrawingOrder)
{
	// Ten frames side by side, frame i at x = 12 i and z = i: the camera looks
	// along +z, so low frames are near and the depth order is the reverse of the list.
	for (GlSweep3DMode mode : {GlSweep3DMode::Simple, GlSweep3DMode::Fancy})
	{
		SCOPED_TRACE(static_cast<int>(mode));
		auto sweep = US::Test::makeSweep(10, 8, 8, 1.0, [](int, int, int) { return 255; }, [](int f) { return US::Test::translation(12.0 * f - 54.0, 0, f); });
		sweep->setSelection(Selection::fromAll(10));
		GUI::ImageView3D view;
		const QImage picture = look(view, *sweep, mode, [](GlSweep3D& r) { r.setShowNumImages(5); });
		for (int f = 0; f < 10; ++f)
		{
			const bool drawn = !isBackground(at(view, picture, sweep->matrix(f).block<3, 1>(0, 3)));
			// Simple draws in list order, so the last five are frames 5 to 9. Fancy draws from far
			// to near, 9 down to 0, so the last five are frames 4 to 0.
			const bool expected = mode == GlSweep3DMode::Simple ? f >= 5 : f < 5;
			EXPECT_EQ(drawn, expected) << "frame " << f;
		}
	}
}

TEST_F(GlSweep3DTest, TransparencyIsUsedUpToTheFrameLimit)
{
	for (int frames : {250, 300})
	{
		SCOPED_TRACE(frames);
		auto sweep = US::Test::makeSweep(frames, 2, 2, 1.0, [](int, int, int) { return 200; }, [](int f) { return US::Test::translation(0, 0, 0.1 * f); });
		sweep->setSelection(Selection::fromAll(frames));
		GUI::ImageView3D view;
		// The picture itself is not needed; rendering is what fills the program cache read below.
		look(view, *sweep, GlSweep3DMode::Fancy);
		const auto keys = handler().renderer3d(sweep.get())->programCache()->keys();
		// An empty list would let the all_of check below pass without testing anything.
		ASSERT_FALSE(keys.empty());
		const bool withOit = std::any_of(keys.begin(), keys.end(), [](const std::string& k) { return k.find("WITH_OIT") != std::string::npos; });
		// The limit is inclusive: 250 frames still use transparency, 300 do not, and both stay in
		// the fancy mode.
		EXPECT_EQ(withOit, frames <= 250);
		EXPECT_TRUE(std::all_of(keys.begin(), keys.end(), [](const std::string& k) { return k.find("FANCY") != std::string::npos; }));
	}
}

TEST_F(GlSweep3DTest, OutlinesOnlyAndBounds)
{
	GlSweep3D empty;
	EXPECT_TRUE(empty.bounds().isEmpty());
	auto sweep = US::Test::makeSweep(1, 40, 40, 1.0, [](int, int, int) { return 90; }, [](int) { return Eigen::Matrix4d::Identity(); });
	sweep->setSelection(Selection::fromAll(1));
	GUI::ImageView3D view;
	const QImage picture = look(view, *sweep, GlSweep3DMode::Simple, [](GlSweep3D& r) { r.setShowOutline(true); });
	EXPECT_TRUE(isBackground(at(view, picture, {0, 0, 0}))) << "no texture inside";
	int white = 0, grey = 0;
	for (int y = 0; y < kSize; ++y)
		for (int x = 0; x < kSize; ++x)
		{
			const QRgb c = picture.pixel(x, y);
			// White needs all three channels because the blue background already has full blue. A
			// red of exactly 90 would be the frame's own value, which must not appear.
			white += qRed(c) == 255 && qGreen(c) == 255 && qBlue(c) == 255;
			grey += qRed(c) == 90;
		}
	EXPECT_GT(white, 40) << "the outline in the outline colour";
	EXPECT_EQ(grey, 0);
}

// The pixels around a frame's fan hold no echo: they must not hide the
// frames behind it. (Drawn opaque, a dense sweep seen at an angle showed
// only the fans' borders.) The near frame's fan is the band of pixels 4 to
// 15, the far frame lies 5 mm behind and 12 mm to the right, so that its fan
// is seen through the near frame's right-hand side.
TEST_F(GlSweep3DTest, PixelsAroundTheFanDoNotHideTheFramesBehind)
{
	for (GlSweep3DMode mode : {GlSweep3DMode::Simple, GlSweep3DMode::MaskZeroPixels})
	{
		SCOPED_TRACE(static_cast<int>(mode));
		auto sweep = US::Test::makeSweep(
		    2, 32, 32, 1.0, [](int f, int x, int) { return f == 1 ? 220 : (x >= 4 && x < 16 ? 120 : 60); },
		    [](int f) { return f == 0 ? Eigen::Matrix4d::Identity() : US::Test::translation(12.0, 0.0, 5.0); });
		sweep->setSelection(Selection::fromAll(2));
		auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		fan->setImgDesc(sweep->get(0)->descriptor());
		// In pixel coordinates the fan spans 9.5 - 6 = 3.5 to 15.5, which covers pixels 4 to 15
		// completely, and all 32 rows from -0.5 to 31.5.
		fan->setOffset({9.5, -0.5});
		fan->setWidth(12.0);
		fan->setDepth(32.0);
		sweep->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(fan));

		GUI::ImageView3D view;
		const QImage picture = look(view, *sweep, mode);
		EXPECT_NEAR(qRed(at(view, picture, {-6, 0, 0})), 120, 1) << "the near frame's fan";
		// World x = 5 is pixel 20.5 of the near frame, outside its fan, and pixel 8.5 of the far
		// frame, inside it. Drawing the near frame there would give 60 instead of 220.
		EXPECT_NEAR(qRed(at(view, picture, {5, 0, 0})), 220, 1) << "the far frame's fan, seen beside the near frame's";
		EXPECT_TRUE(isBackground(at(view, picture, {-14, 0, 0}))) << "the near frame drawn outside its fan";
		// On the far frame, x = 25 is 13 mm right of its centre, pixel 28.5. Its value there is
		// 220 too, so only the fan limit can leave background.
		EXPECT_TRUE(isBackground(at(view, picture, {25, 0, 5}))) << "the far frame drawn outside its fan";
	}
}

}    // namespace
