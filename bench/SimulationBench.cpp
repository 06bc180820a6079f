// The GPU ultrasound simulation for 20 frames of 256 x 256 from a 128^3
// volume: extraction (one quad per frame) and the B-mode model (one draw per
// row), beside a plain OpenMP CPU loop of the same model in the same run;
// and LC2 per frame on the CPU and on the GPU. All report frames/s.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/gl/GlImage.h"
#include "sdk/reg/LC2.h"
#include "sdk/reg/SimilarityMeasureLC2_GPU.h"
#include "us/simulation/GlUltrasoundSimulation.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>

#include <cmath>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// The volume's edge is 128 * 0.5 = 64 mm and the frame's 256 * 0.2 = 51.2 mm, so a centred frame
// lies inside a centred volume with about 6 mm to spare on each side. Growing the frame or the
// poses past that would make rays sample outside the volume.
constexpr int kVolume = 128;    // voxels of 0.5 mm
constexpr double kVoxel = 0.5;
constexpr int kFrames = 20;
constexpr int kFrame = 256;     // pixels of 0.2 mm
constexpr double kPixel = 0.2;

// Pose of frame i, used both for the sweep's tracking and by the CPU loop, so both models cut the
// same planes. Dividing by kFrames - 1 makes t reach both ends: frame 0 is tilted by -10 degrees
// at z = -15 mm, frame 19 by +10 degrees at z = +15 mm. It needs at least two frames.
Eigen::Matrix4d framePose(int i)
{
	const double t = static_cast<double>(i) / (kFrames - 1);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 3>(0, 0) = Eigen::AngleAxisd((-10.0 + 20.0 * t) * M_PI / 180.0, Eigen::Vector3d::UnitX()).toRotationMatrix();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(0.0, 0.0, -15.0 + 30.0 * t);
	return m;
}

struct Scene
{
	std::unique_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSweep> sweep;
};

// Built on the first call and kept until exit, so the raw pointers handed to the simulation stay
// valid. The callers fetch it before their timed loop, which keeps the construction out of the
// figures.
Scene& scene()
{
	static Scene s = [] {
		Scene made;
		ImageDescriptor desc(5121, kVolume, kVolume, kVolume, 1);
		desc.setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		// A repeatable pattern instead of random numbers, so each run samples the same data: voxel
		// 0 gets 40, voxel 1 gets 40 + 39 = 79.
		for (size_t v = 0; v < desc.numberOfValues(); ++v)
			image->pointer()[v] = static_cast<uint8_t>(40 + ((v * 2654435761u) >> 26));
		made.volume = std::make_unique<SharedImageSet>();
		made.volume->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		made.sweep = std::make_unique<UltrasoundSweep>();
		auto tracking = std::make_unique<TrackingSequence>();
		ImageDescriptor frame(5121, kFrame, kFrame, 1, 1);
		frame.setSpacing(Eigen::Vector3d(kPixel, kPixel, 1.0), true);
		// One image made from a descriptor alone stands in for all 20 frames. The loop adds an
		// image and a pose together, which keeps frame i and tracking sample i paired.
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

// To be called after the timed loop, when the iteration count is final. The counter holds the
// total of frames and the library divides it by the measured time.
void setFrames(benchmark::State& state, int frames)
{
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(frames) * state.iterations(), benchmark::Counter::kIsRate);
}

// Body of both GPU benchmarks, which differ only in the attenuation they pass. The context has to
// be current before the simulation is constructed; without one the run is skipped and the loop is
// not entered.
void runGpu(benchmark::State& state, float attenuation)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	Scene& s = scene();
	GlUltrasoundSimulation sim(s.volume.get(), s.sweep.get());
	sim.setDownsampling(1);
	sim.setAttenuation(attenuation);
	sim.setSimilarityMeasure(2);
	sim.simulate();    // builds the program and uploads the volume
	for (auto _ : state)
		benchmark::DoNotOptimize(sim.simulate());
	setFrames(state, kFrames);
}

void BM_ExtractionGpu(benchmark::State& state) { runGpu(state, 0.f); }
void BM_SimulationGpuRowByRow(benchmark::State& state) { runGpu(state, 0.5f); }

