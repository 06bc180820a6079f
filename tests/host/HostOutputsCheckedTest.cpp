#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

bool hostOutputsContains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

/// The phantom's recording generated into `phantom` with `options` and
/// imported with its own settings as `sweep`; false (with the failure
/// reported) when either step fails.
bool importedPhantom(const fs::path& phantom, const std::string& sweep, std::vector<std::string> options)
{
	options.insert(options.begin(), {"generate", phantom.string()});
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, options);
	if (r.exitCode != 0)
	{
		ADD_FAILURE() << r.err;
		return false;
	}
	r = runHost({"run", "US.FreehandUSFileIo", "--config", (phantom / "import.xml").string(), "--set", "location=" + (phantom / "recording.mha").string(),
		"-o", sweep});
	if (r.exitCode != 0)
		ADD_FAILURE() << r.err;
	return r.exitCode == 0;
}

}    // namespace

// A registration without -o computed, then kept nothing; a -o into a missing
// folder was found only after the run. Both are refused before any input is
// read (the inputs named here do not exist): the count of files for an
// algorithm whose results are its changed inputs with exit status 2, a file
// that cannot be made with 4.
TEST(HostOutputsChecked, OutputsThatCannotBeKeptAreRefusedBeforeAnyInputIsRead)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "missing-sweep.tvf").string(), ct = (folder / "missing-ct.mha").string();
	std::ofstream(folder / "notes.txt") << "a file, not a folder\n";
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;
		int exitCode;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"registration without -o", {"US.UltrasoundRegistration", sweep, ct}, 2,
			"talvoren: US.UltrasoundRegistration hands over no data: its results are its inputs, changed; give one output file for each input, in "
			"input order (2 -o FILE), to keep them. Nothing was computed."},
		{"sweep properties without -o", {"US.SweepProperties", "--set", "applyFan=2", sweep}, 2, "(1 -o FILE)"},
		// A calibration sets what it finds on its sweeps and hands over
		// nothing else: without -o a run of minutes ended with status 0 and
		// no word, its calibration lost.
		{"image-based calibration without -o", {"US.UltrasoundCalibration", sweep, sweep}, 2,
			"talvoren: US.UltrasoundCalibration hands over no data: its results are its inputs, changed; give one output file for each input, "
			"in input order (2 -o FILE)"},
		{"cone calibration without -o", {"US.UltrasoundConeCalibration", sweep, sweep, sweep}, 2, "(3 -o FILE)"},
		{"needle calibration without -o", {"US.NeedleSweepCalibration", sweep}, 2, "(1 -o FILE)"},
		{"tracked image set properties without -o", {"Base.TrackedSharedImageSetProperties", "--set", "temporalOffset=5", sweep}, 2,
			"(1 -o FILE)"},
		{"missing folder", {"US.GlSweepCompounding", sweep, "-o", (folder / "no/such/volume.mha").string()}, 4,
			"talvoren: Cannot write " + (folder / "no/such/volume.mha").string() + ": the folder " + (folder / "no/such").string() +
				" does not exist. Nothing was computed."},
		{"a file for a folder", {"US.GlSweepCompounding", sweep, "-o", (folder / "notes.txt/volume.mha").string()}, 4,
			(folder / "notes.txt").string() + " is not a folder"},
		{"unknown format", {"US.GlSweepCompounding", sweep, "-o", (folder / "volume.xyz").string()}, 4, "its extension \".xyz\" names no format"},
		{"the second of two files", {"US.UltrasoundRegistration", sweep, ct, "-o", (folder / "a.tvf").string(), "-o", (folder / "none/b.tvf").string()},
			4, "none/b.tvf"},
		// Its permission bits let a superuser in, yet it takes no file:
		// found after the run, the first file was written, the second not.
		{"a folder that takes no file", {"US.UltrasoundRegistration", sweep, ct, "-o", (folder / "a.tvf").string(), "-o", "/proc/b.tvf"}, 4,
			"talvoren: Cannot write /proc/b.tvf: the folder /proc "},
		// A result handed over and no file for it: computed, then lost.
		{"a declared result without -o", {"US.SweepToMesh", sweep}, 2,
			"talvoren: US.SweepToMesh hands over 1 result; give -o FILE to keep it. Nothing was computed."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> arguments = {"run"};
		arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
		const ProcessResult r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		EXPECT_TRUE(hostOutputsContains(r.err, c.message)) << r.err;
		EXPECT_FALSE(hostOutputsContains(r.err, "missing-sweep")) << "an input was read: " << r.err;
	}
	EXPECT_FALSE(fs::exists(folder / "a.tvf"));
}

