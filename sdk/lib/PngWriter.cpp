/*
 * Pixel rows are copied into one buffer with a filter byte before each, compressed as a single
 * zlib stream and wrapped in PNG chunks. The finished picture is held in memory before any file is
 * opened, so wrong arguments or a failed compression never touch the target.
 */
#include "sdk/lib/PngWriter.h"

#include "sdk/lib/SafeFileWriter.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace Talvoren {

namespace {

void putBigEndian(std::vector<std::uint8_t>& out, std::uint32_t v)
{
	out.push_back(static_cast<std::uint8_t>(v >> 24));
	out.push_back(static_cast<std::uint8_t>(v >> 16));
	out.push_back(static_cast<std::uint8_t>(v >> 8));
	out.push_back(static_cast<std::uint8_t>(v));
}

// The length counts the data alone, while the checksum covers type and data; hence `start` is
// taken after the length and four bytes are added to the size.
void putChunk(std::vector<std::uint8_t>& out, const char type[4], const std::uint8_t* data, std::size_t size)
{
	putBigEndian(out, static_cast<std::uint32_t>(size));
	const std::size_t start = out.size();
	out.insert(out.end(), type, type + 4);
	if (size > 0)
		out.insert(out.end(), data, data + size);
	const auto crc = crc32(0L, out.data() + start, static_cast<uInt>(size + 4));
	putBigEndian(out, static_cast<std::uint32_t>(crc));
}

}    // namespace

ByteBuffer PngWriter::encode(const void* pixels, int width, int height, int channels, int bitDepth)
{
	if (!pixels || width < 1 || height < 1 || width > (1 << 24) || height > (1 << 24))
		throw std::invalid_argument("PngWriter needs pixels and sizes between 1 and 2^24.");
	if (channels < 1 || channels > 4 || (bitDepth != 8 && bitDepth != 16) || (bitDepth == 16 && channels != 1))
		throw std::invalid_argument("PngWriter writes 8-bit pictures of 1 to 4 channels and 16-bit gray pictures.");
	// An RGB picture 100 pixels wide has 3 bytes per pixel and 300 per row, so rows in `raw` lie
	// 301 bytes apart.
	const std::size_t bytesPerPixel = static_cast<std::size_t>(channels) * (bitDepth / 8);
	const std::size_t rowBytes = static_cast<std::size_t>(width) * bytesPerPixel;

	// Each row gets filter byte 0; 16-bit values go most significant byte first.
	std::vector<std::uint8_t> raw((rowBytes + 1) * static_cast<std::size_t>(height));
	const auto* in = static_cast<const std::uint8_t*>(pixels);
	for (int y = 0; y < height; ++y)
	{
		std::uint8_t* row = raw.data() + static_cast<std::size_t>(y) * (rowBytes + 1);
		row[0] = 0;
		const std::uint8_t* src = in + static_cast<std::size_t>(y) * rowBytes;
		if (bitDepth == 8)
			std::memcpy(row + 1, src, rowBytes);
		else
			for (std::size_t i = 0; i < rowBytes; i += 2)
			{
				// Copying avoids an unaligned read, and shifting the value works in either host
				// byte order: 0x1234 is stored as 0x12, 0x34.
				std::uint16_t v;
				std::memcpy(&v, src + i, 2);
				row[1 + i] = static_cast<std::uint8_t>(v >> 8);
				row[2 + i] = static_cast<std::uint8_t>(v & 0xff);
			}
	}
	// compressBound gives the worst case; compress2 then overwrites `compressedSize` with the real
	// length, so the chunks below must use it and not the vector's size.
	uLongf compressedSize = compressBound(static_cast<uLong>(raw.size()));
	std::vector<std::uint8_t> compressed(compressedSize);
	if (compress2(compressed.data(), &compressedSize, raw.data(), static_cast<uLong>(raw.size()), 6) != Z_OK)
		throw std::runtime_error("PngWriter could not compress the picture.");

	// Indexed by channel count: 1 gray, 2 gray with alpha, 3 RGB, 4 RGBA. Entry 0 is never used.
	static constexpr std::uint8_t colourTypes[5] = {0, 0, 4, 2, 6};
	std::vector<std::uint8_t> out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
	std::vector<std::uint8_t> ihdr;
	putBigEndian(ihdr, static_cast<std::uint32_t>(width));
	putBigEndian(ihdr, static_cast<std::uint32_t>(height));
	// The three zeros select deflate, the standard filter method and no interlacing.
	ihdr.insert(ihdr.end(), {static_cast<std::uint8_t>(bitDepth), colourTypes[channels], 0, 0, 0});
	putChunk(out, "IHDR", ihdr.data(), ihdr.size());
	// Chunks hold at most 2^31 - 1 bytes; large pictures spread over several.
	for (std::size_t done = 0; done < compressedSize;)
	{
		// Readers join the IDAT data into one stream, so the cut may fall anywhere.
		const std::size_t piece = std::min<std::size_t>(compressedSize - done, std::size_t(1) << 30);
		putChunk(out, "IDAT", compressed.data() + done, piece);
		done += piece;
	}
	putChunk(out, "IEND", nullptr, 0);
	return ByteBuffer(std::move(out));
}

bool PngWriter::write(const std::filesystem::path& path, const void* pixels, int width, int height, int channels, int bitDepth, std::string& error)
{
	const ByteBuffer png = encode(pixels, width, height, channels, bitDepth);
	SafeFileWriter file(path);
	if (!file.open() || !file.write({png.data(), png.size()}) || !file.commit())
	{
		error = file.error();
		return false;
	}
	return true;
}

}    // namespace Talvoren
