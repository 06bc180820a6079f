#pragma once

#include "sdk/core/ByteBuffer.h"
#include "sdk/core/Path.h"

#include <cstdint>
#include <optional>
#include <string>

namespace Talvoren::Filesystem {

/// A file named by a path; reading and writing whole files.
class File
{
public:
	explicit File(Path path);

	const Path& path() const { return m_path; }
	bool exists() const;
	/// Size in bytes; 0 when the path names no regular file.
	uint64_t size() const;

	/// The whole content, or nothing (with a log line) when the file cannot be
	/// read or is larger than `maximumSize` bytes.
	std::optional<ByteBuffer> readAll(uint64_t maximumSize = uint64_t(1) << 32) const;

	/// Replaces the content in one step: the bytes go to a temporary file beside
	/// this one, which is then renamed over it, so a reader never sees half a
	/// file and a failed write leaves the old content. Creates missing parent
	/// folders. Returns false (with a log line) on failure.
	bool writeAtomically(ByteBufferView bytes) const;

private:
	Path m_path;
};

}    // namespace Talvoren::Filesystem
