// Calibration settings and calibration files as a user meets them through
// `talvoren run`: values that cannot give a result are refused before any
// work, and no file is written over what it could not read.
#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

std::string hostCalibrationBytes(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

void hostCalibrationWrite(const fs::path& path, const std::string& bytes)
{
	std::ofstream(path, std::ios::binary) << bytes;
}

/// A calibration file of one block for the grabbed clip's key, with `mat` as given.
std::string hostCalibrationFile(const std::string& mat, const std::string& more = "")
{
	return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties version=\"1\">\n"
	       "\t<properties name=\"Calibration\">\n\t\t<param name=\"mat\" value=\"" +
	       mat +
	       "\" />\n\t\t<properties name=\"ProbeTracker\">\n\t\t\t<param name=\"probe\" value=\"\" />\n"
	       "\t\t\t<param name=\"trackerID\" value=\"\" />\n\t\t</properties>\n\t</properties>\n" +
	       more + "</properties>\n";
}

/// A grabbed clip (a tracked sweep of 800 x 600 screens) for the runs below.
class HostCalibrationSettings : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_folder = new TemporaryDirectory;
		const ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"grab", (*s_folder / "grab").string(), "--frames", "3"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
	}
	static void TearDownTestSuite()
	{
		delete s_folder;
		s_folder = nullptr;
	}
	static std::string clip() { return (*s_folder / "grab" / "clip.tvf").string(); }

	static TemporaryDirectory* s_folder;
	TemporaryDirectory m_out;
};

TemporaryDirectory* HostCalibrationSettings::s_folder = nullptr;

}    // namespace

// Each value is refused (or clamped, which a scripted run takes as refused)
// with exit status 2 and a line naming the key, and nothing is written.
TEST_F(HostCalibrationSettings, ValuesThatCannotGiveAResultAreRefused)
{
	hostCalibrationWrite(m_out / "nan.ucal", hostCalibrationFile("1 0 0 nan 0 1 0 0 0 0 1 0 0 0 0 1"));
	hostCalibrationWrite(m_out / "far.ucal", hostCalibrationFile("1 0 0 1e308 0 1 0 0 0 0 1 0 0 0 0 1"));
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;    // the algorithm and its settings; the clip twice follows
		int sweeps;
		std::string said;
	};
	const std::vector<Case> cases = {
		{"a pairing that does not exist", {"US.UltrasoundCalibration", "--set", "multiMode=5"}, 2, "multiMode=5"},
		{"a mode below the geometric one", {"US.UltrasoundCalibration", "--set", "mode=-9"}, 2, "it would be taken as -2"},
		{"a mode naming no sweep", {"US.UltrasoundCalibration", "--set", "mode=2"}, 2, "mode=2"},
		{"RANSAC samples for hours", {"US.UltrasoundConeCalibration", "--set", "ransacIterations=2000000000"}, 2, "ransacIterations=2000000000"},
		{"refinements without end", {"US.UltrasoundConeCalibration", "--set", "imageBasedRepeats=2147483647"}, 2, "imageBasedRepeats=2147483647"},
		{"a translation that is not a number", {"US.ImportCalibration", "--set", "calibrationFile=" + (m_out / "nan.ucal").string()}, 1,
			"is not a valid transformation matrix"},
		{"a translation of 1e308", {"US.ImportCalibration", "--set", "calibrationFile=" + (m_out / "far.ucal").string()}, 1,
			"is not a valid transformation matrix"},
		{"a calibration file that is not there", {"US.ImportCalibration", "--set", "calibrationFile=" + (m_out / "missing.ucal").string()}, 1,
			"no such file"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> arguments{"run"};
		arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
		for (int i = 0; i < c.sweeps; ++i)
			arguments.insert(arguments.end(), {clip(), "-o", (m_out / ("out" + std::to_string(i) + ".tvf")).string()});
		const ProcessResult r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, 2) << r.err;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
		// One refusal, one line; the values kept are the panel's affair.
		EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
		EXPECT_EQ(r.err.find("keeping"), std::string::npos) << r.err;
		EXPECT_FALSE(fs::exists(m_out / "out0.tvf"));
	}
	// The pairing of more than two sweeps is listed with its values.
	const ProcessResult help = runHostHere({"run", "US.UltrasoundCalibration", "--help"});
	EXPECT_EQ(help.exitCode, 0) << help.err;
	EXPECT_NE(help.out.find("multiMode"), std::string::npos) << help.out;
	EXPECT_NE(help.out.find("1 Successive Pairs"), std::string::npos) << help.out;
}

