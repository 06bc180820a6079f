// The hybrid simulation as a user runs it: whole sweeps at the default
// settings, in frames/s, with the convolution off and on; and the stages
// after the tracer (gain, envelope, compression, 8-bit frame) in samples/s
// beside a plain copy of the same buffer, all in the same run.
#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <memory>
#include <random>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kAcross = 96;      // voxels in x and z, 0.5 mm each
constexpr int kRows = 200;       // voxels in depth
constexpr double kVoxel = 0.5;
constexpr int kSweepFrames = 4;

/// Layers of fat, muscle, liver and bone, and a sweep of linear frames of
/// 40 x 80 mm stepping through them along z.
struct Scene
{
	std::unique_ptr<SharedImageSet> volume;
	std::unique_ptr<UltrasoundSweep> sweep;

	Scene()
	{
		Log::setConsoleLevel(100);
		ImageDescriptor desc(UByte, kAcross, kRows, kAcross, 1);
		desc.setSpacing(Eigen::Vector3d::Constant(kVoxel), true);
		auto image = MemImage::create(desc);
		auto* p = static_cast<std::uint8_t*>(image->data());
		for (int z = 0; z < kAcross; ++z)
			for (int y = 0; y < kRows; ++y)
				for (int x = 0; x < kAcross; ++x)
				{
					// The sine tilts the layers across x, by up to 3 mm: where it is 1, muscle
					// starts at 17 mm instead of 20.
					const double mm = y * kVoxel + 3.0 * std::sin(x * kVoxel / 8.0);
					p[(static_cast<size_t>(z) * kRows + y) * kAcross + x] =
					    static_cast<std::uint8_t>(mm < 20 ? Fat : mm < 60 ? Muscle : mm < 90 ? Liver : Bone);
				}
		volume = std::make_unique<SharedImageSet>();
		volume->setModality(Data::Label);
		volume->add(std::shared_ptr<MemImage>(std::move(image)));

		sweep = std::make_unique<UltrasoundSweep>();
		auto tracking = std::make_unique<TrackingSequence>();
		ImageDescriptor frame(UByte, 160, 320, 1, 1);
		frame.setSpacing(Eigen::Vector3d(0.25, 0.25, 1.0), true);
		for (int i = 0; i < kSweepFrames; ++i)
		{
			sweep->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(frame))));
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			// The four poses lie at z = -6, -2, 2 and 6 mm. One pose is added for each image, in
			// the same order, so that frame i and pose i belong together.
			pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.0, -10.0, -6.0 + 4.0 * i);
			tracking->add(pose);
		}
		sweep->addTracking(std::move(tracking));
		auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		// In pixels: 79.5 is the middle of columns 0 to 159 and -0.5 the upper edge of row 0. With
		// width 160 and depth 320 the geometry covers the whole image, 40 x 80 mm.
		geometry->setOffset(Eigen::Vector2d(79.5, -0.5));
		geometry->setWidth(160);
		geometry->setDepth(320);
		sweep->setFrameGeometry(std::move(geometry));
	}
};

Scene& scene()
{
	static Scene s;
	return s;
}

void BM_HybridSweep(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Repository_TalvorenUS programs;
	// Registered by address and removed before the function ends; a failure in the loop therefore
	// breaks out instead of returning.
	Resource::addRepository(&programs);
	Scene& s = scene();
	UltrasoundSimulationHybrid simulation(s.volume.get(), s.sweep.get());
	// 0 turns the convolution off; 2 runs it in two sub-runs.
	simulation.convolutionParallelRuns = static_cast<int>(state.range(0));
	simulation.compute();    // gradient and scatter textures outside the timing
	// Drops the sweep of the warm-up run, so the loop only hands out its own.
	simulation.takeOutput();
	for (auto _ : state)
	{
		simulation.compute();
		if (simulation.status() != Algorithm::Success)
		{
			state.SkipWithError("The simulation failed.");
			break;
		}
		benchmark::DoNotOptimize(simulation.takeOutput());
	}
	Resource::removeRepository(&programs);
	// Each iteration simulates the whole sweep, so items are frames, 4 per iteration.
	state.SetItemsProcessed(state.iterations() * kSweepFrames);
	state.SetLabel(state.range(0) ? "frames/s, defaults (convolution in 2 sub-runs)" : "frames/s, defaults without convolution");
}
BENCHMARK(BM_HybridSweep)->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

