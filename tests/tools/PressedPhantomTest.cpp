#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/PhantomComparison.h"
#include "tests/tools/ImportedRecording.h"

#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/support/TestSupport.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cstdio>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

class PressedPhantom : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

}    // namespace

// The probe presses the phantom where it stands at the middle frame; a volume
// compounded from the recording shows the pressed tissue, not the phantom at rest.
TEST_F(PressedPhantom, CompoundedRecordingMatchesThePressedPhantomBetterThanThePhantomAtRest)
{
	FreehandRecording::Settings settings;
	settings.frames = 40;
	settings.press = 0.05;
	const FreehandRecording recording(settings);
	const auto pressure = recording.pressure();
	ASSERT_TRUE(pressure);
	EXPECT_EQ(pressure->mode(), 0);
	EXPECT_DOUBLE_EQ(pressure->deformationAmplitude, 0.05);
	EXPECT_DOUBLE_EQ(pressure->probeRadiusMin, recording.probe().shortRadius());
	EXPECT_DOUBLE_EQ(pressure->probeRadiusMax, recording.probe().longRadius());
	// The probe's centre is the apex of the middle frame's fan.
	const Eigen::Vector3d apex = (recording.imageToWorld(20) * recording.probe().apex().homogeneous()).head<3>();
	EXPECT_LT((pressure->probePosition - apex).norm(), 1e-9);

	Talvoren::Test::TemporaryDirectory folder;
	std::string error;
	auto sweep = Talvoren::Test::importRecording(recording, folder / "recording.mha", &error);
	ASSERT_TRUE(sweep) << error;

	US::GlSweepCompounding compounding(*sweep);
	compounding.setSpacing(0.6);
	compounding.setVerbose(false);
	compounding.compute();
	ASSERT_EQ(compounding.status(), Algorithm::Success);
	auto volume = compounding.takeOutput().extractFirstImage();
	ASSERT_TRUE(volume);

	std::vector<Eigen::Matrix4d> frames;
	for (int i = 0; i < recording.frames(); ++i)
		frames.push_back(recording.imageToWorld(i));
	const auto pressed = recording.rasterisePressed(0.5);
	const auto atRest = recording.phantom().rasterise(0.5, FreehandRecording::phantomToReference());
	const auto withPressed = PhantomComparison::compare(*volume, *pressed, frames, recording.probe(), 1.0, &error);
	ASSERT_TRUE(withPressed) << error;
	const auto withAtRest = PhantomComparison::compare(*volume, *atRest, frames, recording.probe(), 1.0, &error);
	ASSERT_TRUE(withAtRest) << error;
	std::printf("correlation of the compounded volume: %.3f with the pressed phantom, %.3f with the phantom at rest\n",
	            withPressed->correlation, withAtRest->correlation);
	EXPECT_GT(withPressed->correlation, 0.9);
	EXPECT_LT(withAtRest->correlation, withPressed->correlation - 0.05);
}

// Without pressing, the frames are exactly those of a recording that knows nothing of it.
TEST(PressedPhantomCpu, NoPressLeavesTheRecordingAsItWas)
{
	FreehandRecording::Settings settings;
	settings.frames = 4;
	const FreehandRecording plain(settings);
	EXPECT_FALSE(plain.pressure());
	settings.press = 0.05;
	const FreehandRecording pressed(settings);
	EXPECT_NE(plain.renderFrame(2), pressed.renderFrame(2));
	// Tissue beyond the far radius of the probe is not moved.
	EXPECT_EQ(pressed.pressure()->displacement(Eigen::Vector3d(pressed.pressure()->probePosition + Eigen::Vector3d(0, 0, 81))),
	          Eigen::Vector3d::Zero());
}
