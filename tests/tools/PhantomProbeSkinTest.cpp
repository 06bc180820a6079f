// The probe measured against the skin on the phantom, run as a user runs it:
// the recording imported, then the CT, the sweep and the skin label map
// handed to US.ProbeDeformation, its table compared with the tool's truth.
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include "sdk/lib/CsvTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <numeric>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::Test;

namespace {

// The callers need a table with rows: an empty one gives 0.0 / 0.0, which is NaN and fails the
// comparisons made with the result.
double columnMean(const CsvTable& table, const std::string& name)
{
	const int column = table.requireColumn(name);
	double sum = 0.0;
	for (std::size_t r = 0; r < table.rowCount(); ++r)
		sum += table.number(r, column);
	return sum / static_cast<double>(table.rowCount());
}

// The values keep the order of the rows, which matters to the caller that picks the middle one by
// its index.
std::vector<double> columnValues(const CsvTable& table, const std::string& name)
{
	const int column = table.requireColumn(name);
	std::vector<double> values;
	for (std::size_t r = 0; r < table.rowCount(); ++r)
		values.push_back(table.number(r, column));
	return values;
}

}    // namespace

// The skin distance is the face centre's, whatever the probe's shape: a
// linear face rocked about its centre keeps that centre near the skin while
// its ends swing in and out by millimetres.
TEST(PhantomProbeSkin, TheDistanceIsTheFaceCentresForEveryProbeAndPath)
{
	// The options are appended to the generate command as they stand, so a case that names no path
	// or tilt runs with the generator's defaults.
	struct Case
	{
		const char* what;
		std::vector<std::string> options;
	};
	const Case cases[] = {
	    {"linear, pivoting", {"--frames", "40", "--seed", "11", "--probe", "linear", "--path", "pivot", "--tilt", "0"}},
	    {"linear, along", {"--frames", "20", "--seed", "11", "--probe", "linear"}},
	    {"linear, sliding", {"--frames", "20", "--seed", "5", "--probe", "linear", "--path", "side"}},
	    {"convex, pivoting", {"--frames", "20", "--seed", "11", "--probe", "convex", "--path", "pivot", "--tilt", "0", "--frame-width", "128"}},
	    {"convex, sliding", {"--frames", "20", "--seed", "5", "--probe", "convex", "--path", "side", "--frame-width", "128"}},
	};
	for (const Case& c : cases)
	{
		// The ASSERTs below leave the whole test, not just this round of the loop, so the trace is
		// what tells which case failed and that the later ones did not run.
		SCOPED_TRACE(c.what);
		// A folder for each case keeps a run from reading a sweep or a result table left by the
		// case before it.
		TemporaryDirectory folder;
		const std::filesystem::path scan = folder / "scan";
		std::vector<std::string> generate = {"generate", scan.string()};
		generate.insert(generate.end(), c.options.begin(), c.options.end());
		ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, generate);
		ASSERT_EQ(r.exitCode, 0) << r.err;
		const std::string sweep = (folder / "sweep.tvf").string();
		// The import writes the sweep file that the deformation run takes as its second input, so
		// a failed import has to stop the test here.
		r = runProcess(TALVOREN_HOST_EXECUTABLE, {"run", "US.FreehandUSFileIo", "--config", (scan / "import.xml").string(), "--set",
		                                          "location=" + (scan / "recording.mha").string(), "-o", sweep});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		const std::filesystem::path result = folder / "skin.csv";
		r = runProcess(TALVOREN_HOST_EXECUTABLE, {"run", "US.ProbeDeformation", (scan / "ct.mha").string(), sweep, (scan / "skin.tvf").string(), "--set",
		                                          "resultFilename=" + result.string()});
		ASSERT_EQ(r.exitCode, 0) << r.err;

		const std::vector<double> truth = columnValues(CsvTable::read(scan / "truth.csv"), "Skin D.");
		// Without values, the index of the middle one would wrap around below zero and the
		// iterators to the extremes would point at the end.
		ASSERT_FALSE(truth.empty());
		const CsvTable measured = CsvTable::read(result);
		ASSERT_EQ(measured.rowCount(), 1u);
		const auto [low, high] = std::minmax_element(truth.begin(), truth.end());
		// The start value has to be 0.0: with an int 0 the sum would be kept as an int and lose
		// its fractions at each step.
		const double mean = std::accumulate(truth.begin(), truth.end(), 0.0) / static_cast<double>(truth.size());
		// The centre is the lower of the two middle rows when their number is even: 40 values give
		// index 39 / 2 = 19, and 20 values give index 9.
		const std::pair<const char*, double> expected[] = {
		    {"Skin D. center", truth[(truth.size() - 1) / 2]}, {"Skin D. mean", mean}, {"Skin D. min", *low}, {"Skin D. max", *high}};
		for (const auto& [column, value] : expected)
			EXPECT_NEAR(measured.number(0, measured.requireColumn(column)), value, 0.05) << column;
	}
}

TEST(PhantomProbeSkin, TheMeasuredDistanceAndTiltMatchTheTruthAndNoSkinMapWritesNothing)
{
	TemporaryDirectory folder;
	const std::filesystem::path scan = folder / "scan";
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", scan.string(), "--frames", "20", "--frame-width", "128"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("truth.csv"), std::string::npos);
	const std::string sweep = (folder / "sweep.tvf").string();
	r = runProcess(TALVOREN_HOST_EXECUTABLE, {"run", "US.FreehandUSFileIo", "--config", (scan / "import.xml").string(), "--set",
	                                          "location=" + (scan / "recording.mha").string(), "-o", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	const std::filesystem::path result = folder / "out" / "skin.csv";
	// The folder is there before both deformation runs, so the missing none.csv at the end cannot
	// be put down to a missing folder.
	std::filesystem::create_directories(result.parent_path());
	r = runProcess(TALVOREN_HOST_EXECUTABLE, {"run", "US.ProbeDeformation", (scan / "ct.mha").string(), sweep, (scan / "skin.tvf").string(), "--set",
	                                          "resultFilename=" + result.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	const CsvTable truth = CsvTable::read(scan / "truth.csv");
	// This also guards the means below, which divide by the number of rows.
	ASSERT_EQ(truth.rowCount(), 20u);
	const CsvTable measured = CsvTable::read(result);
	ASSERT_EQ(measured.rowCount(), 1u);
	EXPECT_EQ(measured.text(0, measured.requireColumn("name")), "ct");
	const double skin = measured.number(0, measured.requireColumn("Skin D. mean"));
	const double tilt = measured.number(0, measured.requireColumn("Y angle mean"));
	// The tolerance is ten times that of the test above, 0.5 against 0.05.
	EXPECT_NEAR(skin, columnMean(truth, "Skin D."), 0.5);
	EXPECT_NEAR(tilt, columnMean(truth, "Y angle"), 1.0);
	// The figures are not trivially near: the probe is tilted and pressed in.
	EXPECT_GT(columnMean(truth, "Y angle"), 1.0);

	// Without the skin label map there is nothing to measure against: the
	// run fails, says what is missing, and writes nothing.
	const std::filesystem::path none = folder / "out" / "none.csv";
	// The command is the earlier one less skin.tvf, and the same CT and sweep have just worked, so
	// the label map is the one input that can make it fail.
	r = runProcess(TALVOREN_HOST_EXECUTABLE,
	               {"run", "US.ProbeDeformation", (scan / "ct.mha").string(), sweep, "--set", "resultFilename=" + none.string()});
	EXPECT_NE(r.exitCode, 0);
	EXPECT_NE(r.err.find("No skin label map"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(none));
}
