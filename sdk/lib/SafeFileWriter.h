#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <span>
#include <string>

namespace Talvoren {

/// Writes a file through a temporary file beside it that replaces the target
/// only on `commit`, so a save that fails half-way never destroys the file
/// that was there before. The temporary file is removed when the writer dies
/// without a commit.
class SafeFileWriter
{
public:
	explicit SafeFileWriter(std::filesystem::path target);
	~SafeFileWriter();
	SafeFileWriter(const SafeFileWriter&) = delete;
	SafeFileWriter& operator=(const SafeFileWriter&) = delete;

	/// False (with `error()`) when the temporary file cannot be created.
	bool open();
	bool write(std::span<const std::uint8_t> bytes);
	bool write(std::string_view text) { return write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}); }
	/// Bytes written so far.
	std::uint64_t position() const { return m_position; }
	/// Replaces bytes written earlier (headers whose contents are known last).
	bool overwrite(std::uint64_t position, std::span<const std::uint8_t> bytes);
	/// Flushes the data to disk and renames the temporary file onto the target.
	bool commit();

	const std::string& error() const { return m_error; }
	const std::filesystem::path& target() const { return m_target; }

private:
	bool fail(std::string message);

	std::filesystem::path m_target;
	std::filesystem::path m_temporary;
	std::FILE* m_file = nullptr;
	std::string m_error;
	bool m_failed = false;
	std::uint64_t m_position = 0;
};

}    // namespace Talvoren
