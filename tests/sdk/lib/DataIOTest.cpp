/*
 * Checks the PNG writer and DataIO's saving and loading by file extension. PNG output is read back
 * with a small decoder written for these tests, so the writer is not judged by its own code. The
 * other formats are saved and loaded again through DataIO, and frames, pixels and timestamps are
 * compared. Refusals are checked by a fragment of the error text, with files kept in a temporary
 * directory for each test.
 */
#include "sdk/lib/DataIO.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PngWriter.h"
#include "sdk/lib/TrackedSharedImageSet.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <fstream>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

// An empty error means success. On failure the other fields hold whatever was read before the
// problem.
struct DecodedPng
{
	std::uint32_t width = 0, height = 0;
	int bitDepth = 0, colourType = 0;
	std::vector<std::uint8_t> rows;    // without the filter bytes
	std::string error;
};

// Needs four readable bytes at p. Each byte is widened before the shift, because a value of 128 or
// more shifted by 24 would overflow a signed int.
std::uint32_t bigEndian(const std::uint8_t* p)
{
	return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

/// A strict decoder for what the writer produces: chunk CRCs, one IHDR,
/// IDAT data and IEND, filter type 0 on every row.
DecodedPng decode(const ByteBuffer& png)
{
	DecodedPng out;
	static const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	if (png.size() < 8 || std::memcmp(png.data(), signature, 8) != 0)
		return out.error = "signature", out;
	// The pieces of all IDAT chunks are joined first, as together they form one zlib stream.
	std::vector<std::uint8_t> idat;
	std::size_t pos = 8;
	bool ended = false;
	// 12 bytes is the smallest chunk: 4 for the length, 4 for the type and 4 for the checksum.
	while (pos + 12 <= png.size() && !ended)
	{
		const std::uint32_t length = bigEndian(png.data() + pos);
		const std::string type(reinterpret_cast<const char*>(png.data() + pos + 4), 4);
		const std::uint8_t* data = png.data() + pos + 8;
		// Must come before the checksum, which reads length bytes of data and the 4 after them.
		if (pos + 12 + length > png.size())
			return out.error = "chunk length", out;
		// The checksum covers type and data but not the length field, hence the start at pos + 4
		// and the size length + 4.
		if (crc32(0L, png.data() + pos + 4, length + 4) != bigEndian(data + length))
			return out.error = "crc of " + type, out;
		if (type == "IHDR")
		{
			out.width = bigEndian(data);
			out.height = bigEndian(data + 4);
			out.bitDepth = data[8];
			out.colourType = data[9];
		}
		else if (type == "IDAT")
			idat.insert(idat.end(), data, data + length);
		else if (type == "IEND")
			ended = true;
		pos += 12 + length;
	}
	if (!ended)
		return out.error = "no IEND", out;
	// Indexed by colour type: 0 has 1 channel, 2 has 3, 4 has 2 and 6 has 4. The zeros fill the
	// numbers in between.
	const int channels = std::vector<int>{1, 0, 3, 0, 2, 0, 4}[static_cast<std::size_t>(out.colourType)];
	const std::size_t rowBytes = out.width * static_cast<std::size_t>(channels) * static_cast<std::size_t>(out.bitDepth / 8);
	// Each row is preceded by one filter byte. An image 7 wide and 5 high with three 8-bit
	// channels needs (21 + 1) * 5 = 110 bytes.
	std::vector<std::uint8_t> raw((rowBytes + 1) * out.height);
	uLongf size = static_cast<uLongf>(raw.size());
	// The size must match exactly, so missing rows and surplus data are both errors.
	if (uncompress(raw.data(), &size, idat.data(), static_cast<uLong>(idat.size())) != Z_OK || size != raw.size())
		return out.error = "zlib data", out;
	for (std::uint32_t y = 0; y < out.height; ++y)
	{
		// Type 0 means the row is stored as it is; other types would have to be undone before
		// comparing.
		if (raw[y * (rowBytes + 1)] != 0)
			return out.error = "filter", out;
		out.rows.insert(out.rows.end(), raw.begin() + static_cast<std::ptrdiff_t>(y * (rowBytes + 1) + 1),
		                raw.begin() + static_cast<std::ptrdiff_t>((y + 1) * (rowBytes + 1)));
	}
	return out;
}

// Binary mode keeps line-end bytes unchanged. A file that cannot be opened gives an empty buffer,
// which decode reports as a signature error.
ByteBuffer dataIOReadFile(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
	return ByteBuffer(std::move(bytes));
}

}    // namespace

