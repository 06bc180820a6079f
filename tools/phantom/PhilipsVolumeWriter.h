#pragma once

#include <cstdint>
#include <string>
#include <vector>

class DcmItem;

namespace Talvoren::Tools {

/// Writes the private group 200D of Philips 3D recordings into a data set:
/// typed blocks in (200D,3CF5), each with a data item holding the entry
/// count (200D,3010), the header table (200D,3CFB) and the chunk block
/// (200D,3CF3); and the probe geometry as DS values. The demo's file and the
/// tests' hand-made (and deliberately broken) tables both go through it.
class PhilipsVolumeWriter
{
public:
	/// One entry of a block: its device time (1/20000 s in short headers,
	/// microseconds in long ones), the size its headers state and its payload
	/// as stored (compressed for volumes).
	struct Entry
	{
		int32_t time = 0;
		uint32_t size = 0;
		std::vector<uint8_t> payload;
	};

	/// The three elements of a data item, open to changes before writing.
	struct Block
	{
		std::string count;    ///< (200D,3010) IS text; empty leaves it out
		std::vector<uint8_t> headers;
		std::vector<uint8_t> chunks;
		bool withHeaders = true;
		bool withChunks = true;
	};

	/// Header table and chunk block of the entries: 32-byte headers with
	/// `longHeaders`, else 16-byte ones.
	static Block makeBlock(const std::vector<Entry>& entries, bool longHeaders);

	/// An 8-bit scanline volume (x samples fastest) as a 3D probe records
	/// tissue: brightness falling with depth, a bright sphere, speckle, and a
	/// band of two dead scanlines; every other sample is at least 1.
	static std::vector<uint8_t> tissueLikeVolume(int samples, int lateral, int elevational, unsigned seed);

	/// zlib's compression of the bytes.
	static std::vector<uint8_t> compress(const std::vector<uint8_t>& bytes);
	/// One entry per volume: compressed payload, stated size the volume's bytes.
	static std::vector<Entry> volumeEntries(const std::vector<std::vector<uint8_t>>& volumes, const std::vector<int32_t>& times);
	/// One 40-byte entry per ECG sample: the signal at byte 0, the second
	/// value at byte 36.
	static std::vector<Entry> ecgEntries(const std::vector<int16_t>& signal, const std::vector<int16_t>& second, const std::vector<int32_t>& times);

	/// Appends an item to (200D,3CF5): (200D,300D) `dataType` and `dataItems`
	/// items in (200D,3CF1), the first of which holds the block. Throws
	/// std::runtime_error when DCMTK refuses an element.
	static void addBlock(DcmItem& dataset, const std::string& dataType, const Block& block, int dataItems = 1);

	/// The DS values: (200D,3101) + (200D,3102) the start depth, (200D,3103)
	/// the end depth, (200D,3104)/(200D,3105) the lateral angles and
	/// (200D,3203)/(200D,3204) the elevational ones, taken negated (radians).
	struct Geometry
	{
		double start1 = 0.0;
		double start2 = 0.0;
		double end = 0.0;
		double lateral1 = 0.0;
		double lateral2 = 0.0;
		double elevation1 = 0.0;
		double elevation2 = 0.0;
	};
	/// `with3204` false leaves (200D,3204) out.
	static void addGeometry(DcmItem& dataset, const Geometry& geometry, bool with3204 = true);
	/// A DS value of group 200D, as given.
	static void putPrivateText(DcmItem& dataset, uint16_t element, const std::string& text);
};

}    // namespace Talvoren::Tools
