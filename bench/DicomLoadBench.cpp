// The DICOM loader beside its bounds, in the same run:
// - a generated file of 300 frames of 640 × 480 8-bit pixels, loaded into an
//   image set, beside reading the file's bytes (the bandwidth bound);
// - the JPEG sample's 30 frames, loaded, beside DCMTK's decoder alone
//   decoding the same frames into one buffer.
//
// Counters: frames/s of both sides and their time ratio (loader / bound).
// The sample comes from TALVOREN_SAMPLE_DATA or ../shared/data beside the
// checkout; without it that benchmark is skipped with a message.
#include "sdk/dicom/Loader.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"

#include "bench/BenchFileRead.h"

#include <benchmark/benchmark.h>
#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcdeftag.h>
#include <dcmtk/dcmdata/dcfilefo.h>
#include <dcmtk/dcmdata/dcpixel.h>
#include <dcmtk/dcmdata/dcuid.h>

#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <vector>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

// The count serves four places that must agree: the header's frame number, the pixel buffer, the
// check after loading and the reported rate.
constexpr int generatedFrames = 300;

using Clock = std::chrono::steady_clock;

double seconds(Clock::time_point a, Clock::time_point b)
{
	return std::chrono::duration<double>(b - a).count();
}

// The initialiser of the static runs once, so the file is written on the first call and later
// calls return the same path without writing it again. The process id in the name keeps runs side
// by side apart.
const fs::path& generatedFile()
{
	static const fs::path path = [] {
		fs::path p = fs::temp_directory_path() / ("talvoren-bench-dicom-" + std::to_string(::getpid()) + ".dcm");
		DcmFileFormat file;
		DcmDataset* d = file.getDataset();
		d->putAndInsertString(DCM_SOPClassUID, UID_UltrasoundMultiframeImageStorage);
		d->putAndInsertString(DCM_SOPInstanceUID, "1.2.826.0.1.3680043.10.1.9");
		d->putAndInsertString(DCM_Modality, "US");
		d->putAndInsertUint16(DCM_Rows, 480);
		d->putAndInsertUint16(DCM_Columns, 640);
		d->putAndInsertUint16(DCM_SamplesPerPixel, 1);
		d->putAndInsertString(DCM_PhotometricInterpretation, "MONOCHROME2");
		d->putAndInsertUint16(DCM_BitsAllocated, 8);
		// Eight stored bits put the highest one at index 7; these values and the unsigned
		// representation have to match the Uint8 buffer inserted below.
		d->putAndInsertUint16(DCM_BitsStored, 8);
		d->putAndInsertUint16(DCM_HighBit, 7);
		d->putAndInsertUint16(DCM_PixelRepresentation, 0);
		d->putAndInsertString(DCM_NumberOfFrames, std::to_string(generatedFrames).c_str());
		d->putAndInsertString(DCM_FrameTime, "20");
		std::vector<Uint8> pixels(static_cast<size_t>(generatedFrames) * 640 * 480);
		// The cast keeps the low eight bits: pixels 0, 1, 2 get 0, 3, 7, pixel 66 gets 255 and
		// pixel 67 gets 259 - 256 = 3. The pattern repeats every 2048 pixels, and a frame is 150
		// such periods, so the frames are all alike.
		for (size_t k = 0; k < pixels.size(); ++k)
			pixels[k] = static_cast<Uint8>((k * 31) >> 3);
		d->putAndInsertUint8Array(DCM_PixelData, pixels.data(), static_cast<unsigned long>(pixels.size()));
		// Uncompressed syntax leaves the pixels as plain bytes in the file, which is what makes
		// reading those bytes a bound for the loader.
		file.saveFile(p.c_str(), EXS_LittleEndianExplicit);
		return p;
	}();
	return path;
}

// Only builds the path; the caller checks that the file exists. The environment variable wins
// whenever it is set.
fs::path sample(const char* name)
{
	if (const char* env = std::getenv("TALVOREN_SAMPLE_DATA"))
		return fs::path(env) / "dicom-us" / name;
	return fs::path(TALVOREN_SOURCE_DIR) / ".." / "shared" / "data" / "dicom-us" / name;
}

