// Freehand compounding on the GPU (direct and backward reconstruction) and,
// in the same run, by a simple nearest-neighbour forward splat on the CPU
// (OpenMP over frames), on two sweeps: 300 synthetic frames of 512 x 512 at
// 0.3 mm voxels, and a 210-frame sweep made of the sample recording
// SpinePhantomFreehand (21 frames of 820 x 616) laid ten times one after the
// other along its path, at 0.5 mm voxels. Each reports frames/s and output
// voxels/s, so the figures compare directly.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "us/compounding/GlSweepCompounding.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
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

// The 210-frame sweep: SpinePhantomFreehand ten times, each copy moved on by
// the recording's length along its path, with frames of its own (copies of
// the pixels), tracked by index in world coordinates. Null without the
// sample file (TALVOREN_SAMPLE_DATA, else ../shared/data beside the checkout).
std::unique_ptr<UltrasoundSweep> makeSpineSweep()
{
	const char* folder = std::getenv("TALVOREN_SAMPLE_DATA");
	const std::filesystem::path data = folder && *folder ? std::filesystem::path(folder)
	                                                     : std::filesystem::path(TALVOREN_SOURCE_DIR) / ".." / "shared" / "data";
	const std::filesystem::path file = data / "tracked-us" / "SpinePhantomFreehand.igs.mha";
	if (!std::filesystem::exists(file))
		return nullptr;
	auto recording = US::Test::importSpinePhantom(file);
	if (!recording || recording->size() < 2)
		return nullptr;
	const int n = recording->size();
	const Eigen::Vector3d first = recording->matrix(0).block<3, 1>(0, 3);
	const Eigen::Vector3d last = recording->matrix(n - 1).block<3, 1>(0, 3);
	const Eigen::Vector3d onward = (last - first) * static_cast<double>(n) / static_cast<double>(n - 1);
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int copy = 0; copy < 10; ++copy)
		for (int i = 0; i < n; ++i)
		{
			const TypedImage<uint8_t>* pixels = recording->typed(i);
			sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(*pixels))));
			Eigen::Matrix4d m = recording->matrix(i);
			m.block<3, 1>(0, 3) += copy * onward;
			tracking->add(m);
		}
	sweep->addTracking(std::move(tracking));
	return sweep;
}

UltrasoundSweep* spineSweep()
{
	static std::unique_ptr<UltrasoundSweep> sweep = makeSpineSweep();
	return sweep.get();
}

// Sweep 0: the synthetic one at 0.3 mm; 1: the spine sweep at 0.5 mm.
struct BenchSweep
{
	UltrasoundSweep* sweep = nullptr;
	double spacing = 0.0;
};

BenchSweep benchSweep(int which)
{
	if (which == 0)
		return {&sharedSweep(), kSpacing};
	return {spineSweep(), 0.5};
}

void BM_Compound(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	const BenchSweep bench = benchSweep(static_cast<int>(state.range(0)));
	if (!bench.sweep)
	{
		state.SkipWithError("SpinePhantomFreehand.igs.mha is not in the sample data folder.");
		return;
	}
	// One untimed run first: the frames' GPU cache, kept with the sweep, is
	// then built (it is shared by all modes), as in an application that has
	// shown the sweep before compounding it.
	{
		GlSweepCompounding warmUp(*bench.sweep);
		warmUp.setMode(static_cast<GlSweepCompounding::Mode>(state.range(1)));
		warmUp.setSpacing(bench.spacing);
		warmUp.setVerbose(false);
		warmUp.compute();
	}
	double voxels = 0.0;
	for (auto _ : state)
	{
		GlSweepCompounding algorithm(*bench.sweep);
		algorithm.setMode(static_cast<GlSweepCompounding::Mode>(state.range(1)));
		algorithm.setSpacing(bench.spacing);
		algorithm.setVerbose(false);
		algorithm.compute();
		if (algorithm.status() != Algorithm::Success)
		{
			state.SkipWithError("Compounding failed.");
			return;
		}
		auto volume = algorithm.takeOutput().extractFirstImage();
		// Reading the volume back waits for the GPU to finish.
		std::vector<unsigned char> all(volume->get(0)->gl()->byteSize());
		volume->get(0)->gl()->download(all.data());
		voxels = static_cast<double>(volume->img(0)->descriptor().dimensions().cast<double>().prod());
		benchmark::DoNotOptimize(all.data());
	}
	const double frames = static_cast<double>(bench.sweep->size());
	state.counters["frames/s"] = benchmark::Counter(frames * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels/s"] = benchmark::Counter(voxels * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels"] = voxels;
}

