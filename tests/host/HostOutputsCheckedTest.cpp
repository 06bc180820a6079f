#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "sdk/lib/CsvTable.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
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


std::string fileBytes(const fs::path& file)
{
	std::ifstream in(file, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

/// Every file below `folder` with its bytes, to compare before and after a
/// refused run: nothing changed, nothing added.
std::vector<std::pair<std::string, std::string>> folderBytes(const fs::path& folder)
{
	std::vector<std::pair<std::string, std::string>> out;
	for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
		if (entry.is_symlink())
			out.emplace_back(entry.path().string(), "-> " + fs::read_symlink(entry.path()).string());
		else if (entry.is_regular_file())
			out.emplace_back(entry.path().string(), fileBytes(entry.path()));
	std::sort(out.begin(), out.end());
	return out;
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
			"(-o x.mha -o x.tvf). Nothing was computed."},
		{"two inputs merged, two files", {"US.MergeSweeps", sweep, sweep, "-o", out("a.tvf"), "-o", out("b.tvf")}, 2,
			"US.MergeSweeps hands over 1 result, but 2 output files were given"},
		// An algorithm that leaves its inputs as they are has no changed
		// input to keep: the first file took an unchanged copy of the input,
		// the second the result, where two results may have been meant.
		{"3D scan conversion, two files", {"US.ScanConversion3D", sweep, "-o", out("a.tvf"), "-o", out("b.tvf")}, 2,
			"talvoren: US.ScanConversion3D hands over 1 result, but 2 output files were given; give one file, files of one name in several formats "
			"(-o x.mha -o x.tvf). Nothing was computed."},
		{"2D scan conversion, two files", {"US.ScanConversion", sweep, "-o", out("x1.tvf"), "-o", out("x2.tvf")}, 2,
			"US.ScanConversion hands over 1 result, but 2 output files were given"},
		{"one result, the unchanged input before it", {"US.SweepToMesh", sweep, "-o", out("a.tvf"), "-o", out("b.obj")}, 2,
			"US.SweepToMesh hands over 1 result, but 2 output files were given"},
		// Without inputs, a second file would only hold a copy of the one result.
		{"a sweep made from nothing, two files", {"US.SyntheticUltrasoundSweep", "-o", out("a.tvf"), "-o", out("b.tvf")}, 2,
			"talvoren: US.SyntheticUltrasoundSweep hands over 1 result, but 2 output files were given; give one file, files of one name in "
			"several formats (-o x.mha -o x.tvf). Nothing was computed."},
		{"in place, one file each", {"US.UltrasoundRegistration", sweep, ct, "-o", out("a.tvf"), "-o", out("b.tvf")}, 3, ""},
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
// run's status, with both said. (A table in a folder that cannot take it is
// refused before the run; here the file is another program's table.)
TEST(HostOutputsChecked, ARegistrationWhoseTableCannotBeWrittenStillKeepsItsPoses)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "sweep.tvf").string();
	ASSERT_TRUE(importedPhantom(folder / "scan", sweep, {"--frames", "3", "--frame-width", "64"}));
	ProcessResult r;

	const std::string table = (folder / "results.csv").string();
	std::ofstream(table) << "Patient;Score\n17;0.5\n";
	const std::string movedSweep = (folder / "moved-sweep.tvf").string(), movedCt = (folder / "moved-ct.tvf").string();
	r = runHost({"run", "US.UltrasoundRegistration", "--set", "transformationMode=2", "--set", "targetVolumeSpacing=4", "--set",
		"Registration Algorithm/Optimizer/maxEval=3", "--set", "resultFilename=" + table, sweep, (folder / "scan/ct.mha").string(), "-o", movedSweep,
		"-o", movedCt});
	EXPECT_EQ(r.exitCode, 1) << r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "talvoren: US.UltrasoundRegistration failed: The result table could not be written to " + table))
		<< r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "; its results were written to " + movedSweep + ", " + movedCt + "; exit status 1.\n")) << r.err;
	EXPECT_TRUE(fs::exists(movedSweep));
	EXPECT_TRUE(fs::exists(movedCt));
	EXPECT_EQ(fileBytes(table), "Patient;Score\n17;0.5\n");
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
		{"a result after the input, over it", {"US.SweepToMesh", sweep, "-o", (folder / "kept.tvf").string(), "-o", sweep},
			"US.SweepToMesh hands over 1 result, but 2 output files were given"},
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


