// 3D scan conversion of one 200 x 128 x 96 scanline volume onto the default
// Cartesian grid: on the CPU with 1 and 2 threads, by the compute program and
// by the fragment program, all as voxels/s in the same run.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversion3D.h"

#include <benchmark/benchmark.h>
#include <omp.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Runs one synthetic scanline volume through the same conversion class with four settings, and
// reports output voxels per second of wall time. The input is a smooth sine pattern between 28 and
// 228, so it never wraps in a byte. Each benchmark run builds its own input and converter, then
// reuses that converter over its iterations.
std::unique_ptr<SharedImageSet> scanlineVolume()
{
	const Eigen::Vector3i n(200, 128, 96);
	std::shared_ptr<MemImage> image = MemImage::create(ImageDescriptor(UByte, n, 1));
	auto* data = static_cast<uint8_t*>(image->data());
	for (int z = 0; z < n.z(); ++z)
		for (int y = 0; y < n.y(); ++y)
			for (int x = 0; x < n.x(); ++x)
				data[(static_cast<size_t>(z) * n.y() + y) * n.x() + x] = static_cast<uint8_t>(128 + 100 * std::sin(0.1 * x + 0.07 * y + 0.05 * z));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::move(image)));
	set->setModality(Data::Ultrasound);
	return set;
}

// The order matters: comparisons treat everything up to Cpu2 as CPU and everything from Compute on
// as needing an OpenGL context.
enum Backend
{
	Cpu1,
	Cpu2,
	Compute,
	Fragment
};

void BM_ScanConversion3D(benchmark::State& state)
{
	const auto backend = static_cast<Backend>(state.range(0));
	if (backend >= Compute && !GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	auto input = scanlineVolume();
	ScanConversion3D conversion(input.get());
	conversion.forceCPU = backend <= Cpu2;
	conversion.useGlApproximation = backend == Fragment;
	// The OpenMP thread count outlives this function, so it is saved here and put back after the
	// loop. A failure inside the loop therefore breaks rather than returns.
	const int threads = omp_get_max_threads();
	omp_set_num_threads(backend == Cpu1 ? 1 : 2);
	double voxels = 0.0;
	for (auto _ : state)
	{
		conversion.compute();
		auto output = conversion.takeOutput().extractFirstImage();
		if (conversion.status() != Algorithm::Success || !output)
		{
			state.SkipWithError("The conversion failed.");
			break;
		}
		// Reading the result back belongs to the conversion's cost.
		benchmark::DoNotOptimize(output->mem(0)->data());
		// Counted from the actual output, because the conversion chooses the grid size itself.
		voxels += static_cast<double>(output->get(0)->descriptor().numberOfValues());
	}
	omp_set_num_threads(threads);
	state.counters["voxels/s"] = benchmark::Counter(voxels, benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_ScanConversion3D)->ArgName("backend")->Arg(Cpu1)->Arg(Cpu2)->Arg(Compute)->Arg(Fragment)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

BENCHMARK_MAIN();
