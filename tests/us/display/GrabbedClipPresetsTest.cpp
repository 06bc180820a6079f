#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/MemImage.h"
#include "tools/phantom/GrabbedClip.h"
#include "us/display/FrameGrabbingPresets.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

std::unique_ptr<UltrasoundSweep> grabbed(double depth, std::uint64_t seed)
{
	Tools::GrabbedClip::Settings settings;
	settings.seed = seed;
	settings.scannerFrames = 4;
	settings.probe = Tools::GrabbedClip::Settings::Probe::Linear;
	settings.depth = depth;
	return Tools::GrabbedClip(settings).sweep();
}

/// The fan a scanner shows of a probe whose scan lines start `radius`
/// millimetres from their apex (a convex probe's face radius, a phased
/// array's apex distance), at an imaging depth, in screen pixels: the
/// scanner spreads the depth over the same 450 rows whatever it is.
std::unique_ptr<FrameGeometry> screenFan(bool sector, double radius, double depth)
{
	const double pixelsPerMm = 450.0 / depth;
	if (sector)
	{
		auto fan = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
		fan->setOffset(Eigen::Vector2d(400.0, 60.0));
		fan->setShortRadius(radius * pixelsPerMm);
		fan->setLongRadius((radius + depth) * pixelsPerMm);
		fan->setOpeningAngle(40.0);
		fan->setBottomCurvature(1.0);
		return fan;
	}
	auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(400.0, 60.0 - radius * pixelsPerMm));
	fan->setShortRadius(radius * pixelsPerMm);
	fan->setLongRadius((radius + depth) * pixelsPerMm);
	fan->setOpeningAngle(60.0);
	return fan;
}

}    // namespace

// The templates come from one session and the frames from another (other
// speckle, other probe motion): only the depth a screen was grabbed at, known
// from the grab, decides which preset it matches.
TEST(GrabbedClipPresets, EveryFrameMatchesThePresetOfItsOwnDepth)
{
	const double depths[2] = {40.0, 60.0};
	std::unique_ptr<UltrasoundSweep> clips[2] = {grabbed(depths[0], 7), grabbed(depths[1], 7)};
	const Eigen::Vector4i label = Tools::GrabbedClip::depthLabelBox();

	FrameGrabbingPresets presets;
	for (int k = 0; k < 2; ++k)
	{
		const std::unique_ptr<UltrasoundSweep> earlier = grabbed(depths[k], 2024);
		auto t = std::make_unique<ImageTemplate>(earlier->get(0)->mem()->clone(), ImageTemplate::NormalisedCrossCorrelation, 0.2);
		t->addRegion({"", label.head<2>(), label.tail<2>()});
		presets.addTemplate(std::move(t), nullptr, depths[k]);
	}
	EXPECT_EQ(presets.presetNames(), (std::vector<std::string>{"Depth 40mm", "Depth 60mm"}));
	for (int k = 0; k < 2; ++k)
		for (int f = 0; f < clips[k]->size(); ++f)
		{
			const MemImage& frame = *clips[k]->get(f)->mem();
			EXPECT_EQ(presets.match(&frame), k) << "clip " << depths[k] << " mm, frame " << f;
			EXPECT_LT(presets.imageTemplate(1 - k)->match(frame), 0.99) << "clip " << depths[k] << " mm, frame " << f;
		}
	// Over the whole screen, frames of one depth differ where the fan moves.
	ImageTemplate whole(clips[0]->get(0)->mem()->clone(), ImageTemplate::NormalisedCrossCorrelation, 0.2);
	EXPECT_LT(whole.match(*clips[0]->get(clips[0]->size() - 1)->mem()), 1.0);
}

// A deeper screen shows the same probe smaller: its pixel lengths shrink
// while the ratio of depth to radius grows with the depth. Screens drawn
// from that rule at known depths, against a preset of 50 mm, give back the
// depth each was drawn at (to the estimate's step of 5 mm from 80 mm on).
TEST(GrabbedClipPresets, TheFanOfTheScreenGivesTheDepthItWasDrawnAt)
{
	for (bool sector : {false, true})
	{
		const double radius = sector ? 10.0 : 40.0;
		FrameGrabbingPresets presets;
		presets.addPreset({"Depth 50mm", 50.0, screenFan(sector, radius, 50.0)});
		presets.addPreset({"Depth 150mm", 150.0, nullptr});
		for (double depth : {35.0, 50.0, 64.0, 120.0})
		{
			const auto fan = screenFan(sector, radius, depth);
			EXPECT_NEAR(fan->depth(), 450.0, 1e-9) << (sector ? "sector" : "convex");
			EXPECT_EQ(presets.estimateDepth(fan.get()), depth) << (sector ? "sector " : "convex ") << depth << " mm";
		}
	}
}
