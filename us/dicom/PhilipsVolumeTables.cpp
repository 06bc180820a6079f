/*
 * Decodes the two tables of a block from raw bytes into vectors of entries. `readFrameTable` runs
 * first, because the bytes per entry it derives tell `readVolumeTable` how long each chunk header
 * is. Both parse headers through `readHeader`, so times from either table come out of `ticks` on
 * the same scale. Chunk payloads are not copied: the entries point into the caller's buffer, which
 * must outlive them.
 */
#include "us/dicom/PhilipsVolumeTables.h"

#include <cstring>
#include <limits>

namespace Talvoren::US::PhilipsVolumeTables {

namespace {

constexpr int32_t longHeaderSize = 32;
constexpr int32_t shortHeaderSize = 16;

int32_t readInt32(const uint8_t* p)
{
	// Assembling byte by byte works at unaligned addresses and on hosts of either byte order; the
	// unsigned shifts keep a set top bit from overflowing a signed int.
	return static_cast<int32_t>(uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24);
}

uint32_t readUint32(const uint8_t* p)
{
	return static_cast<uint32_t>(readInt32(p));
}

/// Time and size of one entry header of `entrySize` bytes at `p`.
void readHeader(const uint8_t* p, int32_t entrySize, int64_t& timestamp, uint32_t& size)
{
	const bool isLong = entrySize == longHeaderSize;
	timestamp = ticks(readInt32(p), isLong);
	size = readUint32(p + (isLong ? 16 : 12));
}

/// Bytes a header of this entry size occupies when read.
int32_t headerBytes(int32_t entrySize)
{
	return entrySize == longHeaderSize ? longHeaderSize : shortHeaderSize;
}

}    // namespace

int64_t ticks(int32_t time, bool longHeader)
{
	const double divisor = longHeader ? 1000000.0 : 20000.0;
	// A long-header time of 1,500,000 is 1.5 s, giving 315,360,001.5 s or 3,153,600,015,000,000
	// ticks.
	return static_cast<int64_t>((static_cast<double>(time) / divisor + 315360000.0) * 10000000.0);
}

std::optional<std::vector<FrameTableEntry>> readFrameTable(const uint8_t* bytes, std::size_t length, long long count, int32_t& entrySize)
{
	entrySize = 0;
	if (count < 0)
		return std::nullopt;
	std::vector<FrameTableEntry> table;
	if (count == 0)
		return table;
	if (!bytes)
		return std::nullopt;
	// 320 bytes for 10 entries give 32, the long form; 330 bytes give 33, which is read as the
	// short form.
	const std::size_t perEntry = length / static_cast<std::size_t>(count);
	if (perEntry > static_cast<std::size_t>(std::numeric_limits<int32_t>::max()))
		return std::nullopt;
	entrySize = static_cast<int32_t>(perEntry);
	// The short form is read as 16-byte headers side by side, whatever the
	// per-entry size: they must all lie inside the element.
	const std::size_t stride = entrySize == longHeaderSize ? longHeaderSize : shortHeaderSize;
	// Dividing the length, rather than multiplying the count, cannot overflow for a huge count.
	if (static_cast<unsigned long long>(count) > length / stride)
		return std::nullopt;
	table.reserve(static_cast<std::size_t>(count));
	for (long long i = 0; i < count; ++i)
	{
		FrameTableEntry entry;
		readHeader(bytes + static_cast<std::size_t>(i) * stride, entrySize, entry.timestamp, entry.size);
		table.push_back(entry);
	}
	return table;
}

std::optional<std::vector<VolumeTableEntry>> readVolumeTable(const uint8_t* bytes, std::size_t length, long long count, int32_t entrySize)
{
	if (count < 0)
		return std::nullopt;
	std::vector<VolumeTableEntry> table;
	if (count == 0)
		return table;
	// The `length < 8` test must precede the subtraction, which would wrap around in unsigned
	// arithmetic. An `entrySize` of 0, as an empty frame table leaves it, is refused here.
	if (!bytes || entrySize < headerBytes(entrySize) || length < 8 || static_cast<unsigned long long>(count) > (length - 8) / 4)
		return std::nullopt;
	table.reserve(static_cast<std::size_t>(count));
	for (long long i = 0; i < count; ++i)
	{
		const int64_t offset = readInt32(bytes + 8 + 4 * i);
		// A chunk ends where the next begins, the last one at the end of the element. With 200
		// bytes, 32-byte headers and offsets 16 and 100, the payloads are 52 and 68 bytes.
		const int64_t end = i + 1 < count ? readInt32(bytes + 8 + 4 * (i + 1)) : static_cast<int64_t>(length);
		if (offset < 0 || end < offset || static_cast<uint64_t>(end) > length || end - offset < entrySize)
			return std::nullopt;
		VolumeTableEntry entry;
		readHeader(bytes + offset, entrySize, entry.timestamp, entry.size);
		entry.payload = bytes + offset + entrySize;
		const int64_t payloadLength = end - offset - entrySize;
		if (payloadLength > std::numeric_limits<int32_t>::max())
			return std::nullopt;
		entry.length = static_cast<int32_t>(payloadLength);
		table.push_back(entry);
	}
	return table;
}

}    // namespace Talvoren::US::PhilipsVolumeTables
