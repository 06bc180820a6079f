// The registrations from the command line, as a new user runs them on the
// phantom tool's data: what `--help` says a run gets, runs that would move
// nothing saying so, and the third inputs each registration takes.
#include "tests/support/TestSupport.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Talvoren::US {
namespace {

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
using Talvoren::Test::ProcessResult;

ProcessResult registrationCommandLineHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

bool registrationCommandLineHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// The line of `--help` that lists a key, or empty.
std::string registrationCommandLineHelpRow(const std::string& help, const std::string& key)
{
	std::istringstream lines(help);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("  " + key + " ", 0) == 0)
			return line;
	return {};
}

/// The default column of a `--help` row (columns two blanks or more apart:
/// key, type, default, ...), or empty.
std::string registrationCommandLineHelpDefault(const std::string& help, const std::string& key)
{
	const std::string row = registrationCommandLineHelpRow(help, key);
	if (row.empty())
		return {};
	const std::string afterKey = row.substr(row.find(key) + key.size());
	const size_t type = afterKey.find_first_not_of(' ');
	const size_t typeEnd = afterKey.find("  ", type);
	const size_t value = afterKey.find_first_not_of(' ', typeEnd);
	return afterKey.substr(value, afterKey.find(' ', value) - value);
}

/// A short recording of the phantom imported as a sweep, its CT, its bone
/// label map, and the bone's surface distance the global initialisation
/// hands out for it (a float map).
class RegistrationCommandLine : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_folder = new Talvoren::Test::TemporaryDirectory;
		const Talvoren::Test::TemporaryDirectory& f = *s_folder;
		const ProcessResult made =
		    Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (f / "scan").string(), "--frames", "3", "--frame-width", "64"});
		ASSERT_EQ(made.exitCode, 0) << made.err;
		const ProcessResult imported = registrationCommandLineHost({"run", "US.FreehandUSFileIo", "--config", (f / "scan/import.xml").string(), "--set",
		                                                            "location=" + (f / "scan/recording.mha").string(), "-o", path("sweep.tvf")});
		ASSERT_EQ(imported.exitCode, 0) << imported.err;
		const ProcessResult distance =
		    registrationCommandLineHost({"run", "US.SweepGlobalInit", path("sweep.tvf"), path("scan/ct.mha"), path("scan/anatomy.tvf"), "-o", path("distance.tvf")});
		ASSERT_EQ(distance.exitCode, 0) << distance.err;
	}
	static void TearDownTestSuite()
	{
		delete s_folder;
		s_folder = nullptr;
	}
	static std::string path(const std::string& name) { return (*s_folder / name).string(); }

	static Talvoren::Test::TemporaryDirectory* s_folder;
	Talvoren::Test::TemporaryDirectory m_out;
};

Talvoren::Test::TemporaryDirectory* RegistrationCommandLine::s_folder = nullptr;

// A fresh registration has no pass: `--help` said 2 (the default of the
// settings file) and a run without the setting ended with 0 and no word.
TEST_F(RegistrationCommandLine, HelpGivesTheFreshPassesAndARunWithoutOneSaysSo)
{
	const ProcessResult help = registrationCommandLineHost({"run", "US.UltrasoundRegistration", "--help"});
	ASSERT_EQ(help.exitCode, 0) << help.err;
	EXPECT_EQ(registrationCommandLineHelpDefault(help.out, "transformationMode"), "0") << help.out;

	struct Case
	{
		const char* algorithm;
		std::vector<std::string> settings;
		std::vector<std::string> inputs;
		const char* warning;    // empty: the run must not warn
	};
	const std::vector<Case> cases = {
	    {"US.UltrasoundRegistration", {}, {"sweep.tvf", "scan/ct.mha"}, "transformationMode is 0"},
	    {"US.SweepGlobalInit", {}, {"sweep.tvf", "scan/ct.mha"}, "No step is switched on (usePredMap"},
	    {"US.SweepGlobalInit", {}, {"sweep.tvf", "scan/ct.mha", "scan/anatomy.tvf"}, "the sweep was not moved"},
	    {"US.SweepGlobalInit", {"--set", "useKeypoints=true"}, {"sweep.tvf", "scan/ct.mha"}, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.algorithm) + " on " + std::to_string(c.inputs.size()) + " inputs");
		std::vector<std::string> arguments = {"run", c.algorithm};
		arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
		for (const std::string& input : c.inputs)
			arguments.push_back(path(input));
		const ProcessResult r = registrationCommandLineHost(arguments);
		EXPECT_EQ(r.exitCode, *c.warning ? 0 : 1) << r.err;
		if (*c.warning)
			EXPECT_TRUE(registrationCommandLineHas(r.err, c.warning)) << r.err;
		else
			EXPECT_FALSE(registrationCommandLineHas(r.err, "was not moved")) << r.err;
	}
}

