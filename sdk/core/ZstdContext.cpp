/*
 * Compresses a buffer in one call and decompresses through zstd's streaming interface, so that the
 * output can grow in steps up to the caller's limit. Both forms of decompress end in
 * decompressWith: the free function builds a context for the one call, while a Context keeps its
 * own and holds a mutex during the work. Failures there go through fail and return no buffer, so
 * output written before them is dropped.
 */
#include "sdk/core/ZstdContext.h"

#include "sdk/core/Log.h"

#include <zstd.h>

#include <algorithm>
#include <stdexcept>

namespace Talvoren::Compression::zstd {

namespace {

constexpr const char* zstdContextCategory = "Core.Compression";

std::optional<ByteBuffer> fail(std::string message, std::string* error)
{
	if (error)
		*error = std::move(message);
	else
		Log::log(Log::Error, zstdContextCategory, message);
	return std::nullopt;
}

std::optional<ByteBuffer> decompressWith(ZSTD_DCtx* context, ByteBufferView bytes, uint64_t maximumSize, std::string* error)
{
	if (bytes.empty())
		return fail("Cannot decompress: the input is empty.", error);
	// A call that failed midway leaves the context inside a frame; the reset drops that state so
	// that this input starts afresh.
	ZSTD_DCtx_reset(context, ZSTD_reset_session_only);

	// The frame header may announce the size; trust it only as far as the limit.
	unsigned long long announced = ZSTD_getFrameContentSize(bytes.data(), bytes.size());
	if (announced == ZSTD_CONTENTSIZE_ERROR)
		return fail("Cannot decompress: the input is not Zstandard data.", error);
	if (announced != ZSTD_CONTENTSIZE_UNKNOWN && announced > maximumSize)
		return fail("Cannot decompress: the content of " + std::to_string(announced) + " bytes exceeds the limit of " +
						std::to_string(maximumSize) + " bytes.",
					error);

	ByteBuffer out;
	size_t step = ZSTD_DStreamOutSize();
	// The announced size covers the first frame only, so this is a starting size, which the loop
	// raises when further frames need more.
	size_t initial = announced != ZSTD_CONTENTSIZE_UNKNOWN ? static_cast<size_t>(announced) : std::max(step, bytes.size() * 4);
	out.resize(static_cast<size_t>(std::min<uint64_t>(initial, maximumSize)));

	ZSTD_inBuffer input{bytes.data(), bytes.size(), 0};
	size_t produced = 0;
	while (true)
	{
		const bool atLimit = produced == out.size() && out.size() >= maximumSize;
		// A full buffer doubles, capped by the limit: with a limit of 300000, 200000 bytes grow to
		// 300000. The step gives a buffer that starts at zero something to grow to.
		if (produced == out.size() && !atLimit)
			out.resize(static_cast<size_t>(std::min<uint64_t>(std::max<uint64_t>(out.size() * 2, step), maximumSize)));

		// At the limit a one-byte probe tells whether any output remains.
		uint8_t probe;
		ZSTD_outBuffer output = atLimit ? ZSTD_outBuffer{&probe, 1, 0} : ZSTD_outBuffer{out.data(), out.size(), produced};
		size_t result = ZSTD_decompressStream(context, &output, &input);
		if (ZSTD_isError(result))
			return fail(std::string("Cannot decompress: ") + ZSTD_getErrorName(result) + ".", error);
		if (atLimit && output.pos > 0)
			return fail("Cannot decompress: the content exceeds the limit of " + std::to_string(maximumSize) + " bytes.", error);
		if (!atLimit)
			produced = output.pos;
		const bool allInputRead = input.pos == input.size;
		// A result of 0 ends only the current frame; with input left, the loop goes on to the next
		// one.
		if (result == 0 && allInputRead)
			break;
		// Input used up, output room left and still inside a frame: the data is cut short.
		if (allInputRead && output.pos < output.size)
			return fail("Cannot decompress: the input ends inside a frame.", error);
	}
	out.resize(produced);
	return out;
}

}    // namespace

ByteBuffer compress(ByteBufferView bytes, int level)
{
	ByteBuffer out(ZSTD_compressBound(bytes.size()));
	// A level of 0 or below becomes 1, and one above zstd's maximum becomes that maximum.
	size_t written = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), std::clamp(level, 1, ZSTD_maxCLevel()));
	if (ZSTD_isError(written))
		throw std::runtime_error(std::string("Zstandard compression failed: ") + ZSTD_getErrorName(written) + ".");
	out.resize(written);
	return out;
}

std::optional<ByteBuffer> decompress(ByteBufferView bytes, uint64_t maximumSize, std::string* error)
{
	Context context;
	return context.decompress(bytes, maximumSize, error);
}

struct Context::State
{
	ZSTD_DCtx* context = ZSTD_createDCtx();
	~State() { ZSTD_freeDCtx(context); }
};

Context::Context()
	: m_state(std::make_unique<State>())
{
	if (!m_state->context)
		throw std::runtime_error("Cannot create a Zstandard decompression context: out of memory.");
}

// Defined here because State is incomplete in the header, and unique_ptr needs the full type to
// delete it.
Context::~Context() = default;

std::optional<ByteBuffer> Context::decompress(ByteBufferView bytes, uint64_t maximumSize, std::string* error)
{
	std::lock_guard lock(m_mutex);
	return decompressWith(m_state->context, bytes, maximumSize, error);
}

}    // namespace Talvoren::Compression::zstd