// A number of -o files that cannot take what the run hands over was found
// only after the run, its work lost. Where the algorithm says how many
// results it hands over, the number is refused before any input is read
// (the inputs named here do not exist), with exit status 2; the counts the
// host's rules take pass on to the inputs (and fail there, status 3).
TEST(HostOutputsChecked, ANumberOfOutputFilesThatFitsNothingIsRefusedBeforeAnyInputIsRead)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "missing-sweep.tvf").string(), ct = (folder / "missing-ct.mha").string();
	const auto out = [&folder](const char* name) { return (folder / name).string(); };
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;
		int exitCode;
		std::string message;    // for exit status 2
	};
	const std::vector<Case> cases = {
		{"in place, one file for two inputs", {"US.UltrasoundRegistration", sweep, ct, "-o", out("a.tvf")}, 2,
			"talvoren: US.UltrasoundRegistration hands over no data but changes its 2 input files in place, but 1 output file was given; give one "
			"file for each input file, in input order (2 -o FILE). Nothing was computed."},
		{"in place, three files for two inputs", {"US.UltrasoundRegistration", sweep, ct, "-o", out("a.tvf"), "-o", out("b.tvf"), "-o", out("c.tvf")},
			2, "but 3 output files were given; give one file for each input file, in input order (2 -o FILE)"},
		{"in place, two files for one input", {"US.SweepMotion", sweep, "-o", out("a.tvf"), "-o", out("b.tvf")}, 2,
			"US.SweepMotion hands over no data but changes its 1 input file in place, but 2 output files were given"},
		{"one result, three files", {"US.SweepToMesh", sweep, "-o", out("a.obj"), "-o", out("b.obj"), "-o", out("c.obj")}, 2,
			"talvoren: US.SweepToMesh hands over 1 result, but 3 output files were given; give one file, files of one name in several formats "
			"(-o x.mha -o x.tvf), or, to keep the 1 input file as well, one for each input file in input order followed by one for each result (2). "
			"Nothing was computed."},
		{"two inputs merged, two files", {"US.MergeSweeps", sweep, sweep, "-o", out("a.tvf"), "-o", out("b.tvf")}, 2, "(3)"},
		// Without inputs, a second file would only hold a copy of the one result.
		{"a sweep made from nothing, two files", {"US.SyntheticUltrasoundSweep", "-o", out("a.tvf"), "-o", out("b.tvf")}, 2,
			"talvoren: US.SyntheticUltrasoundSweep hands over 1 result, but 2 output files were given; give one file, files of one name in "
			"several formats (-o x.mha -o x.tvf). Nothing was computed."},
		{"in place, one file each", {"US.UltrasoundRegistration", sweep, ct, "-o", out("a.tvf"), "-o", out("b.tvf")}, 3, ""},
		{"one result, the input kept beside it", {"US.SweepToMesh", sweep, "-o", out("a.tvf"), "-o", out("b.obj")}, 3, ""},
		{"one result in two formats", {"US.SweepToMesh", sweep, "-o", out("mesh.obj"), "-o", out("mesh.ply")}, 3, ""},
		{"a count that varies with the settings", {"US.ExtractDoppler", sweep, "-o", out("a.tvf"), "-o", out("b.tvf"), "-o", out("c.tvf")}, 3, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> arguments = {"run"};
		arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
		const ProcessResult r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		if (c.exitCode == 2)
		{
			EXPECT_TRUE(hostOutputsContains(r.err, c.message)) << r.err;
			EXPECT_FALSE(hostOutputsContains(r.err, "missing-sweep")) << "an input was read: " << r.err;
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		}
		else
			EXPECT_TRUE(hostOutputsContains(r.err, "missing-sweep")) << "the count was accepted, the input read: " << r.err;
	}
	EXPECT_TRUE(fs::is_empty(folder.path()));
}

// The host finds whether a folder takes files by making one there and
// removing it: a run refused after that (here, at its missing input) left
// the folder with a new modification time, which backups and build tools
// take for a change. Its times are as they were.
TEST(HostOutputsChecked, ARefusedRunLeavesTheOutputFoldersTimesAsTheyWere)
{
	TemporaryDirectory folder;
	const fs::path out = folder / "out";
	fs::create_directory(out);
	const auto old = fs::file_time_type::clock::now() - std::chrono::hours(48);
	fs::last_write_time(out, old);
	const ProcessResult r = runHostHere({"run", "US.SweepToMesh", (folder / "missing-sweep.tvf").string(), "-o", (out / "mesh.obj").string()});
	EXPECT_EQ(r.exitCode, 3) << r.err;
	EXPECT_TRUE(fs::is_empty(out));
	EXPECT_EQ(fs::last_write_time(out), old);
}

