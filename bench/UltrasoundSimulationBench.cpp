// Simulating every frame of the phantom recording from the phantom volume
// (US.UltrasoundSimulation's computeSweep), beside cutting the same volume
// along the same sweep with US.VolumeReslicing in the same run; both report
// frames/s. The data are what docs/guide/ct-simulation.md makes:
// TALVOREN_PHANTOM_SCAN names the folder holding phantom.mha and sweep.tvf
// (default: scan).
#include "bench/BenchGl.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/simulation/UltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Puts one loaded volume and sweep through two algorithms so that their frame rates can be
// compared. The first call of scene() loads both into a static object that later calls reuse, and
// each benchmark passes ready() before it uses them. A failed load travels as text in error and
// ends the benchmark as skipped.
struct Scene
{
	std::unique_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSweep> sweep;
	std::string error;
};

Scene& scene()
{
	static Scene s = [] {
		Scene made;
		const char* folder = std::getenv("TALVOREN_PHANTOM_SCAN");
		const std::filesystem::path scan = folder ? folder : "scan";
		auto volume = DataIO::load(scan / "phantom.mha", &made.error);
		auto sweep = DataIO::load(scan / "sweep.tvf", &made.error);
		if (volume)
			made.volume = volume->extractFirstImage();
		if (sweep)
			made.sweep = sweep->extractFirst<UltrasoundSweep>();
		// Either pointer being null must leave text in error, because ready() takes an empty error
		// as success. The loader's own message goes last, as the cause.
		if (!made.volume || !made.sweep)
			made.error = "phantom.mha and sweep.tvf are needed in " + scan.string() + " (docs/guide/ct-simulation.md makes them): " + made.error;
		return made;
	}();
	return s;
}

bool ready(benchmark::State& state)
{
	// Checked first, so that a failure here returns before scene() reads any file.
	if (!Bench::glReady(state))
		return false;
	if (!scene().error.empty())
	{
		state.SkipWithError(scene().error.c_str());
		return false;
	}
	return true;
}

void BM_SimulateSweep(benchmark::State& state)
{
	if (!ready(state))
		return;
	UltrasoundSimulation simulation(scene().volume.get(), scene().sweep.get());
	simulation.setParameters(0.3f, 0.5f, 0.2f, 0.5f, 0.8f, 5);
	for (auto _ : state)
	{
		std::unique_ptr<UltrasoundSweep> simulated(simulation.computeSweep());
		benchmark::DoNotOptimize(simulated.get());
	}
	// Frames per pass times passes, divided by the elapsed time: 200 frames, 10 passes and 4 s
	// give 500 frames/s.
	state.counters["frames/s"] = benchmark::Counter(double(scene().sweep->size()) * state.iterations(), benchmark::Counter::kIsRate);
}
// With real time the rate divides by wall-clock time, which includes waiting that CPU time would
// miss.
BENCHMARK(BM_SimulateSweep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ResliceSweep(benchmark::State& state)
{
	if (!ready(state))
		return;
	for (auto _ : state)
	{
		// Built inside the loop, unlike the simulation above, so construction and release count
		// towards the time.
		VolumeReslicingAlgorithm reslicing(scene().volume.get(), scene().sweep.get());
		reslicing.compute();
		OwningDataList output = reslicing.takeOutput();
		benchmark::DoNotOptimize(output.size());
	}
	state.counters["frames/s"] = benchmark::Counter(double(scene().sweep->size()) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ResliceSweep)->Unit(benchmark::kMillisecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
