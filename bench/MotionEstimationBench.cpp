// Image-based motion estimation: frames per second of AnalyzeMotion on the
// demo recording beside a plain OpenMP frame-difference pass over the same
// frames, and the sweep motion panel's weight search (10,000 rank
// correlations of 160 values), sorting the reference for every candidate as
// the panel does versus ranking it once.
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/AnalyzeMotion.h"
#include "tests/us/motion/DemoRecordingFrames.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/motion/SweepMotionController.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>
#include <random>

using namespace Talvoren;

namespace {

const SharedImageSet& demoFrames()
{
	static const std::unique_ptr<SharedImageSet> set =
	    Test::demoRecordingFrames(Tools::FreehandRecording(Tools::FreehandRecording::Settings{}));
	return *set;
}

void BM_AnalyzeMotionDemo(benchmark::State& state)
{
	SharedImageSet& frames = const_cast<SharedImageSet&>(demoFrames());
	for (auto _ : state)
	{
		AnalyzeMotion analysis(&frames);
		analysis.setEstimatorMode(static_cast<int>(state.range(0)));
		analysis.compute();
		benchmark::DoNotOptimize(analysis.table().numData());
	}
	state.counters["frames/s"] = benchmark::Counter(double(frames.size()) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_AnalyzeMotionDemo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline: the mean absolute difference of consecutive frames, in OpenMP.
void BM_FrameDifferenceDemo(benchmark::State& state)
{
	const SharedImageSet& frames = demoFrames();
	const int n = frames.size();
	for (auto _ : state)
	{
		std::vector<double> difference(size_t(n - 1));
#pragma omp parallel for
		for (int i = 0; i < n - 1; ++i)
		{
			const auto* a = static_cast<const TypedImage<uint8_t>*>(frames.mem(i))->pointer();
			const auto* b = static_cast<const TypedImage<uint8_t>*>(frames.mem(i + 1))->pointer();
			const size_t count = size_t(frames.mem(i)->width()) * size_t(frames.mem(i)->height());
			double sum = 0.0;
			for (size_t k = 0; k < count; ++k)
				sum += std::abs(int(b[k]) - int(a[k]));
			difference[size_t(i)] = sum / double(count);
		}
		benchmark::DoNotOptimize(difference.data());
	}
	state.counters["frames/s"] = benchmark::Counter(double(n) * double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameDifferenceDemo)->Unit(benchmark::kMillisecond)->UseRealTime();

// The weight search on 160 values: p follows r, q is noise.
struct Search
{
	Search()
	{
		std::mt19937 random(5);
		std::normal_distribution<double> noise(0.0, 1.0);
		for (int i = 0; i < 160; ++i)
		{
			r.push_back(std::abs(std::sin(i * 0.1)) + 0.05 * noise(random));
			p.push_back(r.back() + 0.1 * noise(random));
			q.push_back(noise(random));
		}
	}
	std::vector<double> r, p, q;
};

std::vector<double> ranks(const std::vector<double>& v)
{
	std::vector<size_t> order(v.size());
	std::iota(order.begin(), order.end(), 0);
	std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return v[a] < v[b]; });
	std::vector<double> rank(v.size());
	for (size_t k = 0; k < order.size(); ++k)
		rank[order[k]] = double(k);
	return rank;
}

// Returns the best grid cell; `once` ranks the reference a single time.
std::pair<int, int> search(const Search& s, bool once)
{
	const size_t n = s.r.size();
	const std::vector<double> rr = ranks(s.r);
	double best = -1.0;
	std::pair<int, int> at{0, 0};
	std::vector<double> g(n);
	for (int i = 0; i < 100; ++i)
		for (int j = 0; j < 100; ++j)
		{
			const double u = (i / 100.0 * 600 - 300) * 0.01, v = (j / 100.0 * 600 - 300) * -0.01;
			for (size_t x = 0; x < n; ++x)
				g[x] = u * s.p[x] + v * s.q[x];
			double rho;
			if (once)
			{
				const std::vector<double> rg = ranks(g);
				double d2 = 0.0;
				for (size_t x = 0; x < n; ++x)
					d2 += (rr[x] - rg[x]) * (rr[x] - rg[x]);
				rho = 1.0 - 6.0 * d2 / (double(n) * n * n - double(n));
			}
			else
				rho = US::SweepMotionController::spearmanCorrelation(s.r, g);
			if (std::abs(rho) > best)
				best = std::abs(rho), at = {i, j};
		}
	return at;
}

void BM_WeightSearch(benchmark::State& state)
{
	const Search s;
	const bool once = state.range(0) != 0;
	std::pair<int, int> at;
	for (auto _ : state)
		benchmark::DoNotOptimize(at = search(s, once));
	// Both ways must find the same cell, so the sliders end the same.
	if (search(s, true) != search(s, false))
		state.SkipWithError("the two searches disagree");
	state.SetLabel(once ? "reference ranked once" : "reference sorted per candidate");
}
BENCHMARK(BM_WeightSearch)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