// Two -o naming one file (the same name twice, "./x.tvf", a link to it, a
// second hard link) ended with exit 0 and only the last result kept. Such a
// command is refused before the run with exit status 2, naming both
// positions; no file is read, changed or written.
TEST(HostOutputsChecked, TwoOutputFilesThatAreOneFileAreRefused)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "sweep.tvf").string(), other = (folder / "other.tvf").string();
	ASSERT_TRUE(importedPhantom(folder / "scan", sweep, {"--frames", "3", "--frame-width", "48", "--seed", "5"}));
	fs::copy_file(sweep, other);
	const std::string ct = (folder / "scan/ct.mha").string();
	const auto out = [&folder](const char* name) { return (folder / name).string(); };
	fs::create_directory(folder / "results");
	fs::create_symlink(folder / "results/kept.tvf", folder / "link.tvf");
	std::ofstream(folder / "results/earlier.tvf") << "a result of an earlier run\n";
	fs::create_hard_link(folder / "results/earlier.tvf", folder / "second-name.tvf");
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"the same name twice", {"US.UltrasoundRegistration", sweep, ct, "--set", "transformationMode=2", "-o", out("same.tvf"), "-o", out("same.tvf")},
			"talvoren: Output files 1 and 2 (" + out("same.tvf") + " and " + out("same.tvf") + ") name one file: the one written last would replace "
			"the other. Give each output a file of its own. Nothing was computed.\n"},
		{"a name and the same with ./", {"US.UltrasoundRegistration", sweep, ct, "-o", out("x.tvf"), "-o", (folder.path() / "." / "x.tvf").string()},
			"Output files 1 and 2"},
		{"a link to a file still to be written", {"US.UltrasoundRegistration", sweep, ct, "-o", out("results/kept.tvf"), "-o", out("link.tvf")},
			"Output files 1 and 2"},
		{"two hard links of one file", {"US.UltrasoundRegistration", sweep, ct, "-o", out("second-name.tvf"), "-o", out("results/earlier.tvf")},
			"Output files 1 and 2"},
		{"one volume per sweep, both into one file", {"US.GlSweepCompounding", "--set", "individualCompoundings=1", sweep, other, "-o", out("x.mha"), "-o",
			out("x.mha")}, "Output files 1 and 2"},
		{"the third and the first", {"US.SweepToMesh", sweep, "-o", out("m.obj"), "-o", out("m.ply"), "-o", out("m.obj")}, "Output files 1 and 3"},
		{"a calibration imported into one file twice", {"US.ImportCalibration", "--set", "calibrationFile=" + out("none.ucal"), sweep, "-o", out("dup.tvf"),
			"-o", out("dup.tvf")}, "Output files 1 and 2"},
	};
	const auto before = folderBytes(folder.path());
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> arguments = {"run"};
		arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
		const ProcessResult r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, 2) << r.err;
		EXPECT_TRUE(hostOutputsContains(r.err, c.message)) << r.err;
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		EXPECT_EQ(folderBytes(folder.path()), before);
	}
}

