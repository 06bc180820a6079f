#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

namespace Talvoren {

/// Reads n bytes of the open file fd from position on, going on after short
/// reads; false on a read error or the end of the file.
bool preadFully(int fd, std::uint64_t position, std::uint8_t* out, std::size_t n);

/// The body of one block of a native data file, as a file plug-in reads it.
///
/// Every read is checked against the end of the block: reading past it, a
/// damaged compressed body or a count that the block cannot hold records a
/// message and latches the stream into its failed state, after which every
/// read fails. The file loader judges a block by that state, so a plug-in
/// can read a whole body and check once. Numbers are little-endian.
class TalvorenFileInputStream
{
public:
	/// Where the bytes come from: a file or a buffer in memory.
	class Device
	{
	public:
		virtual ~Device() = default;
		virtual std::uint64_t size() const = 0;
		/// Reads exactly n bytes at a position; false when they are not all there.
		virtual bool readAt(std::uint64_t position, void* target, std::size_t n) = 0;
		/// The n bytes at a position in memory that is read only when touched
		/// (a private mapping of the file: writes stay in memory), held while
		/// the pointer lives; null when the device does not offer that, and
		/// the bytes are then read.
		virtual std::shared_ptr<void> mapAt(std::uint64_t position, std::size_t n)
		{
			(void)position;
			(void)n;
			return nullptr;
		}
		/// Whether n bytes of a compressed body may be read again after
		/// the load (in the same conditions as `mapAt` maps them), through
		/// a new descriptor of the file that `reopen` gives (-1: none).
		virtual bool offersLaterReads(std::size_t n) const
		{
			(void)n;
			return false;
		}
		/// Whether n bytes of a body stored as it is are better read when
		/// first used than now (through a descriptor that `reopen` gives).
		virtual bool readsPlainBytesLater(std::size_t n) const
		{
			(void)n;
			return false;
		}
		virtual int reopen() { return -1; }
	};

	/// A body stored from `position` on in `storedSize` bytes that holds
	/// `bodySize` bytes once decompressed (equal when not compressed).
	TalvorenFileInputStream(Device& device, std::uint64_t position, std::uint64_t storedSize, std::uint64_t bodySize, bool compressed, std::string blockName);
	~TalvorenFileInputStream();
	TalvorenFileInputStream(const TalvorenFileInputStream&) = delete;
	TalvorenFileInputStream& operator=(const TalvorenFileInputStream&) = delete;

	/// Bytes of the body not yet read.
	std::uint64_t remaining() const { return m_bodySize - m_read; }
	std::uint64_t bodySize() const { return m_bodySize; }

	bool read(void* target, std::uint64_t n);
	template <typename T>
	    requires std::is_trivially_copyable_v<T>
	bool read(T& value)
	{
		return read(&value, sizeof(T));
	}
	/// A text stored as a 32-bit length and its bytes; longer than `maximumLength` fails.
	bool readString(std::string& text, std::uint64_t maximumLength = std::uint64_t(1) << 24);
	/// A 64-bit count of items of at least `bytesEach` bytes: fails when it
	/// exceeds `maximum` or when the rest of the block cannot hold that many.
	bool readCount(std::uint64_t& count, std::uint64_t maximum, std::uint64_t bytesEach, const char* what);
	bool skip(std::uint64_t n);
	/// The next n bytes of a body stored as it is, mapped rather than read
	/// (see Device::mapAt), and passed over; null, with nothing passed over,
	/// when the body is compressed, the device maps nothing or too few bytes
	/// remain: the caller then reads them.
	std::shared_ptr<void> map(std::uint64_t n);
	/// The next n bytes passed over now and read when the returned function
	/// is called, into a target of n bytes, from a descriptor of the file of
	/// its own. They are read through now all the same, a small piece at a
	/// time (a compressed body decompressed, so that damage is still found
	/// while loading), for their checksum, and read again when called;
	/// through a compressed body, bytes asked for in the order of the body
	/// cost one pass. A body stored as it is is deferred only when the
	/// device reads such bodies later. The function
	/// returns false when the bytes cannot be read any more, or when the file
	/// changed since (its size, time of change or identity, or the bytes'
	/// checksum, taken as they are passed over now): another program
	/// writing into it must not hand other pixels on as these. Null, with
	/// nothing passed over, when the device cannot read the bytes later.
	std::function<bool(void* target)> deferred(std::uint64_t n);
	/// Called by the loader after the plug-in has read the block: when a
	/// compressed body was read to its end, the rest of its frame (the
	/// checksum) is checked too, so damaged compressed data never passes.
	bool finish();

	/// Records why the block is unusable (the first message wins) and fails the stream.
	bool fail(std::string message);
	bool failed() const { return m_failed; }
	const std::string& error() const { return m_error; }
	const std::string& blockName() const { return m_blockName; }

private:
	bool readCompressed(std::uint8_t* target, std::uint64_t n);
	static std::uint32_t checksum(std::uint32_t sum, const void* bytes, std::size_t n);

	Device& m_device;
	std::uint64_t m_position;
	std::uint64_t m_storedStart;
	std::uint64_t m_storedEnd;
	std::uint64_t m_bodySize;
	std::uint64_t m_read = 0;
	bool m_compressed;
	std::string m_blockName;
	bool m_failed = false;
	std::string m_error;
	struct Decompressor;
	std::unique_ptr<Decompressor> m_decompressor;
	class LaterReader;
	std::shared_ptr<LaterReader> m_later;
	std::vector<std::uint8_t> m_scratch;    // the bytes `deferred` passes over
};

}    // namespace Talvoren
