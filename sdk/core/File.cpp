/*
 * Reads or replaces a file as a whole and reports the failures it detects as a log line plus an
 * empty or false result. Reading checks the kind of file, opens it, compares its size with the
 * limit and then demands exactly that many bytes. Writing never opens the target itself: it fills
 * a temporary neighbour and renames it, removing the temporary file when a step fails.
 */
#include "sdk/core/File.h"

#include "sdk/core/Log.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <system_error>
#include <unistd.h>

namespace Talvoren::Filesystem {

namespace fs = std::filesystem;

namespace {
constexpr const char* fileCategory = "Core.Filesystem";
}

File::File(Path path)
	: m_path(std::move(path))
{
}

bool File::exists() const
{
	return m_path.isFile();
}

uint64_t File::size() const
{
	std::error_code error;
	if (!m_path.isFile())
		return 0;
	auto size = fs::file_size(m_path.stdPath(), error);
	// On failure `file_size` returns the largest value of its type, which must not reach callers
	// as a size.
	return error ? 0 : static_cast<uint64_t>(size);
}

std::optional<ByteBuffer> File::readAll(uint64_t maximumSize) const
{
	if (!m_path.isFile())
	{
		Log::logf(Log::Error, fileCategory, "Cannot read '{}': no such file.", m_path.str());
		return std::nullopt;
	}
	std::ifstream stream(m_path.stdPath(), std::ios::binary);
	if (!stream)
	{
		Log::logf(Log::Error, fileCategory, "Cannot open '{}' for reading.", m_path.str());
		return std::nullopt;
	}
	uint64_t expected = size();
	// Checked before the buffer is allocated, so an oversized file costs no memory; a file of
	// exactly `maximumSize` bytes passes.
	if (expected > maximumSize)
	{
		Log::logf(Log::Error, fileCategory, "Refusing to read '{}': {} bytes exceed the limit of {} bytes.", m_path.str(), expected, maximumSize);
		return std::nullopt;
	}
	ByteBuffer buffer(static_cast<size_t>(expected));
	stream.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(expected));
	// A file that shrank after its size was taken ends up here instead of being returned with a
	// tail of unread bytes.
	if (static_cast<uint64_t>(stream.gcount()) != expected)
	{
		Log::logf(Log::Error, fileCategory, "Reading '{}' stopped after {} of {} bytes.", m_path.str(), stream.gcount(), expected);
		return std::nullopt;
	}
	return buffer;
}

bool File::writeAtomically(ByteBufferView bytes) const
{
	static std::atomic<unsigned> counter{0};
	std::error_code error;
	fs::path target = m_path.stdPath();
	if (target.has_parent_path())
		fs::create_directories(target.parent_path(), error);
	if (error)
	{
		Log::logf(Log::Error, fileCategory, "Cannot create the folder of '{}': {}.", m_path.str(), error.message());
		return false;
	}
	fs::path temporary = target;
	// The process id keeps processes apart and the atomic counter the calls within one: the first
	// write of "a.xml" by process 4242 goes to "a.xml.tmp.4242.0".
	temporary += ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter++);
	{
		std::ofstream stream(temporary, std::ios::binary | std::ios::trunc);
		if (stream)
			stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
		// Flushing hands the buffered bytes over now, so that a write error shows in the stream
		// state tested next. A failed open has set that state as well. The end of the block closes
		// the file before the rename.
		stream.flush();
		if (!stream)
		{
			Log::logf(Log::Error, fileCategory, "Cannot write '{}'.", temporary.string());
			fs::remove(temporary, error);
			return false;
		}
	}
	// Both names lie in the same folder, hence normally on one file system, where a rename can
	// replace the target in one step.
	fs::rename(temporary, target, error);
	if (error)
	{
		Log::logf(Log::Error, fileCategory, "Cannot replace '{}': {}.", m_path.str(), error.message());
		fs::remove(temporary, error);
		return false;
	}
	return true;
}

}    // namespace Talvoren::Filesystem
