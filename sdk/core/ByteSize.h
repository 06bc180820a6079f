#pragma once

#include <compare>
#include <cstdint>
#include <string>

namespace Talvoren {

/// A count of bytes with its kilobyte, megabyte and gigabyte conversions.
///
/// The units are binary: 1 KB = 1024 bytes, 1 MB = 1024 KB, 1 GB = 1024 MB,
/// as memory sizes are reported by the operating system and the GPU drivers.
class ByteSize
{
public:
	constexpr ByteSize() = default;
	constexpr explicit ByteSize(uint64_t bytes)
		: m_bytes(bytes)
	{
	}

	static constexpr ByteSize fromKB(uint64_t kb) { return ByteSize(kb << 10); }
	static constexpr ByteSize fromMB(uint64_t mb) { return ByteSize(mb << 20); }
	static constexpr ByteSize fromGB(uint64_t gb) { return ByteSize(gb << 30); }

	constexpr uint64_t numBytes() const { return m_bytes; }
	/// Whole units, rounded down.
	constexpr uint64_t numKB() const { return m_bytes >> 10; }
	constexpr uint64_t numMB() const { return m_bytes >> 20; }
	constexpr uint64_t numGB() const { return m_bytes >> 30; }
	/// Fractional megabytes, for messages.
	constexpr double mb() const { return static_cast<double>(m_bytes) / (1024.0 * 1024.0); }

	/// "512 bytes", "1.5 KB", "256.0 MB", "2.0 GB".
	std::string toString() const;

	constexpr ByteSize operator+(ByteSize other) const { return ByteSize(m_bytes + other.m_bytes); }
	/// Saturates at zero: a negative amount of memory means none.
	constexpr ByteSize operator-(ByteSize other) const { return ByteSize(m_bytes > other.m_bytes ? m_bytes - other.m_bytes : 0); }
	constexpr ByteSize operator*(uint64_t factor) const { return ByteSize(m_bytes * factor); }
	constexpr auto operator<=>(const ByteSize&) const = default;

private:
	uint64_t m_bytes = 0;
};

}    // namespace Talvoren