// An export adds to a calibration file and to nothing else: a file that
// holds anything it could not read stays byte for byte, exit status 1,
// with the reason named.
TEST_F(HostCalibrationSettings, AnExportWritesOverNothingItCouldNotRead)
{
	const std::string unreadBlock =
		"\t<properties name=\"Calibration\">\n\t\t<param name=\"mat\" value=\"1 0 0 0 0 1 0 0 0 0 1 0 0 0 0\" />\n"
		"\t\t<properties name=\"ProbeTracker\">\n\t\t\t<param name=\"probe\" value=\"C5\" />\n"
		"\t\t\t<param name=\"trackerID\" value=\"T1\" />\n\t\t</properties>\n\t</properties>\n";
	// A block that serves but holds more than its matrix and its key.
	const std::string annotatedBlock =
		"\t<properties name=\"Calibration\">\n\t\t<param name=\"mat\" value=\"1 0 0 1 0 1 0 2 0 0 1 3 0 0 0 1\" />\n"
		"\t\t<param name=\"note\" value=\"clamp B, checked weekly\" />\n"
		"\t\t<properties name=\"ProbeTracker\">\n\t\t\t<param name=\"probe\" value=\"C7\" />\n"
		"\t\t\t<param name=\"trackerID\" value=\"T2\" />\n\t\t</properties>\n\t</properties>\n";
	struct Case
	{
		const char* name;
		std::string bytes;
		int exitCode;
		std::string said;
	};
	const std::vector<Case> cases = {
		{"settings.xml", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties version=\"1\" name=\"US.FreehandUSFileIo\">\n"
		                 "\t<param name=\"location\" value=\"scan/recording.mha\" />\n\t<param name=\"temporalOffset\" value=\"0\" />\n"
		                 "\t<properties name=\"Geometry\">\n\t\t<param name=\"type\" value=\"1\" />\n\t</properties>\n</properties>\n",
			1, "Selected output file is not a calibration file"},
		{"mistyped.ucal", hostCalibrationFile("1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1", unreadBlock), 1,
			"its \"mat\" holds 15 values; a 4 x 4 matrix needs 16"},
		{"annotated.ucal", hostCalibrationFile("1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1", annotatedBlock), 1,
			"block 2 \"Calibration\" (probe \"C7\") holds \"note\", which writing the file would not keep"},
		{"empty.ucal", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<properties version=\"1\" />\n", 0, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const fs::path file = m_out / c.name;
		hostCalibrationWrite(file, c.bytes);
		const ProcessResult r = runHostHere({"run", "US.ExportCalibration", "--set", "path=" + file.string(), clip()});
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
		if (c.exitCode != 0)
			EXPECT_EQ(hostCalibrationBytes(file), c.bytes);
		else
			EXPECT_NE(hostCalibrationBytes(file).find("name=\"Calibration\""), std::string::npos);
	}
	// Listing and importing name the block that cannot be read, and why.
	const fs::path mistyped = m_out / "mistyped.ucal";
	const ProcessResult listed = runHostHere({"run", "US.SweepCalibrationData", "--set", "location=" + mistyped.string()});
	EXPECT_EQ(listed.exitCode, 0) << listed.err;
	EXPECT_NE(listed.err.find("block 2 \"Calibration\" (probe \"C5\") was skipped: its \"mat\" holds 15 values"), std::string::npos) << listed.err;
	const ProcessResult imported = runHostHere({"run", "US.ImportCalibration", "--set", "calibrationFile=" + mistyped.string(), "--set",
	                                        "ProbeTracker/probe=C5", "--set", "ProbeTracker/trackerID=T1", clip(), "-o",
	                                        (m_out / "imported.tvf").string()});
	EXPECT_NE(imported.exitCode, 0);
	EXPECT_NE(imported.err.find("was skipped: its \"mat\" holds 15 values"), std::string::npos) << imported.err;
	// The annotated block's calibration still serves an import.
	const ProcessResult annotated = runHostHere({"run", "US.ImportCalibration", "--set", "calibrationFile=" + (m_out / "annotated.ucal").string(),
	                                         "--set", "ProbeTracker/probe=C7", "--set", "ProbeTracker/trackerID=T2", clip(), "-o",
	                                         (m_out / "annotated.tvf").string()});
	EXPECT_EQ(annotated.exitCode, 0) << annotated.err;
}

// An image-based calibration whose optimiser cannot run ends as a failure
// that says why, exit status 1, and writes nothing: the sweeps it would
// write carry the calibration they came with, which is no result.
TEST_F(HostCalibrationSettings, AnOptimisationThatCannotRunFailsAndWritesNothing)
{
	const ProcessResult r = runHostHere({"run", "US.UltrasoundCalibration", "--set", "Optimizer/type=11", clip(), clip(), "-o",
	                                     (m_out / "out0.tvf").string(), "-o", (m_out / "out1.tvf").string()});
	EXPECT_EQ(r.exitCode, 1) << r.err;
	EXPECT_NE(r.err.find("needs the gradient of the cost"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("talvoren: US.UltrasoundCalibration failed: the optimisation ended without a result"), std::string::npos) << r.err;
	EXPECT_NE(r.err.find("the calibrations are as they were before the run; exit status 1."), std::string::npos) << r.err;
	EXPECT_FALSE(fs::exists(m_out / "out0.tvf"));
	EXPECT_FALSE(fs::exists(m_out / "out1.tvf"));
}
