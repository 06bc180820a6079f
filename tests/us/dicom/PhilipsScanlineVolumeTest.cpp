/*
 * Writes Philips volume blocks into in-memory data sets, loads them through
 * PhilipsScanlineVolumeDatasetHandler and checks volumes, times, geometry, ECG and the log.
 * volumes() makes sample data, volumeBlock() packs it into count, headers and chunks,
 * philipsDataset() or addBlock() puts the block into a data set, and philipsScanlineVolumeLoad()
 * returns the image sets. The tests of damaged tables and payloads start from good ones, change a
 * detail and expect no set and a certain warning. Two tests replace the static decode budget of
 * MultiFrameImageIOD and put it back at their end.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/dicom/MultiFrameImageIOD.h"
#include "sdk/dicom/SourceInfoComponent.h"
#include "sdk/dicom/TagStoreDataComponent.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/VitalsDataComponent.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "tests/us/dicom/ScanlineVolumeFixtures.h"
#include "us/dicom/PhilipsScanlineVolumeDatasetHandler.h"
#include "us/dicom/PhilipsVolumeTables.h"
#include "us/sweep/FrameGeometry3D.h"

#include <gtest/gtest.h>

#include <dcmtk/dcmdata/dcdeftag.h>

#include <cstring>
#include <limits>

using namespace Talvoren;
using Talvoren::Test::philipsDataset;
using Talvoren::Test::phantomLikeVolume;
using Talvoren::Test::PhilipsVolumeWriter;
using PhilipsScanlineVolumeHandler = US::PhilipsScanlineVolumeDatasetHandler;

namespace {

// One volume is 64 * 48 * 40 = 122880 bytes, the number in the expected size messages. The handler
// estimates these dimensions from the samples, so the test volumes need structure; constant bytes
// would not do.
const Eigen::Vector3i dims(64, 48, 40);

std::vector<std::vector<uint8_t>> volumes(int count)
{
	std::vector<std::vector<uint8_t>> result;
	for (int i = 0; i < count; ++i)
		result.push_back(phantomLikeVolume(dims, 11 + i));
	return result;
}

// Without explicit times the volumes are 1000 raw units apart, which is 0.05 s in short headers
// and 0.001 s in long ones.
PhilipsVolumeWriter::Block volumeBlock(const std::vector<std::vector<uint8_t>>& v, bool longHeaders = false, std::vector<int32_t> times = {})
{
	if (times.empty())
		for (size_t i = 0; i < v.size(); ++i)
			times.push_back(static_cast<int32_t>(1000 * i));
	return PhilipsVolumeWriter::makeBlock(PhilipsVolumeWriter::volumeEntries(v, times), longHeaders);
}

// load() is expected to return a list even when nothing could be loaded. A null one fails the test
// here and becomes an empty vector, so the caller can go on.
std::vector<std::unique_ptr<SharedImageSet>> philipsScanlineVolumeLoad(PhilipsScanlineVolumeHandler& handler, const std::shared_ptr<DcmDataset>& dataset)
{
	auto list = handler.load(dataset, nullptr);
	EXPECT_TRUE(list);
	return list ? list->extractAllImages() : std::vector<std::unique_ptr<SharedImageSet>>{};
}

/// A volume i as the handler hands it out: mirrored along z.
uint8_t expectedSample(const std::vector<uint8_t>& volume, int x, int y, int z)
{
	// For (5, 30, 2) the stored plane is 39 - 2 = 37, so the index is (37 * 48 + 30) * 64 + 5 =
	// 115589.
	return volume[(size_t(dims.z() - 1 - z) * dims.y() + y) * dims.x() + x];
}

}    // namespace

TEST(PhilipsScanlineVolume, LoadsVolumesTimesGeometryAndSources)
{
	const auto v = volumes(2);
	auto dataset = philipsDataset(volumeBlock(v));
	dataset->putAndInsertString(DCM_SOPInstanceUID, "1.2.3.4");
	dataset->putAndInsertString(DCM_SeriesInstanceUID, "1.2.3");
	PhilipsScanlineVolumeHandler handler;
	auto sets = philipsScanlineVolumeLoad(handler, dataset);
	ASSERT_EQ(sets.size(), 1u);
	const SharedImageSet& set = *sets[0];
	ASSERT_EQ(set.size(), 2);
	EXPECT_EQ(set.mem(0)->dimensions(), dims);
	EXPECT_EQ(set.mem(0)->descriptor().pixelType(), UByte);
	for (const Eigen::Vector3i& p : {Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(63, 47, 39), Eigen::Vector3i(5, 30, 2)})
		EXPECT_EQ(set.mem(1)->valueAsDouble(p.x(), p.y(), p.z()), expectedSample(v[1], p.x(), p.y(), p.z()));
	EXPECT_EQ(set.modality(), Data::Ultrasound);
	bool topDown = false;
	EXPECT_TRUE(set.properties().param("topDown", topDown) && topDown);
	// The raw times 0 and 1000 count 1/20000 s in short headers, on top of a base of 315360000 s.
	EXPECT_EQ(set.timestamps(), (std::vector<double>{315360000.0, 315360000.05}));

	const Properties* meta = set.properties().subProperties("MetaData");
	ASSERT_TRUE(meta);
	auto number = [meta](const char* key) {
		double value = std::numeric_limits<double>::quiet_NaN();
		meta->param(key, value);
		return value;
	};
	EXPECT_EQ(number("beamLateralMin"), -28.64788975654116);
	EXPECT_EQ(number("beamLateralSpan"), 57.29577951308232);
	// Depths carry a factor of 1.0204081632653061: 12 becomes 12.2449 and 150 becomes 153.0612, so
	// the span is 138 times the factor, 140.8163.
	EXPECT_EQ(number("beamAxialMin"), 12.244897959183675);
	EXPECT_EQ(number("beamAxialSpan"), 140.81632653061226);
	// With pyramidMode set, elevation starts at the same depth as the beams; the GE Vivid volumes,
	// without it, use a cosine here.
	EXPECT_EQ(number("zAxialMin"), 12.244897959183675);
	EXPECT_EQ(number("zLateralMin"), -0.25 * 180.0 / 3.141592653589793);
	bool pyramid = false;
	EXPECT_TRUE(meta->param("pyramidMode", pyramid) && pyramid);
	const auto* geometry = set.components().get<US::FrameGeometry3D>();
	ASSERT_TRUE(geometry && geometry->convex.has_value());
	EXPECT_EQ(geometry->beamStartDepth.value(), 12.244897959183675);
	EXPECT_EQ(geometry->beamEndDepth.value(), 150.0 * 1.0204081632653061);
	EXPECT_EQ(geometry->convex->steeringLateralSpan.value(), 57.29577951308232);
	EXPECT_TRUE(geometry->convex->pyramidMode.value());
	EXPECT_FALSE(geometry->scanlineDimensions.has_value());

	// Source info is kept per frame, and components(1) belongs to the second volume. Its lists
	// have 40 entries, as many as the volume has planes, with the same UIDs repeated. The file
	// names are empty, as this data set was not read from a file.
	const auto* source = set.components(1).get<Dicom::SourceInfoComponent>();
	ASSERT_TRUE(source);
	EXPECT_EQ(source->files, std::vector<std::string>(40, ""));
	EXPECT_EQ(source->sopInstanceUids, std::vector<std::string>(40, "1.2.3.4"));
	EXPECT_EQ(source->seriesInstanceUids, std::vector<std::string>(40, "1.2.3"));
	const auto* tags = set.components().get<Dicom::TagStoreDataComponent>();
	ASSERT_TRUE(tags);
	ASSERT_EQ(tags->size(), 1u);
	// The compressed chunks are bulk private data and stay out of the store.
	DcmSequenceOfItems* blocks = nullptr;
	ASSERT_TRUE(const_cast<DcmDataset&>(tags->dataset(0)).findAndGetSequence(DcmTagKey(0x200D, 0x3CF5), blocks).good());
	// The true makes DCMTK search nested sequences as well; without it, chunks left inside the
	// block's items would go unnoticed.
	EXPECT_FALSE(const_cast<DcmDataset&>(tags->dataset(0)).tagExists(DcmTagKey(0x200D, 0x3CF3), true));
}

TEST(PhilipsScanlineVolume, ShortAndLongHeaderTimes)
{
	// A tick is 100 ns. Short headers count 1/20000 s, so 20000 adds 20000 * 500 = 10000000 ticks;
	// long ones count microseconds, so 1000000 adds 1000000 * 10, the same second.
	EXPECT_EQ(US::PhilipsVolumeTables::ticks(20000, false), 3153600010000000LL);
	EXPECT_EQ(US::PhilipsVolumeTables::ticks(1000000, true), 3153600010000000LL);
	const auto v = volumes(1);
	PhilipsScanlineVolumeHandler handler;
	for (const auto& [longHeaders, time] : {std::pair{false, 20000}, std::pair{true, 1000000}})
	{
		auto sets = philipsScanlineVolumeLoad(handler, philipsDataset(volumeBlock(v, longHeaders, {time})));
		ASSERT_EQ(sets.size(), 1u);
		EXPECT_EQ(sets[0]->timestamp(0), 315360001.0);
	}
}

// Each case breaks a rule of the tables: the count is not negative and agrees with the chunks, the
// tables are long enough for it, and offsets ascend, stay inside the element and leave room for a
// chunk header. One broken rule discards the whole block, including volumes whose own entries are
// intact.
TEST(PhilipsScanlineVolume, MalformedTablesLoadNothing)
{
	const auto v = volumes(2);
	const PhilipsVolumeWriter::Block good = volumeBlock(v);
	// Offsets are 32-bit integers in a byte vector, and memcpy writes them whatever their
	// alignment. Byte 8 holds the offset of the first chunk, byte 12 that of the second.
	auto setInt = [](std::vector<uint8_t>& bytes, size_t at, int32_t value) { std::memcpy(bytes.data() + at, &value, 4); };
	struct Case
	{
		const char* what;
		std::function<void(PhilipsVolumeWriter::Block&)> change;
	};
	const Case cases[] = {
		{"negative count", [](auto& b) { b.count = "-2"; }},
		{"counts differ", [](auto& b) { b.headers.resize(b.headers.size() + 16); b.count = "3"; }},
		{"offset outside the element", [&](auto& b) { setInt(b.chunks, 12, int32_t(b.chunks.size() + 5)); }},
		{"offsets not ascending", [&](auto& b) { setInt(b.chunks, 12, 10); }},
		{"negative offset", [&](auto& b) { setInt(b.chunks, 8, -4); }},
		{"chunk shorter than its header", [&](auto& b) {
			 // The first offset is read back so that the second can be put 10 bytes behind it,
			 // which leaves the first chunk shorter than its header.
			 int32_t first = 0;
			 std::memcpy(&first, b.chunks.data() + 8, 4);
			 setInt(b.chunks, 12, first + 10);
		 }},
		{"header past the element", [&](auto& b) { setInt(b.chunks, 12, int32_t(b.chunks.size() - 8)); }},
		{"offset table past the element", [](auto& b) { b.chunks.resize(12); }},
		{"header table too short", [](auto& b) { b.headers.resize(20); }},
	};
	for (const Case& c : cases)
	{
		PhilipsVolumeWriter::Block block = good;
		c.change(block);
		Log::CaptureSink log;
		PhilipsScanlineVolumeHandler handler;
		EXPECT_TRUE(philipsScanlineVolumeLoad(handler, philipsDataset(block)).empty()) << c.what;
		EXPECT_TRUE(log.contains(Log::Warning, "Could not extract number of volumes")) << c.what;
	}

	// No entries at all: nothing, and nothing to say.
	PhilipsVolumeWriter::Block empty = PhilipsVolumeWriter::makeBlock({}, false);
	Log::CaptureSink log;
	PhilipsScanlineVolumeHandler handler;
	EXPECT_TRUE(philipsScanlineVolumeLoad(handler, philipsDataset(empty)).empty());
	EXPECT_EQ(log.count(Log::Warning), 0u);
	// Starts at -1 to show that the call writes 0. The returned table is present but empty, which
	// tells "no entries" from a table that could not be read.
	int32_t entrySize = -1;
	const auto table = US::PhilipsVolumeTables::readFrameTable(nullptr, 0, 0, entrySize);
	EXPECT_TRUE(table && table->empty());
	EXPECT_EQ(entrySize, 0);
}

TEST(PhilipsScanlineVolume, DecompressionFaults)
{
	const auto v = volumes(3);
	struct Case
	{
		const char* what;
		std::vector<PhilipsVolumeWriter::Entry> entries;
		const char* message;
	};
	// Frame 0 sets the size that later frames are measured against, so the cases damage frame 1 or
	// 2. Only tooSmall changes each entry, and by the same amount, so that the frames still agree
	// with one another.
	auto entries = PhilipsVolumeWriter::volumeEntries(v, {0, 1000, 2000});
	auto longer = entries;
	longer[2] = PhilipsVolumeWriter::volumeEntries({phantomLikeVolume(Eigen::Vector3i(64, 48, 41), 5)}, {2000})[0];
	auto statedOther = entries;
	// States 122880 - 64 = 122816 bytes while the payload still holds the full volume.
	statedOther[1].size -= 64;
	auto tooSmall = entries;
	// Each entry now states 122881 bytes, one more than its payload decompresses to.
	for (auto& e : tooSmall)
		e.size += 1;
	auto broken = entries;
	// A changed byte in the middle and a cut-off tail damage the stream of frame 1. Frame 0 stays
	// intact, so decoding gets past it and the message names frame 1.
	broken[1].payload[broken[1].payload.size() / 2] ^= 0xff;
	broken[1].payload.resize(broken[1].payload.size() - 4);
	// Frame 2 decompresses to far more than frame 0.
	auto big = entries;
	std::vector<uint8_t> padded = v[2];
	// 9 MiB is 9437184 bytes. The stated size stays at 122880, so the difference shows only in
	// what the payload decompresses to.
	padded.resize(9u << 20, 0);
	big[2].payload = PhilipsVolumeWriter::compress(padded);
	const Case cases[] = {
		{"a frame decompressing to another length", longer, "Frame 2 has different size 125952 bytes (vs. 122880 before)"},
		{"a frame stating another size", statedOther, "Frame 1 has different size 122816 bytes (vs. 122880 before)"},
		{"stated sizes beyond the data", tooSmall, "Uncompressed frame data too small"},
		{"corrupt data", broken, "Decompression error -3 at frame 1"},
		{"a later frame decompressing far longer", big, "Frame 2 has different size 9437184 bytes (vs. 122880 before)"},
	};
	for (const Case& c : cases)
	{
		Log::CaptureSink log;
		PhilipsScanlineVolumeHandler handler;
		EXPECT_TRUE(philipsScanlineVolumeLoad(handler, philipsDataset(PhilipsVolumeWriter::makeBlock(c.entries, false))).empty()) << c.what;
		EXPECT_TRUE(log.contains(Log::Warning, c.message)) << c.what;
	}

	// Volumes beyond the decode budget are refused before any is made.
	const auto budget = Dicom::MultiFrameImageIOD::maxDecodedBytes();
	// Room for two volumes of 122880 bytes, where the recording has three.
	Dicom::MultiFrameImageIOD::setMaxDecodedBytes(2 * 122880);
	Log::CaptureSink log;
	PhilipsScanlineVolumeHandler handler;
	EXPECT_TRUE(philipsScanlineVolumeLoad(handler, philipsDataset(PhilipsVolumeWriter::makeBlock(entries, false))).empty());
	EXPECT_TRUE(log.contains(Log::Warning, "Could not allocate volume buffer"));
	// The budget is static and would otherwise stay changed for later tests. The checks above are
	// EXPECTs, because a failed ASSERT would leave the function before this line.
	Dicom::MultiFrameImageIOD::setMaxDecodedBytes(budget);
}

TEST(PhilipsScanlineVolume, LongFramesDecompressInOnePass)
{
	// Each frame decompresses to 9 MiB (its volume, then padding); the table
	// states the volume's bytes, which go straight into the volume.
	const auto v = volumes(2);
	auto entries = PhilipsVolumeWriter::volumeEntries(v, {0, 1000});
	for (auto& e : entries)
	{
		// The distance from the start of the vector is the index of e, which pairs the entry with
		// its own volume.
		std::vector<uint8_t> padded = v[&e - entries.data()];
		padded.resize(9u << 20, 0);
		e.payload = PhilipsVolumeWriter::compress(padded);
	}
	Log::CaptureSink log;
	PhilipsScanlineVolumeHandler handler;
	auto sets = philipsScanlineVolumeLoad(handler, philipsDataset(PhilipsVolumeWriter::makeBlock(entries, false)));
	ASSERT_EQ(sets.size(), 1u);
	ASSERT_EQ(sets[0]->size(), 2);
	EXPECT_EQ(log.entries(Log::Warning, "US.DicomPhilips").size(), 0u);
	// Eigen prints a column vector with one value a line, hence the line breaks. The buffer size
	// is the decompressed length, while the dimensions multiply to the 122880 bytes the table
	// states.
	EXPECT_TRUE(log.contains(Log::Info, "Volume buffer size 9437184, image dimensions 64\n48\n40"));
	for (int i = 0; i < 2; ++i)
	{
		const auto* volume = static_cast<const uint8_t*>(sets[0]->mem(i)->data());
		for (int z : {0, 17, dims.z() - 1})
			for (int y : {0, 23, dims.y() - 1})
				for (int x : {0, 31, dims.x() - 1})
					ASSERT_EQ(volume[(size_t(z) * dims.y() + y) * dims.x() + x], expectedSample(v[size_t(i)], x, y, z)) << i;
	}
}

TEST(PhilipsScanlineVolume, RecordingsBeyondTheLimitsAreRefusedBeforeDecompressing)
{
	// Tiny payloads stating huge volumes: the refusal comes from the tables
	// alone, before a byte is decompressed or a volume allocated.
	const auto budget = Dicom::MultiFrameImageIOD::maxDecodedBytes();
	// Lifting the decode budget leaves the volume limit and the memory check as the ones to refuse
	// the recording.
	Dicom::MultiFrameImageIOD::setMaxDecodedBytes(std::numeric_limits<std::uint64_t>::max());
	struct Case
	{
		const char* what;
		uint32_t size;
		int count;
		const char* message;
	};
	// A volume of exactly 1 GiB is allowed, one byte more is not. The second case sits on that
	// limit and needs 4096 + 28 = 4124 GiB in total, so it relies on half of the machine's
	// available memory being less than that.
	const Case cases[] = {
		{"a volume past 1 GiB", (1u << 30) + 1, 2, "The volumes of 1073741825 bytes exceed the limit of 1073741824 bytes (1 GiB) a volume"},
		{"more volumes than the machine holds", 1u << 30, 4096, "The 4096 volumes of 1024.0 MiB and the estimate of their dimensions need about"},
	};
	for (const Case& c : cases)
	{
		// The payloads come from 16 bytes each; the huge sizes exist only in the entries, where
		// the loop below writes them.
		std::vector<std::vector<uint8_t>> small(size_t(c.count), std::vector<uint8_t>(16, 1));
		std::vector<int32_t> times;
		for (int i = 0; i < c.count; ++i)
			times.push_back(1000 * i);
		auto entries = PhilipsVolumeWriter::volumeEntries(small, times);
		for (auto& e : entries)
			e.size = c.size;
		Log::CaptureSink log;
		PhilipsScanlineVolumeHandler handler;
		EXPECT_TRUE(philipsScanlineVolumeLoad(handler, philipsDataset(PhilipsVolumeWriter::makeBlock(entries, false))).empty()) << c.what;
		EXPECT_TRUE(log.contains(Log::Warning, c.message)) << c.what;
		// This message would show that payloads had been decompressed before the refusal.
		EXPECT_FALSE(log.contains(Log::Warning, "Uncompressed frame data too small")) << c.what;
	}
	Dicom::MultiFrameImageIOD::setMaxDecodedBytes(budget);
}

// The need comes to volumeBytes * (count + 28), with one byte a sample. Two volumes of 600 MiB
// need 600 * 30 = 18000 MiB, which is more than half of 21 GiB (10752 MiB) but fits into half of
// 36 GiB (18432 MiB).
TEST(PhilipsScanlineVolume, RecordingsMustFitInHalfOfTheMemoryAvailable)
{
	// The volumes and the dimension estimate's 28 bytes a sample of the
	// first frame, against half of what the machine has free.
	constexpr uint64_t MiB = 1 << 20;
	struct Case
	{
		const char* what;
		uint64_t volumeBytes;
		std::size_t count;
		uint64_t available;
		const char* refusal;
	};
	// The boundary itself is accepted: 30 * 1 MiB is exactly half of 60 MiB. With 2 bytes less
	// available the half is one byte short and the recording is refused. An available size of 0
	// means unknown and refuses nothing.
	const Case cases[] = {
		{"two volumes of 600 MiB, 21 GiB free", 600 * MiB, 2, 21 * 1024 * MiB,
		 "The 2 volumes of 600.0 MiB and the estimate of their dimensions need about 18000 MiB, more than the 10752 MiB of memory available to them "
		 "(half of the 21504 MiB of memory available); the recording is not loaded"},
		{"the same with 36 GiB free", 600 * MiB, 2, 36 * 1024 * MiB, nullptr},
		{"two volumes of 200 MiB, 16 GiB free", 200 * MiB, 2, 16 * 1024 * MiB, nullptr},
		{"two volumes of 200 MiB, 11 GiB free", 200 * MiB, 2, 11 * 1024 * MiB,
		 "The 2 volumes of 200.0 MiB and the estimate of their dimensions need about 6000 MiB, more than the 5632 MiB of memory available to them"},
		{"a recording of the phantom's size", 2 * MiB, 20, 1024 * MiB, nullptr},
		{"exactly half", MiB, 2, 60 * MiB, nullptr},
		{"a byte short of half", MiB, 2, 60 * MiB - 2, "need about 30 MiB"},
		{"nothing known of the memory", 1024 * MiB, 4096, 0, nullptr},
	};
	for (const Case& c : cases)
	{
		const std::string refusal = PhilipsScanlineVolumeHandler::memoryRefusal(c.volumeBytes, c.count, c.available);
		if (c.refusal)
			EXPECT_NE(refusal.find(c.refusal), std::string::npos) << c.what << ": " << refusal;
		else
			EXPECT_EQ(refusal, "") << c.what;
	}
}

// Empty planes go from both ends of y and z, but x runs along the scanline and loses only its far
// end. Cutting the near end would shift the samples against the start depth.
TEST(PhilipsScanlineVolume, ZeroPlanesAreCroppedButNeverTheStartOfScanlines)
{
	// Non-zero only in x 3..59, y 2..44, z 1..38 (z as stored).
	auto v = volumes(2);
	for (auto& volume : v)
		for (int z = 0; z < dims.z(); ++z)
			for (int y = 0; y < dims.y(); ++y)
				for (int x = 0; x < dims.x(); ++x)
					if (x < 3 || x > 59 || y < 2 || y > 44 || z < 1 || z > 38)
						volume[(size_t(z) * dims.y() + y) * dims.x() + x] = 0;
	PhilipsScanlineVolumeHandler handler;
	auto sets = philipsScanlineVolumeLoad(handler, philipsDataset(volumeBlock(v)));
	ASSERT_EQ(sets.size(), 1u);
	// x keeps 0 to 59, which is 60 samples; y keeps 2 to 44, which is 43; z keeps 1 to 38, which
	// is 38.
	EXPECT_EQ(sets[0]->mem(0)->dimensions(), Eigen::Vector3i(60, 43, 38));
	// Stored z 38 is the first plane after the crop and the mirroring.
	EXPECT_EQ(sets[0]->mem(0)->valueAsDouble(3, 0, 0), v[0][(size_t(38) * dims.y() + 2) * dims.x() + 3]);

	// A recording without any non-zero sample keeps its size.
	const std::vector<std::vector<uint8_t>> zeros(2, std::vector<uint8_t>(v[0].size(), 0));
	Log::CaptureSink log;
	// The estimate may split the 122880 samples into other dimensions or give no set, so only the
	// product is checked below.
	sets = philipsScanlineVolumeLoad(handler, philipsDataset(volumeBlock(zeros)));
	// All-zero bytes give the estimate nothing but ties; whatever it says,
	// nothing may be cropped to a negative size.
	for (const auto& set : sets)
		EXPECT_EQ(set->mem(0)->dimensions().prod(), dims.prod());
}

// Incomplete geometry costs the set its MetaData block and its FrameGeometry3D together, but the
// volume still loads, with a warning.
TEST(PhilipsScanlineVolume, MissingGeometryKeepsTheVolumes)
{
	auto dataset = std::make_shared<DcmDataset>();
	PhilipsVolumeWriter::addBlock(*dataset, "UDM_USD_DATATYPE_DIN_3D_ECHO", volumeBlock(volumes(1)));
	PhilipsVolumeWriter::Geometry g;
	g.end = 100.0;
	PhilipsVolumeWriter::addGeometry(*dataset, g, false);
	Log::CaptureSink log;
	PhilipsScanlineVolumeHandler handler;
	auto sets = philipsScanlineVolumeLoad(handler, dataset);
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_EQ(sets[0]->size(), 1);
	EXPECT_FALSE(sets[0]->properties().subProperties("MetaData"));
	EXPECT_FALSE(sets[0]->components().get<US::FrameGeometry3D>());
	EXPECT_TRUE(log.contains(Log::Warning, "Could not extract 3D fan geometry parameters"));

	// A value that is no number counts as missing too.
	PhilipsVolumeWriter::putPrivateText(*dataset, 0x3204, "abc");
	sets = philipsScanlineVolumeLoad(handler, dataset);
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_FALSE(sets[0]->properties().subProperties("MetaData"));
}

TEST(PhilipsScanlineVolume, SecondDataItemIsSkippedAndEcgIsRead)
{
	auto dataset = std::make_shared<DcmDataset>();
	// A first volume block with two data items is not the one.
	PhilipsVolumeWriter::addBlock(*dataset, "UDM_USD_DATATYPE_DIN_3D_ECHO", volumeBlock(volumes(3)), 2);
	// This block holds one volume and the skipped one three, so a set of size 1 shows which of
	// them was read.
	PhilipsVolumeWriter::addBlock(*dataset, "UDM_USD_DATATYPE_DIN_3D_ECHO", volumeBlock(volumes(1)));
	PhilipsVolumeWriter::addBlock(*dataset, "UDM_USD_DATATYPE_DIN_PHYSIO",
		PhilipsVolumeWriter::makeBlock(PhilipsVolumeWriter::ecgEntries({5, -7, 9, 11}, {70, 70, 70, 70}, {0, 10000, 20000, 30000}), true));
	PhilipsScanlineVolumeHandler handler;
	auto sets = philipsScanlineVolumeLoad(handler, dataset);
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_EQ(sets[0]->size(), 1);
	const auto* ecg = sets[0]->components().get<VitalsDataComponent>();
	ASSERT_TRUE(ecg);
	const auto* signal = ecg->series(VitalsDataComponent::ECG);
	ASSERT_TRUE(signal);
	EXPECT_EQ(signal->values, (std::vector<double>{5, -7, 9, 11}));
	// The long headers here count microseconds, so raw time 0 is the bare base in ticks and 30000
	// lies 300000 ticks after it.
	EXPECT_EQ(signal->times.front(), 3153600000000000LL);
	EXPECT_EQ(signal->times.back(), US::PhilipsVolumeTables::ticks(30000, true));
	const auto* rate = ecg->series(VitalsDataComponent::HeartRate);
	ASSERT_TRUE(rate);
	// Four equal readings of 70 shrink to the first and the last, so two points still cover the
	// whole time range.
	EXPECT_EQ(rate->values, (std::vector<double>{70, 70}));
	EXPECT_EQ(rate->times, (std::vector<int64_t>{signal->times.front(), signal->times.back()}));
}

// A damaged ECG block gives a warning and no vitals component, while the volume loads as usual. A
// payload of 37 bytes is one short of the 38 the reader asks for.
TEST(PhilipsScanlineVolume, FaultyEcgIsDroppedAlone)
{
	const auto ecgEntries = PhilipsVolumeWriter::ecgEntries({1, 2, 3}, {60, 61, 61}, {0, 1, 2});
	auto shortPayload = ecgEntries;
	shortPayload[1].payload.resize(37);
	struct Case
	{
		PhilipsVolumeWriter::Block block;
		const char* message;
	};
	PhilipsVolumeWriter::Block negative = PhilipsVolumeWriter::makeBlock(ecgEntries, true);
	negative.count = "-1";
	const Case cases[] = {{PhilipsVolumeWriter::makeBlock(shortPayload, true), "fewer than 38"},
	                      {negative, "Could not extract number of ECG samples"}};
	for (const Case& c : cases)
	{
		auto dataset = philipsDataset(volumeBlock(volumes(1)));
		PhilipsVolumeWriter::addBlock(*dataset, "UDM_USD_DATATYPE_DIN_PHYSIO", c.block);
		Log::CaptureSink log;
		PhilipsScanlineVolumeHandler handler;
		auto sets = philipsScanlineVolumeLoad(handler, dataset);
		ASSERT_EQ(sets.size(), 1u) << c.message;
		EXPECT_FALSE(sets[0]->components().get<VitalsDataComponent>()) << c.message;
		EXPECT_TRUE(log.contains(Log::Warning, c.message)) << c.message;
	}
}

TEST(PhilipsScanlineVolume, Split)
{
	// A block without entries is enough for split() to take the data set; whether it holds volumes
	// only matters in load().
	auto philips = philipsDataset(PhilipsVolumeWriter::makeBlock({}, false));
	auto other = std::make_shared<DcmDataset>();
	const Dicom::DatasetHandler::Datasets all{philips, nullptr, other};
	struct Case
	{
		bool screencapture, scanlines, cartesian;
		size_t taken, rest;
	};
	// Screencapture puts the Philips data set into both lists, hence 1 and 2. So does switching
	// off both outputs, unlike the GE Vivid handler, which then takes nothing. The null entry is
	// counted in neither list.
	const Case cases[] = {
		{false, true, false, 1, 1}, {true, true, false, 1, 2}, {false, false, true, 1, 1}, {false, false, false, 1, 2}};
	for (const Case& c : cases)
	{
		PhilipsScanlineVolumeHandler handler;
		handler.loadScreencapture = c.screencapture;
		handler.loadScanlines = c.scanlines;
		handler.loadCartesian = c.cartesian;
		const auto split = handler.split(all);
		EXPECT_EQ(split.taken.size(), c.taken);
		EXPECT_EQ(split.rest.size(), c.rest);
		EXPECT_EQ(split.rest.back(), other);
		if (!c.scanlines && !c.cartesian)
		{
			EXPECT_TRUE(philipsScanlineVolumeLoad(handler, philips).empty());
		}
	}
	// A data set without the block, given anyway, yields nothing.
	PhilipsScanlineVolumeHandler handler;
	EXPECT_TRUE(philipsScanlineVolumeLoad(handler, other).empty());
	EXPECT_EQ(handler.name(), "Ultrasound Philips");
	EXPECT_EQ(handler.loadScreencapture.label(), "Load Screencapture");
	EXPECT_EQ(handler.loadCartesian.label(), "Load Cartesian");
}

// Tests that convert to Cartesian volumes run on this fixture, which adds sources to the GL setup
// of GlTest. The other tests need neither.
class PhilipsCartesian : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources sources;
};

// The scanline set and the converted set each get the ECG, so it is not lost when the scanlines
// are switched off and the converted set is handed out alone.
TEST_F(PhilipsCartesian, EcgGoesWithTheSetsHandedOut)
{
	auto dataset = philipsDataset(volumeBlock(volumes(1)));
	PhilipsVolumeWriter::addBlock(*dataset, "UDM_USD_DATATYPE_DIN_PHYSIO",
		PhilipsVolumeWriter::makeBlock(PhilipsVolumeWriter::ecgEntries({1, 2}, {60, 60}, {0, 1}), false));
	PhilipsScanlineVolumeHandler handler;
	handler.loadCartesian = true;
	auto sets = philipsScanlineVolumeLoad(handler, dataset);
	ASSERT_EQ(sets.size(), 2u);
	EXPECT_EQ(sets[0]->mem(0)->dimensions(), dims);
	EXPECT_TRUE(sets[0]->components().get<VitalsDataComponent>());
	EXPECT_TRUE(sets[1]->components().get<VitalsDataComponent>());
	EXPECT_TRUE(sets[1]->components().get<Dicom::TagStoreDataComponent>());
	EXPECT_NE(sets[1]->mem(0)->dimensions(), dims);

	handler.loadScanlines = false;
	sets = philipsScanlineVolumeLoad(handler, dataset);
	ASSERT_EQ(sets.size(), 1u);
	// The converted set has no MetaData block, which shows that the set left is not the scanline
	// one.
	EXPECT_FALSE(sets[0]->properties().subProperties("MetaData"));
	EXPECT_TRUE(sets[0]->components().get<VitalsDataComponent>());
}

TEST_F(PhilipsCartesian, FailedConversionKeepsTheScanlines)
{
	// Beams of no length and no opening leave no grid to convert onto.
	auto dataset = philipsDataset(volumeBlock(volumes(1)));
	for (const auto& [element, value] : {std::pair{0x3103, "12"}, {0x3104, "0"}, {0x3105, "0"}, {0x3203, "0"}, {0x3204, "0"}})
		PhilipsVolumeWriter::putPrivateText(*dataset, static_cast<uint16_t>(element), value);
	Log::CaptureSink log;
	PhilipsScanlineVolumeHandler handler;
	handler.loadCartesian = true;
	auto sets = philipsScanlineVolumeLoad(handler, dataset);
	// A failed conversion drops only the Cartesian set and logs a warning. With the scanlines
	// switched off as well, nothing is left to hand out.
	ASSERT_EQ(sets.size(), 1u);
	EXPECT_TRUE(sets[0]->properties().subProperties("MetaData"));
	EXPECT_TRUE(log.contains(Log::Warning, "Could not create scanconverted volumes"));
	handler.loadScanlines = false;
	EXPECT_TRUE(philipsScanlineVolumeLoad(handler, dataset).empty());
}
