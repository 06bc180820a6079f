/*
 * Turns a MetaImage file or memory buffer into a stream of pixel bytes, inflated and byte-swapped
 * where the header asks for it. Opening finds the end of the header text, parses it, places a byte
 * source at the first data byte and compares the announced sizes with what is there. Reads and
 * skips then share one count of bytes delivered so far. A failure is latched, so later reads and
 * skips return false until another open clears the state. Once the last byte of a compressed image
 * is out, the rest of its stream is decoded as well.
 */
#include "sdk/lib/MetaImageReader.h"

#include "sdk/core/Log.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>

namespace Talvoren {

// Seekable bytes whose size is known from the start, so that the same size checks and read loops
// serve files and memory buffers. Positions count from the start of the source, and seeking to
// exactly size() is allowed.
class MetaImageReader::Source
{
public:
	virtual ~Source() = default;
	virtual std::uint64_t size() const = 0;
	virtual bool seek(std::uint64_t position) = 0;
	/// Reads up to n bytes; fewer only at the end or on a read error.
	virtual std::size_t read(std::uint8_t* target, std::size_t n) = 0;
};

namespace {

// Owns the open FILE and closes it on destruction. The size is the one taken at opening, so a file
// that shrinks later shows up as a short read.
class FileSource final : public MetaImageReader::Source
{
public:
	FileSource(std::FILE* file, std::uint64_t size)
	    : m_file(file)
	    , m_size(size)
	{
	}
	~FileSource() override { std::fclose(m_file); }
	std::uint64_t size() const override { return m_size; }
	bool seek(std::uint64_t position) override { return position <= m_size && fseeko(m_file, static_cast<off_t>(position), SEEK_SET) == 0; }
	std::size_t read(std::uint8_t* target, std::size_t n) override { return std::fread(target, 1, n, m_file); }

