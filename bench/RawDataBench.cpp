// The IQ log magnitude of 200 frames of 256 scan lines x 1024 samples (float
// I and Q): as one image pass per frame on the GPU, by the CPU kernels (one
// pool task per frame), and a plain copy of the bytes every evaluation must
// move at the least (8 read and 4 written per sample) as the bandwidth bound.
// All report frames/s in the same run.
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/rawdata/IQExpressions.h"

#include <benchmark/benchmark.h>

#include <random>
#include <vector>

using namespace Talvoren;

namespace {

constexpr int kFrames = 200;
constexpr int kLines = 256;
constexpr int kSamples = 1024;

SharedImageSet& iqSet()
{
	static SharedImageSet* set = [] {
		auto* s = new SharedImageSet();
		std::mt19937 random(45);
		std::uniform_real_distribution<float> value(-1000.f, 1000.f);
		for (int f = 0; f < kFrames; ++f)
		{
			auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(Float, kLines, kSamples, 1, 2));
			for (float& v : *image)
				v = value(random);
			s->add(std::shared_ptr<MemImage>(std::move(image)));
		}
		return s;
	}();
	return *set;
}

void setCounters(benchmark::State& state)
{
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_IqLogMagnitudeGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	SharedImageSet& iq = iqSet();
	for (int i = 0; i < kFrames; ++i)
		iq.get(i)->gl();    // the upload is not part of the evaluation
	for (auto _ : state)
	{
		auto result = US::IQ::evaluate<US::IQ::iqLogMagnitude>(iq, 1);
		// Reading the last frame back waits for the GPU to finish.
		std::vector<unsigned char> last = result->get(kFrames - 1)->gl()->download();
		benchmark::DoNotOptimize(last.data());
	}
	setCounters(state);
}

void BM_IqLogMagnitudeCpu(benchmark::State& state)
{
	SharedImageSet& iq = iqSet();
	for (auto _ : state)
	{
		auto result = US::IQ::evaluate<US::IQ::iqLogMagnitude>(iq, 0);
		benchmark::DoNotOptimize(result->mem(kFrames - 1)->data());
	}
	setCounters(state);
}

void BM_IqBandwidthBound(benchmark::State& state)
{
	SharedImageSet& iq = iqSet();
	const size_t samples = size_t(kLines) * kSamples;
	std::vector<float> out(samples);
	for (auto _ : state)
	{
		for (int f = 0; f < kFrames; ++f)
		{
			const float* in = static_cast<const float*>(iq.mem(f)->data());
			for (size_t k = 0; k < samples; ++k)
				out[k] = in[2 * k] + in[2 * k + 1];
			benchmark::ClobberMemory();
		}
		benchmark::DoNotOptimize(out.data());
	}
	setCounters(state);
}

}    // namespace

BENCHMARK(BM_IqLogMagnitudeGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IqLogMagnitudeCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_IqBandwidthBound)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