// A MetaImage header written as .mhd puts its pixels into a ".raw" beside
// it: importing a copy of a recording (X.igs.mhd with X.raw) into X.mhd
// wrote the new pixels over the recording's own (3,072,000 bytes became
// 768,000) and the recording could no longer be read. Refused before the
// run, naming both files; the recording stays byte for byte.
TEST(HostOutputsCheckedSampleData, AnOutputsDataFileOverTheImportersDataFileIsRefused)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/Prostate10_video.igs.mhd", "tracked-us/Prostate10_video.raw");
	TemporaryDirectory folder;
	const fs::path header = folder / "Prostate10_video.igs.mhd", data = folder / "Prostate10_video.raw";
	fs::copy_file(sampleFile("tracked-us/Prostate10_video.igs.mhd"), header);
	fs::copy_file(sampleFile("tracked-us/Prostate10_video.raw"), data);
	const auto before = folderBytes(folder.path());
	const std::string output = (folder / "Prostate10_video.mhd").string();
	ProcessResult r = runHostHere({"run", "US.FreehandUSFileIo", "--set", "location=" + header.string(), "--set", "downsample=1", "-o", output});
	EXPECT_EQ(r.exitCode, 2) << r.err;
	EXPECT_TRUE(hostOutputsContains(r.err, "talvoren: Will not write " + data.string() + ", the data file of output file 1 (" + output + "): it is the data "
		"file " + data.string() + " of the file the importer reads (location " + header.string() + "); write to another file. Nothing was computed.\n"))
		<< r.err;
	EXPECT_EQ(folderBytes(folder.path()), before);
	// Under another name the import goes, and the recording still reads.
	r = runHostHere({"run", "US.FreehandUSFileIo", "--set", "location=" + header.string(), "--set", "downsample=1", "-o", (folder / "small.mhd").string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(fileBytes(data), before[1].second);
	EXPECT_TRUE(fs::exists(folder / "small.raw"));
}

// The same for every file a run reads or writes that the command line does
// not name: an input's data file, an output's data file, and the files an
// algorithm writes beside its results (a result table, a statistics file),
// whose folder is checked before the run as -o's is.
TEST(HostOutputsChecked, DataFilesAndFilesBesideTheResultsAreCheckedBeforeTheRun)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "sweep.tvf").string();
	ASSERT_TRUE(importedPhantom(folder / "scan", sweep, {"--frames", "3", "--frame-width", "48", "--seed", "7"}));
	const auto out = [&folder](const char* name) { return (folder / name).string(); };
	// A volume kept as a header and its data file, and a second header (as
	// another program writes them) whose pixels are in that same data file.
	ProcessResult r = runHostHere({"run", "US.GlSweepCompounding", "--set", "spacing=2", sweep, "-o", out("volume.mhd")});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	ASSERT_TRUE(fs::exists(out("volume.raw")));
	fs::copy_file(out("volume.mhd"), out("view.mhd"));
	// The CT as a header and its data file.
	{
		const std::string whole = fileBytes(folder / "scan/ct.mha");
		const std::string local = "ElementDataFile = LOCAL\n";
		const size_t end = whole.find(local);
		ASSERT_NE(end, std::string::npos);
		std::ofstream(out("ct.mhd"), std::ios::binary) << whole.substr(0, end) << "ElementDataFile = ct.raw\n";
		std::ofstream(out("ct.raw"), std::ios::binary) << whole.substr(end + local.size());
	}
	const std::string ctHeader = fileBytes(out("ct.mhd"));
	const std::string ct = (folder / "scan/ct.mha").string();
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;
		int exitCode;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"a result's data file over another header's input data",
			{"US.UltrasoundRegistration", sweep, out("view.mhd"), "-o", out("moved.tvf"), "-o", out("volume.mhd")}, 2,
			"talvoren: Will not write " + out("volume.raw") + ", the data file of output file 2 (" + out("volume.mhd") + "): it is the data file " +
				out("volume.raw") + " of input file 2 (" + out("view.mhd") + "); write to another file. Nothing was computed.\n"},
		{"a statistics file onto a result's data file", {"US.BoneSegmentationBase", "--set", "Stats File=" + out("marked.raw"), sweep, sweep, "-o", out("marked.mhd")},
			2, "talvoren: The setting \"Stats File\" names " + out("marked.raw") + ", which is the data file of output file 1 (" + out("marked.mhd") + ")"},
		{"a result table over an input's data file", {"US.UltrasoundRegistration", "--set", "resultFilename=" + out("volume.raw"), sweep, out("view.mhd"),
			"-o", out("a.tvf"), "-o", out("b.tvf")}, 2,
			"names " + out("volume.raw") + ", which is the data file " + out("volume.raw") + " of input file 2 (" + out("view.mhd") + ")"},
		{"a result table in a missing folder", {"US.UltrasoundRegistration", "--set", "transformationMode=2", "--set", "resultFilename=" + out("no/such/t.csv"),
			sweep, ct, "-o", out("a.tvf"), "-o", out("b.tvf")}, 4,
			"talvoren: Cannot write " + out("no/such/t.csv") + " (the setting \"resultFilename\"): the folder " + out("no/such") +
				" does not exist. Nothing was computed.\n"},
		{"a result table that is a folder", {"US.UltrasoundRegistration", "--set", "resultFilename=" + out("scan"), sweep, ct, "-o", out("a.tvf"), "-o",
			out("b.tvf")}, 4, "(the setting \"resultFilename\"): it is a folder"},
		{"a result table named by a blank", {"US.UltrasoundRegistration", "--set", "resultFilename= ", sweep, ct, "-o", out("a.tvf"), "-o", out("a.mha")},
			2, "talvoren: The setting \"resultFilename\" names no file: its value \" \" is blank."},
		{"a statistics file named by a blank", {"US.BoneSegmentationBase", "--set", "Stats File=\t ", sweep, sweep, "-o", out("marked.tvf")}, 2,
			"The setting \"Stats File\" names no file"},
		{"a statistics file in a missing folder", {"US.BoneSegmentationBase", "--set", "Stats File=" + out("no/such/stats.txt"), sweep, sweep, "-o", out("marked.tvf")},
			4, "talvoren: Cannot write " + out("no/such/stats.txt") + " (the setting \"Stats File\"): the folder " + out("no/such") + " does not exist"},
	};
	const auto before = folderBytes(folder.path());
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> arguments = {"run"};
		arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
		r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		EXPECT_TRUE(hostOutputsContains(r.err, c.message)) << r.err;
		EXPECT_FALSE(hostOutputsContains(r.err, "Computing pass")) << r.err;
		EXPECT_EQ(folderBytes(folder.path()), before);
	}
	// A volume registered in place goes back into its own header and data file.
	r = runHostHere({"run", "US.UltrasoundRegistration", "--set", "transformationMode=2", "--set", "targetVolumeSpacing=4", "--set",
		"Registration Algorithm/Optimizer/maxEval=3", sweep, out("ct.mhd"), "-o", out("moved.tvf"), "-o", out("ct.mhd")});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(fs::exists(out("moved.tvf")));
	EXPECT_NE(fileBytes(out("ct.mhd")), ctHeader);
}