TEST(PngWriter, EncodesEveryLayoutLosslessly)
{
	struct Case
	{
		int channels, bitDepth, colourType;
	};
	for (const auto& c : std::vector<Case>{{1, 8, 0}, {2, 8, 4}, {3, 8, 2}, {4, 8, 6}, {1, 16, 0}})
	{
		SCOPED_TRACE(::testing::Message() << c.channels << " channels, " << c.bitDepth << " bits");
		const int width = 7, height = 5;
		std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width * height * c.channels * c.bitDepth / 8));
		// The varying bytes make swapped channels or shifted rows visible; the cast wraps them at
		// 256.
		for (std::size_t i = 0; i < pixels.size(); ++i)
			pixels[i] = static_cast<std::uint8_t>(i * 37 + 11);
		const auto png = decode(PngWriter::encode(pixels.data(), width, height, c.channels, c.bitDepth));
		ASSERT_EQ(png.error, "");
		EXPECT_EQ(png.width, 7u);
		EXPECT_EQ(png.height, 5u);
		EXPECT_EQ(png.bitDepth, c.bitDepth);
		EXPECT_EQ(png.colourType, c.colourType);
		if (c.bitDepth == 8)
			EXPECT_EQ(png.rows, pixels);
		else
		{
			// Stored most significant byte first.
			std::uint16_t first;
			// Reads the first pixel in the machine's own byte order, so the two checks hold on any
			// host.
			std::memcpy(&first, pixels.data(), 2);
			EXPECT_EQ(png.rows[0], first >> 8);
			EXPECT_EQ(png.rows[1], first & 0xff);
		}
	}
	// Only one byte lies behind the pointer, so both calls have to be refused before any pixel is
	// read.
	const std::uint8_t one = 0;
	EXPECT_THROW(PngWriter::encode(&one, 1, 1, 3, 16), std::invalid_argument);
	EXPECT_THROW(PngWriter::encode(&one, 0, 1, 1, 8), std::invalid_argument);
}

