// The sweep's two heavy paths.
//
// Ring buffer: frames inserted from one thread while another takes consistent
// snapshots, at buffer sizes 50 and 2,000. Counters: inserted frames/s and
// reader snapshots/s.
//
// Native data file: saving and loading a sweep of 2,000 frames of 640 × 480
// 8-bit pixels with a convex geometry and metadata, beside the same frames and
// tracking as a plain tracked image set in the same run
// (TALVOREN_BENCH_FRAMES changes the frame count). Counters: MB/s of both and
// the time ratio sweep / plain set, which shows what the sweep block adds.
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundMetadata.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <unistd.h>

using namespace Talvoren;
using namespace Talvoren::US;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Time from a to b in fractional seconds. The steady clock isn't moved by changes of the system
// time.
double seconds(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

// Text that isn't a number reads as 0 and is raised to 1, so there is at least one frame. The sets
// are built once while pixelBytes() asks again, so the variable must not change during a run.
int frameCount()
{
	const char* env = std::getenv("TALVOREN_BENCH_FRAMES");
	return env ? std::max(1, std::atoi(env)) : 2000;
}

// The seed shifts the pattern, so frames differ yet repeat from run to run: byte 1 is 31 >> 3 = 3
// with seed 0 and 36 >> 3 = 4 with seed 5.
std::shared_ptr<SharedImage> frame(int width, int height, int seed)
{
	const ImageDescriptor d(5121, width, height, 1, 1);
	auto mem = MemImage::create(d);
	auto* p = static_cast<std::uint8_t*>(mem->data());
	for (std::uint64_t k = 0; k < d.byteSize(); ++k)
		p[k] = static_cast<std::uint8_t>((k * 31 + static_cast<std::uint64_t>(seed)) >> 3);
	return std::make_shared<SharedImage>(std::move(mem));
}

void BM_RingBufferInsertWithReader(benchmark::State& state)
{
	const int size = static_cast<int>(state.range(0));
	// A pool of frames, inserted over and over: the buffer only shares them.
	std::vector<std::shared_ptr<SharedImage>> pool;
	// 64 frames of 65,536 bytes, about 4 MB, are made before timing starts, so the loop measures
	// insertion and not the filling of pixels.
	for (int i = 0; i < 64; ++i)
		pool.push_back(frame(256, 256, i));

	UltrasoundSweepRingBuffer buffer(size);
	buffer.addTracking(std::make_unique<TrackingSequence>());
	std::atomic<bool> stop{false};
	std::atomic<std::int64_t> snapshots{0};
	// The thread uses buffer, stop and snapshots by reference, so it must be joined before they go
	// out of scope. It takes snapshots without a pause to keep pressure on the writer.
	std::thread reader([&] {
		while (!stop)
		{
			auto snap = buffer.snapshot();
			benchmark::DoNotOptimize(snap.frames.data());
			++snapshots;
		}
	});

	std::int64_t inserted = 0;
	const auto start = Clock::now();
	for (auto _ : state)
	{
		// One iteration is 1,000 inserts, so the reported time is per thousand. `inserted` runs on
		// across iterations and picks the pool frame: insert 130 takes frame 2.
		for (int k = 0; k < 1000; ++k, ++inserted)
		{
			Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
			m(2, 3) = double(inserted);
			buffer.insert(pool[static_cast<size_t>(inserted % 64)], m);
		}
	}
	// Read before the reader is stopped, so waiting for its last snapshot doesn't count as
	// insertion time. The count of snapshots is read after the join, when it no longer changes.
	const double elapsed = seconds(start, Clock::now());
	stop = true;
	reader.join();
	state.counters["frames/s"] = double(inserted) / elapsed;
	state.counters["snapshots/s"] = double(snapshots.load()) / elapsed;
}
BENCHMARK(BM_RingBufferInsertWithReader)->Arg(50)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Both file benchmarks call this; the static's initialiser runs once, so the plugin isn't added a
// second time.
void registerSweepFile()
{
	static bool done = [] {
		registerSweepDataComponents(DataComponentFactory::get());
		TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
		return true;
	}();
	(void)done;
}

/// The same frames and tracking as a sweep and as a plain tracked set.
template <typename Set>
std::unique_ptr<Set> benchSet()
{
	auto s = std::make_unique<Set>();
	s->setName("bench");
	auto tracking = std::make_unique<TrackingSequence>("Probe");
	for (int i = 0; i < frameCount(); ++i)
	{
		// The image and its tracking sample get the same time, 0.02 apart, so they match exactly:
		// frame 100 has time 2.0 and x = 10.
		s->add(frame(640, 480, i), i * 0.02);
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = i * 0.1;
		tracking->add(m, i * 0.02, 1.0);
	}
	s->addTracking(std::move(tracking));
	return s;
}

const UltrasoundSweep& sweep()
{
	// Adds a geometry and metadata to what benchSet() makes. Apart from the set's type these are
	// the only differences from plainSet(), so the time ratio shows their cost.
	static const std::unique_ptr<UltrasoundSweep> s = [] {
		auto result = benchSet<UltrasoundSweep>();
		auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
		g->setOffset(Eigen::Vector2d(320, 20));
		g->setShortRadius(40);
		g->setLongRadius(440);
		g->setOpeningAngle(35);
		result->setFrameGeometry(std::move(g));
		auto meta = std::make_unique<UltrasoundMetadata>();
		meta->probe = "C5-2";
		meta->endDepth = 120;
		result->components().add(std::move(meta));
		return result;
	}();
	return *s;
}

const TrackedSharedImageSet& plainSet()
{
	static const auto s = benchSet<TrackedSharedImageSet>();
	return *s;
}

// The process id keeps benchmarks that run at the same time out of each other's files. The folder
// is created on the first call, and later calls return the same path.
fs::path benchFolder()
{
	static const fs::path folder = [] {
		fs::path p = fs::temp_directory_path() / ("talvoren-sweep-bench-" + std::to_string(::getpid()));
		fs::create_directories(p);
		return p;
	}();
	return folder;
}

// Pixel data only, at one byte per pixel: 2,000 frames are 614.4 million bytes. Tracking, geometry
// and metadata aren't counted in the MB/s.
double pixelBytes()
{
	return double(frameCount()) * 640.0 * 480.0;
}

void BM_SweepSaveVsTrackedSet(benchmark::State& state)
{
	registerSweepFile();
	double plainTime = 0, sweepTime = 0;
	for (auto _ : state)
	{
		// Both saves happen in each iteration, one right after the other, so a slow spell of the
		// disk tends to affect both sides of the ratio. t1 ends the first interval and starts the
		// second.
		auto t0 = Clock::now();
		TalvorenFile plainFile(benchFolder() / "plain.tvf");
		if (!plainFile.save(plainSet()))
			state.SkipWithError(plainFile.error().c_str());
		auto t1 = Clock::now();
		TalvorenFile sweepFile(benchFolder() / "sweep.tvf");
		if (!sweepFile.save(sweep()))
			state.SkipWithError(sweepFile.error().c_str());
		auto t2 = Clock::now();
		plainTime += seconds(t0, t1);
		sweepTime += seconds(t1, t2);
	}
	const double n = double(state.iterations());
	// The times are sums over all iterations, so the bytes are multiplied by n as well. A megabyte
	// is 1e6 bytes here.
	state.counters["trackedSet_MB/s"] = pixelBytes() * n / plainTime / 1e6;
	state.counters["sweep_MB/s"] = pixelBytes() * n / sweepTime / 1e6;
	state.counters["sweep/trackedSet"] = sweepTime / plainTime;
}
BENCHMARK(BM_SweepSaveVsTrackedSet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_SweepLoadVsTrackedSet(benchmark::State& state)
{
	registerSweepFile();
	{
		// Writes its own input, so it also works when a filter leaves out the save benchmark. The
		// block destroys both file objects before any loading starts.
		TalvorenFile plainFile(benchFolder() / "plain.tvf");
		TalvorenFile sweepFile(benchFolder() / "sweep.tvf");
		if (!plainFile.save(plainSet()) || !sweepFile.save(sweep()))
		{
			state.SkipWithError("the files could not be written");
			return;
		}
	}
	double plainTime = 0, sweepTime = 0;
	for (auto _ : state)
	{
		// Each load uses a new file object. The results are checked after t2 and freed at the end
		// of the iteration, so neither step enters the two sums.
		auto t0 = Clock::now();
		auto plain = TalvorenFile(benchFolder() / "plain.tvf").load();
		auto t1 = Clock::now();
		auto loaded = TalvorenFile(benchFolder() / "sweep.tvf").load();
		auto t2 = Clock::now();
		if (!plain || !loaded || !loaded->extractFirst<UltrasoundSweep>())
			state.SkipWithError("a file could not be read back");
		plainTime += seconds(t0, t1);
		sweepTime += seconds(t1, t2);
	}
	const double n = double(state.iterations());
	state.counters["trackedSet_MB/s"] = pixelBytes() * n / plainTime / 1e6;
	state.counters["sweep_MB/s"] = pixelBytes() * n / sweepTime / 1e6;
	state.counters["sweep/trackedSet"] = sweepTime / plainTime;
}
BENCHMARK(BM_SweepLoadVsTrackedSet)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}    // namespace

// Written out instead of using BENCHMARK_MAIN so that the folder can be deleted after the last
// benchmark. The error_code form reports a failed removal without throwing, and the program still
// returns 0.
int main(int argc, char** argv)
{
	benchmark::Initialize(&argc, argv);
	benchmark::RunSpecifiedBenchmarks();
	benchmark::Shutdown();
	std::error_code ec;
	fs::remove_all(benchFolder(), ec);
	return 0;
}