// The same model on the CPU: every column marched from the transducer down.
void BM_SimulationCpuOpenMP(benchmark::State& state)
{
	Scene& s = scene();
	const MemImage* mem = s.volume->get(0)->mem();
	// Takes a world point into the volume's image space first, then to voxel coordinates, which is
	// what interpolatedValue is given below.
	const Eigen::Matrix4d worldToPixel = mem->descriptor().imageToPixelMatrix() * s.volume->matrix(0).inverse();
	std::vector<float> frames(static_cast<size_t>(kFrames) * kFrame * kFrame);
	const float attenuation = 0.5f, gain = 0.5f;
	const double rowDepth = kPixel;
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		// One job is one column of one frame, 20 * 256 = 5120 in all; job 300 is frame 1, column
		// 44. Columns share no state and write separate pixels, so they need no locking. The rows
		// within a column depend on the ones above and must stay in order.
		for (int job = 0; job < kFrames * kFrame; ++job)
		{
			const int f = job / kFrame, x = job % kFrame;
			const Eigen::Matrix4d m = worldToPixel * framePose(f);
			// Half the distance between the outer pixel centres, 0.5 * 255 * 0.2 = 25.5 mm, which
			// puts the frame's origin at its middle.
			const double half = 0.5 * (kFrame - 1) * kPixel;
			// The full beam enters at the top. A negative `above` means that there is no previous
			// sample yet; real samples are at least 0, so the two can't be confused.
			double transmission = 1.0, above = -1.0;
			for (int y = 0; y < kFrame; ++y)
			{
				const Eigen::Vector3d p = (m * Eigen::Vector4d(x * kPixel - half, y * kPixel - half, 0, 1)).head<3>();
				const double i2 = mem->interpolatedValue(p) / 255.0;
				// The first row is compared with itself, so the frame's upper edge gives no
				// reflection of its own.
				const double i1 = above < 0.0 ? i2 : above;
				const double sum = i1 + i2;
				// The guard avoids 0 / 0 where both samples are black. With i1 = 0.2 and i2 = 0.6
				// the contrast is 0.4 / 0.8 = 0.5, and 0.25 of the beam is reflected.
				const double contrast = sum > 1e-6 ? (i2 - i1) / sum : 0.0;
				const double reflected = contrast * contrast;
				const double echo = std::clamp(gain * transmission * (reflected + 0.25 * i2), 0.0, 1.0);
				frames[(static_cast<size_t>(f) * kFrame + y) * kFrame + x] = static_cast<float>(echo);
				// Updated after the echo, so a row's losses weaken only the rows below it.
				// Attenuation alone costs exp(-0.5 * 0.2 * 0.1), about 1 % a row.
				transmission *= (1.0 - reflected) * std::exp(-attenuation * rowDepth * 0.1);
				above = i2;
			}
		}
		benchmark::DoNotOptimize(frames.data());
	}
	setFrames(state, kFrames);
}

// Four interleaved floats per pixel from fixed formulas, so the CPU and the GPU measure are timed
// on identical input.
TypedImage<float> lc2Frame()
{
	TypedImage<float> frame(ImageDescriptor(5126, kFrame, kFrame, 1, 4));
	for (size_t i = 0; i < static_cast<size_t>(kFrame) * kFrame; ++i)
	{
		frame.pointer()[i * 4] = static_cast<float>(std::sin(0.01 * i));
		frame.pointer()[i * 4 + 1] = static_cast<float>(std::cos(0.013 * i));
		frame.pointer()[i * 4 + 2] = static_cast<float>(std::abs(std::sin(0.02 * i)));
		frame.pointer()[i * 4 + 3] = 1.f;
	}
	return frame;
}

void BM_LC2Cpu(benchmark::State& state)
{
	const TypedImage<float> frame = lc2Frame();
	for (auto _ : state)
		benchmark::DoNotOptimize(LC2::compute(9, frame));
	setFrames(state, 1);
}

void BM_LC2Gpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	TypedImage<float> frame = lc2Frame();
	// Made once before the loop, so the timing covers the measure and not the creation of the
	// image.
	auto gl = std::make_shared<GlImage>(Eigen::Vector3i(kFrame, kFrame, 1), 4, 5126, frame.pointer());
	SharedImage image(gl);
	SimilarityMeasureLC2_GPU lc2;
	for (auto _ : state)
		benchmark::DoNotOptimize(lc2.compute(image));
	setFrames(state, 1);
}

}    // namespace

// The iteration count is fixed here instead of being chosen by the library. Rates use wall time,
// because the main thread's CPU time would miss the OpenMP workers and the GPU.
BENCHMARK(BM_ExtractionGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SimulationGpuRowByRow)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_SimulationCpuOpenMP)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_LC2Cpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);
BENCHMARK(BM_LC2Gpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

BENCHMARK_MAIN();