	static std::unique_ptr<Source> open(const std::filesystem::path& path, std::string& error)
	{
		std::error_code ec;
		// The error_code overloads do not throw on a file system error, so a missing path or a
		// directory ends as a sentence in `error`.
		if (!std::filesystem::is_regular_file(path, ec))
		{
			error = fmt::format("'{}' does not exist or is not a file.", path.string());
			return nullptr;
		}
		const auto size = std::filesystem::file_size(path, ec);
		// When the size could not be determined the file is not opened at all, and both cases
		// share the message below.
		std::FILE* file = ec ? nullptr : std::fopen(path.c_str(), "rb");
		if (!file)
		{
			error = fmt::format("'{}' cannot be opened for reading.", path.string());
			return nullptr;
		}
		return std::make_unique<FileSource>(file, size);
	}

private:
	std::FILE* m_file;
	std::uint64_t m_size;
};

class MemorySource final : public MetaImageReader::Source
{
public:
	explicit MemorySource(std::span<const std::uint8_t> bytes)
	    : m_bytes(bytes)
	{
	}
	std::uint64_t size() const override { return m_bytes.size(); }
	bool seek(std::uint64_t position) override
	{
		if (position > m_bytes.size())
			return false;
		m_position = static_cast<std::size_t>(position);
		return true;
	}
	std::size_t read(std::uint8_t* target, std::size_t n) override
	{
		// seek refuses positions beyond the end, so this difference cannot wrap. With 3 bytes
		// left, a request for 8 copies 3, and the next one returns 0.
		n = std::min(n, m_bytes.size() - m_position);
		if (n > 0)
			std::memcpy(target, m_bytes.data() + m_position, n);
		m_position += n;
		return n;
	}

private:
	std::span<const std::uint8_t> m_bytes;
	std::size_t m_position = 0;
};

// Reverses the bytes of each element in place: with an element size of 2, 01 02 03 04 becomes 02
// 01 04 03. The element size must be above 0, or the loop would not advance.
void swapBytes(std::span<std::uint8_t> data, std::size_t elementSize)
{
	for (std::size_t i = 0; i + elementSize <= data.size(); i += elementSize)
		std::reverse(data.begin() + static_cast<std::ptrdiff_t>(i), data.begin() + static_cast<std::ptrdiff_t>(i + elementSize));
}

// zlib cannot expand data by more than about 1032:1; a header that announces
// more than that from its compressed size lies, and is refused before any
// memory is set aside for it.
constexpr std::uint64_t maximumInflationRatio = 1100;

}    // namespace

// The zlib state and its input buffer, kept between calls because one compressed stream spans
// successive reads. `stream` points into `input`, so input not yet used carries over to the next
// call.
struct MetaImageReader::Inflater
{
	z_stream stream{};
	// Set only after inflateInit2 has succeeded, so that the destructor never ends a stream that
	// was not set up.
	bool initialised = false;
	std::vector<std::uint8_t> input;
	~Inflater()
	{
		if (initialised)
			inflateEnd(&stream);
	}
};

MetaImageReader::MetaImageReader() = default;
MetaImageReader::~MetaImageReader() = default;

// Returns false so that callers can report and leave in one statement. The message uses m_name,
// which is why both open methods set it right after reset.
bool MetaImageReader::fail(std::string message)
{
	m_error = fmt::format("Cannot read the MetaImage '{}': {}", m_name, message);
	m_failed = true;
	return false;
}

std::optional<std::filesystem::path> MetaImageReader::resolveDataFile(const std::filesystem::path& headerPath, const std::string& name, std::string& error)
{
	const std::filesystem::path relative(name);
	// Joining paths with "/" drops the left side when the right side is absolute, so such a name
	// would replace the header's folder.
	if (relative.has_root_path())
	{
		error = fmt::format("its data file '{}' is an absolute path; data files are only read from the header's folder.", name);
		return std::nullopt;
	}
	for (const auto& part : relative)
		if (part == "..")
		{
			error = fmt::format("its data file '{}' leads out of the header's folder.", name);
			return std::nullopt;
		}
	return headerPath.parent_path() / relative;
}

bool MetaImageReader::open(const std::filesystem::path& path)
{
	reset();
	m_name = path.string();
	std::string error;
	auto source = FileSource::open(path, error);
	if (!source)
		return fail(error);

	// The header is searched in growing pieces so that a sequence header of
	// many megabytes costs no more than needed, and a binary file without a
	// header end costs at most the cap.
	std::string text;
	std::optional<std::size_t> end;
	// Doubles after each round, so the text grows to 64, 192, then 448 KiB. The whole text is
	// searched again each time, as the last header line may straddle two pieces.
	std::size_t piece = 64 * 1024;
	while (!end)
	{
		const std::uint64_t wanted = std::min<std::uint64_t>({source->size(), MetaImageHeader::maximumHeaderBytes, text.size() + piece});
		// No growth means that the end of the file or the cap has been reached.
		if (wanted <= text.size())
			break;
		const std::size_t old = text.size();
		text.resize(static_cast<std::size_t>(wanted));
		if (source->read(reinterpret_cast<std::uint8_t*>(text.data()) + old, text.size() - old) != text.size() - old)
			return fail("the file could not be read.");
		end = MetaImageHeader::findHeaderEnd(text);
		piece *= 2;
	}
	if (!end && text.size() == source->size())
	{
		// A separate header may end without a line break after its last line.
		text += '\n';
		end = MetaImageHeader::findHeaderEnd(text);
		// The position found counts the added line break, which the file does not have, so it is
		// pulled back to the file's real end.
		if (end)
			end = source->size();
	}
	if (!end)
		return fail("no MetaImage header ending with an 'ElementDataFile' line was found.");

	auto header = MetaImageHeader::parse(std::string_view(text).substr(0, *end), error);
	if (!header)
		return fail(error);
	m_header = std::move(header);
	if (m_header->hasLocalData())
	{
		m_dataPath = path;
		// The search usually reads past the header, so the file has to go back to the first data
		// byte.
		if (!source->seek(*end))
			return fail("the file could not be read.");
		m_source = std::move(source);
		return checkDataSize(*end);
	}
	const auto dataPath = resolveDataFile(path, m_header->dataFile(), error);
	if (!dataPath)
		return fail(error);
	m_dataPath = *dataPath;
	m_source = FileSource::open(m_dataPath, error);
	if (!m_source)
		return fail(error);
	std::uint64_t start = 0;
	if (m_header->headerSize() == -1)
	{
		// Counting back from the end needs the stored length, and pixelBytes gives that only for
		// raw data.
		if (m_header->isCompressed())
			return fail("'HeaderSize = -1' cannot be combined with compressed data.");
		if (m_source->size() < m_header->pixelBytes())
			return fail(fmt::format("the header promises {} bytes of pixel data, but its data file '{}' holds only {}; the file is truncated.", m_header->pixelBytes(), m_dataPath.string(), m_source->size()));
		// A data file of 1000 bytes with 600 bytes of pixels starts at 400. The check above keeps
		// the subtraction from wrapping.
		start = m_source->size() - m_header->pixelBytes();
	}
	else
		start = static_cast<std::uint64_t>(m_header->headerSize());
	// Also establishes what checkDataSize relies on: a start no larger than the source.
	if (start > m_source->size() || !m_source->seek(start))
		return fail(fmt::format("its data file '{}' is shorter than the {} bytes that 'HeaderSize' skips.", m_dataPath.string(), start));
	return checkDataSize(start);
}

// A missing line break after the last header line is not made up for as in `open`, because here
// the pixel data must follow in the same buffer.
bool MetaImageReader::openBuffer(std::span<const std::uint8_t> bytes)
{
	reset();
	m_name = "(memory)";
	const std::string_view text(reinterpret_cast<const char*>(bytes.data()), std::min<std::size_t>(bytes.size(), MetaImageHeader::maximumHeaderBytes));
	const auto end = MetaImageHeader::findHeaderEnd(text);
	if (!end)
		return fail("no MetaImage header ending with an 'ElementDataFile' line was found.");
	std::string error;
	auto header = MetaImageHeader::parse(text.substr(0, *end), error);
	if (!header)
		return fail(error);
	if (!header->hasLocalData())
		return fail("a MetaImage in memory must hold its own pixel data ('ElementDataFile = LOCAL').");
	m_header = std::move(header);
	m_source = std::make_unique<MemorySource>(bytes);
	m_source->seek(*end);
	return checkDataSize(*end);
}

// Lets one reader be opened again, also after a failure. m_dataStart is not cleared, since
// checkDataSize sets it before a read can use it.
void MetaImageReader::reset()
{
	m_name.clear();
	m_header.reset();
	m_dataPath.clear();
	m_source.reset();
	m_error.clear();
	m_failed = false;
	m_delivered = 0;
	m_compressedLeft = 0;
	m_inflater.reset();
}

// Expects the source to stand at `start`, and `start` to be within its size, or the subtraction
// below would wrap.
bool MetaImageReader::checkDataSize(std::uint64_t start)
{
	m_dataStart = start;
	const std::uint64_t available = m_source->size() - start;
	const std::string where = m_header->hasLocalData() ? "the file" : fmt::format("its data file '{}'", m_dataPath.string());
	if (!m_header->isCompressed())
	{
		if (available < m_header->pixelBytes())
			return fail(fmt::format("the header promises {} bytes of pixel data, but {} holds only {} after the header; the file is truncated.", m_header->pixelBytes(), where, available));
		warnAboutTrailingBytes(start + m_header->pixelBytes());
		return true;
	}
	// The budget of bytes the inflater may be fed: the announced compressed size, or else
	// everything up to the end of the source.
	m_compressedLeft = m_header->compressedSize().value_or(available);
	if (m_compressedLeft > available)
		return fail(fmt::format("the header promises {} bytes of compressed pixel data, but {} holds only {} after the header; the file is truncated.", m_compressedLeft, where, available));
	// Dividing the pixel size avoids an overflow from multiplying the compressed one. For
	// 1,100,000 pixel bytes the quotient is 1000, so 999 compressed bytes are refused and 1000
	// pass.
	if (m_header->pixelBytes() / maximumInflationRatio > m_compressedLeft)
		return fail(fmt::format("{} compressed bytes cannot hold the {} bytes of pixel data that the header promises.", m_compressedLeft, m_header->pixelBytes()));
	return true;
}

// Wrong use by the caller throws and leaves the reader usable, while trouble with the data goes
// through `fail` and latches. Whole elements are required because the byte swap treats each target
// by itself and could not join an element split between two calls.
bool MetaImageReader::readPixels(std::span<std::uint8_t> target)
{
	if (m_failed)
		return false;
	if (!m_header)
		return fail("no header has been read.");
	const std::size_t elementSize = m_header->elementSize();
	if (target.size() % elementSize != 0)
		throw std::invalid_argument("MetaImageReader::readPixels needs whole elements.");
	if (target.size() > m_header->pixelBytes() - m_delivered)
		throw std::invalid_argument("MetaImageReader::readPixels was asked for more bytes than the image holds.");
	const bool ok = m_header->isCompressed() ? readCompressed(target) : readRaw(target);
	if (!ok)
		return false;
	if (m_header->isBigEndian() && elementSize > 1)
		swapBytes(target, elementSize);
	// Advanced only after success. readCompressed still needs the old value, to which it adds the
	// target's size to see whether the image is complete.
	m_delivered += target.size();
	return true;
}

bool MetaImageReader::skipPixels(std::uint64_t n)
{
	if (m_failed)
		return false;
	if (!m_header)
		return fail("no header has been read.");
	if (n % m_header->elementSize() != 0)
		throw std::invalid_argument("MetaImageReader::skipPixels needs whole elements.");
	if (n > m_header->pixelBytes() - m_delivered)
		throw std::invalid_argument("MetaImageReader::skipPixels was asked for more bytes than the image holds.");
	if (!m_header->isCompressed())
	{
		// Computed from the start of the data: with data at 200, 50 bytes delivered and n = 30,
		// the source moves to 280.
		const std::uint64_t end = m_dataStart + m_delivered + n;
		if (end > m_source->size() || !m_source->seek(end))
			return fail(fmt::format("the header promises {} bytes of pixel data, but the data ends after {}; the file is truncated.", m_header->pixelBytes(),
			                        m_source->size() > m_dataStart ? m_source->size() - m_dataStart : 0));
		m_delivered += n;
		return true;
	}
	// A compressed stream cannot be entered in the middle, so the skipped part is decoded through
	// at most 1 MiB of scratch memory, whatever n is.
	std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(n, std::uint64_t(1) << 20)));
	while (n > 0)
	{
		const auto part = static_cast<std::size_t>(std::min<std::uint64_t>(n, scratch.size()));
		if (!readCompressed({scratch.data(), part}))
			return false;
		// Has to advance before the next part, because readCompressed compares it with pixelBytes
		// to recognise the last one.
		m_delivered += part;
		n -= part;
	}
	return true;
}