// A table that a mode 3 registration began refused a mode 2 run's row after
// the run (exit 1): one mode measures a pass the other does not. Rows of
// either mode go into one table now, each in the columns it has.
TEST(HostOutputsChecked, RegistrationsOfDifferentModesShareOneResultTable)
{
	TemporaryDirectory folder;
	const std::string sweep = (folder / "sweep.tvf").string();
	ASSERT_TRUE(importedPhantom(folder / "scan", sweep, {"--frames", "3", "--frame-width", "64", "--seed", "9"}));
	const std::string table = (folder / "results.csv").string();
	for (const char* mode : {"3", "2", "3"})
	{
		SCOPED_TRACE(mode);
		const ProcessResult r = runHostHere({"run", "US.UltrasoundRegistration", "--set", std::string("transformationMode=") + mode, "--set",
			"targetVolumeSpacing=4", "--set", "Registration Algorithm/Optimizer/maxEval=3", "--set", "resultFilename=" + table, "--set",
			std::string("caseName=mode ") + mode, sweep, (folder / "scan/ct.mha").string(), "-o", (folder / "a.tvf").string(), "-o",
			(folder / "b.tvf").string()});
		EXPECT_EQ(r.exitCode, 0) << r.err;
	}
	const Talvoren::CsvTable read = Talvoren::CsvTable::read(table);
	ASSERT_EQ(read.rowCount(), 3u);
	const int opt1 = read.column("SM-Opt1"), opt2 = read.column("SM-Opt2"), relTrans = read.column("RelTrans");
	ASSERT_GE(opt1, 0);
	ASSERT_GE(opt2, 0);
	ASSERT_GE(relTrans, 0);
	EXPECT_EQ(read.text(0, 0), "mode 3");
	EXPECT_EQ(read.text(1, 0), "mode 2");
	EXPECT_NE(read.text(0, opt1), "");
	EXPECT_EQ(read.text(1, opt1), "");
	EXPECT_NE(read.text(2, opt1), "");
	for (size_t row = 0; row < 3; ++row)
	{
		EXPECT_TRUE(std::isfinite(read.number(row, opt2)));
		EXPECT_TRUE(std::isfinite(read.number(row, relTrans)));
	}
}
