/*
 * Tests reading and writing MetaImage files, on recorded samples and on small files made in
 * temporary folders. A reader is first opened on a path or a byte buffer, which checks the header,
 * and then asked for pixels; when a step fails, its error text is searched for the words that name
 * the cause. The list sampleFiles drives both the full reading of the samples and the test with
 * truncated copies. Corrupted compressed data is derived from files MetaImageWriter has just
 * written. The last test covers SafeFileWriter, whose output replaces the old file on commit.
 */
#include "sdk/lib/MetaImageReader.h"
#include "sdk/lib/MetaImageWriter.h"
#include "sdk/lib/SafeFileWriter.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>
#include <numeric>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

std::string metaImageReaderReadFile(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& path, std::string_view bytes)
{
	std::ofstream out(path, std::ios::binary);
	out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The span points into the string without owning it, so the string has to stay alive as long as
// the span is used.
std::span<const std::uint8_t> bytesOf(std::string_view s)
{
	return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

struct SampleFile
{
	const char* name;
	std::vector<std::int64_t> sizes;
	std::vector<double> spacing;
	bool compressed;
	// True when the pixels follow the header in the same file, false when they lie in a file of
	// their own.
	bool local;
};

const std::vector<SampleFile> sampleFiles = {
	{"SpinePhantomFreehand.igs.mha", {820, 616, 21}, {1, 1, 1}, true, true},
	{"SpinePhantomFreehandReconstructed.mha", {147, 106, 104}, {0.5, 0.5, 0.5}, true, true},
	{"NwirePhantomFreehand.igs.mha", {820, 616, 97}, {1, 1, 1}, true, true},
	{"NwirePhantomFreehandReconstructed.mha", {101, 104, 74}, {0.5, 0.5, 0.5}, true, true},
	{"Prostate10_video.igs.mhd", {640, 480, 10}, {0.3, 0.3, 1}, false, false},
	{"TransformInterpolationTest.igs.mha", {1, 1, 500}, {1, 1, 1}, true, true},
	{"UltrasonixCurvilinearBrightnessData.igs.mha", {3640, 96, 5}, {1, 1, 1}, false, true},
	{"UltrasonixCurvilinearScanConvertedDataGroundTruth.igs.mha", {820, 616, 5}, {1, 1, 1}, false, true},
	{"UltrasonixCurvilinearScanConvertedData.igs.mha", {820, 616, 5}, {1, 1, 1}, false, true},
};

std::vector<std::string> sampleNames()
{
	std::vector<std::string> names;
	for (const auto& sample : sampleFiles)
		names.push_back(std::string("tracked-us/") + sample.name);
	// The one sample with separate data needs its raw file too, which sampleFiles does not list.
	names.push_back("tracked-us/Prostate10_video.raw");
	return names;
}

}    // namespace

TEST(MetaImageReaderSampleData, ReadsEveryFileWithItsSizesTypeAndSpacing)
{
	TALVOREN_NEEDS_SAMPLES(sampleNames());
	for (const auto& sample : sampleFiles)
	{
		SCOPED_TRACE(sample.name);
		MetaImageReader reader;
		ASSERT_TRUE(reader.open(Talvoren::Test::sampleFile(std::string("tracked-us/") + sample.name))) << reader.error();
		const auto& h = reader.header();
		EXPECT_EQ(h.sizes(), sample.sizes);
		EXPECT_EQ(h.spacing(), sample.spacing);
		EXPECT_EQ(h.elementType(), MetaImageHeader::ElementType::UChar);
		EXPECT_EQ(h.channels(), 1);
		EXPECT_EQ(h.isCompressed(), sample.compressed);
		EXPECT_EQ(h.hasLocalData(), sample.local);
		const auto pixels = reader.readAllPixels();
		ASSERT_TRUE(pixels) << reader.error();
		EXPECT_EQ(pixels->size(), h.pixelBytes());
		// The sample with 1 x 1 x 500 pixels stays below the limit and may be all zero.
		if (h.pixelCount() > 1000)
		{
			// The 64-bit start value sets the type of the sum: 820 x 616 x 97 pixels of up to 255
			// can reach about 12.5 billion, beyond 32 bits.
			EXPECT_GT(std::accumulate(pixels->begin(), pixels->end(), std::uint64_t(0)), 0u) << "only zero pixels decoded";
		}
	}
}

TEST(MetaImageReaderSampleData, HandsOutEveryHeaderFieldInFileOrder)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/Prostate10_video.igs.mhd", "tracked-us/SpinePhantomFreehand.igs.mha");
	MetaImageReader reader;
	ASSERT_TRUE(reader.open(Talvoren::Test::sampleFile("tracked-us/Prostate10_video.igs.mhd"))) << reader.error();
	const auto& fields = reader.header().fields();
	ASSERT_FALSE(fields.empty());
	EXPECT_EQ(fields.front(), (MetaImageHeader::Field{"ObjectType", "Image"}));
	EXPECT_EQ(fields.back(), (MetaImageHeader::Field{"ElementDataFile", "Prostate10_video.raw"}));
	// The frame numbering has a gap, and "Kinds" is written twice: both reach the caller as written.
	const auto has = [&](std::string_view key) {
		return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key; });
	};
	EXPECT_TRUE(has("Seq_Frame0003_ToolToTrackerTransform"));
	EXPECT_FALSE(has("Seq_Frame0002_Timestamp"));
	EXPECT_EQ(std::count_if(fields.begin(), fields.end(), [](const auto& f) { return f.key == "Kinds"; }), 2);
	ASSERT_NE(reader.header().value("Seq_Frame0009_Timestamp"), nullptr);
	EXPECT_EQ(*reader.header().value("Seq_Frame0009_Timestamp"), "5");
	EXPECT_EQ(reader.dataPath().filename(), "Prostate10_video.raw");

	MetaImageReader spine;
	ASSERT_TRUE(spine.open(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"))) << spine.error();
	ASSERT_NE(spine.header().value("Seq_Frame0000_ProbeToTrackerTransform"), nullptr);
	EXPECT_EQ(*spine.header().value("Seq_Frame0000_ProbeToTrackerTransform"),
	          "0.231245 0.951424 -0.203269 172.641 -0.127436 -0.17751 -0.975833 -98.0022 -0.964513 0.25156 0.0801977 -22.0262 0 0 0 1");
}

TEST(MetaImageReader, ParsesPerFrameFieldKeys)
{
	struct KeyCase
	{
		std::string key;
		std::int64_t frame;
		std::string name;
	};
	// Leading zeros are dropped, the digits are not limited to four, and the name runs on past
	// further underscores, as A_B shows.
	for (const auto& c : std::vector<KeyCase>{{"Seq_Frame0012_ProbeToTrackerTransform", 12, "ProbeToTrackerTransform"},
	                                          {"Seq_Frame0000_Timestamp", 0, "Timestamp"},
	                                          {"Seq_Frame123456_A_B", 123456, "A_B"}})
	{
		const auto parsed = MetaImageHeader::parseFrameFieldKey(c.key);
		ASSERT_TRUE(parsed) << c.key;
		EXPECT_EQ(parsed->frame, c.frame);
		EXPECT_EQ(parsed->name, c.name);
	}
	for (const char* other : {"Seq_Frame_Timestamp", "Seq_FrameX1_Timestamp", "Seq_Frame0001_", "DimSize", "Seq_Frame-1_T"})
		EXPECT_FALSE(MetaImageHeader::parseFrameFieldKey(other)) << other;
}

TEST(MetaImageReaderSampleData, RefusesATruncatedCopyOfEveryFile)
{
	TALVOREN_NEEDS_SAMPLES(sampleNames());
	Talvoren::Test::TemporaryDirectory dir;
	for (const auto& sample : sampleFiles)
	{
		SCOPED_TRACE(sample.name);
		const fs::path original = Talvoren::Test::sampleFile(std::string("tracked-us/") + sample.name);
		const std::string bytes = metaImageReaderReadFile(original);
		fs::path header = dir / sample.name;
		if (sample.local)
		{
			// findHeaderEnd gives the offset where the pixel data starts, so the header itself
			// stays whole. With a header of 300 bytes and 1000 bytes of data, the cut falls at 300
			// + 900 = 1200.
			const auto end = MetaImageHeader::findHeaderEnd(bytes);
			ASSERT_TRUE(end);
			// Cut the data short by a tenth (at least one byte).
			const std::size_t cut = *end + (bytes.size() - *end) * 9 / 10;
			writeFile(header, std::string_view(bytes).substr(0, std::min(cut, bytes.size() - 1)));
		}
		else
		{
			writeFile(header, bytes);
			const std::string data = metaImageReaderReadFile(original.parent_path() / "Prostate10_video.raw");
			// 640 bytes are one row of the 640 x 480 frames. The copy keeps the raw file's name,
			// because the header refers to it by that name in its own folder.
			writeFile(dir / "Prostate10_video.raw", std::string_view(data).substr(0, data.size() - 640));
		}
		MetaImageReader reader;
		const bool opened = reader.open(header);
		// A short file may be noticed at opening or only when pixels are read; either counts, as
		// long as the error says so.
		const bool read = opened && reader.readAllPixels().has_value();
		EXPECT_FALSE(read);
		EXPECT_NE(reader.error().find("truncated"), std::string::npos) << reader.error();
		EXPECT_NE(reader.error().find(sample.name), std::string::npos) << reader.error();
		EXPECT_FALSE(reader.readAllPixels().has_value()) << "a failed reader must not hand out data later";
	}
}

TEST(MetaImageReader, RefusesBadHeadersWithAMessageNamingTheProblem)
{
	// The tail completes a header, so that a case fails on its first lines; the cases that test
	// the element type or the data file write these lines themselves.
	const std::string tail = "ElementType = MET_UCHAR\nElementDataFile = LOCAL\n";
	struct Case
	{
		std::string header;
		std::string message;
	};
	// The messages are looked for as parts of the error. The sizes of 2000000000 test the pixel
	// count: two of them multiply to 4e18, which a signed 64-bit number still holds, but the third
	// would overflow it.
	const std::vector<Case> cases = {
		{"DimSize = 2 2\n" + tail, "no 'NDims'"},
		{"NDims = 7\nDimSize = 2 2\n" + tail, "NDims = 7"},
		{"NDims = 2\n" + tail, "no 'DimSize'"},
		{"NDims = 2\nDimSize = 2\n" + tail, "does not hold 2 whole numbers"},
		{"NDims = 2\nDimSize = 2 -3\n" + tail, "not between 1"},
		{"NDims = 3\nDimSize = 2000000000 2000000000 2000000000\n" + tail, "more pixels than can be loaded"},
		{"NDims = 2\nDimSize = 2 2\nElementType = MET_LONG_LONG\nElementDataFile = LOCAL\n", "'MET_LONG_LONG' is not supported"},
		{"NDims = 2\nDimSize = 2 2\nElementNumberOfChannels = 0\n" + tail, "ElementNumberOfChannels = 0"},
		{"NDims = 2\nDimSize = 2 2\nElementSpacing = 1 0\n" + tail, "not positive"},
		{"NDims = 2\nDimSize = 2 2\nElementSpacing = 1 x\n" + tail, "does not hold 2 numbers"},
		{"NDims = 2\nDimSize = 2 2\nBinaryData = False\n" + tail, "as text"},
		{"ObjectType = Mesh\nNDims = 2\nDimSize = 2 2\n" + tail, "type 'Mesh'"},
		{"NDims = 2\nDimSize = 2 2\nnonsense line\n" + tail, "Line 3"},
		{"NDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\n", "no 'ElementDataFile'"},
		{"NDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nElementDataFile = LIST\n", "lists and patterns"},
		{"NDims = 2\nDimSize = 2 2\nCompressedData = True\nCompressedDataSize = 0\n" + tail, "CompressedDataSize = 0"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.header);
		std::string error;
		EXPECT_FALSE(MetaImageHeader::parse(c.header, error));
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
	}
}

TEST(MetaImageReader, RefusesDataFilesOutsideTheHeaderFolder)
{
	Talvoren::Test::TemporaryDirectory dir;
	fs::create_directories(dir / "sub");
	// The file exists and has exactly the 4 bytes of the 2 x 2 image, so a refusal can only stem
	// from where it lies.
	writeFile(dir / "outside.raw", std::string(4, 'x'));
	writeFile(dir / "sub" / "inside.raw", std::string(4, 'y'));
	struct Case
	{
		std::string name;
		bool accepted;
	};
	// Paths may be spelled differently if they end inside the folder. In x/../../outside.raw the
	// first step back only undoes x, and the second leaves sub; the absolute path is refused as
	// well.
	const std::vector<Case> cases = {
		{"inside.raw", true},
		{"./inside.raw", true},
		{"../outside.raw", false},
		{"x/../../outside.raw", false},
		{(dir / "outside.raw").string(), false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		writeFile(dir / "sub" / "h.mhd", "NDims = 2\nDimSize = 2 2\nElementType = MET_UCHAR\nElementDataFile = " + c.name + "\n");
		MetaImageReader reader;
		EXPECT_EQ(reader.open(dir / "sub" / "h.mhd"), c.accepted) << reader.error();
		if (c.accepted)
		{
			const auto pixels = reader.readAllPixels();
			ASSERT_TRUE(pixels);
			EXPECT_EQ(*pixels, std::vector<std::uint8_t>(4, 'y'));
		}
		else
			EXPECT_NE(reader.error().find("folder"), std::string::npos) << reader.error();
	}
}

TEST(MetaImageReader, ReadsBigEndianDataAndHeaderSizeSkips)
{
	Talvoren::Test::TemporaryDirectory dir;
	// Two 16-bit values 0x0102, 0x0304 stored most significant byte first, after 3 bytes of junk.
	writeFile(dir / "be.raw", std::string("JNK\x01\x02\x03\x04", 7));
	// HeaderSize = 3 steps over JNK. The last line has no line break, and its field must be read
	// all the same.
	writeFile(dir / "be.mhd", "NDims = 2\nDimSize = 2 1\nElementType = MET_USHORT\nBinaryDataByteOrderMSB = True\nHeaderSize = 3\nElementDataFile = be.raw");
	MetaImageReader reader;
	ASSERT_TRUE(reader.open(dir / "be.mhd")) << reader.error();
	std::uint16_t values[2] = {};
	// The caller supplies the room: two values of 2 bytes make 4. The reader stores them in the
	// machine's own byte order, so they can be compared as numbers; unswapped, 0x0102 would read
	// 0x0201 on a little-endian machine.
	ASSERT_TRUE(reader.readPixels({reinterpret_cast<std::uint8_t*>(values), 4})) << reader.error();
	EXPECT_EQ(values[0], 0x0102);
	EXPECT_EQ(values[1], 0x0304);

	// HeaderSize -1: the data is the end of the file.
	writeFile(dir / "end.mhd", "NDims = 2\nDimSize = 2 1\nElementType = MET_USHORT\nBinaryDataByteOrderMSB = True\nHeaderSize = -1\nElementDataFile = be.raw\n");
	// The file has 7 bytes and the image 4, so the data starts at byte 3, as before.
	MetaImageReader atEnd;
	ASSERT_TRUE(atEnd.open(dir / "end.mhd")) << atEnd.error();
	ASSERT_TRUE(atEnd.readPixels({reinterpret_cast<std::uint8_t*>(values), 4}));
	EXPECT_EQ(values[0], 0x0102);
}

TEST(MetaImageReader, RefusesCorruptOrShortCompressedData)
{
	std::vector<std::uint8_t> pixels(64 * 64);
	for (std::size_t i = 0; i < pixels.size(); ++i)
		pixels[i] = static_cast<std::uint8_t>(i * 7);
	Talvoren::Test::TemporaryDirectory dir;
	std::string error;
	ASSERT_TRUE(MetaImageWriter::write(dir / "c.mha", MetaImageHeader::make({64, 64}, MetaImageHeader::ElementType::UChar, 1), {pixels}, 6, error)) << error;
	const std::string good = metaImageReaderReadFile(dir / "c.mha");
	const std::size_t start = *MetaImageHeader::findHeaderEnd(good);

	std::string corrupt = good;
	// The header text and the first two bytes of the stream stay intact, so the damage is met when
	// the pixels are unpacked, not at opening.
	for (std::size_t i = start + 2; i < corrupt.size(); i += 3)
		corrupt[i] = static_cast<char>(corrupt[i] ^ 0x5a);
	MetaImageReader reader;
	ASSERT_TRUE(reader.openBuffer(bytesOf(corrupt)));
	EXPECT_FALSE(reader.readAllPixels());
	EXPECT_NE(reader.error().find("compressed pixel data"), std::string::npos) << reader.error();

	// Pixels that do not compress go into stored blocks: a damaged byte there, or a
	// missing checksum, still decodes to every promised pixel, and only the
	// checksum at the stream's end tells.
	std::vector<std::uint8_t> noise(64 * 64);
	// The fixed seed gives the same noise on each run. The unsigned arithmetic wraps without
	// error, and the top byte is taken because the low bits of such a generator repeat quickly.
	std::uint32_t state = 12345;
	for (auto& value : noise)
	{
		state = state * 1664525u + 1013904223u;
		value = static_cast<std::uint8_t>(state >> 24);
	}
	ASSERT_TRUE(MetaImageWriter::write(dir / "n.mha", MetaImageHeader::make({64, 64}, MetaImageHeader::ElementType::UChar, 1), {noise}, 6, error)) << error;
	const std::string noisy = metaImageReaderReadFile(dir / "n.mha");
	const std::size_t noisyStart = *MetaImageHeader::findHeaderEnd(noisy);
	std::string damaged = noisy;
	damaged[noisyStart + (noisy.size() - noisyStart) / 2] ^= 0x5a;
	// Without its last 4 bytes the stream lacks the checksum. The announced size is lowered by the
	// same 4, or the reader could refuse the data as truncated and never get to the check this
	// case is about.
	std::string noChecksum = noisy.substr(0, noisy.size() - 4);
	noChecksum.replace(noChecksum.find("CompressedDataSize = "), std::string("CompressedDataSize = ").size() + std::to_string(noisy.size() - noisyStart).size(),
	                   "CompressedDataSize = " + std::to_string(noisy.size() - noisyStart - 4));
	for (const std::string* bad : {&damaged, &noChecksum})
	{
		MetaImageReader checked;
		ASSERT_TRUE(checked.openBuffer(bytesOf(*bad)));
		EXPECT_FALSE(checked.readAllPixels());
		EXPECT_NE(checked.error().find("compressed pixel data"), std::string::npos) << checked.error();
	}
	// Reading the unharmed bytes shows that the refusals above come from the damage and not from
	// the noise itself.
	MetaImageReader intact;
	ASSERT_TRUE(intact.openBuffer(bytesOf(noisy)));
	const auto read = intact.readAllPixels();
	ASSERT_TRUE(read) << intact.error();
	EXPECT_EQ(*read, noise);

	// A header that announces far more pixels than its compressed bytes can hold.
	std::string inflated = good;
	// Now 64 x 64 x 9999 = 40955904 pixels are promised, from a stream made for 4096. The fields
	// with values per axis are widened with it, so that the header stays consistent and the size
	// alone is wrong.
	inflated.replace(inflated.find("DimSize = 64 64"), 15, "DimSize = 64 64 9999");
	inflated.replace(inflated.find("NDims = 2"), 9, "NDims = 3");
	inflated.replace(inflated.find("ElementSpacing = 1 1"), 20, "ElementSpacing = 1 1 1");
	inflated.replace(inflated.find("Offset = 0 0"), 12, "Offset = 0 0 0");
	inflated.replace(inflated.find("TransformMatrix = 1 0 0 1"), 25, "TransformMatrix = 1 0 0 0 1 0 0 0 1");
	MetaImageReader liar;
	// The refusal comes at opening, before a caller would set aside memory for the promised
	// pixels.
	EXPECT_FALSE(liar.openBuffer(bytesOf(inflated)));
	EXPECT_NE(liar.error().find("cannot hold"), std::string::npos) << liar.error();
}

TEST(MetaImageWriter, WritesWhatTheReaderReadsBackForEveryLayout)
{
	struct Case
	{
		const char* file;
		std::vector<std::int64_t> sizes;
		MetaImageHeader::ElementType type;
		int channels;
		int level;
	};
	// Level 0 stores the pixels as they are. An .mhd puts them in a second file, .raw or, when
	// compressed, .zraw; an .mha holds them itself.
	const std::vector<Case> cases = {
		{"a.mha", {5, 3}, MetaImageHeader::ElementType::UChar, 1, 0},
		{"b.mha", {4, 3, 2}, MetaImageHeader::ElementType::Short, 1, 6},
		{"c.mhd", {4, 3, 2}, MetaImageHeader::ElementType::Float, 3, 0},
		{"d.mhd", {2, 3, 2, 2}, MetaImageHeader::ElementType::Double, 1, 1},
		{"e.mha", {7, 1}, MetaImageHeader::ElementType::UInt, 4, 9},
	};
	Talvoren::Test::TemporaryDirectory dir;
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.file);
		auto header = MetaImageHeader::make(c.sizes, c.type, c.channels);
		header.addField("Seq_Frame0000_Timestamp", "1.25");
		// The number of dimensions picks the spacing text, so the entries for 0 and 1 are not
		// used. The three others have 2 as their second value, which the check of spacing()[1]
		// relies on.
		ASSERT_TRUE(header.setValue("ElementSpacing", std::vector<std::string>{"", "", "0.5 2", "0.5 2 3", "0.5 2 3 4"}[c.sizes.size()]));
		std::vector<std::uint8_t> pixels(header.pixelBytes());
		// 256 neighbouring bytes all differ, since 13 is odd, so a shifted or lost piece shows in
		// the comparison.
		for (std::size_t i = 0; i < pixels.size(); ++i)
			pixels[i] = static_cast<std::uint8_t>(i * 13 + 1);
		// Handed over in two pieces, as frames would be.
		const std::span<const std::uint8_t> all(pixels);
		std::string error;
		ASSERT_TRUE(MetaImageWriter::write(dir / c.file, header, {all.first(pixels.size() / 2), all.subspan(pixels.size() / 2)}, c.level, error)) << error;
		MetaImageReader reader;
		ASSERT_TRUE(reader.open(dir / c.file)) << reader.error();
		EXPECT_EQ(reader.header().sizes(), c.sizes);
		EXPECT_EQ(reader.header().elementType(), c.type);
		EXPECT_EQ(reader.header().channels(), c.channels);
		EXPECT_EQ(reader.header().spacing()[1], 2.0);
		EXPECT_EQ(reader.header().isCompressed(), c.level > 0);
		ASSERT_NE(reader.header().value("Seq_Frame0000_Timestamp"), nullptr);
		EXPECT_EQ(*reader.header().value("Seq_Frame0000_Timestamp"), "1.25");
		const auto back = reader.readAllPixels();
		ASSERT_TRUE(back) << reader.error();
		EXPECT_EQ(*back, pixels);
	}
	// Only the requested files and their data files remain: no temporary files.
	std::vector<std::string> names;
	for (const auto& e : fs::directory_iterator(dir.path()))
		names.push_back(e.path().filename().string());
	// A directory is listed in no fixed order, so the names are sorted before they are compared.
	std::sort(names.begin(), names.end());
	EXPECT_EQ(names, (std::vector<std::string>{"a.mha", "b.mha", "c.mhd", "c.raw", "d.mhd", "d.zraw", "e.mha"}));
}

