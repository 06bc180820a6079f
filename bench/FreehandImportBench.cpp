// Importing a tracked sequence metafile as a sweep, beside plain zlib
// decompression of the same file's pixel block in the same run. Both report
// MB/s of uncompressed pixel data; the ratio (import / plain) shows what
// parsing the header, building the frames and the tracking costs on top.
// The file is tracked-us/SpinePhantomFreehand.igs.mha of the sample data
// (the folder TALVOREN_SAMPLE_DATA names, else ../shared/data beside the
// checkout); TALVOREN_BENCH_SWEEP names another file. Without it both
// benchmarks are skipped with a line saying so.
#include "sdk/lib/MetaImageHeader.h"
#include "sdk/lib/OwningDataList.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include <zlib.h>

using namespace Talvoren;

namespace {

std::string sweepPath()
{
	if (const char* env = std::getenv("TALVOREN_BENCH_SWEEP"))
		return env;
	const std::string relative = "/tracked-us/SpinePhantomFreehand.igs.mha";
	if (const char* env = std::getenv("TALVOREN_SAMPLE_DATA"); env && *env && std::ifstream(env + relative))
		return env + relative;
	return std::string(TALVOREN_SOURCE_DIR) + "/../shared/data" + relative;
}

std::string cannotRead()
{
	return "Cannot read " + sweepPath() + " (set TALVOREN_SAMPLE_DATA or TALVOREN_BENCH_SWEEP; README: Sample data).";
}

struct FileBytes
{
	std::string bytes;
	std::size_t dataStart = 0;
	std::uint64_t pixelBytes = 0;
};

const FileBytes& fileBytes()
{
	static const FileBytes file = [] {
		FileBytes f;
		std::ifstream in(sweepPath(), std::ios::binary);
		f.bytes.assign(std::istreambuf_iterator<char>(in), {});
		const auto end = MetaImageHeader::findHeaderEnd(f.bytes);
		std::string error;
		if (end)
			if (auto header = MetaImageHeader::parse(std::string_view(f.bytes).substr(0, *end), error))
			{
				f.dataStart = *end;
				f.pixelBytes = header->pixelBytes();
			}
		return f;
	}();
	return file;
}

void BM_PlainZlib(benchmark::State& state)
{
	const FileBytes& file = fileBytes();
	if (file.pixelBytes == 0)
	{
		state.SkipWithError(cannotRead().c_str());
		return;
	}
	std::vector<Bytef> pixels(file.pixelBytes);
	for (auto _ : state)
	{
		// Reading the file belongs to both sides of the comparison.
		std::ifstream in(sweepPath(), std::ios::binary);
		std::string bytes(std::istreambuf_iterator<char>(in), {});
		uLongf size = static_cast<uLongf>(pixels.size());
		const int rc = uncompress(pixels.data(), &size, reinterpret_cast<const Bytef*>(bytes.data() + file.dataStart),
								  static_cast<uLong>(bytes.size() - file.dataStart));
		if (rc != Z_OK)
			state.SkipWithError("The pixel block does not decompress.");
		benchmark::DoNotOptimize(pixels.data());
	}
	state.counters["MB/s"] = benchmark::Counter(double(file.pixelBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

void BM_ImportSweep(benchmark::State& state)
{
	const FileBytes& file = fileBytes();
	if (file.pixelBytes == 0)
	{
		state.SkipWithError(cannotRead().c_str());
		return;
	}
	for (auto _ : state)
	{
		US::FreehandUSFileIoAlgorithm algorithm;
		algorithm.setLocation(sweepPath());
		algorithm.compute();
		auto sweep = algorithm.takeOutput().extractFirst<US::UltrasoundSweep>();
		if (!sweep)
			state.SkipWithError("The import failed.");
		benchmark::DoNotOptimize(sweep.get());
	}
	state.counters["MB/s"] = benchmark::Counter(double(file.pixelBytes) / 1e6, benchmark::Counter::kIsIterationInvariantRate);
}

}    // namespace

BENCHMARK(BM_PlainZlib)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImportSweep)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
