#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

/// The host with only the test plug-in, whatever is installed beside it.
ProcessResult runWithTestPlugin(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_TEST_PLUGIN});
	return runHost(arguments);
}

bool contains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

}    // namespace

TEST(HostList, ListsIdsAndMenuPathsOfThePlugin)
{
	ProcessResult r = runWithTestPlugin({"list"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(contains(r.out, "Test.Threshold  Test;Threshold\n")) << r.out;
	EXPECT_TRUE(contains(r.out, "Test.Ramp       Test;Generate;Ramp\n")) << r.out;
	EXPECT_TRUE(contains(r.out, "Test.Throw      Test;Advanced;Throw on Creation [hidden]\n")) << r.out;
	EXPECT_EQ(r.err, "");
}

TEST(HostList, FindsPluginsInstalledBesideTheProgram)
{
	// An installed layout: bin/talvoren and lib/ with the plug-in.
	TemporaryDirectory install;
	fs::create_directories(install / "bin");
	fs::create_directories(install / "lib");
	fs::copy_file(TALVOREN_HOST_EXECUTABLE, install / "bin/talvoren");
	fs::copy_file(TALVOREN_TEST_PLUGIN, install / "lib/libTalvorenTestPlugin.so");
	fs::copy_file(TALVOREN_MISMATCHED_PLUGIN, install / "lib/libStale.so");

	ProcessResult r = runProcess(install / "bin/talvoren", {"list"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(contains(r.out, "Test.Threshold")) << r.out;
	// A stale plug-in beside the program is reported and skipped.
	EXPECT_TRUE(contains(r.err, "libStale.so")) << r.err;

	// The same plug-in given explicitly as well is loaded once, silently.
	r = runProcess(install / "bin/talvoren", {"--plugin", TALVOREN_TEST_PLUGIN, "list"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_FALSE(contains(r.err, "already")) << r.err;
}

TEST(HostRun, ReportsFailuresWithTheAlgorithmsMessageAndANonZeroStatus)
{
	struct Case
	{
		std::vector<std::string> arguments;
		int exitCode;
		std::vector<std::string> messages;
	};
	const std::vector<Case> cases = {
		{{"run", "Test.Fail"}, 1, {"The test algorithm failed on purpose.", "Test.Fail failed (status 1, failed)."}},
		{{"run", "Test.Throw"}, 3,
			{"Cannot create algorithm Test;Advanced;Throw on Creation: the test plug-in refuses to create this algorithm",
				"Test.Throw could not be created"}},
		{{"run", "Test.Ramp", "--set", "width=0"}, 1, {"The ramp needs a size from 1 to 4096 in each direction, not 0 x 6 x 3."}},
		{{"run", "Test.Nothing"}, 3, {"There is no algorithm with the id \"Test.Nothing\""}},
		{{"run", "Test.Threshold"}, 3, {"Test.Threshold (\"Test;Threshold\") does not accept no input."}},
		{{"run", "Test.Ramp", "--config", "/nonexistent/settings.xml"}, 3, {"settings.xml"}},
		{{"run", "Test.Ramp", "-o", "a.tvf", "-o", "b.tvf"}, 4, {"produced 1 results, but 2 output files were given"}},
		{{"run"}, 2, {"needs the id of an algorithm", "Usage:"}},
	};
	for (const Case& c : cases)
	{
		ProcessResult r = runWithTestPlugin(c.arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments) << "\n" << r.err;
		for (const std::string& message : c.messages)
			EXPECT_TRUE(contains(r.err, message)) << "expected \"" << message << "\" in:\n" << r.err;
	}
}

TEST(HostRun, SettingsReachTheAlgorithmAndUnknownKeysAreReported)
{
	ProcessResult r = runWithTestPlugin({"run", "Test.Ramp", "--set", "widht=3", "--set", "frames=2"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(contains(r.err, "Test.Ramp has no setting \"widht\"")) << r.err;
	EXPECT_TRUE(contains(r.err, "Its settings are: width, height, frames, step.")) << r.err;
	EXPECT_TRUE(contains(r.err, "produced 1 result, not written: give -o FILE.")) << r.err;
}

TEST(HostRun, ExplicitPluginThatDoesNotFitStopsTheHost)
{
	ProcessResult r = runHost({"--no-default-plugins", "--plugin", TALVOREN_MISMATCHED_PLUGIN, "list"});
	EXPECT_EQ(r.exitCode, 3);
	EXPECT_TRUE(contains(r.err, "hostversion \"4.4.0\"")) << r.err;
	EXPECT_TRUE(contains(r.err, "could not be loaded")) << r.err;
}
