// The registrations from the command line, as a new user runs them on the
// phantom tool's data: what `--help` says a run gets, runs that would move
// nothing saying so, and the third inputs each registration takes.
#include "tests/support/TestSupport.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <filesystem>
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
	const std::string row = registrationCommandLineHelpRow(help.out, "transformationMode");
	ASSERT_FALSE(row.empty()) << help.out;
	// Columns: key, type, default, meaning (two blanks or more apart).
	const std::string afterKey = row.substr(row.find("transformationMode") + std::string("transformationMode").size());
	const size_t type = afterKey.find_first_not_of(' ');
	const size_t typeEnd = afterKey.find("  ", type);
	const size_t value = afterKey.find_first_not_of(' ', typeEnd);
	EXPECT_EQ(afterKey.substr(value, afterKey.find(' ', value) - value), "0") << row;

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

#endif

}    // namespace
}    // namespace Talvoren::US
