#include "sdk/lib/TalvorenFileInputStream.h"

#include <fmt/format.h>
#include <zlib.h>
#include <zstd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <optional>

namespace Talvoren {

struct TalvorenFileInputStream::Decompressor
{
	ZSTD_DCtx* context = ZSTD_createDCtx();
	std::vector<std::uint8_t> input = std::vector<std::uint8_t>(ZSTD_DStreamInSize());
	ZSTD_inBuffer in{nullptr, 0, 0};
	bool frameEnded = false;    // the last call finished the frame, checksum included
	~Decompressor() { ZSTD_freeDCtx(context); }
};

// Reads a body again after the load, for bytes handed out by `deferred`.
// A body stored as it is is read where the bytes lie; through a compressed
// one a single decompression runs, and a request behind it starts it over
// from the body's start. The file must be the one that was loaded: a file
// replaced by another (a save writes a new one and renames it) is still the
// old one through the descriptor, but one written into in place is not.
class TalvorenFileInputStream::LaterReader
{
public:
	LaterReader(int fd, std::uint64_t start, std::uint64_t end, bool compressed)
	    : m_fd(fd)
	    , m_start(start)
	    , m_end(end)
	    , m_compressed(compressed)
	    , m_loaded(state(fd))
	{
	}
	~LaterReader()
	{
		if (m_context)
			ZSTD_freeDCtx(m_context);
		::close(m_fd);
	}
	LaterReader(const LaterReader&) = delete;
	LaterReader& operator=(const LaterReader&) = delete;

	/// The bytes [offset, offset + n) of the body, which gave `checksum`
	/// when loaded.
	bool read(std::uint64_t offset, void* target, std::size_t n, std::uint32_t checksum)
	{
		return readBytes(offset, target, n) && TalvorenFileInputStream::checksum(0, target, n) == checksum;
	}

private:
	bool readBytes(std::uint64_t offset, void* target, std::size_t n)
	{
		std::lock_guard lock(m_mutex);
		if (!m_loaded || state(m_fd) != m_loaded)
			return false;
		if (!m_compressed)
			return offset <= m_end - m_start && n <= m_end - m_start - offset &&
			       preadFully(m_fd, m_start + offset, static_cast<std::uint8_t*>(target), n);
		if (!m_context || offset < m_decoded)
		{
			if (!m_context && !(m_context = ZSTD_createDCtx()))
				return false;
			ZSTD_DCtx_reset(m_context, ZSTD_reset_session_only);
			m_position = m_start;
			m_decoded = 0;
			m_in = {m_input.data(), 0, 0};
		}
		if (offset > m_decoded)
		{
			std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(offset - m_decoded, 1 << 20)));
			while (offset > m_decoded)
				if (!decode(scratch.data(), static_cast<std::size_t>(std::min<std::uint64_t>(offset - m_decoded, scratch.size()))))
					return false;
		}
		return decode(static_cast<std::uint8_t*>(target), n);
	}

	// What tells the file apart from itself written anew: its identity,
	// size and time of last change.
	struct FileState
	{
		dev_t device = 0;
		ino_t inode = 0;
		off_t size = 0;
		std::int64_t changedSeconds = 0;
		long changedNanoseconds = 0;
		bool operator==(const FileState&) const = default;
	};
	static std::optional<FileState> state(int fd)
	{
		struct stat s{};
		if (::fstat(fd, &s) != 0)
			return std::nullopt;
		return FileState{s.st_dev, s.st_ino, s.st_size, static_cast<std::int64_t>(s.st_mtim.tv_sec), s.st_mtim.tv_nsec};
	}

	bool decode(std::uint8_t* target, std::size_t n)
	{
		ZSTD_outBuffer out{target, n, 0};
		while (out.pos < out.size)
		{
			if (m_in.pos == m_in.size)
			{
				const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(m_input.size(), m_end - m_position));
				if (chunk == 0 || !preadFully(m_fd, m_position, m_input.data(), chunk))
					return fail();
				m_position += chunk;
				m_in = {m_input.data(), chunk, 0};
			}
			if (ZSTD_isError(ZSTD_decompressStream(m_context, &out, &m_in)))
				return fail();
		}
		m_decoded += n;
		return true;
	}
	// The decompression is in an unknown state: the next request starts over.
	bool fail()
	{
		ZSTD_freeDCtx(m_context);
		m_context = nullptr;
		return false;
	}

	std::mutex m_mutex;
	int m_fd;
	std::uint64_t m_start;
	std::uint64_t m_end;
	bool m_compressed;
	std::optional<FileState> m_loaded;
	ZSTD_DCtx* m_context = nullptr;
	std::vector<std::uint8_t> m_input = std::vector<std::uint8_t>(ZSTD_DStreamInSize());
	ZSTD_inBuffer m_in{nullptr, 0, 0};
	std::uint64_t m_position = 0;
	std::uint64_t m_decoded = 0;
};

