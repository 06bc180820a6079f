// Scan conversion of 200 frames of 256 scan lines x 1024 samples into
// 640 x 480 B-mode frames: on the GPU (ScanConversion), by the older
// conversion's CPU loop (one atan2 and one square root per pixel), and by a
// CPU loop over a table of four neighbours and weights per output pixel,
// computed once for the fan. All three report frames/s in the same run, so
// their ratios can be read off directly.
#include "bench/BenchShaderSources.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/ScanConversion.h"
#include "us/processing/ScanConversionOld.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Converts the same noise frames from scan lines to a fan image by three routes and reports each
// as frames per second. One geometry object describes the fan for the sweep, which feeds the GPU
// route and the lookup table; the older conversion gets a plain image set and the fan's parameters
// by hand. The scene is built once, on first use, and shared by all three. Uploading the frames
// and building the table happen before the timed loops, so the rates leave them out.
constexpr int kFrames = 200;
constexpr int kLines = 256;
constexpr int kSamples = 1024;
constexpr int kWidth = 640;
constexpr int kHeight = 480;
constexpr double kShortRadius = 20.0;
constexpr double kLongRadius = 80.0;
// Degrees to one side of the centre line. The geometry's opening angle is given this value, the
// older conversion twice it, 70.
constexpr double kHalfAngle = 35.0;

// A convex fan centred in a 640 x 480 image at 0.15 mm.
std::unique_ptr<FrameGeometryConvex> fan()
{
	auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Image);
	g->setShortRadius(kShortRadius);
	g->setLongRadius(kLongRadius);
	g->setOpeningAngle(kHalfAngle);
	// Height of the short arc's outer ends below the apex: 20 · cos 35° = 16.38 mm. The fan thus
	// spans 16.38 to 80 mm, with its middle at 48.19, and the offset becomes -48.19 + 20 = -28.19
	// mm. It is 63.6 mm high and 91.8 mm wide, which fits the 72 x 96 mm image.
	const double top = kShortRadius * std::cos(kHalfAngle * M_PI / 180.0);
	g->setOffset({0.0, -0.5 * (top + kLongRadius) + kShortRadius});
	ImageDescriptor bmode(UByte, kWidth, kHeight, 1, 1);
	bmode.setSpacing(Eigen::Vector3d(0.15, 0.15, 1.0), true);
	g->setImgDesc(bmode);
	ImageDescriptor prescan(UByte, kLines, kSamples, 1, 1);
	// The samples divide the 60 mm between the radii, about 0.059 mm each.
	prescan.setSpacing(Eigen::Vector3d(1.0, (kLongRadius - kShortRadius) / kSamples, 1.0), true);
	g->setImgDescPrescan(prescan);
	return g;
}

// Both sets hold the same frame objects, so all three routes read identical pixels.
struct Scene
{
	std::unique_ptr<UltrasoundSweep> sweep;
	std::unique_ptr<SharedImageSet> polar;
};

Scene& scene()
{
	static Scene s = [] {
		Scene made;
		auto geometry = fan();
		made.sweep = std::make_unique<UltrasoundSweep>();
		made.polar = std::make_unique<SharedImageSet>();
		made.polar->setModality(Data::Ultrasound);
		for (int i = 0; i < kFrames; ++i)
		{
			auto image = std::make_shared<TypedImage<uint8_t>>(geometry->imgDescPrescan());
			// The shift by 977 per frame makes the frames differ: value 0 of frame 1 equals value
			// 977 of frame 0.
			for (size_t v = 0; v < image->descriptor().numberOfValues(); ++v)
				image->pointer()[v] = static_cast<uint8_t>(((v + 977u * static_cast<size_t>(i)) * 2654435761u) >> 24);
			auto frame = std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image));
			made.sweep->add(frame);
			made.polar->add(frame);
		}
		auto metadata = std::make_unique<UltrasoundMetadata>();
		// Marks the frames as still being scan lines, the state the conversion starts from.
		metadata->scanConverted = false;
		made.sweep->components().add(std::move(metadata));
		// Moves the geometry away, so it has to follow the loop that reads its prescan descriptor.
		made.sweep->setFrameGeometry(std::move(geometry));
		return made;
	}();
	return s;
}

