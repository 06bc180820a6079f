// Per-frame processing of grabbed video on one thread: processFrame on
// 1920 x 1080 RGB screens with crop, colour threshold, fan mask and duplicate
// removal (frames/s; the video rate is 30), beside a plain crop-and-gray
// loop over the same screens in the same run.
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Times processFrame against a bare crop and grayscale conversion, both cycling through the same
// eight synthetic RGB screens. screens() builds them once and keeps them, so both sides read
// identical pixels. The fan's box feeds the processor's linear geometry on one side and the crop
// rectangle on the other, which keeps the compared areas alike.
constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr int kDistinct = 8;
// The fan's box on the screen.
constexpr int kX0 = 400, kY0 = 120, kX1 = 1519, kY1 = 1019;

std::shared_ptr<TypedImage<unsigned char>> screen(int k)
{
	auto image = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, kWidth, kHeight, 1, 3));
	unsigned char* p = image->pointer();
	for (int i = 0; i < kWidth * kHeight; ++i)
	{
		const int x = i % kWidth, y = i / kWidth;
		// Values run from 10 to 239. The offset k * 101 modulo 230 differs for all eight screens,
		// so each gray pixel changes from screen to screen and duplicate removal meets no repeated
		// neighbour.
		const auto gray = static_cast<unsigned char>((i * 13 + k * 101) % 230 + 10);
		// The patch lies inside the fan's box. Its channels differ by at least 20, above the
		// threshold of 18 set in BM_ProcessFrame, while gray pixels have equal channels.
		const bool colour = x > 800 && x < 1000 && y > 400 && y < 600;
		p[3 * i] = colour ? 200 : gray;
		p[3 * i + 1] = colour ? 20 : gray;
		p[3 * i + 2] = colour ? 0 : gray;
	}
	return image;
}

const std::vector<std::shared_ptr<TypedImage<unsigned char>>>& screens()
{
	static const auto all = [] {
		std::vector<std::shared_ptr<TypedImage<unsigned char>>> s;
		for (int k = 0; k < kDistinct; ++k)
			s.push_back(screen(k));
		return s;
	}();
	return all;
}

void BM_ProcessFrame(benchmark::State& state)
{
	ProcessUltrasound processor;
	// This call to screens() builds the images before the timed loop. The geometry gets the box's
	// top centre, (959.5, 120).
	processor.updateGeometry(FrameGeometryUtils::createLinear(CoordinateSystem::Pixel, screens()[0]->descriptor(),
	                                                          Eigen::Vector2d(0.5 * (kX0 + kX1), kY0), kX1 - kX0, kY1 - kY0, 0.0, true),
	                         -1.0);
	ProcessUltrasoundParameters p;
	p.applyCrop = true;
	p.applyMask = true;
	p.removeColorThreshold = 18;
	processor.setParameters(p);
	processor.setRemoveDuplicates(true);
	std::size_t k = 0;
	for (auto _ : state)
	{
		auto r = processor.processFrame(*screens()[k++ % kDistinct]);
		benchmark::DoNotOptimize(r.get());
	}
	state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_CropAndGrayBaseline(benchmark::State& state)
{
	std::size_t k = 0;
	for (auto _ : state)
	{
		// Both edges belong to the box, hence the + 1: 1519 - 400 + 1 = 1120 columns and 900 rows.
		auto cropped = ImageProcessing::createCropped(*screens()[k++ % kDistinct],
		                                              ImageProcessing::CropSize{Eigen::Vector3i(kX1 - kX0 + 1, kY1 - kY0 + 1, 1)},
		                                              Eigen::Vector3i(kX0, kY0, 0));
		auto gray = ImageProcessing::createGrayscale(*cropped, -1, 0);
		benchmark::DoNotOptimize(gray.get());
	}
	state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

}    // namespace

BENCHMARK(BM_ProcessFrame)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_CropAndGrayBaseline)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
