// Cutting a 256^3 volume along 200 frames of 256 x 256, on the GPU and, in
// the same run, by a plain trilinear lookup on the CPU (OpenMP over frames).
// Both report frames/s and frame pixels/s, so the figures compare directly.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/ShaderSources.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Times the same set of oblique cuts through one volume in two ways. A scene built on first use
// holds a noise volume and a sweep whose frames carry only a size and a pose. The GPU run hands
// both to the reslicing algorithm, while the CPU run takes the volume from the scene and computes
// the poses again with the function that filled the sweep's tracking. Pose and size constants
// therefore have to stay common to both, or the two rates no longer describe the same cut.
constexpr int kVolume = 256;        // voxels per side, 0.5 mm each
constexpr double kVoxel = 0.5;
constexpr int kFrames = 200;
constexpr int kFrame = 256;         // pixels per side, 0.4 mm each
constexpr double kPixel = 0.4;

// Tilt and position run linearly with the index: frame 0 has -15° about x at z = -40 mm, frame 199
// has +15° at z = +40 mm. The divisor kFrames - 1 makes the last frame reach the end, so there
// must be at least two frames.
Eigen::Matrix4d framePose(int i)
{
	const double t = static_cast<double>(i) / (kFrames - 1);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd((-15.0 + 30.0 * t) * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(0.0, 0.0, -40.0 + 80.0 * t);
	return m;
}

struct Scene
{
	std::unique_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSweep> sweep;
};

Scene& scene()
{
	static Scene s = [] {
		Scene made;
		ImageDescriptor desc(5121, kVolume, kVolume, kVolume, 1);
		desc.setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		// Bits 24 to 31 of the product give noise that repeats identically in each run: v = 1
		// gives 158, v = 2 gives 60.
		for (size_t v = 0; v < desc.numberOfValues(); ++v)
			image->pointer()[v] = static_cast<uint8_t>((v * 2654435761u) >> 24);
		made.volume = std::make_unique<SharedImageSet>();
		made.volume->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		made.sweep = std::make_unique<UltrasoundSweep>();
		auto tracking = std::make_unique<TrackingSequence>();
		ImageDescriptor frame(5121, kFrame, kFrame, 1, 1);
		frame.setSpacing(Eigen::Vector3d(kPixel, kPixel, 1.0), true);
		// All 200 entries share this one image, since the sweep's frames supply only size and
		// spacing; the cut differs by the pose added beside each entry.
		auto placeholder = std::make_shared<SharedImage>(frame);
		for (int i = 0; i < kFrames; ++i)
		{
			made.sweep->add(placeholder);
			tracking->add(framePose(i));
		}
		made.sweep->addTracking(std::move(tracking));
		return made;
	}();
	return s;
}

void setCounters(benchmark::State& state)
{
	// kIsRate divides by the elapsed time, so the totals cover all iterations and this must be
	// called after the loop.
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
	state.counters["pixels/s"] =
	    benchmark::Counter(static_cast<double>(kFrames) * kFrame * kFrame * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ResliceGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	Scene& s = scene();
	s.volume->get(0)->gl();    // the upload is not part of the cut
	for (auto _ : state)
	{
		VolumeReslicingAlgorithm algorithm(s.volume.get(), s.sweep.get());
		algorithm.compute();
		if (algorithm.status() != Algorithm::Success)
		{
			state.SkipWithError("Reslicing failed.");
			return;
		}
		auto resliced = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
		// Reading the last frame back waits for the GPU to finish.
		std::vector<unsigned char> last = resliced->get(kFrames - 1)->gl()->download();
		benchmark::DoNotOptimize(last.data());
	}
	setCounters(state);
}

void BM_ResliceCpuTrilinear(benchmark::State& state)
{
	Scene& s = scene();
	const uint8_t* voxels = static_cast<const uint8_t*>(s.volume->mem(0)->data());
	const ImageDescriptor& desc = s.volume->img(0)->descriptor();
	// Read right to left: world to the volume's image coordinates, then to voxel indices.
	const Eigen::Matrix4d worldToPixel = desc.imageToPixelMatrix() * s.volume->matrix(0).inverse();
	std::vector<uint8_t> frames(static_cast<size_t>(kFrames) * kFrame * kFrame);
	for (auto _ : state)
	{
#pragma omp parallel for schedule(dynamic, 4)
		for (int f = 0; f < kFrames; ++f)
		{
			const Eigen::Matrix4d m = worldToPixel * framePose(f);
			// 0.5 · 255 · 0.4 = 51 mm, from the frame's centre to the centre of its outermost
			// pixel, not to its edge.
			const double half = 0.5 * (kFrame - 1) * kPixel;
			// One pixel step along each frame axis in voxels, 0.4 / 0.5 = 0.8 long, which spares a
			// matrix product per pixel.
			const Eigen::Vector3d ex = m.block<3, 1>(0, 0) * kPixel, ey = m.block<3, 1>(0, 1) * kPixel;
			const Eigen::Vector3d origin = (m * Eigen::Vector4d(-half, -half, 0, 1)).head<3>();
			uint8_t* out = frames.data() + static_cast<size_t>(f) * kFrame * kFrame;
			for (int y = 0; y < kFrame; ++y)
				for (int x = 0; x < kFrame; ++x)
				{
					const Eigen::Vector3d p = origin + x * ex + y * ey;
					const Eigen::Vector3d lo = p.array().floor();
					// All eight neighbours must exist: a coordinate of 254.9 has floor 254 and
					// passes, 255.0 would need index 256 and gives 0.
					if ((lo.array() < 0).any() || (lo.array() + 1 >= kVolume).any())
					{
						out[y * kFrame + x] = 0;
						continue;
					}
					const Eigen::Vector3d w = p - lo;
					const size_t base = (static_cast<size_t>(lo.z()) * kVolume + static_cast<size_t>(lo.y())) * kVolume + static_cast<size_t>(lo.x());
					const size_t row = kVolume, plane = static_cast<size_t>(kVolume) * kVolume;
					const uint8_t* c = voxels + base;
					auto lerp = [](double a, double b, double t) { return a + (b - a) * t; };
					// Two bilinear blends in neighbouring z planes, then one between them; adding
					// 0.5 before the cast rounds to nearest.
					const double near = lerp(lerp(c[0], c[1], w.x()), lerp(c[row], c[row + 1], w.x()), w.y());
					const double far = lerp(lerp(c[plane], c[plane + 1], w.x()), lerp(c[plane + row], c[plane + row + 1], w.x()), w.y());
					out[y * kFrame + x] = static_cast<uint8_t>(lerp(near, far, w.z()) + 0.5);
				}
		}
		benchmark::DoNotOptimize(frames.data());
	}
	setCounters(state);
}

}    // namespace

// Wall time is needed because the main thread's CPU time leaves out the OpenMP workers and the
// GPU.
BENCHMARK(BM_ResliceCpuTrilinear)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ResliceGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