// Each frame pixel goes to its nearest voxel of an axis-aligned box; holes
// stay empty. The simplest forward method, as a yardstick.
void BM_CompoundCpuSplat(benchmark::State& state)
{
	const BenchSweep bench = benchSweep(static_cast<int>(state.range(0)));
	if (!bench.sweep)
	{
		state.SkipWithError("SpinePhantomFreehand.igs.mha is not in the sample data folder.");
		return;
	}
	UltrasoundSweep& sweep = *bench.sweep;
	const double spacing = bench.spacing;
	const int frames = sweep.size();
	const ImageDescriptor& frame = sweep.img(0)->descriptor();
	const int width = frame.width(), height = frame.height();
	const Eigen::Vector2d pixel = frame.spacing().head<2>();
	const Eigen::Vector2d half = 0.5 * Eigen::Vector2d(width - 1, height - 1).cwiseProduct(pixel);
	Eigen::Vector3d lo = Eigen::Vector3d::Constant(1e30), hi = Eigen::Vector3d::Constant(-1e30);
	std::vector<Eigen::Matrix4d> poses;
	for (int i = 0; i < frames; ++i)
	{
		poses.push_back(sweep.matrix(i));
		for (double x : {-half.x(), half.x()})
			for (double y : {-half.y(), half.y()})
			{
				const Eigen::Vector3d p = (poses.back() * Eigen::Vector4d(x, y, 0, 1)).head<3>();
				lo = lo.cwiseMin(p);
				hi = hi.cwiseMax(p);
			}
	}
	const Eigen::Vector3i dims = ((hi - lo) / spacing).array().ceil().cast<int>() + 1;
	const size_t count = static_cast<size_t>(dims.x()) * dims.y() * dims.z();
	std::vector<uint8_t> volume(count);
	for (auto _ : state)
	{
		std::fill(volume.begin(), volume.end(), uint8_t(0));
#pragma omp parallel for schedule(dynamic, 4)
		for (int f = 0; f < frames; ++f)
		{
			const uint8_t* pixels = sweep.typed(f)->pointer();
			const Eigen::Matrix4d& m = poses[static_cast<size_t>(f)];
			const Eigen::Vector3d ex = m.block<3, 1>(0, 0) * pixel.x() / spacing;
			const Eigen::Vector3d ey = m.block<3, 1>(0, 1) * pixel.y() / spacing;
			const Eigen::Vector3d origin = ((m * Eigen::Vector4d(-half.x(), -half.y(), 0, 1)).head<3>() - lo) / spacing;
			for (int y = 0; y < height; ++y)
				for (int x = 0; x < width; ++x)
				{
					const Eigen::Vector3d v = origin + x * ex + y * ey;
					const int i = static_cast<int>(std::lround(v.x())), j = static_cast<int>(std::lround(v.y())),
					          k = static_cast<int>(std::lround(v.z()));
					if (i < 0 || j < 0 || k < 0 || i >= dims.x() || j >= dims.y() || k >= dims.z())
						continue;
					std::atomic_ref<uint8_t>(volume[(static_cast<size_t>(k) * dims.y() + j) * dims.x() + i])
					    .store(pixels[static_cast<size_t>(y) * width + x], std::memory_order_relaxed);
				}
		}
		benchmark::DoNotOptimize(volume.data());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels/s"] = benchmark::Counter(static_cast<double>(count) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["voxels"] = static_cast<double>(count);
}

}    // namespace

// sweep 0: 300 synthetic frames at 0.3 mm; sweep 1: SpinePhantomFreehand x 10 (210 frames) at 0.5 mm.
BENCHMARK(BM_CompoundCpuSplat)->ArgName("sweep")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_Compound)
    ->ArgNames({"sweep", "mode"})
    ->Args({0, 0})
    ->Args({0, 8})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

BENCHMARK_MAIN();
