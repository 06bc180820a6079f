#pragma once

#include "sdk/core/ByteBuffer.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

/// Zstandard compression of byte buffers.
///
/// Decompression is bounded: it stops with an error as soon as the output
/// would exceed the caller's limit, so a small corrupt or hostile input cannot
/// make the process allocate without end. Corrupt input gives an error, never a
/// crash or a partial result.
namespace Talvoren::Compression::zstd {

/// The limit used when a caller gives none: 2 GB.
constexpr uint64_t defaultMaximumSize = uint64_t(2) << 30;

/// One or more compressed frames of the bytes' content (level 1…19; 3 is
/// zstd's own default).
ByteBuffer compress(ByteBufferView bytes, int level = 3);

/// The decompressed content of every frame in `bytes`, or nothing. On failure
/// the reason goes to `error` when one is given, otherwise to the log (level 4,
/// category "Core.Compression").
std::optional<ByteBuffer> decompress(ByteBufferView bytes, uint64_t maximumSize = defaultMaximumSize, std::string* error = nullptr);

/// A reusable decompression state, which saves the set-up per call when many
/// buffers are decompressed. Calls from several threads are serialised.
class Context
{
public:
	Context();
	~Context();
	Context(const Context&) = delete;
	Context& operator=(const Context&) = delete;

	std::optional<ByteBuffer> decompress(ByteBufferView bytes, uint64_t maximumSize = defaultMaximumSize, std::string* error = nullptr);

private:
	struct State;
	std::unique_ptr<State> m_state;
	std::mutex m_mutex;
};

}    // namespace Talvoren::Compression::zstd
