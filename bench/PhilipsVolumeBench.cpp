// Philips 3D scanline volumes beside their bounds, each in the same run:
// - 20 volumes of 256 x 128 x 96 in a data set in memory, read by the
//   handler (tables, decompression, dimension estimate on the first frame,
//   copies, zero bounds, crop and mirroring, ECG-free) beside plain zlib
//   `uncompress` of the same chunks into one buffer;
// - the dimension estimate of one such volume beside one FFT of its length;
// - two volumes of 512 x 256 x 256 (32 MiB each, a file of a few hundred KB):
//   the process's peak memory while the handler reads them, against the
//   decompressed bytes (peak growth / volumes; the dimension estimate's
//   working memory on the first frame is most of what lies above 1), and
//   per sample of the first frame beside the figure the handler counts
//   before it reads.
//
// Counters: volumes/s and MB/s (decompressed bytes) of both sides and the
// time ratios (handler / uncompress, estimate / FFT).
#include "sdk/core/StageClock.h"
#include "sdk/lib/CpuFFT.h"
#include "sdk/lib/SharedImageSet.h"
#include "tools/phantom/PhilipsVolumeWriter.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"
#include "us/dicom/VolumeDimensionEstimate.h"

#include <benchmark/benchmark.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdatset.h>
#include <zlib.h>

#include <chrono>
#include <complex>
#include <fstream>
#include <vector>

using namespace Talvoren;
using Tools::PhilipsVolumeWriter;

