// Saving and loading a tracked image set in the native data file, beside a
// plain write and read of the same bytes in the same run. The set is 2,000
// frames of 640 × 480 8-bit pixels with one tracking sample per frame
// (TALVOREN_BENCH_FRAMES changes the frame count).
//
// Counters: MB/s of the plain operation and of the file operation, and their
// time ratio (file / plain). Both run on a file that the page cache holds,
// so the ratio shows the cost of the format, not of the disk.
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include "bench/BenchFileRead.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

int frameCount()
{
	const char* env = std::getenv("TALVOREN_BENCH_FRAMES");
	return env ? std::max(1, std::atoi(env)) : 2000;
}

const TrackedSharedImageSet& benchSet()
{
	static const std::unique_ptr<TrackedSharedImageSet> set = [] {
		auto s = std::make_unique<TrackedSharedImageSet>();
		s->setName("bench");
		auto tracking = std::make_unique<TrackingSequence>("Probe");
		const ImageDescriptor d(PixelType::UByte, 640, 480, 1, 1);
		for (int i = 0; i < frameCount(); ++i)
		{
			auto mem = MemImage::create(d);
			auto* p = static_cast<std::uint8_t*>(mem->data());
			for (std::uint64_t k = 0; k < d.byteSize(); ++k)
				p[k] = static_cast<std::uint8_t>((k * 31 + static_cast<std::uint64_t>(i)) >> 3);
			s->add(std::make_shared<SharedImage>(std::move(mem)), i * 0.02);
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(0, 3) = i * 0.1;
			tracking->add(m, i * 0.02, 1.0);
		}
		s->addTracking(std::move(tracking));
		return s;
	}();
	return *set;
}

double pixelBytes()
{
	return static_cast<double>(benchSet().size()) * 640.0 * 480.0;
}

fs::path benchFolder()
{
	static const fs::path folder = [] {
		fs::path p = fs::temp_directory_path() / ("talvoren-bench-" + std::to_string(::getpid()));
		fs::create_directories(p);
		return p;
	}();
	return folder;
}

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

void plainWrite(const fs::path& path)
{
	std::FILE* f = std::fopen(path.c_str(), "wb");
	const auto& set = benchSet();
	for (int i = 0; i < set.size(); ++i)
		std::fwrite(set.mem(i)->data(), 1, set.mem(i)->byteSize(), f);
	std::fflush(f);
	::fsync(fileno(f));
	std::fclose(f);
}

void BM_SaveVsPlainWrite(benchmark::State& state)
{
	const auto& set = benchSet();
	double plainTime = 0, saveTime = 0;
	for (auto _ : state)
	{
		auto t0 = Clock::now();
		plainWrite(benchFolder() / "plain.bin");
		auto t1 = Clock::now();
		TalvorenFile file(benchFolder() / "set.tvf");
		if (!file.save(set))
			state.SkipWithError(file.error().c_str());
		auto t2 = Clock::now();
		plainTime += seconds(t0, t1);
		saveTime += seconds(t1, t2);
		state.SetIterationTime(seconds(t1, t2));
	}
	const double mb = pixelBytes() * static_cast<double>(state.iterations()) / 1e6;
	state.counters["plain_write_MB/s"] = mb / plainTime;
	state.counters["save_MB/s"] = mb / saveTime;
	state.counters["save/plain"] = saveTime / plainTime;
}

void BM_LoadVsPlainRead(benchmark::State& state)
{
	TalvorenFile writer(benchFolder() / "set.tvf");
	if (!writer.save(benchSet()))
	{
		state.SkipWithError(writer.error().c_str());
		return;
	}
	plainWrite(benchFolder() / "plain.bin");
	double plainTime = 0, loadTime = 0;
	for (auto _ : state)
	{
		auto t0 = Clock::now();
		readWholeFile(benchFolder() / "plain.bin");
		auto t1 = Clock::now();
		TalvorenFile file(benchFolder() / "set.tvf");
		auto list = file.load();
		auto t2 = Clock::now();
		if (!list || list->size() != 1)
			state.SkipWithError(file.error().c_str());
		list.reset();
		plainTime += seconds(t0, t1);
		loadTime += seconds(t1, t2);
		state.SetIterationTime(seconds(t1, t2));
	}
	const double mb = pixelBytes() * static_cast<double>(state.iterations()) / 1e6;
	state.counters["plain_read_MB/s"] = mb / plainTime;
	state.counters["load_MB/s"] = mb / loadTime;
	state.counters["load/plain"] = loadTime / plainTime;
	std::error_code ec;
	fs::remove_all(benchFolder(), ec);
}

BENCHMARK(BM_SaveVsPlainWrite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_LoadVsPlainRead)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}    // namespace

BENCHMARK_MAIN();