TalvorenFileInputStream::TalvorenFileInputStream(Device& device, std::uint64_t position, std::uint64_t storedSize, std::uint64_t bodySize, bool compressed, std::string blockName)
    : m_device(device)
    , m_position(position)
    , m_storedStart(position)
    , m_storedEnd(position + storedSize)
    , m_bodySize(bodySize)
    , m_compressed(compressed)
    , m_blockName(std::move(blockName))
{
}

TalvorenFileInputStream::~TalvorenFileInputStream() = default;

bool TalvorenFileInputStream::fail(std::string message)
{
	if (!m_failed)
		m_error = std::move(message);
	m_failed = true;
	return false;
}

bool TalvorenFileInputStream::read(void* target, std::uint64_t n)
{
	if (m_failed)
		return false;
	if (n > remaining())
		return fail(fmt::format("the {} ends after {} bytes, but its contents need more; the file is truncated or damaged.", m_blockName, m_bodySize));
	if (n == 0)
		return true;
	if (m_compressed)
		return readCompressed(static_cast<std::uint8_t*>(target), n);
	if (!m_device.readAt(m_position, target, static_cast<std::size_t>(n)))
		return fail(fmt::format("the {} could not be read; the file is truncated.", m_blockName));
	m_position += n;
	m_read += n;
	return true;
}

std::shared_ptr<void> TalvorenFileInputStream::map(std::uint64_t n)
{
	if (m_failed || m_compressed || n == 0 || n > remaining())
		return nullptr;
	std::shared_ptr<void> bytes = m_device.mapAt(m_position, static_cast<std::size_t>(n));
	if (!bytes)
		return nullptr;
	m_position += n;
	m_read += n;
	return bytes;
}

std::function<bool(void*)> TalvorenFileInputStream::deferred(std::uint64_t n)
{
	if (m_failed || n == 0 || n > remaining())
		return nullptr;
	const auto bytes = static_cast<std::size_t>(n);
	if (m_compressed ? !m_device.offersLaterReads(bytes) : !m_device.readsPlainBytesLater(bytes))
		return nullptr;
	if (!m_later)
	{
		const int fd = m_device.reopen();
		if (fd < 0)
			return nullptr;
		m_later = std::make_shared<LaterReader>(fd, m_storedStart, m_storedEnd, m_compressed);
	}
	const std::uint64_t offset = m_read;
	// The bytes are read through now all the same (a compressed body must
	// be decompressed to go on) for their checksum: a file written into in
	// place with its time of change put back still does not give other
	// pixels for these.
	// One small buffer for every block the stream passes over: a new one
	// for each frame cost a mapping and its page faults, a third of the
	// time to open a long recording.
	std::uint32_t sum = 0;
	if (m_scratch.empty())
		m_scratch.resize(64 * 1024);
	for (std::uint64_t left = n; left > 0;)
	{
		const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(left, m_scratch.size()));
		if (!read(m_scratch.data(), chunk))
			return nullptr;
		sum = checksum(sum, m_scratch.data(), chunk);
		left -= chunk;
	}
	return [later = m_later, offset, n, sum](void* target) { return later->read(offset, target, static_cast<std::size_t>(n), sum); };
}

std::uint32_t TalvorenFileInputStream::checksum(std::uint32_t sum, const void* bytes, std::size_t n)
{
	return static_cast<std::uint32_t>(::crc32_z(sum, static_cast<const Bytef*>(bytes), n));
}

