#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/MemImage.h"
#include "tools/phantom/GrabbedClip.h"
#include "us/display/FrameGrabbingPresets.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

std::unique_ptr<UltrasoundSweep> grabbed(double depth)
{
	Tools::GrabbedClip::Settings settings;
	settings.scannerFrames = 4;
	settings.probe = Tools::GrabbedClip::Settings::Probe::Linear;
	settings.depth = depth;
	return Tools::GrabbedClip(settings).sweep();
}

}    // namespace

TEST(GrabbedClipPresets, EveryFrameMatchesThePresetOfItsOwnDepth)
{
	const double depths[2] = {40.0, 60.0};
	std::unique_ptr<UltrasoundSweep> clips[2] = {grabbed(depths[0]), grabbed(depths[1])};
	const Eigen::Vector4i label = Tools::GrabbedClip::depthLabelBox();

	FrameGrabbingPresets presets;
	for (int k = 0; k < 2; ++k)
	{
		auto t = std::make_unique<ImageTemplate>(clips[k]->get(0)->mem()->clone(), ImageTemplate::NormalisedCrossCorrelation, 0.2);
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

TEST(GrabbedClipPresets, TheFanOfTheScreenGivesTheDepthOfItsPreset)
{
	Tools::GrabbedClip::Settings settings;
	settings.scannerFrames = 2;
	for (auto probe : {Tools::GrabbedClip::Settings::Probe::Linear, Tools::GrabbedClip::Settings::Probe::Convex, Tools::GrabbedClip::Settings::Probe::Sector})
	{
		settings.probe = probe;
		const auto fan = Tools::GrabbedClip(settings).fanGeometry();
		ASSERT_NE(fan, nullptr);
		FrameGrabbingPresets presets;
		presets.addPreset({"A", 50.0, fan->clone()});
		presets.addPreset({"B", 70.0, nullptr});
		EXPECT_EQ(presets.estimateDepth(fan.get()), 50.0) << "the same fan gives the reference's depth";
	}
}
