// Per-pixel cost of the frame geometries' inside test and scanline mapping over
// a 640 x 480 frame, reported as time per pixel (the "s/pixel" counter) and pixels/s.
#include "us/sweep/FrameGeometryCircular.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryConvexSteered.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"

#include <benchmark/benchmark.h>

#include <memory>

using namespace Talvoren::US;

namespace {

// Loop bounds of both benchmarks and factors of the per-pixel figures, so one iteration covers 640
// * 480 = 307200 pixels. The geometries below have their numbers set by hand for this frame and do
// not follow a change here.
constexpr int kWidth = 640;
constexpr int kHeight = 480;

// The kind is the benchmark argument. Its numbering is shared with kKindNames and the DenseRange
// registrations, so a new kind has to be added in all three; any number without a case of its own
// yields the circular geometry.
std::unique_ptr<FrameGeometry> makeKind(int kind)
{
	switch (kind)
	{
		case 0:
		{
			auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
			// 319.5 is the middle of the pixel columns, (0 + 639) / 2.
			g->setOffset({319.5, -0.5});
			g->setWidth(500);
			g->setDepth(470);
			g->setSteeringAngle(8);
			return g;
		}
		case 1:
		{
			auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
			g->setOffset({319.5, 30});
			g->setShortRadius(80);
			g->setLongRadius(520);
			g->setOpeningAngle(35);
			return g;
		}
		case 2:
		{
			auto g = std::make_unique<FrameGeometryConvexSteered>(CoordinateSystem::Pixel);
			g->setOffset({319.5, 30});
			g->setShortRadius(80);
			g->setLongRadius(520);
			g->setOpeningAngle(35);
			g->setSteeringAngle(10);
			return g;
		}
		case 3:
		{
			auto g = std::make_unique<FrameGeometrySector>(CoordinateSystem::Pixel);
			g->setOffset({319.5, 5});
			g->setShortRadius(10);
			g->setLongRadius(470);
			g->setOpeningAngle(40);
			g->setBottomCurvature(0.6);
			return g;
		}
		default:
		{
			auto g = std::make_unique<FrameGeometryCircular>(CoordinateSystem::Pixel);
			// The middle of the frame in both directions, (0 + 639) / 2 and (0 + 479) / 2; the
			// long radius of 230 stays below the 239.5 rows on either side.
			g->setOffset({319.5, 239.5});
			g->setShortRadius(20);
			g->setLongRadius(230);
			return g;
		}
	}
}

// Indexed by the raw argument without a range check, so the order must match the cases of
// makeKind.
const char* kKindNames[] = {"linear", "convex", "steered_convex", "sector", "circular"};

// Call after the timing loop, when iterations() holds the final count. The inverted rate is time
// over pixels: 10 iterations in 0.03072 s are 3072000 pixels, hence 10 ns each.
void reportPerPixel(benchmark::State& state)
{
	state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
	// Seconds per pixel, printed with an SI prefix: "s/pixel=12.3n" is 12.3 ns.
	state.counters["s/pixel"] = benchmark::Counter(static_cast<double>(state.iterations()) * kWidth * kHeight,
	                                               benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void containsOverFrame(benchmark::State& state)
{
	const auto geometry = makeKind(static_cast<int>(state.range(0)));
	state.SetLabel(kKindNames[state.range(0)]);
	for (auto _ : state)
	{
		// Counting the hits and handing over the total keeps the compiler from dropping the
		// contains() calls as unused.
		int inside = 0;
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
				inside += geometry->contains({x, y});
		benchmark::DoNotOptimize(inside);
	}
	reportPerPixel(state);
}

// Frame to scanline layout, the direction a scan conversion evaluates per output pixel.
void transformOverFrame(benchmark::State& state)
{
	const auto geometry = makeKind(static_cast<int>(state.range(0)));
	state.SetLabel(kKindNames[state.range(0)]);
	for (auto _ : state)
	{
		double sum = 0.0;
		for (int y = 0; y < kHeight; ++y)
			for (int x = 0; x < kWidth; ++x)
				sum += geometry->transformPoint({x, y}, FrameGeometry::ScanConvertedToPrescan).x();
		benchmark::DoNotOptimize(sum);
	}
	reportPerPixel(state);
}

}    // namespace

// DenseRange includes both ends, giving five runs here. Without UseRealTime the rates are based on
// CPU time.
BENCHMARK(containsOverFrame)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);
// The circular kind has no scanline layout.
BENCHMARK(transformOverFrame)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
