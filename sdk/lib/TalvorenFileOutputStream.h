#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace Talvoren {

/// The body of one block of a native data file, as a file plug-in writes it.
///
/// Writes go straight to the file (or buffer), through a zstd compressor when
/// the block is compressed. A failed write latches the stream into its failed
/// state; the saver then abandons the whole file. Numbers are little-endian.
class TalvorenFileOutputStream
{
public:
	/// Where the bytes go: a file or a buffer in memory.
	class Device
	{
	public:
		virtual ~Device() = default;
		virtual bool write(const void* bytes, std::size_t n) = 0;
		virtual std::uint64_t position() const = 0;
		/// Replaces already written bytes (block headers whose sizes are known last).
		virtual bool overwrite(std::uint64_t position, const void* bytes, std::size_t n) = 0;
	};

	/// `compressionLevel` 0 stores the body as it is; otherwise the zstd level.
	TalvorenFileOutputStream(Device& device, int compressionLevel, int workers, std::string blockName);
	~TalvorenFileOutputStream();
	TalvorenFileOutputStream(const TalvorenFileOutputStream&) = delete;
	TalvorenFileOutputStream& operator=(const TalvorenFileOutputStream&) = delete;

	bool write(const void* bytes, std::uint64_t n);
	template <typename T>
	    requires std::is_trivially_copyable_v<T>
	bool write(const T& value)
	{
		return write(&value, sizeof(T));
	}
	/// A 32-bit length and the bytes.
	bool writeString(std::string_view text);

	/// Ends the body; the stored size is known afterwards.
	bool finish();
	std::uint64_t bodySize() const { return m_bodySize; }
	std::uint64_t storedSize() const { return m_storedSize; }
	bool isCompressed() const { return m_compressor != nullptr; }

	bool fail(std::string message);
	bool failed() const { return m_failed; }
	const std::string& error() const { return m_error; }
	const std::string& blockName() const { return m_blockName; }

private:
	bool compress(const void* bytes, std::size_t n, bool end);

	Device& m_device;
	std::string m_blockName;
	std::uint64_t m_bodySize = 0;
	std::uint64_t m_storedSize = 0;
	bool m_failed = false;
	bool m_finished = false;
	std::string m_error;
	struct Compressor;
	std::unique_ptr<Compressor> m_compressor;
};

}    // namespace Talvoren
