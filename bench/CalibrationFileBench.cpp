// Loading and saving a calibration file of 1,000 calibrations (a site's
// whole collection of probes and trackers), beside the platform's property
// reader and writer on the very same tree and file in the same run: the
// difference is what the calibration database adds (building the tree, the
// rigidity test and the ordered keys).
//
// Counters: files/s for each, so the four rows compare directly.
#include "sdk/core/Pose.h"
#include "sdk/core/PropertiesIO.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <string>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Built on the first call and shared by all four benchmarks, so they work on identical data.
const SweepCalibrationData& thousandCalibrations()
{
	static const SweepCalibrationData data = [] {
		SweepCalibrationData d;
		for (int i = 0; i < 1000; ++i)
		{
			// The pose varies with i, so the entries differ in their matrices too. The key splits
			// i into 40 probes and 25 markers: i = 83 gives Probe-3 with Marker 2. No pair
			// repeats, which the checks for exactly 1000 entries depend on.
			const Eigen::Matrix4d m = Pose::eulerToMat(std::vector<double>{0.37 * i, -12.5 + 0.01 * i, 40.0, 3.0 * i, -0.5 * i, 90.0 + i});
			d.addTipOfProbeCalibration(m, ProbeTrackerPair("Probe-" + std::to_string(i % 40), "0|Optical|Marker " + std::to_string(i / 40)));
		}
		return d;
	}();
	return data;
}

// The process id in the name keeps simultaneous runs apart. The folder is created on the first
// call and removed at the end of main.
const std::filesystem::path& benchFolder()
{
	static const std::filesystem::path folder = [] {
		auto path = std::filesystem::temp_directory_path() / ("calibration-file-bench-" + std::to_string(::getpid()));
		std::filesystem::create_directories(path);
		return path;
	}();
	return folder;
}

// Call it after the timed loop, when the iteration count is final and the file exists; file_size
// throws for a missing file. Each iteration stands for one file.
void filesPerSecond(benchmark::State& state, const std::filesystem::path& file)
{
	state.counters["files/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["bytes"] = static_cast<double>(std::filesystem::file_size(file));
}

void BM_CalibrationFileSave(benchmark::State& state)
{
	const auto file = benchFolder() / "save.ucal";
	for (auto _ : state)
		if (!SweepCalibrationDataIO::save(file, thousandCalibrations()))
			state.SkipWithError("the file could not be written");
	filesPerSecond(state, file);
}

// The file is written once before timing. Checking the count in every iteration keeps a partial
// load from passing as a fast one.
void BM_CalibrationFileLoad(benchmark::State& state)
{
	const auto file = benchFolder() / "load.ucal";
	SweepCalibrationDataIO::save(file, thousandCalibrations());
	for (auto _ : state)
	{
		auto data = SweepCalibrationDataIO::load(file);
		if (!data || data->size() != 1000)
			state.SkipWithError("the file did not load whole");
		benchmark::DoNotOptimize(data);
	}
	filesPerSecond(state, file);
}

// The tree is built before the loop, so only the property writer is timed, whereas saving through
// the database also pays for building the tree.
void BM_PropertiesWriteSameTree(benchmark::State& state)
{
	Properties tree;
	thousandCalibrations().configuration(&tree);
	const auto file = benchFolder() / "write.ucal";
	for (auto _ : state)
		if (!PropertiesIO::writeFile(tree, file, PropertiesIO::Format::Xml))
			state.SkipWithError("the file could not be written");
	filesPerSecond(state, file);
}

// Reads a file written by the database's own save, so it has the same content as in the load
// benchmark. Each calibration is one sub-property, hence the 1000.
void BM_PropertiesReadSameFile(benchmark::State& state)
{
	const auto file = benchFolder() / "read.ucal";
	SweepCalibrationDataIO::save(file, thousandCalibrations());
	for (auto _ : state)
	{
		auto tree = PropertiesIO::readFile(file);
		if (!tree || tree->numSubProperties() != 1000)
			state.SkipWithError("the file did not read whole");
		benchmark::DoNotOptimize(tree);
	}
	filesPerSecond(state, file);
}

}    // namespace

// Registered so that each database row is followed by its plain counterpart.
BENCHMARK(BM_CalibrationFileSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertiesWriteSameTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CalibrationFileLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PropertiesReadSameFile)->Unit(benchmark::kMillisecond);

// Written out instead of BENCHMARK_MAIN because the temporary folder has to be removed after the
// benchmarks have run.
int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	if (benchmark::ReportUnrecognizedArguments(argc, argv))
		return 1;
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	std::error_code ignored;
	// The overload with an error code does not throw, so a failed removal leaves the exit status
	// unchanged.
	std::filesystem::remove_all(benchFolder(), ignored);
	return 0;
}
