#include "sdk/lib/TalvorenFileInputStream.h"

#include <fmt/format.h>
#include <zstd.h>

#include <algorithm>

namespace Talvoren {

struct TalvorenFileInputStream::Decompressor
{
	ZSTD_DCtx* context = ZSTD_createDCtx();
	std::vector<std::uint8_t> input = std::vector<std::uint8_t>(ZSTD_DStreamInSize());
	ZSTD_inBuffer in{nullptr, 0, 0};
	bool frameEnded = false;    // the last call finished the frame, checksum included
	~Decompressor() { ZSTD_freeDCtx(context); }
};

TalvorenFileInputStream::TalvorenFileInputStream(Device& device, std::uint64_t position, std::uint64_t storedSize, std::uint64_t bodySize, bool compressed, std::string blockName)
    : m_device(device)
    , m_position(position)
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

}    // namespace Talvoren
