#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

using namespace Talvoren::Test;

// What a user finds after asking for a pressed phantom: the pressed volume,
// and the phantom's native file naming the deformation that presses it.
TEST(HostPressedPhantom, GenerateWritesThePressedPhantomAndTheDeformation)
{
	TemporaryDirectory folder;
	const std::string scan = (folder / "scan").string();
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", scan, "--frames", "2", "--press", "0.05"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("pressed.mha"), std::string::npos) << r.out;
	EXPECT_TRUE(std::filesystem::exists(folder / "scan" / "pressed.mha"));

	r = runHost({"info", scan + "/phantom.tvf"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("\"deformations\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"id\": \"GlProbeDeformation\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"identity\": false"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"deformationAmplitude\": 0.05"), std::string::npos) << r.out;
	EXPECT_EQ(r.err.find("unknown"), std::string::npos) << r.err;
}