// When the registration's result table could not be written, the run ended
// with status 1 and wrote none of the -o files: the poses it computed were
// lost. They are written now, and the failure of the table is still the
// run's status, with both said.
TEST(HostOutputsChecked, ARegistrationWhoseTableCannotBeWrittenStillKeepsItsPoses)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "sweep.tvf").string();
	ASSERT_TRUE(importedPhantom(folder / "scan", sweep, {"--frames", "3", "--frame-width", "64"}));
	ProcessResult r;

	const std::string table = (folder / "no/such/results.csv").string();
	const std::string movedSweep = (folder / "moved-sweep.tvf").string(), movedCt = (folder / "moved-ct.tvf").string();
	r = runHost({"run", "US.UltrasoundRegistration", "--set", "transformationMode=2", "--set", "targetVolumeSpacing=4", "--set",
		"Registration Algorithm/Optimizer/maxEval=3", "--set", "resultFilename=" + table, sweep, (folder / "scan/ct.mha").string(), "-o", movedSweep,
		"-o", movedCt});
	EXPECT_EQ(r.exitCode, 1) << r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "talvoren: US.UltrasoundRegistration failed (status 1): The result table could not be written to " + table))
		<< r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "; its results were written to " + movedSweep + ", " + movedCt + ".\n")) << r.err;
	EXPECT_TRUE(fs::exists(movedSweep));
	EXPECT_TRUE(fs::exists(movedCt));
	EXPECT_FALSE(fs::exists(table));
}

// The bone segmentation's statistics file is the same kind of file beside
// the results: one that cannot be written ended the run with exit status 0
// and a warning alone. The frames are written, and the run fails saying so.
TEST(HostOutputsChecked, ABoneSegmentationWhoseStatisticsCannotBeWrittenStillKeepsItsFrames)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "sweep.tvf").string();
	ASSERT_TRUE(importedPhantom(folder / "scan", sweep, {"--frames", "3", "--frame-width", "64"}));
	ProcessResult r;

	// The sweep's own 8-bit frames serve as its reference labels: statistics need some.
	const std::string stats = (folder / "no/such/stats.txt").string(), marked = (folder / "marked.tvf").string();
	r = runHost({"run", "US.BoneSegmentationBase", "--set", "Stats File=" + stats, sweep, sweep, "-o", marked});
	EXPECT_EQ(r.exitCode, 1) << r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "failed (status 1): The statistics file \"" + stats + "\" could not be opened for writing")) << r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "; its results were written to " + marked + ".\n")) << r.err;
	EXPECT_TRUE(fs::exists(marked));
	EXPECT_FALSE(fs::exists(stats));
}

// Whether an algorithm changes its inputs in place may follow from its
// settings: a crop without a copy, a fan applied to the sweep, frames
// removed unless only reported. Run without -o such a run computed, kept
// nothing and ended with status 0. It is refused once the settings are
// read, before anything is computed; the same algorithm that makes a copy,
// or changes nothing, runs as before.
TEST(HostOutputsChecked, ARunThatChangesItsInputsAsConfiguredNeedsItsOutputsBeforeItComputes)
{
	TemporaryDirectory folder;
	const fs::path phantom = folder / "phantom";
	const std::string sweep = (folder / "sweep.tvf").string();
	ASSERT_TRUE(importedPhantom(phantom, sweep, {"--frames", "8", "--frame-width", "48", "--seed", "2"}));
	ProcessResult r;
	struct Case
	{
		std::string id;
		std::vector<std::string> settings;
		bool refused;
	};
	const std::vector<Case> cases = {
		{"US.SweepCropping", {"cropLower=2 2"}, true},
		{"US.SweepCropping", {"cropLower=2 2", "createNew=1", "-o", (folder / "copy.tvf").string()}, false},
		{"US.SweepProcessing", {"skipFrames=1"}, true},
		{"US.ProcessUltrasoundClip", {"createNewImage=0"}, true},
		{"US.RemoveDuplicateFrames", {}, true},
		{"US.RemoveDuplicateFrames", {"printOnly=1"}, false},
		{"US.GeometryDetection", {"applyGeometry=1"}, true},
		{"US.GeometryDetection", {}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.id + (c.settings.empty() ? std::string() : " " + c.settings.back()));
		std::vector<std::string> arguments = {"run", c.id};
		for (const std::string& setting : c.settings)
			if (setting.starts_with("-o") || setting.starts_with("/"))
				arguments.push_back(setting);
			else
				arguments.insert(arguments.end(), {"--set", setting});
		arguments.push_back(sweep);
		r = runHostHere(arguments);
		if (!c.refused)
		{
			EXPECT_EQ(r.exitCode, 0) << r.err;
			continue;
		}
		EXPECT_EQ(r.exitCode, 2) << r.err;
		EXPECT_TRUE(hostOutputsContains(r.err, "talvoren: " + c.id + " as configured hands over no data: its results are its inputs, changed; "
			"give one output file for each input, in input order (1 -o FILE), to keep them. Nothing was computed.\n")) << r.err;
		// With its output file the same run goes, and writes the changed sweep.
		const fs::path out = folder / (c.id + ".tvf");
		arguments.insert(arguments.end(), {"-o", out.string()});
		r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, 0) << r.err;
		EXPECT_TRUE(fs::exists(out));
	}
	// A label map's acoustic parameters are its own, changed in place: refused
	// before it is read.
	r = runHostHere({"run", "US.AcousticProperties", (folder / "missing-labels.tvf").string()});
	EXPECT_EQ(r.exitCode, 2) << r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "talvoren: US.AcousticProperties hands over no data")) << r.err;
}