// The third input each registration takes: a float map beside the sweep and
// the CT (which the frame-by-frame panel's "Reslice" needs) is accepted; a
// label map is refused with a line saying what is taken instead.
TEST_F(RegistrationCommandLine, AFloatMapIsTakenAsThirdInputAndALabelMapIsRefusedWithWhatIsTaken)
{
	struct Case
	{
		const char* algorithm;
		const char* third;
		int exitCode;
	};
	const Case cases[] = {
	    {"US.UltrasoundRegistration", "distance.tvf", 0},
	    {"US.SliceToVolumeRegistration", "distance.tvf", 0},
	    {"US.UltrasoundRegistration", "scan/anatomy.tvf", 3},
	    {"US.SliceToVolumeRegistration", "scan/anatomy.tvf", 3},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.algorithm) + " with " + c.third);
		const ProcessResult r =
		    registrationCommandLineHost({"run", c.algorithm, "--print-config", path("sweep.tvf"), path("scan/ct.mha"), path(c.third)});
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		if (c.exitCode == 0)
			continue;
		EXPECT_TRUE(registrationCommandLineHas(r.err, "does not accept 3 inputs")) << r.err;
		EXPECT_TRUE(registrationCommandLineHas(r.err, "It takes a tracked sweep")) << r.err;
		EXPECT_TRUE(registrationCommandLineHas(r.err, "32-bit float")) << r.err;
	}

	// `--help` says it too, and the application opens the frame-by-frame
	// registration on the three with "Reslice".
	const ProcessResult help = registrationCommandLineHost({"run", "US.SliceToVolumeRegistration", "--help"});
	EXPECT_TRUE(registrationCommandLineHas(help.out, "Inputs: a tracked sweep and a volume")) << help.out;
	const std::string picture = (m_out / "panel.png").string();
	const ProcessResult gui = registrationCommandLineHost(
	    {"gui", path("sweep.tvf"), path("scan/ct.mha"), path("distance.tvf"), "--open", "US.SliceToVolumeRegistration", "--screenshot", picture});
	EXPECT_EQ(gui.exitCode, 0) << gui.err;
	EXPECT_TRUE(std::filesystem::exists(picture));
}

// The volume registration's block of the passes: before, none of its
// values was checked (the run went on, the block was left unused and
// unwritten). A bad value stops the run naming its path and writes nothing;
// a value the chosen passes do not use is said so; `--print-config` writes
// the block, and reading that back gives the same.
TEST_F(RegistrationCommandLine, TheBlockOfThePassesIsRefusedSaidUnusedOrWrittenBack)
{
	struct Case
	{
		const char* setting;
		const char* mode;
	};
	const Case refused[] = {
	    {"Registration Algorithm/Optimizer/maxEval=nan", "2"},   {"Registration Algorithm/Optimizer/maxEval=-5", "2"},
	    {"Registration Algorithm/Optimizer/type=abc", "2"},      {"Registration Algorithm/Optimizer/type=11", "2"},
	    {"Registration Algorithm/similarity/patchSize=-3", "2"}, {"Registration Algorithm/Optimizer/maxEval=-5", "3"},
	};
	for (const Case& c : refused)
	{
		SCOPED_TRACE(c.setting);
		const std::string out1 = (m_out / "sweep.tvf").string(), out2 = (m_out / "ct.mha").string();
		const ProcessResult r = registrationCommandLineHost({"run", "US.UltrasoundRegistration", "--set", std::string("transformationMode=") + c.mode,
		                                                    "--set", c.setting, path("sweep.tvf"), path("scan/ct.mha"), "-o", out1, "-o", out2});
		EXPECT_EQ(r.exitCode, 2) << r.err;
		const std::string setting = c.setting;
		EXPECT_TRUE(registrationCommandLineHas(r.err, "refuses the setting " + setting)) << r.err;
		EXPECT_FALSE(std::filesystem::exists(out1));
		EXPECT_FALSE(std::filesystem::exists(out2));
	}

	const std::string written = (m_out / "settings.xml").string();
	const ProcessResult printed = registrationCommandLineHost({"run", "US.UltrasoundRegistration", "--set", "transformationMode=3", "--set",
	                                                          "Registration Algorithm/Optimizer/maxEval=5", "--print-config", path("sweep.tvf"),
	                                                          path("scan/ct.mha")});
	ASSERT_EQ(printed.exitCode, 0) << printed.err;
	EXPECT_TRUE(registrationCommandLineHas(printed.err, "\"Registration Algorithm/Optimizer/maxEval\" is not used")) << printed.err;
	EXPECT_TRUE(registrationCommandLineHas(printed.err, "transformationMode is 2 or 4")) << printed.err;
	EXPECT_TRUE(registrationCommandLineHas(printed.out, "Registration Algorithm")) << printed.out;
	EXPECT_TRUE(registrationCommandLineHas(printed.out, "<param name=\"maxEval\" value=\"5\"")) << printed.out;
	{
		std::ofstream file(written);
		file << printed.out;
	}
	const ProcessResult again =
	    registrationCommandLineHost({"run", "US.UltrasoundRegistration", "--config", written, "--print-config", path("sweep.tvf"), path("scan/ct.mha")});
	ASSERT_EQ(again.exitCode, 0) << again.err;
	EXPECT_EQ(again.out, printed.out);
	EXPECT_TRUE(registrationCommandLineHas(again.err, "is not used")) << again.err;
}

