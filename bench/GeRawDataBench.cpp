// GE raw data into raw sets beside the bandwidth bound, in the same run: a
// 200-frame IQ movie (float, 2 channels, 256 scanlines of 512 samples) in a
// data set in memory, read by the GE movie reader into a raw set (each frame
// turned a quarter so that scanlines run down the image), beside a plain copy
// of the same bytes into one buffer per frame.
//
// Counters: frames/s of both sides and their time ratio (reader / copy).
#include "sdk/dicom/DatasetModuleList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tools/phantom/GeMovieWriter.h"
#include "us/dicom/UltrasoundGEModule.h"
#include "us/sweep/RawDataComponent.h"

#include <benchmark/benchmark.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <dcmtk/dcmdata/dcelem.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

using namespace Talvoren;

namespace {

constexpr int frames = 200, samples = 512, scanlines = 256, sampleSize = 8;
constexpr size_t frameBytes = size_t(samples) * scanlines * sampleSize;

using Clock = std::chrono::steady_clock;

std::unique_ptr<DcmDataset> movieDataset()
{
	using P = Tools::GeMovieWriter::Parameter;
	std::vector<uint8_t> bytes(frameBytes * frames);
	for (size_t i = 0; i < bytes.size() / 4; ++i)
	{
		const float v = float(i % 1000) * 0.5f;
		std::memcpy(bytes.data() + i * 4, &v, 4);
	}
	Tools::GeMovieWriter::SimplexMovie s;
	s.parameters = {P::ints("GridSize", {samples, scanlines}), P::unsignedInt("SampleSize", sampleSize), P::text("SampleType", "IQ")};
	s.frameData = {std::move(bytes)};
	Tools::GeMovieWriter::Movie m;
	m.simplexMovies = {std::move(s)};
	Tools::GeMovieWriter::MovieGroup g;
	g.movies = {std::move(m)};
	auto dataset = std::make_unique<DcmDataset>();
	Tools::GeMovieWriter::write(*dataset, {g});
	return dataset;
}

void BM_GeIqMovieIntoRawSets(benchmark::State& state)
{
	const auto dataset = movieDataset();
	DcmElement* element = nullptr;
	dataset->findAndGetElement(DcmTagKey(0x7FE1, 0x1060), element, OFTrue);
	Uint8* source = nullptr;
	element->getUint8Array(source);

	double readerSeconds = 0.0, copySeconds = 0.0;
	for (auto _ : state)
	{
		SharedImageSet bmode;
		bmode.add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(UByte, 64, 64))));
		Dicom::DatasetModuleList list(dataset.get());
		Dicom::UltrasoundGEModule module(list);
		const auto t0 = Clock::now();
		auto further = module.loadMovies(bmode);
		const auto t1 = Clock::now();
		const auto* raw = bmode.components().get<US::RawDataComponent>();
		if (!raw || raw->size() != 1 || (*raw)[0].size() != frames)
			state.SkipWithError("the movie did not load");
		benchmark::DoNotOptimize(further);

		std::vector<std::unique_ptr<uint8_t[]>> copies;
		copies.reserve(frames);
		const auto t2 = Clock::now();
		for (int f = 0; f < frames; ++f)
		{
			copies.emplace_back(new uint8_t[frameBytes]);
			std::memcpy(copies.back().get(), source + size_t(f) * frameBytes, frameBytes);
		}
		const auto t3 = Clock::now();
		benchmark::DoNotOptimize(copies.data());
		readerSeconds += std::chrono::duration<double>(t1 - t0).count();
		copySeconds += std::chrono::duration<double>(t3 - t2).count();
	}
	const double n = double(state.iterations()) * frames;
	state.counters["reader_frames_per_s"] = n / readerSeconds;
	state.counters["copy_frames_per_s"] = n / copySeconds;
	state.counters["reader_over_copy"] = readerSeconds / copySeconds;
}
BENCHMARK(BM_GeIqMovieIntoRawSets)->Unit(benchmark::kMillisecond)->Iterations(3);

}    // namespace

BENCHMARK_MAIN();