TEST(SafeFileWriter, KeepsTheOldFileUntilCommitAndLeavesNoTemporaryBehind)
{
	Talvoren::Test::TemporaryDirectory dir;
	writeFile(dir / "f.bin", "old");
	{
		// The writer lives in a block of its own, so that its destructor has run before the folder
		// is examined.
		SafeFileWriter writer(dir / "f.bin");
		ASSERT_TRUE(writer.open());
		ASSERT_TRUE(writer.write(std::string_view("new contents")));
		EXPECT_EQ(metaImageReaderReadFile(dir / "f.bin"), "old");
		// Destroyed without commit: a save that failed half-way.
	}
	EXPECT_EQ(metaImageReaderReadFile(dir / "f.bin"), "old");
	EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);

	SafeFileWriter writer(dir / "f.bin");
	ASSERT_TRUE(writer.open());
	ASSERT_TRUE(writer.write(std::string_view("new")));
	ASSERT_TRUE(writer.commit());
	EXPECT_EQ(metaImageReaderReadFile(dir / "f.bin"), "new");

	// The folder is not created on demand; open() fails and the message names the path.
	SafeFileWriter nowhere(dir / "missing-folder" / "f.bin");
	EXPECT_FALSE(nowhere.open());
	EXPECT_NE(nowhere.error().find("missing-folder"), std::string::npos) << nowhere.error();
}
