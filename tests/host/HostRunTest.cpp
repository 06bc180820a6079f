/*
 * Runs the host as a child process and checks its exit status, its two output streams and the
 * files it leaves. Status 0 is success, 1 a failure of the algorithm, 2 a refused command line or
 * a result nobody kept, 3 something that could not be found, loaded, created or accepted, 4 an
 * output that could not be written and 130 an interrupt. Most tests go through a helper that loads
 * the test plug-in alone, write a small ramp image with it and use that file as input for the next
 * command.
 */
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <regex>
#include <thread>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

/// The host with only the test plug-in, whatever is installed beside it.
ProcessResult runWithTestPlugin(std::vector<std::string> arguments)
{
	// These options go in front of the command word: {"list"} becomes --no-default-plugins,
	// --plugin, the plug-in's path, list. The vector is taken by value, so a caller's table of
	// arguments stays as it was.
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_TEST_PLUGIN});
	return runHost(arguments);
}

bool hostRunContains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

}    // namespace

TEST(HostList, ListsIdsAndMenuPathsOfThePlugin)
{
	ProcessResult r = runWithTestPlugin({"list"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	// Ids are padded to the longest listed one, the platform's own included.
	const auto listed = [&r](const std::string& id, const std::string& rest) {
		// Matches one whole line: id, at least two blanks, menu path, line end. Both parts are
		// patterns, which is why the callers escape dots and brackets; an unescaped dot would
		// match any character.
		return std::regex_search(r.out, std::regex("(^|\n)" + id + " {2,}" + rest + "\n"));
	};
	EXPECT_TRUE(listed("Test\\.Threshold", "Test;Threshold")) << r.out;
	EXPECT_TRUE(listed("Test\\.Ramp", "Test;Generate;Ramp")) << r.out;
	EXPECT_TRUE(listed("Test\\.Throw", "Test;Advanced;Throw on Creation \\[hidden\\]")) << r.out;
	EXPECT_TRUE(listed("Base\\.TrackedSharedImageSetProperties", "Data;Tracked Image Set Properties")) << r.out;
	const size_t threshold = r.out.find("Test.Threshold");
	const size_t ramp = r.out.find("Test.Ramp");
	// Both ids must be found before the columns are compared. With both missing, each side below
	// would come to npos - npos = 0 and the comparison would hold for nothing.
	ASSERT_NE(threshold, std::string::npos);
	ASSERT_NE(ramp, std::string::npos);
	// Each difference is the distance from the start of an id to its menu path. Test.Threshold has
	// 14 letters and Test.Ramp 9, so the distances agree when the shorter id gets five more
	// blanks. The semicolon in the searched text keeps it from matching an id.
	EXPECT_EQ(r.out.find("Test;", threshold) - threshold, r.out.find("Test;", ramp) - ramp) << "menu paths start in one column";
	EXPECT_EQ(r.err, "");
}

TEST(HostList, WithFilesListsOnlyWhatAcceptsTheirData)
{
	TemporaryDirectory folder;
	const std::string ramp = (folder / "ramp.tvf").string();
	ASSERT_EQ(runWithTestPlugin({"run", "Test.Ramp", "-o", ramp}).exitCode, 0);
	ProcessResult r = runWithTestPlugin({"list", ramp});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	// Threshold takes one image set, Fail takes anything, Ramp takes no input,
	// and the compatibility test of Throw passes (only its creation throws).
	EXPECT_TRUE(hostRunContains(r.out, "Test.Threshold")) << r.out;
	EXPECT_TRUE(hostRunContains(r.out, "Test.Fail")) << r.out;
	EXPECT_TRUE(hostRunContains(r.out, "Test.Throw")) << r.out;
	EXPECT_FALSE(hostRunContains(r.out, "Test.Ramp")) << r.out;

	r = runWithTestPlugin({"list", ramp, ramp});
	EXPECT_FALSE(hostRunContains(r.out, "Test.Threshold")) << "two image sets are one too many:\n" << r.out;
	// Running is held to the same rule as listing: what the list leaves out for these two files is
	// refused by run as well, with each input named by its kind.
	r = runWithTestPlugin({"run", "Test.Threshold", ramp, ramp});
	EXPECT_EQ(r.exitCode, 3);
	EXPECT_TRUE(hostRunContains(r.err, "does not accept 2 inputs: \"Ramp\" (kind 3, modality 0), \"Ramp\" (kind 3, modality 0).")) << r.err;
}

TEST(HostList, FindsPluginsInstalledBesideTheProgram)
{
	// An installed layout: bin/talvoren and lib/ with the plug-in.
	TemporaryDirectory install;
	fs::create_directories(install / "bin");
	fs::create_directories(install / "lib");
	// The program is copied too, so that the lib folder next to its own bin folder is the one it
	// searches.
	fs::copy_file(TALVOREN_HOST_EXECUTABLE, install / "bin/talvoren");
	fs::copy_file(TALVOREN_TEST_PLUGIN, install / "lib/libTalvorenTestPlugin.so");
	fs::copy_file(TALVOREN_MISMATCHED_PLUGIN, install / "lib/libStale.so");

	// Started directly and not through the helper, whose --no-default-plugins would switch off the
	// very search under test.
	ProcessResult r = runProcess(install / "bin/talvoren", {"list"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(hostRunContains(r.out, "Test.Threshold")) << r.out;
	// A stale plug-in beside the program is reported and skipped.
	EXPECT_TRUE(hostRunContains(r.err, "libStale.so")) << r.err;

	// The same plug-in given explicitly as well is loaded once, silently.
	r = runProcess(install / "bin/talvoren", {"--plugin", TALVOREN_TEST_PLUGIN, "list"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	// The copy in lib and the plug-in named here are two files with the same content, so the match
	// cannot rest on the path alone.
	EXPECT_FALSE(hostRunContains(r.err, "already")) << r.err;
}

TEST(HostRun, ReportsFailuresWithTheAlgorithmsMessageAndANonZeroStatus)
{
	// Every text in messages has to appear on standard error, in any order; standard output is not
	// looked at.
	struct Case
	{
		std::vector<std::string> arguments;
		int exitCode;
		std::vector<std::string> messages;
	};
	const std::vector<Case> cases = {
		{{"run", "Test.Fail"}, 1, {"The test algorithm failed on purpose", "talvoren: Test.Fail failed", "; exit status 1.\n"}},
		// A status of the algorithm's own is told by its meaning; the one
		// number the closing line gives is the exit status (the line said
		// "status 3" where the program ended with 1).
		{{"run", "Test.Fail", "--set", "status=6"}, 1, {"talvoren: Test.Fail failed: the test algorithm's own kind of failure", "; exit status 1.\n"}},
		{{"run", "Test.Fail", "--set", "status=2"}, 1, {"talvoren: Test.Fail failed: inconsistent input or nothing to do", "; exit status 1.\n"}},
		{{"run", "Test.Fail", "--set", "status=3"}, 1, {"talvoren: Test.Fail failed: missing input", "; exit status 1.\n"}},
		{{"run", "Test.Throw"}, 3,
			{"Cannot create algorithm Test;Advanced;Throw on Creation: the test plug-in refuses to create this algorithm",
				"Test.Throw could not be created"}},
		{{"run", "Test.Ramp", "--set", "width=0"}, 1, {"The ramp needs a size from 1 to 4096 in each direction, not 0 x 6 x 3."}},
		{{"run", "Test.Nothing"}, 3, {"There is no algorithm with the id \"Test.Nothing\""}},
		{{"run", "Test.Threshold"}, 3, {"Test.Threshold (\"Test;Threshold\") needs input data: give its input files."}},
		{{"run", "Test.Ramp", "--config", "/nonexistent/settings.xml"}, 3, {"settings.xml"}},
		{{"run"}, 2, {"needs the id of an algorithm", "Usage:"}},
	};
	for (const Case& c : cases)
	{
		ProcessResult r = runWithTestPlugin(c.arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.arguments) << "\n" << r.err;
		for (const std::string& message : c.messages)
			EXPECT_TRUE(hostRunContains(r.err, message)) << "expected \"" << message << "\" in:\n" << r.err;
		// The size is checked first because the last case has one argument and no element 1. The
		// closing line's "exit status 1" contains none of the three texts, so only a leaked status
		// of the algorithm would match.
		if (c.arguments.size() > 1 && c.arguments[1] == "Test.Fail")
			for (const char* other : {"status 2", "status 3", "status 6"})
				EXPECT_FALSE(hostRunContains(r.err, other)) << r.err;
	}
}

TEST(HostRun, SettingsReachTheAlgorithmAndUnknownKeysAreRefused)
{
	ProcessResult r = runWithTestPlugin({"run", "Test.Ramp", "--set", "widht=3", "--set", "frames=2"});
	EXPECT_EQ(r.exitCode, 2) << r.err;
	// The whole of standard error is compared, so one wrong key gives exactly one line. The
	// correct frames=2 beside it does not save the run.
	EXPECT_EQ(r.err, "talvoren: Test.Ramp has no setting \"widht\"; its settings are: width, height, frames, step. Nothing was written.\n");
	// Results that went nowhere are not a success a script could take for one.
	r = runWithTestPlugin({"run", "Test.Ramp", "--set", "width=3", "--set", "frames=2"});
	// The same command with the key spelled correctly: the algorithm now runs and has a result,
	// yet without -o the status is still 2.
	EXPECT_EQ(r.exitCode, 2) << r.err;
	EXPECT_TRUE(hostRunContains(r.err, "talvoren: The algorithm produced 1 result, and none was written: give -o FILE to keep it.")) << r.err;
}

TEST(HostRun, ExplicitPluginThatDoesNotFitStopsTheHost)
{
	// An unfit plug-in that is merely found beside the program is skipped and the host goes on
	// with status 0; one asked for by name ends it with 3.
	ProcessResult r = runHost({"--no-default-plugins", "--plugin", TALVOREN_MISMATCHED_PLUGIN, "list"});
	EXPECT_EQ(r.exitCode, 3);
	EXPECT_TRUE(hostRunContains(r.err, "hostversion \"4.4.0\"")) << r.err;
	EXPECT_TRUE(hostRunContains(r.err, "could not be loaded")) << r.err;
}

TEST(HostRun, WritesTheOutputsAndReadsThemBackAsInputs)
{
	TemporaryDirectory folder;
	const std::string ramp = (folder / "ramp.tvf").string();
	const std::string mask = (folder / "mask.tvf").string();
	ProcessResult r = runWithTestPlugin({"run", "Test.Ramp", "--set", "width=5", "--set", "height=4", "-o", ramp});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	// Settings from a file, one of them overridden on the command line.
	Talvoren::Properties settings;
	// The file's 10 differs from the command line's 48 in the result: pixel (1, 0) of frame 0
	// holds 16, which 10 would turn into 255 and 48 turns into 0. The loop at the end therefore
	// also proves which of the two won.
	settings.setParam("threshold", 10.0);
	const fs::path config = folder / "threshold.xml";
	ASSERT_TRUE(Talvoren::PropertiesIO::writeFile(settings, config));
	r = runWithTestPlugin({"run", "Test.Threshold", ramp, "--config", config.string(), "--set", "threshold=48", "-o", mask});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(r.err, "");

	std::string error;
	auto loaded = Talvoren::DataIO::load(mask, &error);
	ASSERT_TRUE(loaded) << error;
	auto* set = loaded->getImage();
	ASSERT_TRUE(set);
	ASSERT_EQ(set->size(), 3);
	EXPECT_EQ(set->name(), "Ramp thresholded");
	// This is the ramp's own spacing, so the mask has to take it over from its input.
	EXPECT_EQ(set->img(0)->descriptor().spacing(), Eigen::Vector3d(0.5, 0.5, 1.0));
	// The ramp holds (x + y + f) * 16, so 48 is reached where x + y + f >= 3.
	for (int f = 0; f < 3; ++f)
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 5; ++x)
				ASSERT_EQ(set->mem(f)->valueAsDouble(x, y), x + y + f >= 3 ? 255.0 : 0.0) << x << "," << y << "," << f;
}

TEST(HostRun, OneResultGoesIntoEveryFileGivenAndSeveralNeedAFileEach)
{
	TemporaryDirectory folder;
	const std::string native = (folder / "ramp.tvf").string();
	const std::string meta = (folder / "ramp.mha").string();
	// One result and two files of different formats: both must hold it. A single frame is enough,
	// as only frame 0 is read back.
	ProcessResult r = runWithTestPlugin({"run", "Test.Ramp", "--set", "frames=1", "-o", native, "-o", meta});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	for (const std::string& file : {native, meta})
	{
		std::string error;
		auto loaded = Talvoren::DataIO::load(file, &error);
		ASSERT_TRUE(loaded) << error;
		ASSERT_TRUE(loaded->getImage()) << file;
		// By the ramp's rule (x + y + f) * 16, pixel (1, 2) of frame 0 holds (1 + 2 + 0) * 16 =
		// 48.
		EXPECT_EQ(loaded->getImage()->mem(0)->valueAsDouble(1, 2), 48.0) << file;
	}

	// Two results (the file holds two sets) into three files: which goes where?
	auto twice = std::make_unique<Talvoren::OwningDataList>();
	// The same file is loaded twice, so the list ends up with two separate sets although only one
	// was ever computed.
	for (const std::string& file : {native, native})
	{
		auto loaded = Talvoren::DataIO::load(file);
		ASSERT_TRUE(loaded);
		twice->add(loaded->extract(0));
	}
	const std::string both = (folder / "both.tvf").string();
	ASSERT_TRUE(Talvoren::DataIO::save(*twice, both));
	r = runWithTestPlugin({"run", "Test.Import", "--set", "location=" + both, "-o", "a.tvf", "-o", "b.tvf", "-o", "c.tvf"});
	// One result may go into any number of files and several need one each; 2 results for 3 files
	// fit neither, so the host refuses instead of choosing.
	EXPECT_EQ(r.exitCode, 4);
	EXPECT_TRUE(hostRunContains(r.err, "produced 2 results, but 3 output files were given")) << r.err;
}

TEST(HostRun, OutputsThatCannotBeWrittenFailWithTheReason)
{
	TemporaryDirectory folder;
	struct Case
	{
		std::string output;
		std::string expected;
	};
	// Two different causes, a folder that does not exist and an extension no format answers to,
	// end with the same status, and the message names the file in both.
	for (const Case& c : std::vector<Case>{{(folder / "missing/dir/out.tvf").string(), "missing/dir/out.tvf"},
			 {(folder / "out.xyz").string(), "out.xyz"}})
	{
		ProcessResult r = runWithTestPlugin({"run", "Test.Ramp", "-o", c.output});
		EXPECT_EQ(r.exitCode, 4) << r.err;
		EXPECT_TRUE(hostRunContains(r.err, c.expected)) << r.err;
		EXPECT_FALSE(fs::exists(c.output));
	}
}

TEST(HostInfoAndView, DescribeAndShowWrittenData)
{
	TemporaryDirectory folder;
	const std::string ramp = (folder / "ramp.tvf").string();
	ASSERT_EQ(runWithTestPlugin({"run", "Test.Ramp", "-o", ramp}).exitCode, 0);

	// Describing a file needs no algorithm, so no plug-in is loaded. The size is the ramp's
	// default 8 x 6; the third number is 1 because each frame is flat, and the frames are counted
	// apart.
	ProcessResult r = runHost({"--no-default-plugins", "info", ramp});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	for (const char* expected : {"\"name\": \"Ramp\"", "\"frames\": 3", "\"size\": [8, 6, 1]", "\"spacing\": [0.5, 0.5, 1]", "\"pixelType\": \"uint8\""})
		EXPECT_TRUE(hostRunContains(r.out, expected)) << expected << " in\n" << r.out;

	// A damaged file is reported in the document and in the exit status; the others are still described.
	const fs::path cut = folder / "cut.tvf";
	fs::copy_file(ramp, cut);
	fs::resize_file(cut, fs::file_size(cut) / 2);
	r = runHost({"--no-default-plugins", "info", cut.string(), ramp});
	// One unreadable file decides the status for the whole call, even though the intact one after
	// it is described.
	EXPECT_EQ(r.exitCode, 3);
	EXPECT_TRUE(hostRunContains(r.out, "\"error\": ")) << r.out;
	EXPECT_TRUE(hostRunContains(r.out, "\"frames\": 3")) << r.out;
	EXPECT_TRUE(hostRunContains(r.err, "cut.tvf")) << r.err;
	// The warning about bytes behind the end marker belongs to files that are too long and must
	// not turn up for one that is too short.
	EXPECT_FALSE(hostRunContains(r.err, "after its")) << r.err;

	// Bytes after the end marker: the data loads, with a warning that names the file and the count.
	const fs::path grown = folder / "grown.tvf";
	fs::copy_file(ramp, grown);
	{
		// The stream lives in its own block so that it is flushed and closed before the host opens
		// the file. The 100 * 1024 bytes are the 102400 the warning has to count.
		std::ofstream out(grown, std::ios::binary | std::ios::app);
		out << std::string(100 * 1024, '\x5a');
	}
	r = runHost({"--no-default-plugins", "info", grown.string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(hostRunContains(r.out, "\"frames\": 3")) << r.out;
	EXPECT_TRUE(hostRunContains(r.err, "grown.tvf' holds 102400 bytes after its end marker; they were ignored.")) << r.err;

	const fs::path png = folder / "ramp.png";
	r = runHost({"--no-default-plugins", "view", ramp, "-o", png.string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	std::ifstream in(png, std::ios::binary);
	// A PNG file starts with an eight-byte signature whose bytes 2 to 4 are the letters PNG. The
	// zeroed buffer makes a missing or empty file fail the comparison.
	char signature[8] = {};
	in.read(signature, 8);
	EXPECT_EQ(std::string(signature + 1, 3), "PNG");

	// A picture aimed at the data it shows is refused before anything is drawn: the data stays.
	const auto readBytes = [](const std::string& file) {
		std::ifstream bytes(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(bytes), {});
	};
	// The bytes are taken before the call, since the output path is the input itself and there
	// would be nothing left to compare with if it were overwritten.
	const std::string before = readBytes(ramp);
	r = runHost({"--no-default-plugins", "view", ramp, "-o", ramp});
	EXPECT_EQ(r.exitCode, 2) << r.err;
	EXPECT_TRUE(hostRunContains(r.err, "writes a PNG picture")) << r.err;
	EXPECT_EQ(readBytes(ramp), before);
}

TEST(HostInfoAndViewSampleData, RecordingsReportTheirLayoutAndTruncatedCopiesAreRefused)
{
	struct Case
	{
		std::string file;
		std::string kind;
		int frames;
		std::string size;
		std::string spacing;
	};
	// An image set has flat frames, so its third size is 1 and the frames vary; a volume counts as
	// a single frame with three real sizes.
	const std::vector<Case> cases = {
		{"SpinePhantomFreehand.igs.mha", "image set", 21, "[820, 616, 1]", "[1, 1, 1]"},
		{"SpinePhantomFreehandReconstructed.mha", "volume", 1, "[147, 106, 104]", "[0.5, 0.5, 0.5]"},
		{"NwirePhantomFreehand.igs.mha", "image set", 97, "[820, 616, 1]", "[1, 1, 1]"},
		{"NwirePhantomFreehandReconstructed.mha", "volume", 1, "[101, 104, 74]", "[0.5, 0.5, 0.5]"},
		{"Prostate10_video.igs.mhd", "image set", 10, "[640, 480, 1]", "[0.3, 0.3, 1]"},
		{"TransformInterpolationTest.igs.mha", "image set", 500, "[1, 1, 1]", "[1, 1, 1]"},
		{"UltrasonixCurvilinearBrightnessData.igs.mha", "image set", 5, "[3640, 96, 1]", "[1, 1, 1]"},
		{"UltrasonixCurvilinearScanConvertedDataGroundTruth.igs.mha", "image set", 5, "[820, 616, 1]", "[1, 1, 1]"},
	};
	std::vector<std::string> names;
	for (const Case& c : cases)
		names.push_back("tracked-us/" + c.file);
	// The .mhd file holds the description and not the pixels, so its data file is needed as a
	// sample too.
	names.push_back("tracked-us/Prostate10_video.raw");
	TALVOREN_NEEDS_SAMPLES(names);
	TemporaryDirectory folder;
	std::vector<std::string> files, truncated;
	for (const Case& c : cases)
	{
		files.push_back(sampleFile("tracked-us/" + c.file).string());
		// A copy cut in half (the separate data file of a .mhd stays whole, so cut that one instead).
		const fs::path copy = folder / c.file;
		fs::copy_file(files.back(), copy);
		// The description is copied whole and its data file, under its own name beside it, is the
		// one cut; halving the short text would test a broken header instead of missing pixels.
		if (c.file.ends_with(".mhd"))
		{
			const fs::path raw = folder / "Prostate10_video.raw";
			fs::copy_file(sampleFile("tracked-us/Prostate10_video.raw"), raw);
			fs::resize_file(raw, fs::file_size(raw) / 2);
		}
		else
			fs::resize_file(copy, fs::file_size(copy) / 2);
		truncated.push_back(copy.string());
	}

	// The first two elements stay in front for both calls; the second call cuts the list back to
	// them and appends the truncated copies.
	std::vector<std::string> arguments{"--no-default-plugins", "info"};
	arguments.insert(arguments.end(), files.begin(), files.end());
	ProcessResult r = runHost(arguments);
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_FALSE(hostRunContains(r.err, "after its")) << "the recordings end with their data:\n" << r.err;
	for (size_t i = 0; i < cases.size(); ++i)
	{
		// The part of the document that describes this file.
		const size_t begin = r.out.find("\"file\": \"" + files[i] + "\"");
		ASSERT_NE(begin, std::string::npos) << cases[i].file;
		// The files are described in the order given, so a part runs up to the next "file" key,
		// and the last one to the end of the output. Searching from begin + 1 steps over the
		// part's own key.
		const size_t end = i + 1 < files.size() ? r.out.find("\"file\": ", begin + 1) : r.out.size();
		const std::string part = r.out.substr(begin, end - begin);
		// The comma after the frame count closes the number: without it, an expected 5 would also
		// be found in 500, and 1 in 10.
		for (const std::string& expected : std::vector<std::string>{"\"kind\": \"" + cases[i].kind + "\"", "\"frames\": " + std::to_string(cases[i].frames) + ",",
				 "\"pixelType\": \"uint8\"", "\"size\": " + cases[i].size, "\"spacing\": " + cases[i].spacing})
			EXPECT_NE(part.find(expected), std::string::npos) << cases[i].file << ": " << expected << " in\n" << part.substr(0, 800);
	}

	arguments.resize(2);
	arguments.insert(arguments.end(), truncated.begin(), truncated.end());
	r = runHost(arguments);
	EXPECT_EQ(r.exitCode, 3);
	// The message for the .mhd must carry the name that was given on the command line, although it
	// is the data file that is short.
	for (size_t i = 0; i < cases.size(); ++i)
		EXPECT_TRUE(hostRunContains(r.err, cases[i].file)) << "no message names " << cases[i].file << ":\n" << r.err;
	EXPECT_FALSE(hostRunContains(r.out, "\"frames\"")) << "nothing half-loaded is described:\n" << r.out;

	// 100 KB appended to a compressed recording and to the separate data
	// file of another: both load whole, each with a warning naming its file.
	const fs::path grownFolder = folder / "grown";
	fs::create_directory(grownFolder);
	for (const char* name : {"SpinePhantomFreehand.igs.mha", "Prostate10_video.igs.mhd", "Prostate10_video.raw"})
		fs::copy_file(sampleFile(std::string("tracked-us/") + name), grownFolder / name);
	// The description of the second recording is left alone; the extra bytes go into its data
	// file, which is also the name the warning must give.
	for (const char* name : {"SpinePhantomFreehand.igs.mha", "Prostate10_video.raw"})
	{
		std::ofstream out(grownFolder / name, std::ios::binary | std::ios::app);
		out << std::string(100 * 1024, '\x5a');
	}
	r = runHost({"--no-default-plugins", "info", (grownFolder / "SpinePhantomFreehand.igs.mha").string(),
		(grownFolder / "Prostate10_video.igs.mhd").string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(hostRunContains(r.out, "\"frames\": 21,")) << r.out;
	EXPECT_TRUE(hostRunContains(r.out, "\"frames\": 10,")) << r.out;
	EXPECT_TRUE(hostRunContains(r.err, "SpinePhantomFreehand.igs.mha' holds 102400 bytes after its compressed pixel data")) << r.err;
	EXPECT_TRUE(hostRunContains(r.err, "Prostate10_video.raw' of the MetaImage")) << r.err;
}

TEST(HostRun, PrintedSettingsServeAsASettingsFile)
{
	TemporaryDirectory folder;
	ProcessResult r = runWithTestPlugin({"run", "Test.Ramp", "--set", "width=3", "--print-config"});
	// No -o is given, and a run that makes a result nobody keeps ends with 2. Status 0 here means
	// that asking for the settings is enough by itself.
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(hostRunContains(r.out, "width")) << r.out;
	{
		// The unnamed stream is destroyed at the end of the statement, which closes the file
		// before the next run reads it.
		std::ofstream(folder / "ramp.xml") << r.out;
	}
	const std::string ramp = (folder / "ramp.tvf").string();
	r = runWithTestPlugin({"run", "Test.Ramp", "--config", (folder / "ramp.xml").string(), "-o", ramp});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = runHost({"--no-default-plugins", "info", ramp});
	// The 3 can come only from the printed file, as this run got no --set; the 6 is the default
	// height, printed along with it.
	EXPECT_TRUE(hostRunContains(r.out, "\"size\": [3, 6, 1]")) << r.out;
}

TEST(HostRun, ImportersTakeTheirFileAsLocation)
{
	TemporaryDirectory folder;
	const std::string ramp = (folder / "ramp.tvf").string();
	const std::string copy = (folder / "copy.mha").string();
	ASSERT_EQ(runWithTestPlugin({"run", "Test.Ramp", "-o", ramp}).exitCode, 0);

	ProcessResult r = runWithTestPlugin({"run", "Test.Import", "--set", "location=" + ramp, "-o", copy});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(fs::exists(copy));

	// Given as an input instead, the file is refused with a hint.
	r = runWithTestPlugin({"run", "Test.Import", ramp, "-o", copy});
	// Refused by the host before the importer has anything to do, hence 3; the missing file
	// further down is found by the algorithm itself and gives 1.
	EXPECT_EQ(r.exitCode, 3);
	EXPECT_TRUE(hostRunContains(r.err, "give it as --set location=FILE")) << r.err;

	r = runWithTestPlugin({"run", "Test.Import", "--set", "location=" + (folder / "none.tvf").string(), "-o", copy});
	EXPECT_EQ(r.exitCode, 1);
	EXPECT_TRUE(hostRunContains(r.err, "none.tvf")) << r.err;
}

TEST(HostRun, OneInterruptStopsTheAlgorithmAndWritesNothing)
{
	// An algorithm that asks for cancellation stops at once; one that does
	// not (a long step without a check) is ended a few seconds later: one
	// Ctrl-C always ends the run.
	struct Case
	{
		// Chooses whether the waiting algorithm reacts to a cancel request or sleeps through it,
		// which decides who ends the run: the algorithm or the host's own time limit.
		bool hearsNoCancel;
		std::string says;
	};
	for (const Case& c : {Case{false, "Test.Wait was interrupted; nothing was written."},
			 Case{true, "Test.Wait was interrupted and did not stop within 5 s; the run ends here and nothing was written."}})
	{
		SCOPED_TRACE(c.says);
		TemporaryDirectory folder;
		const fs::path marker = folder / "running";
		const fs::path output = folder / "out.tvf";
		// The 60 seconds are longer than the 30 allowed after the interrupt, so a run that simply
		// came to its end could not pass for a stopped one.
		BackgroundProcess host(TALVOREN_HOST_EXECUTABLE,
			{"--no-default-plugins", "--plugin", TALVOREN_TEST_PLUGIN, "run", "Test.Wait", "--set", "seconds=60", "--set", "marker=" + marker.string(),
				"--set", std::string("hearsNoCancel=") + (c.hearsNoCancel ? "1" : "0"), "-o", output.string()});
		ASSERT_TRUE(host.started());
		// Interrupt only once the computation runs (and the host listens for it).
		for (int i = 0; i < 3000 && !fs::exists(marker); ++i)
			std::this_thread::sleep_for(std::chrono::milliseconds(10));
		// The loop above also ends after 3000 waits of 10 ms, about 30 s, so the marker is checked
		// once more before the signal is sent.
		ASSERT_TRUE(fs::exists(marker));
		const auto start = std::chrono::steady_clock::now();
		host.signal(SIGINT);
		ProcessResult r = host.wait();
		// Measured from the signal, not from the start of the process. The case that ignores the
		// request needs about 5 s, and the rest is room for a slow machine.
		EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
		// By the shell's convention a program ended by a signal reports 128 plus its number, and
		// SIGINT is 2.
		EXPECT_EQ(r.exitCode, 130) << r.err;
		EXPECT_TRUE(hostRunContains(r.err, c.says)) << r.err;
		EXPECT_FALSE(fs::exists(output));
	}
}