void setCounters(benchmark::State& state)
{
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(kFrames) * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_ScanConversionGpu(benchmark::State& state)
{
	if (!GL::ContextManager::get().makeCurrent())
	{
		state.SkipWithError("No OpenGL context.");
		return;
	}
	Bench::addPluginShaderSources();
	Scene& s = scene();
	for (int i = 0; i < kFrames; ++i)
		s.sweep->get(i)->gl();    // the upload is not part of the conversion
	for (auto _ : state)
	{
		// Constructed anew in each iteration, so whatever set-up the conversion does per object is
		// part of its time.
		ScanConversion conversion(s.sweep.get());
		conversion.compute();
		if (conversion.status() != Algorithm::Success)
		{
			state.SkipWithError("Scan conversion failed.");
			return;
		}
		auto bmode = conversion.takeOutput().extractFirstImage();
		// Reading the last frame back waits for the GPU to finish.
		std::vector<unsigned char> last = bmode->get(kFrames - 1)->gl()->download();
		benchmark::DoNotOptimize(last.data());
	}
	setCounters(state);
}

void BM_ScanConversionOldCpuLoop(benchmark::State& state)
{
	Scene& s = scene();
	for (auto _ : state)
	{
		ScanConversionOld conversion(s.polar.get());
		conversion.setConvexParameters(2.0 * kHalfAngle, kShortRadius);
		conversion.setUseGPU(false);
		conversion.setOutDim({kWidth, kHeight});
		conversion.compute();
		if (conversion.status() != Algorithm::Success)
		{
			state.SkipWithError("The CPU loop failed.");
			return;
		}
		auto output = conversion.takeOutput();
		benchmark::DoNotOptimize(output.size());
	}
	setCounters(state);
}

// Per output pixel: the offset of its top-left neighbour in the scan-line
// frame (-1 outside the fan) and the four bilinear weights.
struct LookupTable
{
	std::vector<int> offsets;
	std::vector<float> weights;
};

// Asks the geometry for each pixel's normalised position among the scan lines, so the trigonometry
// is paid once rather than per frame. Pixels outside 0 to 1 keep the offset -1 and zero weights
// from the initial fill.
LookupTable buildTable(const FrameGeometry& geometry)
{
	LookupTable table;
	table.offsets.assign(static_cast<size_t>(kWidth) * kHeight, -1);
	table.weights.assign(4 * static_cast<size_t>(kWidth) * kHeight, 0.f);
	const ImageDescriptor& bmode = geometry.imgDesc();
	for (int y = 0; y < kHeight; ++y)
		for (int x = 0; x < kWidth; ++x)
		{
			const Eigen::Vector3d p = bmode.pixelToImage(Eigen::Vector3d(x, y, 0));
			const Eigen::Vector2d uv = geometry.transformPoint(p.head<2>(), FrameGeometry::ScanConvertedToPrescan);
			if (uv.minCoeff() < 0.0 || uv.maxCoeff() > 1.0)
				continue;
			const double px = std::min(uv.x() * (kLines - 1), kLines - 1.001);
			const double py = std::min(uv.y() * (kSamples - 1), kSamples - 1.001);
			const int i = static_cast<int>(px);
			const int j = static_cast<int>(py);
			const float fx = static_cast<float>(px - i);
			const float fy = static_cast<float>(py - j);
			const size_t o = static_cast<size_t>(y) * kWidth + static_cast<size_t>(x);
			// The largest offset is 1022 · 256 + 254 = 261886; its diagonal neighbour, 257 further
			// on, is 262143, the last value of the frame.
			table.offsets[o] = j * kLines + i;
			// The weights sum to 1, and their order must match the neighbours read in the timed
			// loop: same line, next line, then both one sample deeper.
			table.weights[4 * o + 0] = (1 - fx) * (1 - fy);
			table.weights[4 * o + 1] = fx * (1 - fy);
			table.weights[4 * o + 2] = (1 - fx) * fy;
			table.weights[4 * o + 3] = fx * fy;
		}
	return table;
}

void BM_ScanConversionCpuLookupTable(benchmark::State& state)
{
	Scene& s = scene();
	const LookupTable table = buildTable(s.sweep->frameGeometry());
	// The pointers are collected up front, so the parallel loop touches only raw memory.
	std::vector<const uint8_t*> inputs;
	for (int i = 0; i < kFrames; ++i)
		inputs.push_back(static_cast<const uint8_t*>(s.sweep->mem(i)->data()));
	std::vector<uint8_t> frames(static_cast<size_t>(kFrames) * kWidth * kHeight);
	for (auto _ : state)
	{
#pragma omp parallel for schedule(static)
		// Each frame costs the same, since all use one table, so a static split balances; each
		// thread writes only its own frames' slices.
		for (int f = 0; f < kFrames; ++f)
		{
			const uint8_t* in = inputs[static_cast<size_t>(f)];
			uint8_t* out = frames.data() + static_cast<size_t>(f) * kWidth * kHeight;
			for (size_t o = 0; o < static_cast<size_t>(kWidth) * kHeight; ++o)
			{
				const int offset = table.offsets[o];
				if (offset < 0)
				{
					out[o] = 0;
					continue;
				}
				const uint8_t* c = in + offset;
				const float* w = &table.weights[4 * o];
				// Adding 0.5 rounds to nearest, and as the weights sum to 1 the result stays
				// within a byte.
				out[o] = static_cast<uint8_t>(w[0] * c[0] + w[1] * c[1] + w[2] * c[kLines] + w[3] * c[kLines + 1] + 0.5f);
			}
		}
		benchmark::DoNotOptimize(frames.data());
	}
	setCounters(state);
}

}    // namespace

// Three fixed iterations each, in wall time, so that GPU and OpenMP work counts in full.
BENCHMARK(BM_ScanConversionGpu)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScanConversionOldCpuLoop)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ScanConversionCpuLookupTable)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

BENCHMARK_MAIN();
