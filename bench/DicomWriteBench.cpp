// Writing a sweep of 300 frames of 640 × 480 8-bit pixels as DICOM (the
// sweep writer of the ultrasound plug-in, per-frame groups included),
// beside writing the same pixel bytes with std::ofstream (the bandwidth
// bound). Both report bytes/s of pixels written.
#include "sdk/dicom/IOD_Registry.h"
#include "sdk/dicom/Writer.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/dicom/UltrasoundDicomRegistration.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>
#include <Eigen/Geometry>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <unistd.h>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

constexpr int frames = 300;

// Built once and shared by both benchmarks, so they write identical pixels and neither times the
// construction.
const US::UltrasoundSweep& sweep()
{
	static const std::unique_ptr<US::UltrasoundSweep> s = [] {
		auto result = std::make_unique<US::UltrasoundSweep>();
		auto tracking = std::make_unique<TrackingSequence>();
		for (int i = 0; i < frames; ++i)
		{
			ImageDescriptor d(PixelType::UByte, 640, 480);
			d.setSpacing(Eigen::Vector3d(0.2, 0.2, 1.0), true);
			auto image = MemImage::create(d);
			auto* bytes = static_cast<std::uint8_t*>(image->data());
			// The frame index shifts the pattern, so neighbouring frames differ: pixel 1 is 31 >>
			// 3 = 3 in frame 0 and 38 >> 3 = 4 in frame 1.
			for (std::uint64_t k = 0; k < image->byteSize(); ++k)
				bytes[k] = static_cast<std::uint8_t>((k * 31 + static_cast<std::uint64_t>(i) * 7) >> 3);
			result->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(image))), 0.033 * i);
			// The turn applies first and the shift after it, so the path stays straight along x,
			// up to 89.7 in the last frame. Each pose carries the same timestamp as its image.
			Eigen::Affine3d pose = Eigen::Translation3d(0.3 * i, 0, 0) * Eigen::AngleAxisd(0.001 * i, Eigen::Vector3d::UnitY());
			tracking->add(pose.matrix(), 0.033 * i);
		}
		result->addTracking(std::move(tracking));
		// Clearing must precede registering, or it would drop the new entries. As this runs inside
		// sweep(), a benchmark has to call that before it saves.
		Dicom::IOD_Registry::clear();
		US::registerUltrasoundDicom();
		return result;
	}();
	return *s;
}

fs::path target(const char* what)
{
	return fs::temp_directory_path() / (std::string("talvoren-bench-") + what + "-" + std::to_string(::getpid()) + ".dcm");
}

void BM_WriteSweepDicom(benchmark::State& state)
{
	const auto& s = sweep();
	const fs::path path = target("sweep");
	for (auto _ : state)
	{
		std::string error;
		// A failed save throws, so no rate is reported for an incomplete file.
		if (!Dicom::Writer::save(s, path, &error))
			throw std::runtime_error(error);
	}
	// Counts pixels only, taking frame 0's size for each frame: 640 × 480 × 300 = 92,160,000 bytes
	// per iteration. Headers and per-frame groups cost time but add no bytes here.
	state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.mem(0)->byteSize()) * frames);
	state.counters["frames/s"] = benchmark::Counter(static_cast<double>(state.iterations()) * frames, benchmark::Counter::kIsRate);
	fs::remove(path);
}

void BM_WriteSameBytesOfstream(benchmark::State& state)
{
	const auto& s = sweep();
	const fs::path path = target("bytes");
	for (auto _ : state)
	{
		// Opened inside the loop so that its destructor flushes and closes the file within the
		// timed iteration.
		std::ofstream out(path, std::ios::binary | std::ios::trunc);
		for (int i = 0; i < frames; ++i)
			out.write(static_cast<const char*>(s.mem(i)->data()), static_cast<std::streamsize>(s.mem(i)->byteSize()));
	}
	state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(s.mem(0)->byteSize()) * frames);
	fs::remove(path);
}

}    // namespace

// Wall time is used because CPU time would leave out waiting for the disk.
BENCHMARK(BM_WriteSweepDicom)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_WriteSameBytesOfstream)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

BENCHMARK_MAIN();
