/*
 * Writes the body of one block to a device, either as it is or through a streaming zstd compressor
 * that exists only when the level is not 0. The body size counts the bytes handed in, the stored
 * size those that reached the device. Compressed output is complete only after finish, which
 * flushes what the compressor still holds, and the first failure makes later writes and finish
 * return false.
 */
#include "sdk/lib/TalvorenFileOutputStream.h"

#include <fmt/format.h>
#include <zstd.h>

#include <vector>

namespace Talvoren {

struct TalvorenFileOutputStream::Compressor
{
	ZSTD_CCtx* context = ZSTD_createCCtx();
	std::vector<std::uint8_t> output = std::vector<std::uint8_t>(ZSTD_CStreamOutSize());
	~Compressor() { ZSTD_freeCCtx(context); }
};

TalvorenFileOutputStream::TalvorenFileOutputStream(Device& device, int compressionLevel, int workers, std::string blockName)
    : m_device(device)
    , m_blockName(std::move(blockName))
{
	if (compressionLevel == 0)
		return;
	m_compressor = std::make_unique<Compressor>();
	ZSTD_CCtx_setParameter(m_compressor->context, ZSTD_c_compressionLevel, compressionLevel);
	// A checksum per compressed body lets the reader notice damaged data.
	ZSTD_CCtx_setParameter(m_compressor->context, ZSTD_c_checksumFlag, 1);
	if (workers > 0)
		ZSTD_CCtx_setParameter(m_compressor->context, ZSTD_c_nbWorkers, workers);    // ignored by a single-threaded zstd
}

TalvorenFileOutputStream::~TalvorenFileOutputStream() = default;

bool TalvorenFileOutputStream::fail(std::string message)
{
	if (!m_failed)
		m_error = std::move(message);
	m_failed = true;
	return false;
}

bool TalvorenFileOutputStream::write(const void* bytes, std::uint64_t n)
{
	if (m_failed)
		return false;
	// Tested before the empty case, so even a write of no bytes throws once the body has ended.
	if (m_finished)
		throw std::logic_error("TalvorenFileOutputStream::write was called after the block was finished.");
	if (n == 0)
		return true;
	m_bodySize += n;
	if (m_compressor)
		return compress(bytes, static_cast<std::size_t>(n), false);
	if (!m_device.write(bytes, static_cast<std::size_t>(n)))
		return fail(fmt::format("the {} could not be written.", m_blockName));
	m_storedSize += n;
	return true;
}

bool TalvorenFileOutputStream::compress(const void* bytes, std::size_t n, bool end)
{
	auto& c = *m_compressor;
	ZSTD_inBuffer in{bytes, n, 0};
	for (;;)
	{
		ZSTD_outBuffer out{c.output.data(), c.output.size(), 0};
		const std::size_t rc = ZSTD_compressStream2(c.context, &out, &in, end ? ZSTD_e_end : ZSTD_e_continue);
		if (ZSTD_isError(rc))
			return fail(fmt::format("the {} could not be compressed ({}).", m_blockName, ZSTD_getErrorName(rc)));
		if (out.pos > 0 && !m_device.write(c.output.data(), out.pos))
			return fail(fmt::format("the {} could not be written.", m_blockName));
		m_storedSize += out.pos;
		// While writing, the loop stops once zstd has taken all input, though it may still hold
		// some of it back; at the end it repeats until zstd reports 0 bytes left to flush, since
		// the rest may not fit one output buffer.
		if (end ? rc == 0 : in.pos == in.size)
			return true;
	}
}

bool TalvorenFileOutputStream::writeString(std::string_view text)
{
	// The length is stored in 32 bits, so a longer text would have its length cut short and the
	// reader would lose its place.
	if (text.size() > 0xffffffffu)
		return fail(fmt::format("a text in the {} is too long to be stored.", m_blockName));
	const auto length = static_cast<std::uint32_t>(text.size());
	return write(length) && write(text.data(), text.size());
}

bool TalvorenFileOutputStream::finish()
{
	if (m_failed)
		return false;
	if (m_finished)
		return true;
	// Set before the flush, so that a repeated call does not end the compressed frame twice.
	m_finished = true;
	if (m_compressor)
		return compress(nullptr, 0, true);
	return true;
}

}    // namespace Talvoren
