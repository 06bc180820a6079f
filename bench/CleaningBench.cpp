// Cleaning grabbed video, each beside its baseline in the same run:
// duplicate removal over 600 RGB screens of 800 x 600 (frames/s) beside a
// memcmp of consecutive frames, and Doppler extraction (Mpixel/s) beside a
// memcpy of the same bytes.
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/ExtractDoppler.h"
#include "us/processing/RemoveDuplicateFrames.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// The 600 frames are 200 runs of three equal screens. Holding only 40 distinct screens of 1.44 MB
// takes about 58 MB instead of 864 MB.
constexpr int kWidth = 800;
constexpr int kHeight = 600;
constexpr int kFrames = 600;
constexpr int kDistinct = 40;    // screens held in memory; each grabbed 3 times in a row

// Makes screen k as interleaved RGB, the same for the same k.
std::shared_ptr<TypedImage<unsigned char>> screen(int k)
{
	auto image = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, kWidth, kHeight, 1, 3));
	unsigned char* p = image->pointer();
	for (int i = 0; i < kWidth * kHeight; ++i)
	{
		// Gray values lie between 10 and 239. The offset k * 101 modulo 230 differs for all 40
		// screens, so any two differ at every gray pixel: pixel 0 is 10, 111 and 212 for k = 0, 1
		// and 2.
		const auto gray = static_cast<unsigned char>((i * 13 + k * 101) % 230 + 10);
		// A coloured box over a part of the screen, as colour Doppler would be.
		const bool colour = (i % kWidth) > 300 && (i % kWidth) < 400 && i / kWidth > 200 && i / kWidth < 300;
		// Outside the box the three channels are equal, so only its 99 x 99 pixels carry colour.
		p[3 * i] = colour ? 200 : gray;
		p[3 * i + 1] = colour ? 20 : gray;
		p[3 * i + 2] = colour ? 0 : gray;
	}
	return image;
}

// Built once and handed out as shared pointers, so filling a set copies no pixels.
const std::vector<std::shared_ptr<SharedImage>>& screens()
{
	static const std::vector<std::shared_ptr<SharedImage>> all = [] {
		std::vector<std::shared_ptr<SharedImage>> s;
		for (int k = 0; k < kDistinct; ++k)
			s.push_back(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(screen(k))));
		return s;
	}();
	return all;
}

void BM_RemoveDuplicateFrames(benchmark::State& state)
{
	for (auto _ : state)
	{
		// The algorithm removes frames from the set, so each iteration needs a fresh one. Filling
		// it is kept out of the measured time.
		state.PauseTiming();
		SharedImageSet set;
		set.setModality(Data::Ultrasound);
		// Each screen comes three times in a row: frames 0 to 2 show screen 0, frames 117 to 119
		// screen 39, and frame 120 starts over with screen 0. Neighbouring runs therefore always
		// differ.
		for (int i = 0; i < kFrames; ++i)
			set.add(screens()[static_cast<std::size_t>(i / 3 % kDistinct)]);
		state.ResumeTiming();
		RemoveDuplicateFrames algorithm(&set);
		algorithm.compute();
		benchmark::DoNotOptimize(set.size());
	}
	state.counters["frames/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Of the 599 comparisons, 400 meet equal frames and must read all 1.44 MB. The other 199 already
// differ in the first byte, where memcmp can stop.
void BM_MemcmpConsecutiveFrames(benchmark::State& state)
{
	const std::size_t bytes = std::size_t(kWidth) * kHeight * 3;
	for (auto _ : state)
	{
		int equal = 0;
		for (int i = 1; i < kFrames; ++i)
			equal += std::memcmp(screens()[static_cast<std::size_t>(i / 3 % kDistinct)]->mem()->data(),
			                     screens()[static_cast<std::size_t>((i - 1) / 3 % kDistinct)]->mem()->data(), bytes) == 0;
		benchmark::DoNotOptimize(equal);
	}
	state.counters["frames/s"] = benchmark::Counter(double(kFrames) * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_ExtractDopplerFrame(benchmark::State& state)
{
	const auto frame = screen(0);
	for (auto _ : state)
	{
		// processFrame hands back newly made images through these pointers and the caller deletes
		// them, so creating and releasing both images is part of the measured time.
		TypedImage<unsigned char>* colour = nullptr;
		TypedImage<unsigned char>* bmode = nullptr;
		ExtractDoppler::processFrame(*frame, &colour, &bmode, nullptr, 18, true);
		benchmark::DoNotOptimize(colour->pointer());
		delete colour;
		delete bmode;
	}
	state.counters["Mpixel/s"] = benchmark::Counter(double(kWidth) * kHeight * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

// Copies the 1,440,000 bytes of one frame into a buffer allocated beforehand.
void BM_MemcpyFrame(benchmark::State& state)
{
	const auto frame = screen(0);
	std::vector<unsigned char> target(std::size_t(kWidth) * kHeight * 3);
	for (auto _ : state)
	{
		std::memcpy(target.data(), frame->pointer(), target.size());
		benchmark::DoNotOptimize(target.data());
		// Makes the compiler treat the copied bytes as read, so it cannot drop the memcpy whose
		// result is otherwise unused.
		benchmark::ClobberMemory();
	}
	state.counters["Mpixel/s"] = benchmark::Counter(double(kWidth) * kHeight * 1e-6 * double(state.iterations()), benchmark::Counter::kIsRate);
}

}    // namespace

// With real time the rate counters divide by elapsed time instead of the main thread's processor
// time, so work done on other threads is judged fairly.
BENCHMARK(BM_RemoveDuplicateFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcmpConsecutiveFrames)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ExtractDopplerFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MemcpyFrame)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
