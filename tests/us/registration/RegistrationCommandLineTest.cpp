// The registrations from the command line, as a new user runs them on the
// phantom tool's data: what `--help` says a run gets, runs that would move
// nothing saying so, and the third inputs each registration takes.
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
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

/// What a `--help` row says after its default (range and meaning), or empty.
std::string registrationCommandLineHelpMeaning(const std::string& help, const std::string& key)
{
	const std::string row = registrationCommandLineHelpRow(help, key);
	if (row.empty())
		return {};
	const std::string afterKey = row.substr(row.find(key) + key.size());
	const size_t type = afterKey.find_first_not_of(' ');
	const size_t value = afterKey.find_first_not_of(' ', afterKey.find("  ", type));
	const size_t text = afterKey.find_first_not_of(' ', afterKey.find(' ', value));
	return text == std::string::npos ? std::string() : afterKey.substr(text);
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
		int exitCode = 0;
	};
	const std::vector<Case> cases = {
	    // A registration that has nothing to do ends saying so rather than hand its inputs back as a result.
	    {"US.UltrasoundRegistration", {}, {"sweep.tvf", "scan/ct.mha"}, "transformationMode is 0", 1},
	    {"US.SweepGlobalInit", {}, {"sweep.tvf", "scan/ct.mha"}, "No step is switched on (usePredMap"},
	    {"US.SweepGlobalInit", {}, {"sweep.tvf", "scan/ct.mha", "scan/anatomy.tvf"}, "the sweep was not moved"},
	    {"US.SweepGlobalInit", {"--set", "useKeypoints=true"}, {"sweep.tvf", "scan/ct.mha"}, "", 1},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.algorithm) + " on " + std::to_string(c.inputs.size()) + " inputs");
		std::vector<std::string> arguments = {"run", c.algorithm};
		arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
		for (const std::string& input : c.inputs)
			arguments.push_back(path(input));
		// Their results are the inputs, moved: a run keeps each one, and with
		// the anatomy map the prepared surface distance after them.
		const size_t files = c.inputs.size() == 3 ? 4 : c.inputs.size();
		for (size_t i = 0; i < files; ++i)
			arguments.insert(arguments.end(), {"-o", (m_out / ("kept-" + std::to_string(i) + ".tvf")).string()});
		const ProcessResult r = registrationCommandLineHost(arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		if (*c.warning)
			EXPECT_TRUE(registrationCommandLineHas(r.err, c.warning)) << r.err;
		else
			EXPECT_FALSE(registrationCommandLineHas(r.err, "was not moved")) << r.err;
	}
}

/// Every setting `--print-config` writes, by its path ("block/key"): the
/// value and the default declared beside it, if any.
struct PrintedSetting
{
	std::string path, value;
	std::optional<std::string> declaredDefault;
};

