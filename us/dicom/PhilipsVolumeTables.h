#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace Talvoren::US {

/// The tables of one Philips private data block (group 200D): the header
/// table (200D,3CFB) with one entry header per frame, and the chunk block
/// (200D,3CF3) with an offset table and one chunk (entry header + payload) per
/// frame. Entry headers are 32 bytes (long form: int32 time in
/// microseconds at 0, uint32 size at 16) when the header table holds 32 bytes
/// per entry, else 16 bytes (short form: int32 time in 1/20000 s at 0,
/// uint32 size at 12). Little-endian throughout.
///
/// Every read stays inside its element: a table that would reach outside it
/// is malformed (no value), never read.
namespace PhilipsVolumeTables {

struct FrameTableEntry
{
	int64_t timestamp = 0;    ///< 100-ns ticks
	uint32_t size = 0;        ///< payload bytes the header states
};

struct VolumeTableEntry
{
	int64_t timestamp = 0;    ///< 100-ns ticks, from the chunk's own header
	uint32_t size = 0;        ///< the chunk header's size word
	const uint8_t* payload = nullptr;    ///< first byte after the chunk header, inside the element
	int32_t length = 0;                  ///< payload bytes up to the next chunk
};

/// Device time to ticks: the time in seconds (time / 1,000,000 for the long
/// header, / 20,000 for the short one) plus 315,360,000 s, in 100 ns.
int64_t ticks(int32_t time, bool longHeader);

/// The header table of `count` entries over `bytes` (the element's bytes);
/// `entrySize` receives its bytes per entry (0 for an empty table). Nothing
/// when `count` is negative or the entries do not fit a header each.
std::optional<std::vector<FrameTableEntry>> readFrameTable(const uint8_t* bytes, std::size_t length, long long count, int32_t& entrySize);

/// The chunk table of `count` chunks with headers of `entrySize` bytes.
/// Nothing when `count` is negative, the offset table reaches past the
/// element, an offset lies outside it or below the one before, or a chunk
/// is shorter than its header.
std::optional<std::vector<VolumeTableEntry>> readVolumeTable(const uint8_t* bytes, std::size_t length, long long count, int32_t entrySize);

}    // namespace PhilipsVolumeTables

}    // namespace Talvoren::US