// An output file that is one of the run's inputs was written over with
// whatever the run handed over: a volume in place of the sweep it was
// compounded from, a point cloud in place of the recording. Only an
// input's own data, changed, goes back into its own file; anything else is
// refused before it is computed, the input untouched.
TEST(HostOutputsChecked, AnOutputFileThatIsAnInputTakesOnlyThatInputsOwnData)
{
	TemporaryDirectory folder;
	const fs::path phantom = folder / "phantom";
	const std::string sweep = (folder / "sweep.tvf").string(), recording = (phantom / "recording.mha").string();
	ASSERT_TRUE(importedPhantom(phantom, sweep, {"--frames", "6", "--frame-width", "48", "--seed", "3"}));
	ProcessResult r;
	const auto bytes = [](const std::string& file) {
		std::ifstream in(file, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	};
	const std::string ct = (phantom / "ct.mha").string(), labels = (phantom / "labels.tvf").string(), marked = (folder / "marked.tvf").string();
	const std::string sweepBytes = bytes(sweep), recordingBytes = bytes(recording), ctBytes = bytes(ct);
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"a volume over its sweep", {"US.GlSweepCompounding", sweep, "-o", sweep},
			"talvoren: Will not write " + sweep + ": it is an input of the run, and US.GlSweepCompounding hands over results of its own, which would "
			"replace it; write to another file. Nothing was computed."},
		{"a result after the kept input, over it", {"US.SweepToMesh", sweep, "-o", (folder / "kept.tvf").string(), "-o", sweep},
			"it is input file 1 of the run, and output file 2 takes a result"},
		{"the importer's own recording", {"US.FreehandUSFileIo", "--config", (phantom / "import.xml").string(), "--set", "location=" + recording, "-o",
			recording},
			"talvoren: Will not write " + recording + ": it is the file the importer reads (location)"},
		{"the inputs' files swapped", {"US.UltrasoundRegistration", sweep, ct, "-o", ct, "-o", sweep},
			"talvoren: Will not write " + ct + ": it is input file 2 of the run, and output file 1 takes input 1's data; write to another file."},
		// A file written beside the results, named by a setting: a table in
		// place of the sweep, or the table and the result in one file.
		{"a statistics file over the sweep", {"US.BoneSegmentationBase", "--set", "Stats File=" + sweep, sweep, labels, "-o", marked},
			"talvoren: The setting \"Stats File\" names " + sweep + ", which is input file 1 of the run: a file the run writes there would take "
			"its place. Give another file. Nothing was computed."},
		{"a statistics file onto the result", {"US.BoneSegmentationBase", "--set", "Stats File=" + marked, sweep, labels, "-o", marked},
			"which is output file 1 of the run"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> arguments = {"run"};
		arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
		r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, 2) << r.err;
		EXPECT_TRUE(hostOutputsContains(r.err, c.message)) << r.err;
		EXPECT_EQ(bytes(sweep), sweepBytes);
		EXPECT_EQ(bytes(recording), recordingBytes);
		EXPECT_EQ(bytes(ct), ctBytes);
	}
	EXPECT_FALSE(fs::exists(folder / "kept.tvf"));
	EXPECT_FALSE(fs::exists(marked));

	// A sweep changed in place goes back into its own file, as asked.
	r = runHostHere({"run", "US.SweepProperties", "--set", "temporalOffset=5", sweep, "-o", sweep});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(bytes(sweep), sweepBytes);
	r = runHostHere({"run", "US.SweepProperties", "--print-config", sweep});
	EXPECT_TRUE(hostOutputsContains(r.out, "<param name=\"temporalOffset\" value=\"5\" />")) << r.out;
}