std::vector<PrintedSetting> registrationCommandLinePrinted(const std::string& xml)
{
	static const std::regex block(R"re(^\s*<properties (?:version="\d+" )?name="([^"]*)">)re");
	static const std::regex param(R"re(^\s*<param name="([^"]*)" value="([^"]*)"(?: default="([^"]*)")?)re");
	std::vector<PrintedSetting> settings;
	std::vector<std::string> blocks;
	std::istringstream lines(xml);
	for (std::string line; std::getline(lines, line);)
	{
		std::smatch m;
		if (std::regex_search(line, m, block))
			blocks.push_back(m[1]);
		else if (line.find("</properties>") != std::string::npos && !blocks.empty())
			blocks.pop_back();
		else if (std::regex_search(line, m, param))
		{
			std::string path;
			for (size_t i = 1; i < blocks.size(); ++i)    // the outermost block is the algorithm
				path += blocks[i] + "/";
			settings.push_back({path + m[1].str(), m[2], m[3].matched ? std::optional<std::string>(m[3]) : std::nullopt});
		}
	}
	return settings;
}

// A settings file said `transformationMode` defaults to 2 while `--help` and
// a fresh registration hold 0. What `--print-config` writes of a fresh
// algorithm, the default it declares beside each value and what `--help`
// lists agree for every registration; a printed file read back prints and
// runs as the settings it was printed from.
TEST_F(RegistrationCommandLine, PrintConfigHelpAndAFreshRegistrationAgreeAndThePrintedFileRunsAsPrinted)
{
	for (const char* id : {"US.UltrasoundRegistration", "US.SliceToVolumeRegistration", "US.SweepGlobalInit", "US.SweepPointCorr",
	                       "US.ProbeDeformation", "US.UltrasoundDISARegistration"})
	{
		SCOPED_TRACE(id);
		const ProcessResult printed = registrationCommandLineHost({"run", id, "--print-config", path("sweep.tvf"), path("scan/ct.mha")});
		ASSERT_EQ(printed.exitCode, 0) << printed.err;
		const ProcessResult help = registrationCommandLineHost({"run", id, "--help"});
		ASSERT_EQ(help.exitCode, 0) << help.err;
		const std::vector<PrintedSetting> settings = registrationCommandLinePrinted(printed.out);
		ASSERT_FALSE(settings.empty()) << printed.out;
		for (const PrintedSetting& s : settings)
		{
			SCOPED_TRACE(s.path);
			if (s.declaredDefault)
				EXPECT_EQ(*s.declaredDefault, s.value);
			const std::string helpDefault = registrationCommandLineHelpDefault(help.out, s.path);
			// The measure's default follows the volume's modality: the help
			// gives none, its meaning says both.
			const bool followsTheVolume = std::string(id) == "US.SliceToVolumeRegistration" && s.path == "similarityMeasure";
			if (!helpDefault.empty())
				EXPECT_EQ(helpDefault, s.value.empty() || followsTheVolume ? "\"\"" : s.value) << registrationCommandLineHelpRow(help.out, s.path);
		}
	}

	// Printed with and without a pass, read back: the same file again, and a
	// run that does what the settings say (a pass, or a refusal saying that
	// none was chosen).
	struct Case
	{
		std::vector<std::string> settings;
		bool passRuns;
	};
	const Case cases[] = {{{}, false}, {{"--set", "transformationMode=2", "--set", "targetVolumeSpacing=3"}, true}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.passRuns ? "local rigid" : "fresh");
		std::vector<std::string> arguments = {"run", "US.UltrasoundRegistration", "--print-config", path("sweep.tvf"), path("scan/ct.mha")};
		arguments.insert(arguments.begin() + 2, c.settings.begin(), c.settings.end());
		const ProcessResult printed = registrationCommandLineHost(arguments);
		ASSERT_EQ(printed.exitCode, 0) << printed.err;
		const std::string file = (m_out / "printed.xml").string();
		{
			std::ofstream out(file);
			out << printed.out;
		}
		const ProcessResult again =
		    registrationCommandLineHost({"run", "US.UltrasoundRegistration", "--config", file, "--print-config", path("sweep.tvf"), path("scan/ct.mha")});
		ASSERT_EQ(again.exitCode, 0) << again.err;
		EXPECT_EQ(again.out, printed.out);

		const std::string table = (m_out / "result.csv").string();
		std::filesystem::remove(table);
		const ProcessResult run = registrationCommandLineHost(
		    {"run", "US.UltrasoundRegistration", "--config", file, "--set", "resultFilename=" + table, path("sweep.tvf"), path("scan/ct.mha"), "-o",
		     (m_out / "sweep.tvf").string(), "-o", (m_out / "ct.tvf").string()});
		if (!c.passRuns)
		{
			// Nothing to do is no result: the run ends saying why, and writes nothing.
			EXPECT_EQ(run.exitCode, 1) << run.err;
			EXPECT_TRUE(registrationCommandLineHas(run.err, "it would move nothing")) << run.err;
			EXPECT_FALSE(std::filesystem::exists(m_out / "sweep.tvf"));
			EXPECT_FALSE(std::filesystem::exists(table));
			continue;
		}
		ASSERT_EQ(run.exitCode, 0) << run.err;
		std::ifstream in(table);
		const std::string header((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		EXPECT_EQ(registrationCommandLineHas(header, "SM-Opt2"), c.passRuns) << header;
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
		const ProcessResult refused =
		    registrationCommandLineHost({"run", id, path("sweep.tvf"), "-o", (m_out / "refused.tvf").string()});
		EXPECT_EQ(refused.exitCode, 3) << refused.err;
		EXPECT_TRUE(registrationCommandLineHas(refused.err, "does not accept 1 input")) << refused.err;
		EXPECT_TRUE(registrationCommandLineHas(refused.err, "It takes ")) << refused.err;
	}

	// Before, the global initialisation's help listed its keys without a word on any.
	const ProcessResult init = registrationCommandLineHost({"run", "US.SweepGlobalInit", "--help"});
	ASSERT_EQ(init.exitCode, 0) << init.err;
	for (const char* key : {"usIsMoving", "useSkinSurface", "usePredMap", "useKeypoints", "usePredMapTranslationOnly", "useSliceOrientation"})
		EXPECT_GT(registrationCommandLineHelpMeaning(init.out, key).size(), 20u) << key << "\n" << init.out;

	// Before, help said 2 (what the stand-in ultrasound volume gets). The
	// default follows the volume: none in the default column, both in the
	// meaning, and a file printed without inputs leaves it to the volume.
	const ProcessResult help = registrationCommandLineHost({"run", "US.SliceToVolumeRegistration", "--help"});
	EXPECT_EQ(registrationCommandLineHelpDefault(help.out, "similarityMeasure"), "\"\"") << help.out;
	EXPECT_TRUE(registrationCommandLineHas(registrationCommandLineHelpRow(help.out, "similarityMeasure"), "4 on a CT or MR volume, 2 on an ultrasound one"))
		<< help.out;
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

// The slice-to-volume settings are refused out of their ranges (the
// panel's: fractions 0 to 100 %, patches up to 49, downsampling up to 99)
// with the range named, not as text that is no number; their bounds are
// taken. Before, 1e300 was "not a finite number", 1e9 "not a whole number"
// and a gain of 1e30 was taken.
TEST_F(RegistrationCommandLine, SliceToVolumeSettingsOutOfRangeAreRefusedNamingTheRange)
{
	struct Case
	{
		const char* setting;
		const char* reason;    ///< empty: taken
	};
	const std::string fraction = "it must be a fraction from 0 to 1 (0 to 100 %)";
	const Case cases[] = {
	    {"gain=1e300", fraction.c_str()},
	    {"gain=1e30", fraction.c_str()},
	    {"gain=1.5", fraction.c_str()},
	    {"compression=-0.1", fraction.c_str()},
	    {"attenuation=nan", "it is not a finite number"},
	    {"deformation=inf", "it is not a finite number"},
	    {"downsampling=1e9", "it must be a whole number from 1 to 99"},
	    {"downsampling=0", "it must be a whole number from 1 to 99"},
	    {"downsampling=2.5", "it must be a whole number from 1 to 99"},
	    {"patchSize=50", "it must be a whole number from 1 to 49"},
	    {"similarityMeasure=8", "it must be a whole number from 0 to 7"},
	    {"gain=abc", "it is not a number"},
	    {"gain=1", ""},
	    {"compression=0", ""},
	    {"downsampling=99", ""},
	    {"patchSize=49", ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.setting);
		const std::string out1 = (m_out / "sweep.tvf").string();
		const ProcessResult r = registrationCommandLineHost(
		    {"run", "US.SliceToVolumeRegistration", "--set", c.setting, "--print-config", path("sweep.tvf"), path("scan/ct.mha"), "-o", out1});
		const std::string setting = c.setting, key = setting.substr(0, setting.find('=')), value = setting.substr(setting.find('=') + 1);
		if (*c.reason)
		{
			EXPECT_EQ(r.exitCode, 2) << r.err;
			EXPECT_TRUE(registrationCommandLineHas(r.err, "refuses the setting " + setting + ": " + c.reason)) << r.err;
		}
		else
		{
			EXPECT_EQ(r.exitCode, 0) << r.err;
			EXPECT_TRUE(registrationCommandLineHas(r.out, "<param name=\"" + key + "\" value=\"" + value + "\"")) << r.out;
		}
		EXPECT_FALSE(std::filesystem::exists(out1));
	}
}

/// What a written file holds, in a word per data: "sweep", "ct", "labels",
/// "distance" (a float map), or "?".
std::string registrationCommandLineHolds(const std::filesystem::path& file)
{
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	std::string error;
	std::unique_ptr<OwningDataList> loaded = DataIO::load(file, &error);
	if (!loaded)
		return "unreadable: " + error;
	std::string words;
	for (Data* d : *loaded)
	{
		auto* set = dynamic_cast<SharedImageSet*>(d);
		std::string word = "?";
		if (dynamic_cast<UltrasoundSweep*>(d))
			word = "sweep";
		else if (set && d->modality() == Data::CT)
			word = "ct";
		else if (set && d->modality() == Data::Label)
			word = "labels";
		else if (set && set->mem(0) && set->mem(0)->descriptor().pixelType() == 5126)
			word = "distance";
		words += (words.empty() ? "" : " ") + word;
	}
	return words;
}

// Outputs and `-o` files are matched by count: with a third input the global
// initialisation hands over the bone's distance map besides moving its
// inputs. Before, a single result went into every file given, so three
// files got the map three times and the moved sweep could not be kept.
TEST_F(RegistrationCommandLine, EachOutputLandsInItsOwnFileOrTheRunSaysHowToGiveThem)
{
	struct Case
	{
		int inputs;
		std::vector<std::string> files;
		std::vector<std::string> holds;    // empty: refused with status 4, nothing written
	};
	const std::vector<Case> cases = {
	    {2, {"a.tvf"}, {}},
	    {2, {"a.tvf", "b.tvf"}, {"sweep", "ct"}},
	    {2, {"a.tvf", "b.tvf", "c.tvf"}, {}},
	    {3, {"a.tvf"}, {"distance"}},
	    {3, {"a.tvf", "b.tvf"}, {}},
	    {3, {"a.tvf", "a.mha"}, {"distance", "distance"}},
	    {3, {"a.tvf", "b.tvf", "c.tvf"}, {}},
	    {3, {"a.tvf", "b.tvf", "c.tvf", "d.tvf"}, {"sweep", "ct", "labels", "distance"}},
	};
	const std::vector<std::string> inputs = {path("sweep.tvf"), path("scan/ct.mha"), path("scan/anatomy.tvf")};
	int run = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.inputs) + " inputs, " + std::to_string(c.files.size()) + " files");
		const std::filesystem::path folder = m_out / std::to_string(run++);
		std::filesystem::create_directories(folder);
		std::vector<std::string> arguments = {"run", "US.SweepGlobalInit"};
		arguments.insert(arguments.end(), inputs.begin(), inputs.begin() + c.inputs);
		for (const std::string& file : c.files)
			arguments.insert(arguments.end(), {"-o", (folder / file).string()});
		const ProcessResult r = registrationCommandLineHost(arguments);
		if (c.holds.empty())
		{
			EXPECT_EQ(r.exitCode, 4) << r.err;
			EXPECT_TRUE(registrationCommandLineHas(r.err, c.inputs == 2 ? "one output file for each input" : "followed by one for each result (4)"))
			    << r.err;
			EXPECT_TRUE(std::filesystem::is_empty(folder));
			continue;
		}
		ASSERT_EQ(r.exitCode, 0) << r.err;
		for (size_t i = 0; i < c.files.size(); ++i)
			EXPECT_EQ(registrationCommandLineHolds(folder / c.files[i]), c.holds[i]) << c.files[i];
	}

	// What moved is kept beside the map (the matching goes by number, so a
	// moved sweep is kept the same way). Here the volume moves: the anatomy
	// map on its grid moves with it (it stayed behind).
	auto firstMatrix = [](const std::filesystem::path& file) -> Eigen::Matrix4d {
		std::unique_ptr<OwningDataList> loaded = DataIO::load(file);
		auto* set = loaded ? dynamic_cast<SharedImageSet*>((*loaded)[0]) : nullptr;
		return set ? set->matrix(0) : Eigen::Matrix4d::Zero();
	};
	const std::filesystem::path folder = m_out / "moved";
	std::filesystem::create_directories(folder);
	const std::vector<std::string> names = {"sweep.tvf", "ct.tvf", "anatomy.tvf", "distance.tvf"};
	std::vector<std::string> arguments = {"run", "US.SweepGlobalInit", "--set", "usePredMap=true", "--set", "usePredMapTranslationOnly=true",
	                                      "--set", "usIsMoving=false"};
	arguments.insert(arguments.end(), inputs.begin(), inputs.end());
	for (const std::string& name : names)
		arguments.insert(arguments.end(), {"-o", (folder / name).string()});
	const ProcessResult r = registrationCommandLineHost(arguments);
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(registrationCommandLineHolds(folder / "distance.tvf"), "distance");
	std::vector<Eigen::Matrix4d> moves;
	for (size_t i = 0; i < inputs.size(); ++i)
		moves.push_back(firstMatrix(folder / names[i]) * firstMatrix(inputs[i]).inverse());
	EXPECT_TRUE(moves[0].isApprox(Eigen::Matrix4d::Identity(), 1e-9)) << "the sweep moved";
	EXPECT_GT((moves[1].block<3, 1>(0, 3).norm()), 0.1) << "the volume did not move";
	EXPECT_TRUE(moves[2].isApprox(moves[1], 1e-6)) << "the anatomy map moved apart from its volume";
}

#endif

}    // namespace
}    // namespace Talvoren::US