bool MetaImageReader::readRaw(std::span<std::uint8_t> target)
{
	const std::size_t got = m_source->read(target.data(), target.size());
	if (got != target.size())
		return fail(fmt::format("the header promises {} bytes of pixel data, but the data ends after {}; the file is truncated.", m_header->pixelBytes(), m_delivered + got));
	return true;
}

// Fills the whole target or fails. Input and output run at different paces, so one call may need
// several refills of the input buffer or none.
bool MetaImageReader::readCompressed(std::span<std::uint8_t> target)
{
	if (!m_inflater)
	{
		m_inflater = std::make_unique<Inflater>();
		// 15 is the largest window size, and adding 32 makes zlib detect a zlib or gzip header by
		// itself.
		if (inflateInit2(&m_inflater->stream, 15 + 32) != Z_OK)
			return fail("the decompressor could not be started.");
		m_inflater->initialised = true;
		m_inflater->input.resize(1 << 20);
	}
	z_stream& z = m_inflater->stream;
	z.next_out = target.data();
	std::size_t outLeft = target.size();
	while (outLeft > 0)
	{
		if (z.avail_in == 0)
		{
			const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_inflater->input.size(), m_compressedLeft));
			const std::size_t got = want ? m_source->read(m_inflater->input.data(), want) : 0;
			// Either the budget is used up or the source gives nothing more, while pixels are
			// still owed.
			if (got == 0)
				return fail(fmt::format("the compressed pixel data ends after {} of {} bytes; the file is truncated.", m_delivered + (target.size() - outLeft), m_header->pixelBytes()));
			m_compressedLeft -= got;
			z.next_in = m_inflater->input.data();
			z.avail_in = static_cast<uInt>(got);
		}
		// zlib counts in uInt, so larger targets are filled in chunks of at most 1 GiB.
		const uInt chunk = static_cast<uInt>(std::min<std::size_t>(outLeft, 1u << 30));
		z.avail_out = chunk;
		const int rc = inflate(&z, Z_NO_FLUSH);
		const std::size_t produced = chunk - z.avail_out;
		outLeft -= produced;
		if (rc == Z_STREAM_END && outLeft > 0)
			return fail(fmt::format("the compressed pixel data holds only {} of the {} bytes that the header promises.", m_delivered + (target.size() - outLeft), m_header->pixelBytes()));
		// Z_BUF_ERROR only says that no progress was possible, which is normal when the input has
		// run out; the next round refills it.
		if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
			return fail(fmt::format("the compressed pixel data is corrupt ({}).", z.msg ? z.msg : "zlib error"));
		// With input left and room for output, another round would change nothing and the loop
		// would never end.
		if (rc == Z_BUF_ERROR && z.avail_in != 0 && produced == 0)
			return fail("the compressed pixel data is corrupt.");
	}
	if (m_delivered + target.size() == m_header->pixelBytes())
		return finishCompressed();
	return true;
}