namespace {

constexpr int volumes = 20, samples = 256, lateral = 128, elevational = 96;
constexpr size_t volumeBytes = size_t(samples) * lateral * elevational;

using Clock = std::chrono::steady_clock;

void BM_PhilipsVolumesBesideUncompress(benchmark::State& state)
{
	std::vector<std::vector<uint8_t>> raw;
	std::vector<int32_t> times;
	for (int i = 0; i < volumes; ++i)
	{
		raw.push_back(PhilipsVolumeWriter::tissueLikeVolume(samples, lateral, elevational, 100 + i));
		times.push_back(1000 * i);
	}
	const auto entries = PhilipsVolumeWriter::volumeEntries(raw, times);
	DcmDataset dataset;
	PhilipsVolumeWriter::addBlock(dataset, Talvoren::US::PhilipsScanlineVolumeDatasetHandler::volumeDataType,
		PhilipsVolumeWriter::makeBlock(entries, false));
	PhilipsVolumeWriter::Geometry geometry;
	geometry.start1 = 19.6;
	geometry.end = 98.0;
	geometry.lateral1 = -0.6;
	geometry.lateral2 = 0.6;
	geometry.elevation1 = 0.5;
	geometry.elevation2 = -0.5;
	PhilipsVolumeWriter::addGeometry(dataset, geometry);

	double handlerSeconds = 0.0, zlibSeconds = 0.0;
	std::vector<uint8_t> buffer(volumeBytes);
	for (auto _ : state)
	{
		const auto t0 = Clock::now();
		auto set = Talvoren::US::PhilipsScanlineVolumeDatasetHandler::loadScanlineVolumes(dataset, nullptr);
		const auto t1 = Clock::now();
		if (!set || set->size() != volumes)
			state.SkipWithError("the volumes did not load");
		benchmark::DoNotOptimize(set);
		const auto t2 = Clock::now();
		for (const auto& entry : entries)
		{
			uLongf length = static_cast<uLongf>(buffer.size());
			if (uncompress(buffer.data(), &length, entry.payload.data(), static_cast<uLong>(entry.payload.size())) != Z_OK)
				state.SkipWithError("uncompress failed");
			benchmark::DoNotOptimize(buffer.data());
		}
		const auto t3 = Clock::now();
		handlerSeconds += std::chrono::duration<double>(t1 - t0).count();
		zlibSeconds += std::chrono::duration<double>(t3 - t2).count();
	}
	const double n = double(state.iterations()) * volumes;
	const double megabytes = n * double(volumeBytes) / 1e6;
	state.counters["handler_volumes_per_s"] = n / handlerSeconds;
	state.counters["handler_MB_per_s"] = megabytes / handlerSeconds;
	state.counters["uncompress_volumes_per_s"] = n / zlibSeconds;
	state.counters["uncompress_MB_per_s"] = megabytes / zlibSeconds;
	state.counters["handler_over_uncompress"] = handlerSeconds / zlibSeconds;
}
BENCHMARK(BM_PhilipsVolumesBesideUncompress)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DimensionEstimateBesideOneFft(benchmark::State& state)
{
	const auto bytes = PhilipsVolumeWriter::tissueLikeVolume(samples, lateral, elevational, 7);
	const std::vector<double> values(bytes.begin(), bytes.end());
	double estimateSeconds = 0.0, fftSeconds = 0.0;
	for (auto _ : state)
	{
		const auto t0 = Clock::now();
		const Eigen::Vector3i dims = Talvoren::US::estimateVolumeDimensions(bytes.data(), static_cast<int>(bytes.size()));
		const auto t1 = Clock::now();
		if (dims != Eigen::Vector3i(samples, lateral, elevational))
			state.SkipWithError("the estimate missed the dimensions");
		std::vector<std::complex<double>> spectrum;
		const auto t2 = Clock::now();
		CpuFFT::toFrequencyDomain(values, spectrum);
		const auto t3 = Clock::now();
		benchmark::DoNotOptimize(spectrum.data());
		estimateSeconds += std::chrono::duration<double>(t1 - t0).count();
		fftSeconds += std::chrono::duration<double>(t3 - t2).count();
	}
	const double n = double(state.iterations());
	state.counters["estimate_per_s"] = n / estimateSeconds;
	state.counters["fft_per_s"] = n / fftSeconds;
	state.counters["estimate_over_fft"] = estimateSeconds / fftSeconds;
}
BENCHMARK(BM_DimensionEstimateBesideOneFft)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PhilipsLargeVolumesPeakMemory(benchmark::State& state)
{
	constexpr int bigSamples = 512, bigLateral = 256, bigElevational = 256, count = 2;
	constexpr double bigBytes = double(bigSamples) * bigLateral * bigElevational;
	DcmDataset dataset;
	std::size_t stored = 0;
	{
		std::vector<std::vector<uint8_t>> raw;
		for (int i = 0; i < count; ++i)
			raw.push_back(PhilipsVolumeWriter::tissueLikeVolume(bigSamples, bigLateral, bigElevational, 300 + i));
		const auto entries = PhilipsVolumeWriter::volumeEntries(raw, {0, 1000});
		for (const auto& entry : entries)
			stored += entry.payload.size();
		PhilipsVolumeWriter::addBlock(dataset, Talvoren::US::PhilipsScanlineVolumeDatasetHandler::volumeDataType,
			PhilipsVolumeWriter::makeBlock(entries, false));
	}
	double growth = 0.0, seconds = 0.0;
	for (auto _ : state)
	{
		// Writing 5 resets the kernel's peak to the memory resident now.
		std::ofstream("/proc/self/clear_refs") << "5";
		const double before = StageClock::processMemory().resident;
		const auto t0 = Clock::now();
		auto set = Talvoren::US::PhilipsScanlineVolumeDatasetHandler::loadScanlineVolumes(dataset, nullptr);
		seconds += std::chrono::duration<double>(Clock::now() - t0).count();
		if (!set || set->size() != count)
			state.SkipWithError("the volumes did not load");
		growth = std::max(growth, StageClock::processMemory().peak - before);
	}
	state.counters["stored_MB"] = double(stored) / 1e6;
	state.counters["volumes_MiB"] = count * bigBytes / 1048576.0;
	state.counters["peak_growth_MiB"] = growth / 1048576.0;
	state.counters["peak_over_volumes"] = growth / (count * bigBytes);
	// Bytes a sample of the first frame: what the run took, and what the
	// handler counts before it reads (all volumes and the estimate beside
	// them), which must stay above it.
	state.counters["peak_per_sample"] = growth / bigBytes;
	state.counters["counted_per_sample"] =
		(count * bigBytes + double(Talvoren::US::estimateWorkingBytes(static_cast<std::uint64_t>(bigBytes)))) / bigBytes;
	state.counters["seconds"] = seconds / double(state.iterations());
}
BENCHMARK(BM_PhilipsLargeVolumesPeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

}    // namespace

BENCHMARK_MAIN();