// Every registration says what it takes, in `--help` and when it refuses
// the inputs; `--help` gives what a fresh algorithm on a sweep and a CT
// holds; a spacing out of range is a bad setting, not a failed run.
TEST_F(RegistrationCommandLine, EveryRegistrationSaysWhatItTakesAndHelpGivesTheFreshValues)
{
	for (const char* id : {"US.ProbeDeformation", "US.SweepPointCorr", "US.UltrasoundDISARegistration"})
	{
		SCOPED_TRACE(id);
		const ProcessResult help = registrationCommandLineHost({"run", id, "--help"});
		EXPECT_EQ(help.exitCode, 0) << help.err;
		EXPECT_TRUE(registrationCommandLineHas(help.out, "\nInputs: ")) << help.out;
		const ProcessResult refused = registrationCommandLineHost({"run", id, path("sweep.tvf")});
		EXPECT_EQ(refused.exitCode, 3) << refused.err;
		EXPECT_TRUE(registrationCommandLineHas(refused.err, "does not accept 1 input")) << refused.err;
		EXPECT_TRUE(registrationCommandLineHas(refused.err, "It takes ")) << refused.err;
	}

	// Before, help said 2 (what the stand-in ultrasound volume gets).
	const ProcessResult help = registrationCommandLineHost({"run", "US.SliceToVolumeRegistration", "--help"});
	EXPECT_EQ(registrationCommandLineHelpDefault(help.out, "similarityMeasure"), "4") << help.out;
	const ProcessResult fresh =
	    registrationCommandLineHost({"run", "US.SliceToVolumeRegistration", "--print-config", path("sweep.tvf"), path("scan/ct.mha")});
	EXPECT_TRUE(registrationCommandLineHas(fresh.out, "<param name=\"similarityMeasure\" value=\"4\"")) << fresh.out;

	// Before, 1e300 stopped the run with status 1, and an ultrasound feature
	// model without its volume partner was dropped without a word.
	for (const char* setting : {"spacing=1e300", "spacing=150", "ultrasoundModelPath=my/us-Torch.yaml"})
	{
		SCOPED_TRACE(setting);
		const std::string out1 = (m_out / "moved.tvf").string(), out2 = (m_out / "ct.mha").string();
		const ProcessResult r = registrationCommandLineHost(
		    {"run", "US.UltrasoundDISARegistration", "--set", setting, path("sweep.tvf"), path("scan/ct.mha"), "-o", out1, "-o", out2});
		EXPECT_EQ(r.exitCode, 2) << r.err;
		EXPECT_TRUE(registrationCommandLineHas(r.err, std::string("refuses the setting ") + setting)) << r.err;
		EXPECT_FALSE(std::filesystem::exists(out1));
	}
}

#endif

}    // namespace
}    // namespace Talvoren::US