// Damage inside the compressed stream can still decode to the promised number
// of bytes; only the checksum at the stream's end tells. Once the last pixel is
// out, the stream is read to its end so that its checksum is checked.
bool MetaImageReader::finishCompressed()
{
	z_stream& z = m_inflater->stream;
	std::array<std::uint8_t, 4096> scratch{};
	for (;;)
	{
		z.next_out = scratch.data();
		z.avail_out = static_cast<uInt>(scratch.size());
		// If the stream's end was already reached with the last pixel, inflate reports
		// Z_STREAM_END again and the loop ends at once. Otherwise further output lands in
		// `scratch` and is dropped.
		const int rc = inflate(&z, Z_NO_FLUSH);
		if (rc == Z_STREAM_END)
		{
			// total_in counts the bytes the stream has used, not those merely buffered, so this is
			// where the stream ends in the source.
			warnAboutTrailingBytes(m_dataStart + z.total_in);
			return true;
		}
		if (rc != Z_OK && rc != Z_BUF_ERROR)
			return fail(fmt::format("the compressed pixel data is corrupt ({}).", z.msg ? z.msg : "zlib error"));
		// The checksum may lie beyond the input buffered so far, so refilling goes on under the
		// same budget as in readCompressed.
		if (z.avail_in == 0)
		{
			const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(m_inflater->input.size(), m_compressedLeft));
			const std::size_t got = want ? m_source->read(m_inflater->input.data(), want) : 0;
			if (got == 0)
				return fail("the compressed pixel data ends before its checksum; the file is truncated.");
			m_compressedLeft -= got;
			z.next_in = m_inflater->input.data();
			z.avail_in = static_cast<uInt>(got);
		}
		else if (rc == Z_BUF_ERROR && z.avail_out == scratch.size())
			return fail("the compressed pixel data is corrupt.");
	}
}

