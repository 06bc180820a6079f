/*
 * Streams bytes into a randomly named file in the target's directory and renames it onto the
 * target at the end. Calls go open, then write and overwrite, then commit. The first failure is
 * final: later calls answer false and m_error keeps the first message. m_file is null before open
 * and after commit, so the destructor cleans up only unfinished files.
 */
#include "sdk/lib/SafeFileWriter.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <random>
#include <stdexcept>
#include <unistd.h>

namespace Talvoren {

SafeFileWriter::SafeFileWriter(std::filesystem::path target)
    : m_target(std::move(target))
{
}

SafeFileWriter::~SafeFileWriter()
{
	if (m_file)
	{
		std::fclose(m_file);
		std::error_code ec;
		std::filesystem::remove(m_temporary, ec);
	}
}

bool SafeFileWriter::fail(std::string message)
{
	if (!m_failed)
		m_error = fmt::format("Cannot write '{}': {}", m_target.string(), message);
	m_failed = true;
	return false;
}

bool SafeFileWriter::open()
{
	std::random_device random;
	// Only a name clash leads to another try. For "scan.bin" and the number 0x1a2b the name is
	// "scan.bin.00001a2b.part".
	for (int attempt = 0; attempt < 8 && !m_file; ++attempt)
	{
		m_temporary = m_target;
		m_temporary += fmt::format(".{:08x}.part", random());
		// "x": never reuse a file somebody else created meanwhile.
		m_file = std::fopen(m_temporary.c_str(), "wbx");
		if (!m_file && errno != EEXIST)
			return fail(fmt::format("the temporary file '{}' cannot be created ({}).", m_temporary.string(), std::strerror(errno)));
	}
	if (!m_file)
		return fail("no temporary file could be created beside it.");
	// The 1 MiB buffer must be set before the first write to the stream.
	std::setvbuf(m_file, nullptr, _IOFBF, 1 << 20);
	return true;
}

bool SafeFileWriter::write(std::span<const std::uint8_t> bytes)
{
	if (m_failed || !m_file)
		return fail("the file is not open.");
	if (!bytes.empty() && std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size())
		return fail(fmt::format("writing failed ({}).", std::strerror(errno)));
	m_position += bytes.size();
	return true;
}

bool SafeFileWriter::overwrite(std::uint64_t position, std::span<const std::uint8_t> bytes)
{
	if (m_failed || !m_file)
		return fail("the file is not open.");
	// Throws without marking the writer as failed. After 100 bytes, 4 bytes at position 96 fit, 5
	// do not.
	if (position + bytes.size() > m_position)
		throw std::invalid_argument("SafeFileWriter::overwrite can only replace bytes already written.");
	// The second seek returns to the end, so the next write appends again.
	if (fseeko(m_file, static_cast<off_t>(position), SEEK_SET) != 0 || std::fwrite(bytes.data(), 1, bytes.size(), m_file) != bytes.size() ||
	    fseeko(m_file, static_cast<off_t>(m_position), SEEK_SET) != 0)
		return fail(fmt::format("writing failed ({}).", std::strerror(errno)));
	return true;
}

bool SafeFileWriter::commit()
{
	if (m_failed || !m_file)
		return fail("the file is not open.");
	// Syncing before the rename keeps the target's name from pointing at data not yet on disk.
	// errno is saved because fclose may change it.
	const bool flushed = std::fflush(m_file) == 0 && ::fsync(fileno(m_file)) == 0;
	const int flushError = errno;
	const bool closed = std::fclose(m_file) == 0;
	m_file = nullptr;
	std::error_code ec;
	if (!flushed || !closed)
	{
		std::filesystem::remove(m_temporary, ec);
		return fail(fmt::format("the data could not be flushed to disk ({}).", std::strerror(flushError)));
	}
	std::filesystem::rename(m_temporary, m_target, ec);
	if (ec)
	{
		std::error_code ignored;
		std::filesystem::remove(m_temporary, ignored);
		return fail(fmt::format("the temporary file could not replace it ({}).", ec.message()));
	}
	return true;
}

}    // namespace Talvoren
