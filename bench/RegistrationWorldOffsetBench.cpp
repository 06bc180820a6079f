// The registration's translation search then local rigid pass (mode 3) on
// the phantom recording (20 frames 128 pixels wide, at 1 mm) against its CT
// moved about the world's origin, as a CT in scanner coordinates lies, far
// from the phantom: the table of phantomWorldOffsets (three seeds, up to
// 15 mm and 12°, each side moving; rows 12-14 phantomWorldOffsetsBeyondTheSearch,
// whose turns carry the CT beyond the translation search's reach). range(0) the table's row; range(1) what
// runs: 0 mode 3 as it runs now, 1 the translation search and then the rigid
// pass from where the search ended (what mode 3 did before it also ran the
// rigid pass from before the search), 2 the rigid pass alone (mode 2), 3
// mode 3 with LC2 over patches of radius 5 rather than 3.
// Counters: "mm" mean error at the fan corners of the first, middle and last
// frames, "deg" the turn left, "start mm"/"start deg" the same before the
// run, "cost" LC2 where the run ended, "warned" 1 when mode 3 said it may
// not have converged, "truth LC2" LC2 with the CT at its
// truth (both on the run's reduced data, at its patch size): a truth that
// scores lower than the end says that the measure's optimum lies off the
// truth, not that the optimiser stopped short of it.
//
// BM_SimilarityOptimum: the rigid pass (mode 2) started at the truth itself.
// range(0) the table's row (its seed and moving side), range(1) the LC2
// patch radius, range(2) the registration's spacing in hundredths of a
// millimetre. Where it ends is where LC2 at that patch size and spacing has
// its optimum near the truth; "cost" and "truth LC2" as above.
//
// BM_Mode2ConvergenceCheck: the rigid pass alone (mode 2) from the same
// starts and from farther ones, and the check that says a run of local
// passes may not have converged. range(0) the row (the table above, then
// farStarts). Counters beside the errors: "turn" the pass's turn of the
// moving side (degrees), "pass LC2" and "search LC2" the pass's best
// similarity and what the translation search about its end reached,
// "warned" 1 when the run said it may not have converged.
#include "bench/BenchGl.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/ImageRegistration.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/PhantomWorldOffsets.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <vector>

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

/// Where a run starts and belongs, and LC2 where it ended and at the truth.
struct WorldOffsetRun
{
	bool usMoving = false;
	Eigen::Matrix4d sweepStart = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d ctTruth = Eigen::Matrix4d::Identity();
	int patchRadius = 3;
	double spacing = 1.0;
	double cost = 0.0, truthCost = 0.0;
	bool warned = false;
};

/// One run of `mode` on the data as they stand; false when it failed. Then,
/// timed apart, LC2 of the rigid pass's data with the CT where it ended and
/// at its truth (the sweep's own change since the start carried along).
bool worldOffsetRun(benchmark::State& state, UltrasoundSweep& sweep, SharedImageSet& ct, int mode, WorldOffsetRun& r)
{
	UltrasoundRegistrationAlgorithm registration(sweep, ct, nullptr);
	registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(mode));
	registration.setTargetVolumeSpacing(r.spacing);
	registration.setUltrasoundIsMoving(r.usMoving);
	registration.p_advanced->lc2PatchRadius.setValue(r.patchRadius);
	registration.compute();
	if (registration.status() != Algorithm::Success)
		return false;
	r.warned = !registration.convergenceCheck().doubt.empty();
	state.PauseTiming();
	// Not the optimiser's best: mode 3 keeps the better of two rigid passes,
	// and its optimiser is the last pass's, which may have lost.
	if (auto* pass = dynamic_cast<ImageRegistration*>(registration.prepareRegAlgorithm(1)))
	{
		r.cost = pass->parametric()->currentSimilarity();
		const Eigen::Matrix4d end = ct.matrix(0);
		ct.setMatrix(sweep.matrix(0) * r.sweepStart.inverse() * r.ctTruth, 0);
		r.truthCost = pass->parametric()->currentSimilarity();
		ct.setMatrix(end, 0);
	}
	state.ResumeTiming();
	return true;
}

