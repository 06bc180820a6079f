// One LC2 evaluation of two volumes (128 × 96 × 80, patch radius 1, 3, 5):
// the running box sums beside the patch-by-patch loop, in voxels/s, in one
// run. The other volume covers the ultrasound's fan only in part, as a CT
// moved during a registration does. The box sums also run on 1, 2 and 6
// OpenMP threads (second argument), with the process's CPU seconds per
// evaluation beside the wall time: on a busy machine threads that wait for
// each other show as CPU time spent for no gain.
#include "sdk/reg/LC2.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>
#include <ctime>
#include <random>
#include <vector>

using namespace Talvoren;

namespace {

struct LC2BenchVolumes
{
	static constexpr int w = 128, h = 96, d = 80;
	std::vector<float> ct, us, gradient, weights;
	std::vector<std::uint8_t> valid, covered;
	LC2BenchVolumes()
	{
		const size_t n = size_t(w) * h * d;
		ct.resize(n);
		us.resize(n);
		weights.assign(n, 1.f);
		valid.assign(n, 1);
		covered.assign(n, 1);
		std::mt19937 random(3);
		std::normal_distribution<float> noise(0.f, 10.f);
		for (int z = 0; z < d; ++z)
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
				{
					const size_t i = (size_t(z) * h + y) * w + x;
					ct[i] = float(40.0 + 300.0 * std::sin(x * 0.11) * std::cos(y * 0.07 + z * 0.05) + (y > 60 ? 800.0 : 0.0));
					valid[i] = std::abs(x - 64) < 10 + y / 2 ? 1 : 0;    // a fan
					covered[i] = x < 104 ? 1 : 0;
				}
		const double spacing[3] = {1.0, 1.0, 1.0};
		gradient = LC2::gradientMagnitude(w, h, d, spacing, ct.data());
		for (size_t i = 0; i < n; ++i)
			us[i] = valid[i] ? 0.2f * ct[i] + 3.f * gradient[i] + noise(random) : 0.f;
	}
	LC2::Volume volume() const
	{
		LC2::Volume v;
		v.width = w;
		v.height = h;
		v.slices = d;
		v.intensity = ct.data();
		v.ultrasound = us.data();
		v.gradient = gradient.data();
		v.weights = weights.data();
		v.valid = valid.data();
		v.covered = covered.data();
		return v;
	}
};

const LC2BenchVolumes& lc2BenchVolumes()
{
	static const LC2BenchVolumes volumes;
	return volumes;
}

double processCpuSeconds()
{
	timespec t{};
	clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
	return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

void BM_LC2VolumeBoxSums(benchmark::State& state)
{
	const LC2::Volume v = lc2BenchVolumes().volume();
	const int radius = int(state.range(0));
	const int threads = omp_get_max_threads();
	omp_set_num_threads(int(state.range(1)));
	const double cpu = processCpuSeconds();
	for (auto _ : state)
		benchmark::DoNotOptimize(LC2::computeVolume(radius, v));
	state.counters["cpu_s/eval"] = (processCpuSeconds() - cpu) / double(state.iterations());
	omp_set_num_threads(threads);
	state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * double(v.size()), benchmark::Counter::kIsRate);
}

void BM_LC2VolumePatchLoop(benchmark::State& state)
{
	const LC2::Volume v = lc2BenchVolumes().volume();
	const int radius = int(state.range(0));
	for (auto _ : state)
		benchmark::DoNotOptimize(LC2::computeVolumeByPatches(radius, v));
	state.counters["voxels/s"] = benchmark::Counter(double(state.iterations()) * double(v.size()), benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_LC2VolumeBoxSums)
    ->Args({1, 1})
    ->Args({3, 1})
    ->Args({5, 1})
    ->Args({3, 2})
    ->Args({3, 6})
    ->ArgNames({"radius", "threads"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LC2VolumePatchLoop)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK_MAIN();