/// One frame of echo values at the default size, as the tracer leaves it.
std::vector<float> echoFrame(const UltrasoundSimulationHybrid& simulation)
{
	std::vector<float> frame(static_cast<size_t>(simulation.linesCount) * simulation.axialSamplePoints);
	// The fixed seed gives every stage the same echo values, so their times compare.
	std::mt19937 random(7);
	// Rate 50 means a mean of 0.02: many weak echoes and a few strong ones.
	std::exponential_distribution<float> speckle(50.0f);
	for (float& v : frame)
		v = speckle(random);
	return frame;
}

// The values serve as benchmark arguments and as indices into names, so a new stage needs its
// label at the same position, and a new last stage a new end of the DenseRange below.
enum Stage
{
	Copy,
	Gain,
	Envelope,
	Compression,
	EightBit,
};

void BM_HybridPostProcessing(benchmark::State& state)
{
	const auto stage = static_cast<Stage>(state.range(0));
	// Only the 8-bit stage asks for a context here, so a machine without OpenGL skips that one
	// alone.
	if (stage == EightBit && !GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Scene& s = scene();
	UltrasoundSimulationHybrid simulation(s.volume.get(), nullptr);
	// There is no sweep to take a frame size from, so the slice gets the 40 x 80 mm of the sweep's
	// frames by hand.
	simulation.slice().setWidth(40.0);
	simulation.slice().setHeight(80.0);
	const std::vector<float> source = echoFrame(simulation);
	const auto lines = static_cast<unsigned>(simulation.linesCount);
	const auto samples = static_cast<unsigned>(simulation.axialSamplePoints);
	// A reference to the simulation's own frame, not a copy: logCompress takes no argument, so the
	// values have to be put there for it.
	std::vector<float>& buffer = simulation.rfFrame();
	std::vector<double> line(samples);
	for (auto _ : state)
	{
		buffer = source;    // every stage starts from the tracer's values, the copy included
		switch (stage)
		{
		case Copy: break;
		case Gain: simulation.TGC(buffer.data()); break;
		case Envelope:
			for (unsigned l = 0; l < lines; ++l)
			{
				for (unsigned k = 0; k < samples; ++k)
					line[k] = buffer[static_cast<size_t>(k) * lines + l];
				simulation.envelopeDetectionConv(line.data(), samples, static_cast<unsigned>(simulation.hilbertLength));
				for (unsigned k = 0; k < samples; ++k)
					buffer[static_cast<size_t>(k) * lines + l] = static_cast<float>(line[k]);
			}
			break;
		case Compression: simulation.logCompress(); break;
		case EightBit: simulation.scanlinesToFrame(buffer.data()); break;
		}
		benchmark::DoNotOptimize(buffer.data());
		// Makes the compiler treat the buffer as read, so that the writes of the plain copy are
		// not dropped.
		benchmark::ClobberMemory();
	}
	state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(source.size()));
	static const char* const names[] = {"samples/s, plain copy of the buffer", "samples/s, copy + gain (TGC)",
	                                    "samples/s, copy + envelope (Hilbert filter)", "samples/s, copy + compression",
	                                    "samples/s, copy + 8-bit linear frame"};
	state.SetLabel(names[stage]);
}
// The range includes both ends, so it runs every stage, with the plain copy first as the base to
// subtract.
BENCHMARK(BM_HybridPostProcessing)->DenseRange(Copy, EightBit)->UseRealTime();

}    // namespace

BENCHMARK_MAIN();
