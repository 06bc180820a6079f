// The registration's weight arithmetic: x + y·s over a 256³ float volume on
// the CPU and on the GPU, beside a plain loop over the same memory in the
// same run (all in voxels/s), and the landmark weights of 10 points on 128³.
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ImageMath.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <random>

using namespace Talvoren;

namespace {

constexpr int kWeightSize = 256;

std::unique_ptr<SharedImageSet> weightBenchVolume(int size, float value)
{
	ImageDescriptor d(Float, size, size, size, 1);
	auto image = std::make_shared<TypedImage<float>>(d);
	image->fill(value);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::shared_ptr<MemImage>(image));
	return set;
}

double weightBenchVoxels(benchmark::State& state, int size)
{
	return static_cast<double>(state.iterations()) * size * size * size;
}

void BM_WeightSumPlainLoop(benchmark::State& state)
{
	auto x = weightBenchVolume(kWeightSize, 0.5f), y = weightBenchVolume(kWeightSize, 0.25f);
	float* xp = static_cast<float*>(x->mem(0)->data());
	const float* yp = static_cast<const float*>(y->mem(0)->data());
	const size_t n = size_t(kWeightSize) * kWeightSize * kWeightSize;
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		for (long long k = 0; k < static_cast<long long>(n); ++k)
			xp[k] = static_cast<float>(double(xp[k]) + double(yp[k]) * 0.001);
		benchmark::DoNotOptimize(xp);
	}
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, kWeightSize), benchmark::Counter::kIsRate);
}

void BM_WeightSumCpu(benchmark::State& state)
{
	auto x = weightBenchVolume(kWeightSize, 0.5f), y = weightBenchVolume(kWeightSize, 0.25f);
	ImageMath::Array<SharedImageSet, float, 0> a(x.get()), b(y.get());
	for (auto _ : state)
		ImageMath::assign(a, a + b * 0.001);
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, kWeightSize), benchmark::Counter::kIsRate);
}

void BM_WeightSumGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError(("No OpenGL context: " + GL::ContextManager::get().lastError()).c_str());
		return;
	}
	auto x = weightBenchVolume(kWeightSize, 0.5f), y = weightBenchVolume(kWeightSize, 0.25f);
	x->get(0)->gl();
	y->get(0)->gl();
	ImageMath::Array<SharedImageSet, float, 0> a(x.get()), b(y.get());
	ImageMath::assign(a, a + b * 0.001);    // builds the pass outside the timing
	if (x->get(0)->isMemValid())
	{
		state.SkipWithError("The GPU pass was not taken.");
		return;
	}
	for (auto _ : state)
	{
		ImageMath::assign(a, a + b * 0.001);
		glFinish();
	}
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, kWeightSize), benchmark::Counter::kIsRate);
}

void BM_LandmarkWeights(benchmark::State& state)
{
	auto reference = weightBenchVolume(128, 1.0f);
	std::mt19937 random(3);
	std::uniform_real_distribution<double> position(-64.0, 64.0);
	std::vector<Eigen::Vector3d> points(10);
	for (auto& p : points)
	{
		// One draw per statement: a call's arguments have no fixed order.
		p.z() = position(random);
		p.y() = position(random);
		p.x() = position(random);
	}
	for (auto _ : state)
	{
		auto w = US::UltrasoundRegistrationAlgorithm::landmarkWeights(*reference, points, 20.0);
		benchmark::DoNotOptimize(w.get());
	}
	state.counters["voxels/s"] = benchmark::Counter(weightBenchVoxels(state, 128), benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_WeightSumPlainLoop)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WeightSumCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_WeightSumGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LandmarkWeights)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
