/*
 * Saves a small sweep, lets the host remove its duplicate frames in a separate process and counts
 * the frames in the file that the host wrote. The algorithm returns no new data, so the count
 * shows that the changed input was saved.
 */
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TypedImage.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

// An algorithm that changes its input in place hands nothing over; -o writes the changed input.
TEST(PluginHost, WritesTheInputsOfAnInPlaceAlgorithm)
{
	const Talvoren::Test::TemporaryDirectory folder;
	{
		US::UltrasoundSweep sweep;
		// The first two frames are equal in all 64 pixels, so one of them goes and the frames with
		// 40 and 90 remain, which gives the count of 2 below.
		for (int value : {40, 40, 90})
		{
			auto image = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, 8, 8, 1, 1));
			std::fill(image->pointer(), image->pointer() + 64, static_cast<unsigned char>(value));
			sweep.add(std::static_pointer_cast<MemImage>(image));
		}
		// Registered in this process before saving, as the host's plug-in does not extend the file
		// format here.
		TalvorenFile::addPlugin(std::make_unique<US::SweepTalvorenFilePlugin>());
		TalvorenFile file(folder / "in.tvf");
		ASSERT_TRUE(file.save(sweep)) << file.error();
	}
	const auto out = folder / "out.tvf";
	const Talvoren::Test::ProcessResult r = Talvoren::Test::runHost({"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "run", "US.RemoveDuplicateFrames",
	                                             (folder / "in.tvf").string(), "-o", out.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const Talvoren::Test::ProcessResult info = Talvoren::Test::runHost({"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "info", out.string()});
	ASSERT_EQ(info.exitCode, 0) << info.err;
	EXPECT_NE(info.out.find("\"frames\": 2,"), std::string::npos) << info.out;
}

}    // namespace
