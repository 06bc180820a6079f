/*
 * Runs the 3D geometry detection in a separate host process, with test files written here as
 * input. One volume must come out with a geometry, which a second run of the host reads back from
 * the output file, and a set of 2D frames must be refused.
 */
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/us/processing/Geometry3DTestSupport.h"
#include "us/sweep/FrameGeometry3D.h"

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

Talvoren::Test::ProcessResult hostGeometry3DHost(std::vector<std::string> arguments)
{
	// The options go in front, so the command and its own arguments follow them.
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

// The detected geometry travels with the volume: `-o` writes the changed input.
TEST(PluginHost, DetectsTheGeometryOfA3DVolume)
{
	const Talvoren::Test::TemporaryDirectory folder;
	{
		auto volume = US::Test::cartesianProbeVolume(false, 0.8);
		ASSERT_TRUE(volume);
		// Removed before saving, so the geometry found later can only come from the detection.
		volume->components().remove<US::FrameGeometry3D>();
		TalvorenFile file(folder / "cartesian.tvf");
		ASSERT_TRUE(file.save(*volume)) << file.error();
		SharedImageSet frames;
		frames.add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, 16, 16, 1))));
		frames.add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, 16, 16, 1))));
		frames.setModality(Data::Ultrasound);
		TalvorenFile frameFile(folder / "frames.tvf");
		ASSERT_TRUE(frameFile.save(frames)) << frameFile.error();
	}
	const auto detected = folder / "detected.tvf";
	auto r = hostGeometry3DHost({"run", "US.Geometry3DDetection", (folder / "cartesian.tvf").string(), "-o", detected.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = hostGeometry3DHost({"info", detected.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("FrameGeometry3D"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("steeringLateralSpan"), std::string::npos) << r.out;

	// Two flat images are not a volume. The refusal must show in the exit code and the message,
	// and leave no output file.
	r = hostGeometry3DHost({"run", "US.Geometry3DDetection", (folder / "frames.tvf").string(), "-o", (folder / "none.tvf").string()});
	EXPECT_NE(r.exitCode, 0);
	EXPECT_NE(r.err.find("does not accept"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(folder / "none.tvf"));
}

}    // namespace
