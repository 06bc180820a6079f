/*
 * Builds the private elements of a Philips 3D recording in two stages. Volumes or ECG samples
 * first become entries, which makeBlock() lays out as plain byte tables; addBlock() then puts such
 * a block into nested DCMTK sequences of the data set. A block can be altered between the stages,
 * since addBlock() writes its bytes as they are and does not check them against each other.
 * Whatever DCMTK refuses ends in an exception, which may leave the data set partly filled.
 */
#include "tools/phantom/PhilipsVolumeWriter.h"

#include <dcmtk/config/osconfig.h>
#include <dcmtk/dcmdata/dcitem.h>
#include <dcmtk/dcmdata/dcsequen.h>
#include <dcmtk/dcmdata/dcvrds.h>
#include <dcmtk/dcmdata/dcvris.h>
#include <dcmtk/dcmdata/dcvrobow.h>
#include <dcmtk/dcmdata/dcvrcs.h>
#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>

namespace Talvoren::Tools {

namespace {

void checkVolumeStep(const OFCondition& c, const char* what)
{
	if (c.bad())
		throw std::runtime_error(std::string("Cannot write the ") + what + ": " + c.text());
}

DcmTag tag(uint16_t element, DcmEVR vr)
{
	return DcmTag(0x200D, element, DcmVR(vr));
}

// Writes the low byte first, whatever the machine's own order: 0x01020304 becomes 04 03 02 01. The
// vector must already reach to at + 4.
void putInt32(std::vector<uint8_t>& bytes, size_t at, uint32_t value)
{
	for (int k = 0; k < 4; ++k)
		bytes[at + k] = static_cast<uint8_t>(value >> (8 * k));
}

std::vector<uint8_t> header(const PhilipsVolumeWriter::Entry& entry, bool longHeader)
{
	std::vector<uint8_t> bytes(longHeader ? 32 : 16, 0);
	putInt32(bytes, 0, static_cast<uint32_t>(entry.time));
	// The time sits at byte 0 in both layouts, but the size is at byte 12 of a short header and at
	// byte 16 of a long one. The remaining bytes stay zero.
	putInt32(bytes, longHeader ? 16 : 12, entry.size);
	return bytes;
}

void putBytes(DcmItem& item, uint16_t element, const std::vector<uint8_t>& bytes)
{
	auto* value = new DcmOtherByteOtherWord(tag(element, EVR_OB));
	checkVolumeStep(value->putUint8Array(bytes.data(), static_cast<unsigned long>(bytes.size())), "private bytes");
	// After a successful insert the item owns the element and deletes it; an element with the same
	// tag is replaced.
	checkVolumeStep(item.insert(value, true), "private bytes");
}

DcmSequenceOfItems* newSequence(DcmItem& parent, uint16_t element)
{
	DcmSequenceOfItems* sequence = nullptr;
	// An existing sequence is reused, so a second addBlock() on the same data set appends to the
	// first one's blocks instead of replacing them. The search stays on this level and does not
	// enter nested items.
	if (parent.findAndGetSequence(DcmTagKey(0x200D, element), sequence, false).good() && sequence)
		return sequence;
	sequence = new DcmSequenceOfItems(tag(element, EVR_SQ));
	checkVolumeStep(parent.insert(sequence, true), "private sequence");
	return sequence;
}

}    // namespace

PhilipsVolumeWriter::Block PhilipsVolumeWriter::makeBlock(const std::vector<Entry>& entries, bool longHeaders)
{
	Block block;
	block.count = std::to_string(entries.size());
	// The chunk block starts with 8 zero bytes and one 4-byte offset per entry; with two entries
	// the first chunk therefore begins at byte 16.
	const size_t offsetTable = 8 + 4 * entries.size();
	block.chunks.assign(offsetTable, 0);
	for (size_t i = 0; i < entries.size(); ++i)
	{
		const std::vector<uint8_t> h = header(entries[i], longHeaders);
		block.headers.insert(block.headers.end(), h.begin(), h.end());
		// The block's size before appending is the offset of the coming chunk, so this must
		// precede the inserts. With two entries, short headers and a first payload of 100 bytes,
		// the offsets are 16 and 16 + 16 + 100 = 132.
		putInt32(block.chunks, 8 + 4 * i, static_cast<uint32_t>(block.chunks.size()));
		block.chunks.insert(block.chunks.end(), h.begin(), h.end());
		block.chunks.insert(block.chunks.end(), entries[i].payload.begin(), entries[i].payload.end());
	}
	return block;
}

std::vector<uint8_t> PhilipsVolumeWriter::tissueLikeVolume(int samples, int lateral, int elevational, unsigned seed)
{
	std::mt19937 random(seed);
	std::uniform_real_distribution<double> speckle(0.6, 1.4);
	std::vector<uint8_t> bytes(size_t(samples) * size_t(lateral) * size_t(elevational));
	size_t index = 0;
	for (int z = 0; z < elevational; ++z)
		for (int y = 0; y < lateral; ++y)
			for (int x = 0; x < samples; ++x, ++index)
			{
				const bool dead = y >= lateral / 3 && y < lateral / 3 + 2;
				// The brightness falls from 180 at the first sample to about 66 halfway down,
				// where the exponent is -1.
				double value = 180.0 * std::exp(-2.0 * x / samples);
				const double px = double(x) / samples - 0.6, py = double(y) / lateral - 0.5, pz = double(z) / elevational - 0.4;
				// 0.04 is the square of a radius of 0.2, measured in fractions of the grid;
				// unequal dimensions therefore stretch the sphere in samples.
				if (px * px + py * py + pz * pz < 0.04)
					value = 250.0;
				// Dead samples draw a random number as well, so the speckle elsewhere does not
				// depend on where the band lies.
				value *= speckle(random);
				// Speckle can lift 250 to 350, hence the upper limit; the lower limit of 1
				// reserves 0 for the dead lines.
				bytes[index] = dead ? 0 : static_cast<uint8_t>(std::clamp(value, 1.0, 255.0));
			}
	return bytes;
}

std::vector<uint8_t> PhilipsVolumeWriter::compress(const std::vector<uint8_t>& bytes)
{
	// zlib needs room for the worst case up front; the call then overwrites `length` with the size
	// used, and the buffer is cut to it.
	uLongf length = compressBound(static_cast<uLong>(bytes.size()));
	std::vector<uint8_t> out(length);
	if (::compress(out.data(), &length, bytes.data(), static_cast<uLong>(bytes.size())) != Z_OK)
		throw std::runtime_error("Cannot compress a volume.");
	out.resize(length);
	return out;
}

std::vector<PhilipsVolumeWriter::Entry> PhilipsVolumeWriter::volumeEntries(const std::vector<std::vector<uint8_t>>& volumes,
                                                                           const std::vector<int32_t>& times)
{
	std::vector<Entry> entries;
	for (size_t i = 0; i < volumes.size(); ++i)
	{
		Entry entry;
		entry.time = i < times.size() ? times[i] : 0;
		// The stated size is that of the raw volume, so it differs from the payload's length,
		// which is the compressed one.
		entry.size = static_cast<uint32_t>(volumes[i].size());
		entry.payload = compress(volumes[i]);
		entries.push_back(std::move(entry));
	}
	return entries;
}

std::vector<PhilipsVolumeWriter::Entry> PhilipsVolumeWriter::ecgEntries(const std::vector<int16_t>& signal, const std::vector<int16_t>& second,
                                                                        const std::vector<int32_t>& times)
{
	std::vector<Entry> entries;
	for (size_t i = 0; i < signal.size(); ++i)
	{
		Entry entry;
		entry.time = i < times.size() ? times[i] : 0;
		entry.size = 40;
		entry.payload.assign(40, 0);
		// The low byte goes first. Converting to unsigned before the shift keeps the bit pattern
		// of negative samples: -2 is 0xFFFE and is stored as FE FF.
		entry.payload[0] = static_cast<uint8_t>(uint16_t(signal[i]) & 0xff);
		entry.payload[1] = static_cast<uint8_t>(uint16_t(signal[i]) >> 8);
		const int16_t value = i < second.size() ? second[i] : 0;
		entry.payload[36] = static_cast<uint8_t>(uint16_t(value) & 0xff);
		entry.payload[37] = static_cast<uint8_t>(uint16_t(value) >> 8);
		entries.push_back(std::move(entry));
	}
	return entries;
}

void PhilipsVolumeWriter::addBlock(DcmItem& dataset, const std::string& dataType, const Block& block, int dataItems)
{
	DcmSequenceOfItems* blocks = newSequence(dataset, 0x3CF5);
	auto* item = new DcmItem();
	// The item is attached while still empty, so the data set already owns it if a later step
	// throws.
	checkVolumeStep(blocks->append(item), "block item");
	auto* type = new DcmCodeString(tag(0x300D, EVR_CS));
	checkVolumeStep(type->putString(dataType.c_str()), "data type");
	checkVolumeStep(item->insert(type, true), "data type");
	DcmSequenceOfItems* data = newSequence(*item, 0x3CF1);
	for (int k = 0; k < dataItems; ++k)
	{
		auto* dataItem = new DcmItem();
		checkVolumeStep(data->append(dataItem), "data item");
		// Items after the first are attached but stay empty.
		if (k != 0)
			continue;
		if (!block.count.empty())
		{
			auto* count = new DcmIntegerString(tag(0x3010, EVR_IS));
			checkVolumeStep(count->putString(block.count.c_str()), "entry count");
			checkVolumeStep(dataItem->insert(count, true), "entry count");
		}
		if (block.withHeaders)
			putBytes(*dataItem, 0x3CFB, block.headers);
		if (block.withChunks)
			putBytes(*dataItem, 0x3CF3, block.chunks);
	}
}

void PhilipsVolumeWriter::putPrivateText(DcmItem& dataset, uint16_t element, const std::string& text)
{
	auto* value = new DcmDecimalString(tag(element, EVR_DS));
	checkVolumeStep(value->putString(text.c_str()), "private value");
	checkVolumeStep(dataset.insert(value, true), "private value");
}

void PhilipsVolumeWriter::addGeometry(DcmItem& dataset, const Geometry& g, bool with3204)
{
	// DS holds 16 characters: 13 significant digits fit with sign and exponent.
	auto text = [](double v) { return fmt::format("{:.13g}", v); };
	putPrivateText(dataset, 0x3101, text(g.start1));
	putPrivateText(dataset, 0x3102, text(g.start2));
	putPrivateText(dataset, 0x3103, text(g.end));
	putPrivateText(dataset, 0x3104, text(g.lateral1));
	putPrivateText(dataset, 0x3105, text(g.lateral2));
	putPrivateText(dataset, 0x3203, text(g.elevation1));
	if (with3204)
		putPrivateText(dataset, 0x3204, text(g.elevation2));
}

}    // namespace Talvoren::Tools
