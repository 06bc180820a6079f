// The registration's translation search then local rigid pass (mode 3) on
// the phantom recording (20 frames 128 pixels wide, at 1 mm) against its CT
// moved about the world's origin, as a CT in scanner coordinates lies, far
// from the phantom: the table of phantomWorldOffsets (three seeds, up to
// 15 mm and 12°, each side moving). range(0) the table's row; range(1) what
// runs: 0 mode 3 as it runs now, 1 the translation search and then the rigid
// pass from where the search ended (what mode 3 did before it also ran the
// rigid pass from before the search), 2 the rigid pass alone (mode 2).
// Counters: "mm" mean error at the fan corners of the first, middle and last
// frames, "deg" the turn left, "start mm"/"start deg" the same before the
// run, "cost" the rigid pass's best LC2.
#include "bench/BenchGl.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/PhantomWorldOffsets.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

const Tools::FreehandRecording& seededRecording(std::uint64_t seed)
{
	static std::map<std::uint64_t, std::unique_ptr<Tools::FreehandRecording>> made;
	std::unique_ptr<Tools::FreehandRecording>& r = made[seed];
	if (!r)
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = 20;
		settings.frameWidth = 128;
		settings.seed = seed;
		r = std::make_unique<Tools::FreehandRecording>(settings);
	}
	return *r;
}

/// One run of `mode` on the data as they stand; false when it failed.
bool worldOffsetRun(UltrasoundSweep& sweep, SharedImageSet& ct, int mode, bool usMoving, double& cost)
{
	UltrasoundRegistrationAlgorithm registration(sweep, ct, nullptr);
	registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(mode));
	registration.setTargetVolumeSpacing(1.0);
	registration.setUltrasoundIsMoving(usMoving);
	registration.compute();
	cost = registration.optimizer() ? registration.optimizer()->bestCost() : 0.0;
	return registration.status() == Algorithm::Success;
}

void BM_Mode3FromWorldOffset(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const PhantomWorldOffset& c = phantomWorldOffsets().at(size_t(state.range(0)));
	const int variant = int(state.range(1));
	const Tools::FreehandRecording& recording = seededRecording(c.seed);
	PhantomRegistrationError start, e;
	double cost = 0.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomCtMovedInWorld(recording, Pose::eulerToMat(c.offset), 1.0, true);
		start = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		state.ResumeTiming();
		bool ok = true;
		if (variant == 0)
			ok = worldOffsetRun(*sweep, *moved.ct, 3, c.usMoving, cost);
		else if (variant == 1)
			ok = worldOffsetRun(*sweep, *moved.ct, 1, c.usMoving, cost) && worldOffsetRun(*sweep, *moved.ct, 2, c.usMoving, cost);
		else
			ok = worldOffsetRun(*sweep, *moved.ct, 2, c.usMoving, cost);
		state.PauseTiming();
		if (!ok)
		{
			// Not resumed: a skipped run ends here.
			state.SkipWithError("The registration failed.");
			break;
		}
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["start mm"] = start.mean;
	state.counters["start deg"] = start.degrees;
	state.counters["cost"] = cost;
	state.counters["seed"] = double(c.seed);
	state.counters["usMoving"] = c.usMoving ? 1 : 0;
}
BENCHMARK(BM_Mode3FromWorldOffset)->ArgsProduct({{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}, {0, 1, 2}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
