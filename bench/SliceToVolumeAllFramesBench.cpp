// The slice-to-volume registration with every frame taking part
// (`singleFrame` off) on the phantom recording at its default size: 160
// frames at the probe's own 0.3 mm pixels (264 × 185, rendered at half that),
// against the phantom's CT at 1 mm on the grid the phantom tool writes,
// moved by 3, −3 and 2 mm, as `talvoren-phantom generate --frames 160
// --ct-offset "3 -3 2 0 0 0"` writes it.
//
// BM_AllFramesRegistration: one whole run of the default optimiser; range(0)
// 2 the default (the frames rendered and scored on the CPU's cores, the GPU's
// per-frame mean LC2), 1 the same on the GPU (`framesOnCPU` off), 0 the CPU's
// LC2 of the frames scored together (`similarityGPU` off). Wall and process CPU time
// (every thread, the driver's included: the machine may be shared).
// Counters: "mm" mean error at the fan corners of the first, middle and last
// frames, "deg" the turn left, "start mm" the same before, "evaluations",
// "LC2" the best similarity.
//
// BM_AllFramesEvaluation: one cost evaluation of the same 160 frames at the
// start, as an optimiser's step draws it (range(0) as above); counters
// frames/s and "LC2" at the start.
//
// The rasteriser's and the CPU path's threads follow LP_NUM_THREADS and
// OMP_NUM_THREADS (all cores when unset).
#include "bench/BenchGl.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

constexpr int kFrames = 160;

const Tools::FreehandRecording& recording()
{
	static const Tools::FreehandRecording made = [] {
		Tools::FreehandRecording::Settings settings;
		settings.frames = kFrames;
		return Tools::FreehandRecording(settings);
	}();
	return made;
}

Eigen::Matrix4d ctOffset()
{
	return Pose::eulerToMat(std::vector<double>{3.0, -3.0, 2.0, 0.0, 0.0, 0.0});
}

void BM_AllFramesRegistration(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	PhantomRegistrationError start, e;
	double best = 0.0;
	int evaluations = 0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording());
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomCtMovedInWorld(recording(), ctOffset(), 1.0, true);
		start = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		auto registration = std::make_unique<SliceToVolumeRegistrationAlgorithm>(moved.ct.get(), sweep.get());
		registration->setSimGPU(state.range(0) != 0);
		registration->setFramesOnCPU(state.range(0) == 2);
		registration->setSingleFrame(false);
		state.ResumeTiming();
		registration->compute();
		state.PauseTiming();
		if (registration->status() != Algorithm::Success)
		{
			// Not resumed: a skipped run ends here.
			state.SkipWithError("The registration failed.");
			break;
		}
		evaluations = registration->optimizer() ? registration->optimizer()->numberOfEvaluations() : 0;
		best = registration->optimizer() ? registration->optimizer()->bestCost() : 0.0;
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		registration.reset();
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["start mm"] = start.mean;
	state.counters["evaluations"] = evaluations;
	state.counters["LC2"] = best;
}
BENCHMARK(BM_AllFramesRegistration)->Arg(2)->Arg(1)->Arg(0)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime()->MeasureProcessCPUTime();

void BM_AllFramesEvaluation(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	auto sweep = phantomRegistrationSweep(recording());
	PhantomMovedCt moved = phantomCtMovedInWorld(recording(), ctOffset(), 1.0, true);
	SliceToVolumeRegistrationAlgorithm registration(moved.ct.get(), sweep.get());
	registration.setSimGPU(state.range(0) != 0);
	registration.setFramesOnCPU(state.range(0) == 2);
	registration.setSingleFrame(false);
	registration.setOptimizer(registration.createDefaultOptimizer());
	registration.defineReferenceState();
	// As during a run, the CPU path's copy of the CT is made once.
	registration.simulation()->holdVolumeCopy(true);
	std::vector<double> x(24, 0.0);
	const double atStart = registration.evaluate(24, x.data(), nullptr);
	for (auto _ : state)
	{
		x[0] = x[0] == 0.0 ? 0.1 : 0.0;    // a step that moves the sweep, as an optimiser's does
		benchmark::DoNotOptimize(registration.evaluate(24, x.data(), nullptr));
	}
	state.counters["frames/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["LC2"] = atStart;
}
BENCHMARK(BM_AllFramesEvaluation)->Arg(2)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}    // namespace

BENCHMARK_MAIN();