bool TalvorenFileInputStream::readCompressed(std::uint8_t* target, std::uint64_t n)
{
	if (!m_decompressor)
		m_decompressor = std::make_unique<Decompressor>();
	auto& d = *m_decompressor;
	ZSTD_outBuffer out{target, static_cast<std::size_t>(n), 0};
	while (out.pos < out.size)
	{
		if (d.in.pos == d.in.size)
		{
			const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(d.input.size(), m_storedEnd - m_position));
			if (chunk == 0 || !m_device.readAt(m_position, d.input.data(), chunk))
				return fail(fmt::format("the compressed data of the {} ends early; the file is truncated or damaged.", m_blockName));
			m_position += chunk;
			d.in = {d.input.data(), chunk, 0};
		}
		const std::size_t rc = ZSTD_decompressStream(d.context, &out, &d.in);
		if (ZSTD_isError(rc))
			return fail(fmt::format("the compressed data of the {} is damaged ({}).", m_blockName, ZSTD_getErrorName(rc)));
		d.frameEnded = rc == 0;
	}
	m_read += n;
	return true;
}

bool TalvorenFileInputStream::readString(std::string& text, std::uint64_t maximumLength)
{
	std::uint32_t length = 0;
	if (!read(length))
		return false;
	if (length > maximumLength || length > remaining())
		return fail(fmt::format("the {} holds a text of {} bytes, more than it can hold; the file is damaged.", m_blockName, length));
	text.resize(length);
	return read(text.data(), length);
}

bool TalvorenFileInputStream::readCount(std::uint64_t& count, std::uint64_t maximum, std::uint64_t bytesEach, const char* what)
{
	if (!read(count))
		return false;
	if (count > maximum || (bytesEach > 0 && count > remaining() / bytesEach))
		return fail(fmt::format("the {} announces {} {}, more than it can hold; the file is damaged.", m_blockName, count, what));
	return true;
}

bool TalvorenFileInputStream::finish()
{
	if (m_failed || !m_compressed || !m_decompressor || remaining() != 0)
		return !m_failed;
	auto& d = *m_decompressor;
	std::uint8_t spare = 0;
	while (!d.frameEnded)
	{
		ZSTD_outBuffer out{&spare, 1, 0};
		if (d.in.pos == d.in.size)
		{
			const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(d.input.size(), m_storedEnd - m_position));
			if (chunk == 0 || !m_device.readAt(m_position, d.input.data(), chunk))
				return fail(fmt::format("the compressed data of the {} ends early; the file is truncated or damaged.", m_blockName));
			m_position += chunk;
			d.in = {d.input.data(), chunk, 0};
		}
		const std::size_t rc = ZSTD_decompressStream(d.context, &out, &d.in);
		if (ZSTD_isError(rc))
			return fail(fmt::format("the compressed data of the {} is damaged ({}).", m_blockName, ZSTD_getErrorName(rc)));
		if (out.pos != 0)
			return fail(fmt::format("the compressed data of the {} holds more than the block announces; the file is damaged.", m_blockName));
		d.frameEnded = rc == 0;
	}
	return true;
}

bool TalvorenFileInputStream::skip(std::uint64_t n)
{
	if (m_failed)
		return false;
	if (n > remaining())
		return fail(fmt::format("the {} ends after {} bytes, but its contents need more; the file is truncated or damaged.", m_blockName, m_bodySize));
	if (!m_compressed)
	{
		m_position += n;
		m_read += n;
		return true;
	}
	std::vector<std::uint8_t> scratch(static_cast<std::size_t>(std::min<std::uint64_t>(n, 1 << 20)));
	while (n > 0)
	{
		const auto chunk = std::min<std::uint64_t>(n, scratch.size());
		if (!read(scratch.data(), chunk))
			return false;
		n -= chunk;
	}
	return true;
}

bool preadFully(int fd, std::uint64_t position, std::uint8_t* out, std::size_t n)
{
	while (n > 0)
	{
		// One call reads at most about 2 GiB on Linux; larger requests go on in the loop.
		const ssize_t got = ::pread(fd, out, std::min<std::size_t>(n, std::size_t(1) << 30), static_cast<off_t>(position));
		if (got <= 0)
			return false;
		out += got;
		position += static_cast<std::uint64_t>(got);
		n -= static_cast<std::size_t>(got);
	}
	return true;
}

}    // namespace Talvoren
