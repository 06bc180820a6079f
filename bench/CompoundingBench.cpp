// Freehand compounding of 300 frames of 512 x 512 into a volume of 0.3 mm
// voxels, on the GPU (direct and backward reconstruction) and, in the same
// run, by a simple nearest-neighbour forward splat on the CPU (OpenMP over
// frames). Each reports frames/s and output voxels/s, so the figures compare
// directly.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kSize = 512;
constexpr int kFrames = 300;
constexpr double kPixel = 0.15;    // 76.8 mm frames
constexpr double kStep = 0.3;      // mm between frames
constexpr double kSpacing = 0.3;

Eigen::Matrix4d framePose(int i)
{
	// A gentle arc: 10 degrees of tilt over the sweep.
	const double angle = (10.0 * i / kFrames) * M_PI / 180.0;
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitX()).toRotationMatrix();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(0.0, 0.0, kStep * i);
	return m;
}

std::unique_ptr<UltrasoundSweep> makeSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < kFrames; ++i)
	{
		ImageDescriptor desc(5121, kSize, kSize, 1, 1);
		desc.setSpacing(Eigen::Vector3d(kPixel, kPixel, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		for (int y = 0; y < kSize; ++y)
			for (int x = 0; x < kSize; ++x)
				image->pointer()[y * kSize + x] = static_cast<uint8_t>((x * 7 + y * 3 + i) & 0xff);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		tracking->add(framePose(i));
	}
	sweep->addTracking(std::move(tracking));
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(0.5 * (kSize - 1), -0.5));
	fan->setWidth(kSize);
	fan->setDepth(kSize);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

UltrasoundSweep& sharedSweep()
{
	static std::unique_ptr<UltrasoundSweep> sweep = makeSweep();
	return *sweep;
}

void BM_CompoundGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	UltrasoundSweep& sweep = sharedSweep();
	double voxels = 0.0;
	for (auto _ : state)
	{
		GlSweepCompounding algorithm(sweep);
		algorithm.setMode(static_cast<GlSweepCompounding::Mode>(state.range(0)));
		algorithm.setSpacing(kSpacing);
		algorithm.setVerbose(false);
		algorithm.compute();
		if (algorithm.status() != Algorithm::Success)
		{
			state.SkipWithError("Compounding failed.");
			return;
		}
		auto volume = algorithm.takeOutput().extractFirstImage();
		// Reading one voxel back waits for the GPU to finish.
		std::vector<unsigned char> one(volume->get(0)->gl()->byteSize());
		volume->get(0)->gl()->download(one.data());
		voxels = static_cast<double>(volume->img(0)->descriptor().dimensions().cast<double>().prod());
		benchmark::DoNotOptimize(one.data());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels/s"] = benchmark::Counter(voxels * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels"] = voxels;
}

// Each frame pixel goes to its nearest voxel of an axis-aligned box; holes
// stay empty. The simplest forward method, as a yardstick.
void BM_CompoundCpuSplat(benchmark::State& state)
{
	UltrasoundSweep& sweep = sharedSweep();
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e30), hi = Eigen::Vector3d::Constant(-1e30);
	const double half = 0.5 * (kSize - 1) * kPixel;
	std::vector<Eigen::Matrix4d> poses;
	for (int i = 0; i < kFrames; ++i)
	{
		poses.push_back(sweep.matrix(i));
		for (double x : {-half, half})
			for (double y : {-half, half})
			{
				const Eigen::Vector3d p = (poses.back() * Eigen::Vector4d(x, y, 0, 1)).head<3>();
				lo = lo.cwiseMin(p);
				hi = hi.cwiseMax(p);
			}
	}
	const Eigen::Vector3i dims = ((hi - lo) / kSpacing).array().ceil().cast<int>() + 1;
	const size_t count = static_cast<size_t>(dims.x()) * dims.y() * dims.z();
	std::vector<uint8_t> volume(count);
	for (auto _ : state)
	{
		std::fill(volume.begin(), volume.end(), uint8_t(0));
#pragma omp parallel for schedule(dynamic, 4)
		for (int f = 0; f < kFrames; ++f)
		{
			const uint8_t* pixels = sweep.typed(f)->pointer();
			const Eigen::Matrix4d& m = poses[static_cast<size_t>(f)];
			const Eigen::Vector3d ex = m.block<3, 1>(0, 0) * kPixel / kSpacing;
			const Eigen::Vector3d ey = m.block<3, 1>(0, 1) * kPixel / kSpacing;
			const Eigen::Vector3d origin = ((m * Eigen::Vector4d(-half, -half, 0, 1)).head<3>() - lo) / kSpacing;
			for (int y = 0; y < kSize; ++y)
				for (int x = 0; x < kSize; ++x)
				{
					const Eigen::Vector3d v = origin + x * ex + y * ey;
					const int i = static_cast<int>(std::lround(v.x())), j = static_cast<int>(std::lround(v.y())),
					          k = static_cast<int>(std::lround(v.z()));
					if (i < 0 || j < 0 || k < 0 || i >= dims.x() || j >= dims.y() || k >= dims.z())
						continue;
					std::atomic_ref<uint8_t>(volume[(static_cast<size_t>(k) * dims.y() + j) * dims.x() + i])
					    .store(pixels[y * kSize + x], std::memory_order_relaxed);
				}
		}
		benchmark::DoNotOptimize(volume.data());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels"] = static_cast<double>(count);
}

}    // namespace

BENCHMARK(BM_CompoundCpuSplat)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_CompoundGpu)->ArgName("mode")->Arg(0)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

BENCHMARK_MAIN();