// Both times are sums over all iterations, hence the product in n. With 5 iterations of 300
// frames, 0.5 s of loading and 0.1 s for the bound give 3000 and 15000 frames/s and a ratio of 5.
void report(benchmark::State& state, int frames, double loadTime, double boundTime, const char* boundName)
{
	const double n = static_cast<double>(frames) * static_cast<double>(state.iterations());
	state.counters["load_frames/s"] = n / loadTime;
	state.counters[std::string(boundName) + "_frames/s"] = n / boundTime;
	state.counters["load/" + std::string(boundName)] = loadTime / boundTime;
}

void BM_LoadVsReadBytes(benchmark::State& state)
{
	// Fetched before the loop, so generating the file enters neither time.
	const fs::path& path = generatedFile();
	double readTime = 0, loadTime = 0;
	for (auto _ : state)
	{
		auto t0 = Clock::now();
		readWholeFile(path);
		auto t1 = Clock::now();
		auto list = Dicom::Loader::load(path);
		auto t2 = Clock::now();
		// The check comes after t2 and is not timed. The size test goes first so that front() is
		// reached only with one entry in the list.
		if (list->size() != 1 || list->getImages().front()->size() != generatedFrames)
			state.SkipWithError("The generated file did not load whole.");
		list.reset();
		readTime += seconds(t0, t1);
		loadTime += seconds(t1, t2);
		state.SetIterationTime(seconds(t1, t2));
	}
	report(state, generatedFrames, loadTime, readTime, "read");
	// Has to come before the removal below, since it asks the file for its size.
	state.counters["read_MB/s"] = static_cast<double>(fs::file_size(path)) * static_cast<double>(state.iterations()) / 1e6 / readTime;
	std::error_code ec;
	fs::remove(path, ec);
}

void BM_JpegSampleVsDcmtkDecoder(benchmark::State& state)
{
	const fs::path path = sample("examples_ybr_color.dcm");
	if (!fs::exists(path))
	{
		state.SkipWithError(("The sample " + path.string() + " is missing.").c_str());
		return;
	}
	// In the loop DCMTK decodes before the loader runs, so without this untimed load the first
	// decode would find no decoder.
	Dicom::Loader::load(path);    // registers the decoders
	double decodeTime = 0, loadTime = 0;
	int frames = 0;
	for (auto _ : state)
	{
		auto t0 = Clock::now();
		// Opening the file, finding the element and allocating the buffer count towards the DCMTK
		// time, as the loader does its own opening too.
		DcmFileFormat file;
		file.loadFile(path.c_str());
		DcmDataset* d = file.getDataset();
		DcmElement* element = nullptr;
		d->findAndGetElement(DCM_PixelData, element);
		auto* pixels = static_cast<DcmPixelData*>(element);
		Sint32 count = 0;
		d->findAndGetSint32(DCM_NumberOfFrames, count);
		Uint32 frameSize = 0;
		pixels->getUncompressedFrameSize(d, frameSize);
		std::vector<Uint8> buffer(frameSize + 1);
		// Kept outside the frame loop because each call moves it on to the next frame's first
		// fragment, which spares a search from the start.
		Uint32 fragment = 0;
		OFString model;
		for (Sint32 f = 0; f < count; ++f)
			if (pixels->getUncompressedFrame(d, static_cast<Uint32>(f), fragment, buffer.data(), frameSize, model).bad())
				state.SkipWithError("DCMTK could not decode a frame.");
		auto t1 = Clock::now();
		auto list = Dicom::Loader::load(path);
		auto t2 = Clock::now();
		frames = list->getImages().front()->size();
		if (frames != count)
			state.SkipWithError("The sample did not load whole.");
		decodeTime += seconds(t0, t1);
		loadTime += seconds(t1, t2);
		state.SetIterationTime(seconds(t1, t2));
	}
	report(state, frames, loadTime, decodeTime, "dcmtk_decode");
}

// The fixed iteration count stops the library from calling the function repeatedly to find one,
// which matters because the function deletes its file at the end.
BENCHMARK(BM_LoadVsReadBytes)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_JpegSampleVsDcmtkDecoder)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}    // namespace

BENCHMARK_MAIN();