// Bytes after the pixel data are no part of the image: it loads, but a file
// that grew (two files joined, a copy that went wrong) deserves a look.
void MetaImageReader::warnAboutTrailingBytes(std::uint64_t dataEnd) const
{
	if (!m_source || dataEnd >= m_source->size())
		return;
	const std::string where = m_header->hasLocalData() ? fmt::format("The MetaImage '{}'", m_name) : fmt::format("The data file '{}' of the MetaImage '{}'", m_dataPath.string(), m_name);
	Log::logf(Log::Warning, "MetaImage", "{} holds {} bytes after its {}pixel data; they were ignored.", where, m_source->size() - dataEnd,
	          m_header->isCompressed() ? "compressed " : "");
}

std::optional<std::vector<std::uint8_t>> MetaImageReader::readAllPixels()
{
	if (!m_header || m_failed)
		return std::nullopt;
	std::vector<std::uint8_t> pixels;
	// A header may announce up to 64 GiB, so running out of memory is reported like any other
	// failure.
	try
	{
		pixels.resize(static_cast<std::size_t>(m_header->pixelBytes()));
	}
	catch (const std::bad_alloc&)
	{
		fail(fmt::format("{} bytes of memory for its pixels are not available.", m_header->pixelBytes()));
		return std::nullopt;
	}
	// Asks for the whole image, so it must come before other reads: once bytes are delivered,
	// readPixels throws here.
	if (!readPixels(pixels))
		return std::nullopt;
	return pixels;
}

}    // namespace Talvoren
