// Recognising the scanner's depth preset on grabbed frames: `match` of a
// 1920 x 1080 RGB frame against 10 templates (none matching, so every one is
// compared), over the whole screen and over a depth label of 240 x 48
// pixels, in frames/s (the video rate, 30 frames/s, is the figure to reach)
// and matches/s; beside it in the same run a memcmp of the same regions of
// 10 templates equal to the frame (so that every byte is read), the least
// any comparison of those regions costs. `match` reads every fifth row
// (its parameter 0.2), memcmp every row.
#include "sdk/lib/ImageTemplate.h"
#include "sdk/lib/TypedImage.h"
#include "us/display/FrameGrabbingPresets.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kTemplates = 10;

std::unique_ptr<MemImage> screen(int k)
{
	auto image = std::make_unique<TypedImage<unsigned char>>(ImageDescriptor(UByte, kWidth, kHeight, 1, 3));
	unsigned char* p = image->pointer();
	for (int i = 0; i < kWidth * kHeight * 3; ++i)
		p[i] = static_cast<unsigned char>((i * 13 + k * 101 + (i / 7919) * k) % 230 + 10);
	return image;
}

/// The region: the whole screen (range 0) or a depth label (range 1).
Eigen::Vector4i region(const benchmark::State& state)
{
	return state.range(0) == 0 ? Eigen::Vector4i(0, 0, kWidth, kHeight) : Eigen::Vector4i(1600, 60, 1840, 108);
}

void BM_MatchAgainstTenTemplates(benchmark::State& state)
{
	const Eigen::Vector4i box = region(state);
	FrameGrabbingPresets presets;
	for (int k = 0; k < kTemplates; ++k)
	{
		auto t = std::make_unique<ImageTemplate>(screen(k + 1), ImageTemplate::NormalisedCrossCorrelation, 0.2);
		t->addRegion({"", box.head<2>(), box.tail<2>()});
		presets.addTemplate(std::move(t), nullptr, 40.0 + k * 10.0);
	}
	const auto frame = screen(0);
	for (auto _ : state)
		benchmark::DoNotOptimize(presets.match(frame.get()));
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["matches/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTemplates, benchmark::Counter::kIsRate);
	state.SetLabel(state.range(0) == 0 ? "whole screen" : "depth label");
}
BENCHMARK(BM_MatchAgainstTenTemplates)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_MemcmpOfTheSameRegions(benchmark::State& state)
{
	const Eigen::Vector4i box = region(state);
	// Templates equal to the frame, so that memcmp reads every byte as a match must.
	std::unique_ptr<MemImage> templates[kTemplates];
	for (int k = 0; k < kTemplates; ++k)
		templates[k] = screen(0);
	const auto frame = screen(0);
	const std::size_t rowBytes = static_cast<std::size_t>(box[2] - box[0]) * 3;
	for (auto _ : state)
	{
		int equal = 0;
		for (const auto& t : templates)
			for (int y = box[1]; y < box[3]; ++y)
			{
				const std::size_t at = frame->index(box[0], y);
				equal += std::memcmp(static_cast<const unsigned char*>(t->data()) + at, static_cast<const unsigned char*>(frame->data()) + at, rowBytes) == 0;
			}
		benchmark::DoNotOptimize(equal);
	}
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
	state.counters["matches/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * kTemplates, benchmark::Counter::kIsRate);
	state.SetLabel(state.range(0) == 0 ? "whole screen" : "depth label");
}
BENCHMARK(BM_MemcmpOfTheSameRegions)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}    // namespace

BENCHMARK_MAIN();
