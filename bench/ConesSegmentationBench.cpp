// The shipped cone-phantom model labelling 256 x 256 frames (0.5 mm pixels,
// the model's own, so the resampling keeps their size) through
// MachineLearningModel::predict, in frames/s, beside one plain pass over the
// same pixels (a threshold into a label map) in the same run: the ratio is
// what the model costs per frame over merely touching its pixels. libtorch
// runs on one thread.
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "tools/phantom/ConeRecording.h"

#include <benchmark/benchmark.h>

#include <algorithm>

using namespace Talvoren;

namespace {

constexpr int kConesSide = 256;
constexpr int kConesFrames = 8;

/// Frames of a cone sweep, each copied into the top-left of a 256 x 256 frame.
std::unique_ptr<SharedImageSet> conesBenchFrames()
{
	Tools::ConeRecording::Settings settings;
	settings.sweeps = 1;
	settings.frames = kConesFrames;
	const Tools::ConeRecording recording(settings);
	auto set = std::make_unique<SharedImageSet>();
	for (int f = 0; f < kConesFrames; ++f)
	{
		const auto rendered = recording.renderFrame(0, f).image;
		auto image = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, kConesSide, kConesSide));
		std::fill(image->pointer(), image->pointer() + kConesSide * kConesSide, uint8_t(0));
		for (int y = 0; y < std::min(kConesSide, rendered->height()); ++y)
			for (int x = 0; x < std::min(kConesSide, rendered->width()); ++x)
				image->pointer()[y * kConesSide + x] = rendered->pointer()[y * rendered->width() + x];
		image->setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
		set->add(std::static_pointer_cast<MemImage>(image));
	}
	return set;
}

void BM_ConesModelSegmentation(benchmark::State& state)
{
	if (auto torch = ML::Engine::find("torch"))
		torch->setThreadCount(1);
	auto model = ML::MachineLearningModel::create(TALVOREN_SOURCE_DIR "/us/resources/models/ConesCalibration.yaml", -1);
	if (!model)
	{
		state.SkipWithError("The model cannot be created.");
		return;
	}
	const auto input = conesBenchFrames();
	// TorchScript profiles and optimises a module in its first runs.
	for (int i = 0; i < 2; ++i)
		model->predict(*input);
	for (auto _ : state)
	{
		auto result = model->predict(*input);
		if (!result)
		{
			state.SkipWithError("The prediction failed.");
			return;
		}
		benchmark::DoNotOptimize(result.get());
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kConesFrames, benchmark::Counter::kIsRate);
}

void BM_ConesPlainPass(benchmark::State& state)
{
	const auto input = conesBenchFrames();
	std::vector<uint8_t> labels(static_cast<size_t>(kConesSide) * kConesSide);
	for (auto _ : state)
	{
		for (int f = 0; f < kConesFrames; ++f)
		{
			const auto* image = static_cast<const TypedImage<uint8_t>*>(input->mem(f));
			const uint8_t* p = image->pointer();
			for (size_t i = 0; i < labels.size(); ++i)
				labels[i] = p[i] > 150 ? 1 : (p[i] > 40 ? 2 : 0);
			benchmark::DoNotOptimize(labels.data());
		}
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kConesFrames, benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_ConesModelSegmentation)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ConesPlainPass)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK_MAIN();
