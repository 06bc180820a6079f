// The fan mask over 100 frames of 512 x 512, on the CPU (OpenMP over rows)
// and on the GPU (the include rendered over each frame and read back), in one
// run; each reports frames/s, so the two figures compare directly.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/PixelType.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kSize = 512;
constexpr int kFrames = 100;

std::unique_ptr<FanMask> makeMask()
{
	ImageDescriptor desc(UByte, kSize, kSize);
	desc.setSpacing(Eigen::Vector3d(0.2, 0.15, 1.0), true);
	FrameGeometryConvex convex(CoordinateSystem::Image);
	convex.setImgDesc(desc);
	convex.setOffset(Eigen::Vector2d(0.0, -0.5 * (kSize - 1) * 0.15 + 3.0));
	convex.setShortRadius(20.0);
	convex.setLongRadius(90.0);
	convex.setOpeningAngle(35.0);
	return std::make_unique<FanMask>(convex);
}

/// The plug-in's GPU sources from the checkout, as the plug-in's repository would serve them.
void BM_FanMaskCpu(benchmark::State& state)
{
	const auto mask = makeMask();
	std::vector<unsigned char> frame(static_cast<size_t>(kSize) * kSize);
	for (auto _ : state)
	{
		for (int f = 0; f < kFrames; ++f)
		{
#pragma omp parallel for schedule(static)
			for (int y = 0; y < kSize; ++y)
				for (int x = 0; x < kSize; ++x)
					frame[static_cast<size_t>(y) * kSize + x] = mask->maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero());
			benchmark::DoNotOptimize(frame.data());
		}
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

void BM_FanMaskGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError(("No OpenGL context: " + GL::ContextManager::get().lastError()).c_str());
		return;
	}
	Bench::addPluginShaderSources();
	const auto mask = makeMask();
	GlImage frame(mask->geometry().imgDesc());
	std::vector<unsigned char> result(static_cast<size_t>(kSize) * kSize);
	if (!mask->glMask()->createExplicitMaskGl(frame))    // builds the pass outside the timing
	{
		state.SkipWithError("The GPU fan mask does not compile.");
		return;
	}
	for (auto _ : state)
	{
		for (int f = 0; f < kFrames; ++f)
		{
			auto gpu = mask->glMask()->createExplicitMaskGl(frame);
			gpu->download(result.data());
			benchmark::DoNotOptimize(result.data());
		}
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kFrames, benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_FanMaskCpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FanMaskGpu)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