void BM_Mode3FromWorldOffset(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const PhantomWorldOffset& c = phantomWorldOffsetRow(size_t(state.range(0)));
	const int variant = int(state.range(1));
	const Tools::FreehandRecording& recording = seededRecording(c.seed);
	PhantomRegistrationError start, e;
	WorldOffsetRun r;
	r.usMoving = c.usMoving;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomCtMovedInWorld(recording, Pose::eulerToMat(c.offset), 1.0, true);
		start = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		r.sweepStart = sweepStart;
		r.ctTruth = moved.truth;
		r.patchRadius = variant == 3 ? 5 : 3;
		state.ResumeTiming();
		bool ok = true;
		if (variant == 0 || variant == 3)
			ok = worldOffsetRun(state, *sweep, *moved.ct, 3, r);
		else if (variant == 1)
			ok = worldOffsetRun(state, *sweep, *moved.ct, 1, r) && worldOffsetRun(state, *sweep, *moved.ct, 2, r);
		else
			ok = worldOffsetRun(state, *sweep, *moved.ct, 2, r);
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
	state.counters["cost"] = r.cost;
	state.counters["truth LC2"] = r.truthCost;
	state.counters["warned"] = r.warned ? 1 : 0;
	state.counters["seed"] = double(c.seed);
	state.counters["usMoving"] = c.usMoving ? 1 : 0;
}
BENCHMARK(BM_Mode3FromWorldOffset)->ArgsProduct({benchmark::CreateDenseRange(0, 14, 1), {0, 1, 2, 3}})->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_SimilarityOptimum(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const PhantomWorldOffset& c = phantomWorldOffsets().at(size_t(state.range(0)));
	const Tools::FreehandRecording& recording = seededRecording(c.seed);
	PhantomRegistrationError e;
	WorldOffsetRun r;
	r.usMoving = c.usMoving;
	r.patchRadius = int(state.range(1));
	r.spacing = double(state.range(2)) / 100.0;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		PhantomMovedCt moved = phantomCtMovedInWorld(recording, Pose::eulerToMat(c.offset), 1.0, true);
		moved.ct->setMatrix(moved.truth, 0);
		r.sweepStart = sweep->matrix(0);
		r.ctTruth = moved.truth;
		state.ResumeTiming();
		const bool ok = worldOffsetRun(state, *sweep, *moved.ct, 2, r);
		state.PauseTiming();
		if (!ok)
		{
			state.SkipWithError("The registration failed.");
			break;
		}
		e = phantomRegistrationError(*sweep, r.sweepStart, *moved.ct, moved.truth, corners);
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["cost"] = r.cost;
	state.counters["truth LC2"] = r.truthCost;
	state.counters["seed"] = double(c.seed);
	state.counters["usMoving"] = c.usMoving ? 1 : 0;
}
BENCHMARK(BM_SimilarityOptimum)
    ->ArgsProduct({{0, 1, 4, 5, 8, 9}, {3}, {100}})
    ->Args({8, 2, 100})
    ->Args({8, 5, 100})
    ->Args({8, 3, 75})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

/// Starts beyond the table: farther turns, other seeds, and two near ones
/// that must not warn.
const std::vector<PhantomWorldOffset>& farStarts()
{
	static const std::vector<PhantomWorldOffset> starts = {
	    {101, {3, 4, -6, 0, 12, 0}, true},    {101, {3, 4, -6, 0, 12, 0}, false},    {101, {4, -3, 0, 0, 0, 0}, false},
	    {101, {-6, 5, 3, -8, -6, 10}, true},  {29, {0, 0, 0, 0, 15, 0}, false},      {29, {10, -5, 5, -12, 0, 5}, true},
	    {29, {3, -3, 2, 0, 0, 0}, true},      {44, {-8, 6, -4, 5, -10, -8}, false},  {44, {0, -10, 0, 10, 0, 0}, true},
	    {44, {12, 0, 8, 0, 0, -14}, false},   {44, {2, 2, 2, 2, 2, 2}, true},         {101, {0, 15, 0, 0, 0, 15}, false},
	};
	return starts;
}

void BM_Mode2ConvergenceCheck(benchmark::State& state)
{
	if (!Bench::glReadyQuietly(state))
		return;
	const size_t row = size_t(state.range(0));
	const PhantomWorldOffset& c = row < phantomWorldOffsets().size() ? phantomWorldOffsets()[row] : farStarts().at(row - phantomWorldOffsets().size());
	const Tools::FreehandRecording& recording = seededRecording(c.seed);
	PhantomRegistrationError start, e;
	UltrasoundRegistrationAlgorithm::ConvergenceCheck check;
	for (auto _ : state)
	{
		state.PauseTiming();
		auto sweep = phantomRegistrationSweep(recording);
		const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		PhantomMovedCt moved = phantomCtMovedInWorld(recording, Pose::eulerToMat(c.offset), 1.0, true);
		start = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		state.ResumeTiming();
		UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
		registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
		registration.setTargetVolumeSpacing(1.0);
		registration.setUltrasoundIsMoving(c.usMoving);
		registration.compute();
		state.PauseTiming();
		if (registration.status() != Algorithm::Success)
		{
			state.SkipWithError("The registration failed.");
			break;
		}
		check = registration.convergenceCheck();
		e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
		state.ResumeTiming();
	}
	state.counters["mm"] = e.mean;
	state.counters["deg"] = e.degrees;
	state.counters["start mm"] = start.mean;
	state.counters["start deg"] = start.degrees;
	state.counters["turn"] = check.turn;
	state.counters["pass LC2"] = check.passSimilarity;
	state.counters["search LC2"] = check.searched ? check.searchSimilarity : 0.0;
	state.counters["warned"] = check.doubt.empty() ? 0 : 1;
	state.counters["seed"] = double(c.seed);
	state.counters["usMoving"] = c.usMoving ? 1 : 0;
}
BENCHMARK(BM_Mode2ConvergenceCheck)->DenseRange(0, 23)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
