// Bone segmentation of a whole sweep: a phantom recording of 160 frames of the
// convex probe, through the shipped bone model.
// - `compute` (best slice, propagation, outlier rating) at slice step 1 and 5,
//   in frames of the sweep per second;
// - beside it, in the same run, the model's prediction alone on the same 160
//   frames: at step 1 the sweep costs the predictions plus the detection and
//   refinement of every frame; at step 5 about a fifth of the predictions.
#include "sdk/core/Resource.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/learning/BoneSegmentationAlgorithm.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

using namespace Talvoren;

namespace {

struct BoneSweepBenchData
{
	BoneSweepBenchData()
	{
		Resource::addRepository(&repository);
		Tools::FreehandRecording::Settings settings;
		settings.seed = 4711;
		settings.frames = 160;
		const Tools::FreehandRecording recording(settings);
		auto tracking = std::make_unique<TrackingSequence>();
		const auto& probe = recording.probe();
		for (int f = 0; f < recording.frames(); ++f)
		{
			ImageDescriptor descriptor(PixelType::UByte, probe.width(), probe.height(), 1, 1);
			descriptor.setSpacing(Eigen::Vector3d(probe.pixelSpacing(), probe.pixelSpacing(), 1.0), true);
			auto image = std::make_shared<TypedImage<std::uint8_t>>(descriptor);
			const std::vector<std::uint8_t> pixels = recording.renderFrame(f);
			std::copy(pixels.begin(), pixels.end(), image->pointer());
			sweep.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)), 0.04 * f);
			tracking->add(recording.recordedImageToWorld(f), 0.04 * f, 1.0);
		}
		sweep.addTracking(std::move(tracking));
		sweep.setUseTimestamps(true);
	}
	~BoneSweepBenchData() { Resource::removeRepository(&repository); }

	Repository_TalvorenUSModels repository;
	US::UltrasoundSweep sweep;
};

BoneSweepBenchData& boneSweepBenchData()
{
	static BoneSweepBenchData data;
	return data;
}

void BM_BoneSweepCompute(benchmark::State& state)
{
	BoneSweepBenchData& data = boneSweepBenchData();
	for (auto _ : state)
	{
		US::BoneSegmentationAlgorithm bone({&data.sweep});
		bone.sliceStep = static_cast<int>(state.range(0));
		bone.compute();
		benchmark::DoNotOptimize(bone.bestSlice());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(data.sweep.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BoneSweepPredictionAlone(benchmark::State& state)
{
	BoneSweepBenchData& data = boneSweepBenchData();
	US::BoneSegmentationBaseAlgorithm bone(data.sweep);
	if (!bone.init())
	{
		state.SkipWithError("the bone model could not be loaded");
		return;
	}
	for (auto _ : state)
		for (int i = 0; i < data.sweep.size(); ++i)
		{
			bone.setCurrentFrame(data.sweep.getShared(i));
			bone.updatePrediction();
			benchmark::DoNotOptimize(bone.currentPrediction());
		}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(data.sweep.size()) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_BoneSweepCompute)->Arg(1)->Arg(5)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_BoneSweepPredictionAlone)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK_MAIN();