TEST(DataIO, SavesAndLoadsByExtension)
{
	Talvoren::Test::TemporaryDirectory dir;
	auto set = std::make_unique<TrackedSharedImageSet>();
	set->setName("sweep");
	ImageDescriptor d(PixelType::UByte, 6, 4);
	for (int i = 0; i < 3; ++i)
	{
		auto mem = MemImage::create(d);
		// Frame i is marked at pixel i, which lets the check on frame 2 notice frames that were
		// lost or reordered.
		static_cast<std::uint8_t*>(mem->data())[i] = 200;
		set->add(std::make_shared<SharedImage>(std::move(mem)), i * 0.5);
	}
	// The list refers to the set by raw pointer; the set has to outlive every save.
	DataList list{set.get()};
	for (const char* name : {"a.tvf", "b.MHA", "c.mhd"})
	{
		SCOPED_TRACE(name);
		std::string error;
		ASSERT_TRUE(DataIO::save(list, dir / name, &error)) << error;
		auto loaded = DataIO::load(dir / name, &error);
		ASSERT_TRUE(loaded) << error;
		ASSERT_EQ(loaded->size(), 1);
		auto* back = loaded->getImage();
		ASSERT_NE(back, nullptr);
		ASSERT_EQ(back->size(), 3);
		EXPECT_EQ(static_cast<const std::uint8_t*>(back->mem(2)->data())[2], 200);
		// The third frame was added at 2 * 0.5 = 1.0.
		EXPECT_DOUBLE_EQ(back->timestamp(2), 1.0);
	}
	// The native file keeps the tracked kind; a MetaImage holds only frames.
	EXPECT_NE(dynamic_cast<TrackedSharedImageSet*>(DataIO::load(dir / "a.tvf")->at(0)), nullptr);

	// PNG: the focus frame.
	std::string error;
	ASSERT_TRUE(DataIO::save(list, dir / "focus.png", &error)) << error;
	const auto png = decode(dataIOReadFile(dir / "focus.png"));
	ASSERT_EQ(png.error, "");
	EXPECT_EQ(png.width, 6u);
	EXPECT_EQ(png.height, 4u);
	ASSERT_EQ(png.rows.size(), 24u);
	// Index -1 selects the focus frame, which is the one a PNG receives from a set of three.
	EXPECT_EQ(std::vector<std::uint8_t>(png.rows.begin(), png.rows.end()),
	          std::vector<std::uint8_t>(static_cast<const std::uint8_t*>(set->mem(-1)->data()), static_cast<const std::uint8_t*>(set->mem(-1)->data()) + 24));

	// Float frames are scaled onto 0..255.
	SharedImageSet floats;
	auto mem = MemImage::create(ImageDescriptor(PixelType::Float, 3, 1));
	// The range -1 to 1 is spread over 0 to 255, so 0 lands at 127.5 and is rounded to 128.
	const float values[3] = {-1.0f, 0.0f, 1.0f};
	std::memcpy(mem->data(), values, sizeof(values));
	floats.add(std::move(mem));
	ASSERT_TRUE(DataIO::save(DataList{&floats}, dir / "floats.png", &error)) << error;
	EXPECT_EQ(decode(dataIOReadFile(dir / "floats.png")).rows, (std::vector<std::uint8_t>{0, 128, 255}));
}

TEST(DataIO, RefusesWhatAFormatCannotHoldWithAClearMessage)
{
	Talvoren::Test::TemporaryDirectory dir;
	SharedImageSet volume;
	volume.add(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 4, 4)));
	SharedImageSet other;
	other.add(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 4)));
	struct Case
	{
		DataList data;
		const char* file;
		const char* message;
	};
	// Each row breaks one rule: a volume for a flat image, two objects for a single-object format,
	// an unknown extension and a folder that does not exist.
	const std::vector<Case> cases = {
		{DataList{&volume}, "v.png", "volume of 4 slices"},
		{DataList{&volume, &other}, "two.mha", "2 data objects"},
		{DataList{&volume}, "v.nii", "not known"},
		{DataList{&volume}, "missing-folder/v.tvf", "missing-folder"},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.file);
		std::string error;
		EXPECT_FALSE(DataIO::save(c.data, dir / c.file, &error));
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
	}
	std::string error;
	EXPECT_FALSE(DataIO::load(dir / "none.tvf", &error));
	EXPECT_NE(error.find("cannot be opened"), std::string::npos) << error;
	// This file does not exist either, yet the message is about the extension, so the format is
	// settled before the file is opened.
	EXPECT_FALSE(DataIO::load(dir / "x.txt", &error));
	EXPECT_NE(error.find("not known"), std::string::npos) << error;
}

TEST(DataIOSampleData, RefusesATruncatedCompressedRecording)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	Talvoren::Test::TemporaryDirectory dir;
	std::string error;
	// Refused, not half-loaded.
	const ByteBuffer spine = dataIOReadFile(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"));
	{
		// The inner scope closes the stream, so the cut file is fully written before it is loaded.
		std::ofstream out(dir / "cut.mha", std::ios::binary);
		// Keeping the first half leaves the start of the file intact and ends the recording early.
		out.write(reinterpret_cast<const char*>(spine.data()), static_cast<std::streamsize>(spine.size() / 2));
	}
	EXPECT_FALSE(DataIO::load(dir / "cut.mha", &error));
	EXPECT_NE(error.find("truncated"), std::string::npos) << error;
}
