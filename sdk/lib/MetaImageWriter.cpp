/*
 * Writes an image as header text plus pixel bytes, in one file or two. Compression runs first and
 * entirely in memory, because the header has to state the compressed size and is written ahead of
 * the data. The header fields are then set to match what will be stored, and the files are written
 * and committed, with a separate data file committed before its header.
 */
#include "sdk/lib/MetaImageWriter.h"

#include "sdk/lib/SafeFileWriter.h"

#include <fmt/format.h>
#include <zlib.h>

#include <bit>

namespace Talvoren {

namespace {

// Deflates the pieces as one continuous stream, so their boundaries leave no trace in the result.
// On success `out` is cut to the bytes written.
bool compress(const std::vector<std::span<const std::uint8_t>>& pieces, int level, std::vector<std::uint8_t>& out, std::string& error)
{
	z_stream z{};
	if (deflateInit(&z, level) != Z_OK)
	{
		error = "the compressor could not be started.";
		return false;
	}
	std::uint64_t total = 0;
	for (const auto& p : pieces)
		total += p.size();
	out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(total / 2 + 1024, std::uint64_t(1) << 30)));
	std::size_t written = 0;
	bool ok = true;
	// The extra round after the last piece has no input and only finishes the stream with
	// Z_FINISH.
	for (std::size_t i = 0; i <= pieces.size() && ok; ++i)
	{
		const bool last = i == pieces.size();
		std::span<const std::uint8_t> piece = last ? std::span<const std::uint8_t>() : pieces[i];
		std::size_t consumed = 0;
		for (;;)
		{
			const std::size_t inChunk = std::min<std::size_t>(piece.size() - consumed, 1u << 30);
			z.next_in = const_cast<Bytef*>(piece.data() + consumed);
			z.avail_in = static_cast<uInt>(inChunk);
			// Keeps at least 64 KiB free for each call. Resizing may move the buffer, so next_out
			// is set anew in each pass.
			if (out.size() - written < (1u << 16))
				out.resize(out.size() * 2 + (1u << 16));
			const std::size_t outChunk = std::min<std::size_t>(out.size() - written, 1u << 30);
			z.next_out = out.data() + written;
			z.avail_out = static_cast<uInt>(outChunk);
			const int rc = deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
			written += outChunk - z.avail_out;
			consumed += inChunk - z.avail_in;
			if (rc == Z_STREAM_END)
				break;
			if (rc != Z_OK && rc != Z_BUF_ERROR)
			{
				error = "compression failed.";
				ok = false;
				break;
			}
			// Room left in the output shows that deflate was not stopped by a full buffer, so the
			// next piece can follow.
			if (!last && consumed == piece.size() && z.avail_out != 0)
				break;
		}
	}
	deflateEnd(&z);
	out.resize(written);
	return ok;
}

}    // namespace

bool MetaImageWriter::write(const std::filesystem::path& path, MetaImageHeader header, const std::vector<std::span<const std::uint8_t>>& pixels, int compressionLevel, std::string& error)
{
	// `message` may be `error` itself; the new text is complete before it is assigned.
	const auto failWith = [&](const std::string& message) {
		error = fmt::format("Cannot write the MetaImage '{}': {}", path.string(), message);
		return false;
	};
	std::uint64_t total = 0;
	for (const auto& p : pixels)
		total += p.size();
	if (total != header.pixelBytes())
		throw std::invalid_argument("MetaImageWriter::write was given pixel data whose size does not match its header.");
	if (compressionLevel < 0 || compressionLevel > 9)
		throw std::invalid_argument("MetaImageWriter::write needs a compression level from 0 to 9.");
	static_assert(std::endian::native == std::endian::little, "MetaImage files are written little-endian from a little-endian host.");

	std::vector<std::uint8_t> compressed;
	// Runs before a file is opened, so failed compression touches nothing on disk.
	if (compressionLevel > 0 && !compress(pixels, compressionLevel, compressed, error))
		return failWith(error);
	header.setValue("BinaryDataByteOrderMSB", "False");
	header.setValue("CompressedData", compressionLevel > 0 ? "True" : "False");
	if (compressionLevel > 0)
		header.setValue("CompressedDataSize", std::to_string(compressed.size()));

	const bool local = path.extension() == ".mha";
	std::filesystem::path dataPath = path;
	dataPath.replace_extension(compressionLevel > 0 ? ".zraw" : ".raw");
	// Only the file name is stored, as the reader looks it up in the header's folder: scan.mhd
	// names scan.raw, or scan.zraw when compressed.
	header.setValue("ElementDataFile", local ? "LOCAL" : dataPath.filename().string());

	const auto writeData = [&](SafeFileWriter& file) {
		if (compressionLevel > 0)
			return file.write(compressed);
		for (const auto& p : pixels)
			if (!file.write(p))
				return false;
		return true;
	};

	SafeFileWriter headerFile(path);
	if (!headerFile.open() || !headerFile.write(header.toText()))
		return failWith(headerFile.error());
	if (local)
	{
		if (!writeData(headerFile) || !headerFile.commit())
			return failWith(headerFile.error());
		return true;
	}
	SafeFileWriter dataFile(dataPath);
	if (!dataFile.open() || !writeData(dataFile) || !dataFile.commit())
		return failWith(dataFile.error());
	// Comes last, so that a newly committed header names data that is already in place.
	if (!headerFile.commit())
		return failWith(headerFile.error());
	return true;
}

}    // namespace Talvoren
