// Label maps turned into tissue volumes (the copy, the table lookup over all
// cores and the gradient) beside a plain memory copy of the same volume, in
// one run; each reports voxels/s.
#include "sdk/core/Log.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/LabelDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"

#include <benchmark/benchmark.h>
#include <epoxy/gl.h>

#include <cstring>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kSize = 128;

std::unique_ptr<SharedImageSet> makeLabelMap()
{
	auto set = std::make_unique<SharedImageSet>();
	set->setModality(Data::Label);
	auto image = MemImage::create(ImageDescriptor(UByte, kSize, kSize, kSize));
	auto* p = static_cast<std::uint8_t*>(image->data());
	// i / kSize numbers the rows, so the label changes from row to row: 0, 1, 2, 3 and again. As
	// 128 is a multiple of 4, every slice starts with 0.
	for (size_t i = 0; i < static_cast<size_t>(kSize) * kSize * kSize; ++i)
		p[i] = static_cast<std::uint8_t>((i / kSize) % 4);    // 0 forces the conversion
	set->add(std::shared_ptr<MemImage>(std::move(image)));
	auto labels = std::make_unique<LabelDataComponent>();
	// The tissue is given by name; 0 is left without one.
	labels->setLabel(1, {"Liver", Eigen::Vector4d(1, 1, 1, 1)});
	labels->setLabel(2, {"Aorta", Eigen::Vector4d(1, 1, 1, 1)});
	labels->setLabel(3, {"Rib", Eigen::Vector4d(1, 1, 1, 1)});
	set->components().add(std::move(labels));
	return set;
}

void BM_LabelMapToTissues(benchmark::State& state)
{
	Log::setConsoleLevel(100);
	auto map = makeLabelMap();
	for (auto _ : state)
	{
		// Made anew in each iteration, so that no tissue volume is kept from the last one; its
		// construction is part of the time.
		UltrasoundSimulationHybrid algorithm(map.get(), nullptr);
		benchmark::DoNotOptimize(algorithm.tissueVolume());
	}
	state.SetItemsProcessed(state.iterations() * kSize * kSize * kSize);
}
BENCHMARK(BM_LabelMapToTissues)->Unit(benchmark::kMillisecond);

void BM_TissueGradient(benchmark::State& state)
{
	Log::setConsoleLevel(100);
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("The tissue gradient is made on the GPU and there is no OpenGL context.");
		return;
	}
	auto map = makeLabelMap();
	for (auto _ : state)
	{
		state.PauseTiming();
		// A fresh object has no gradient yet. Making it is kept out of the time, which covers the
		// gradient alone.
		UltrasoundSimulationHybrid algorithm(map.get(), nullptr);
		state.ResumeTiming();
		if (!algorithm.computeGradient())
		{
			state.SkipWithError("The tissue gradient could not be made.");
			break;
		}
		// OpenGL may return before the GPU is done; waiting here puts the work itself into the
		// time, not just its submission.
		glFinish();
	}
	state.SetItemsProcessed(state.iterations() * kSize * kSize * kSize);
}
BENCHMARK(BM_TissueGradient)->Unit(benchmark::kMillisecond);

void BM_MemoryCopy(benchmark::State& state)
{
	const size_t n = static_cast<size_t>(kSize) * kSize * kSize;
	// Both buffers are filled here, so their memory is already in use when the timing starts.
	std::vector<std::uint8_t> a(n, 1), b(n);
	for (auto _ : state)
	{
		std::memcpy(b.data(), a.data(), n);
		benchmark::DoNotOptimize(b.data());
	}
	// One byte per voxel, so this rate is bytes/s as well as voxels/s.
	state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(n));
}
BENCHMARK(BM_MemoryCopy)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
