/*
 * Walks the marker segments of compressed frames and answers with a text saying what is wrong, or
 * with an empty string. `problem` sorts the fragments into streams and hands each to
 * `streamProblem`, which keeps a position inside the stream and tests lengths against the bytes
 * that remain before it reads or skips. The first problem found ends the walk.
 */
#include "sdk/dicom/JpegStructure.h"

#include <fmt/format.h>

#include <algorithm>

namespace Talvoren::Dicom {

namespace {

constexpr std::uint8_t StartOfImage = 0xD8;
constexpr std::uint8_t EndOfImage = 0xD9;
constexpr std::uint8_t StartOfScan = 0xDA;

bool isFrameHeader(std::uint8_t code)
{
	// SOF0 … SOF15, without DHT (C4), JPG (C8) and DAC (CC).
	return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

/// Codes that may not begin a marker segment: stuffing, TEM, the reserved
/// range, restart markers outside a scan and a second SOI.
bool isMisplaced(std::uint8_t code)
{
	return code < 0xC0 || (code >= 0xD0 && code <= StartOfImage);
}

// JPEG stores numbers with the high byte first: 0x01 0x02 gives 258. The caller must have checked
// that two bytes are there.
std::size_t word(const std::uint8_t* bytes)
{
	return std::size_t(bytes[0]) << 8 | bytes[1];
}

}    // namespace

std::string JpegStructure::streamProblem(const std::uint8_t* bytes, std::size_t size, const Expected& expected)
{
	// The size is tested first, so a null pointer passed with size 0 is never read.
	if (size < 4 || bytes[0] != 0xFF || bytes[1] != StartOfImage)
		return "does not begin with a start-of-image marker";
	std::size_t pos = 2;
	int components = 0;
	bool scanSeen = false;
	while (true)
	{
		if (pos >= size)
			return scanSeen ? std::string() : "ends before its image data";
		if (bytes[pos] != 0xFF)
			return fmt::format("has no marker at byte {}", pos);
		const std::size_t markerAt = pos;
		// Several 0xFF bytes may precede a code: FF FF DA reads as code DA, and messages name the
		// place of the first FF.
		while (pos < size && bytes[pos] == 0xFF)
			++pos;    // fill bytes
		if (pos >= size)
			return fmt::format("ends inside the marker at byte {}", markerAt);
		const std::uint8_t code = bytes[pos++];
		if (code == EndOfImage)
			return scanSeen ? std::string() : "ends before its image data";
		if (isMisplaced(code))
			return fmt::format("has the misplaced marker 0xFF{:02X} at byte {}", code, markerAt);
		if (pos + 2 > size)
			return fmt::format("ends inside the marker 0xFF{:02X} at byte {}", code, markerAt);
		// The length counts its own two bytes but not the marker, so 17 means a body of 15 bytes.
		const std::size_t length = word(bytes + pos);
		if (length < 2)
			return fmt::format("has the marker 0xFF{:02X} at byte {} with a length of {} bytes, shorter than its own length field", code, markerAt, length);
		// `pos` is at most `size` here, so the subtraction cannot wrap.
		if (length > size - pos)
			return fmt::format("has the marker 0xFF{:02X} at byte {} with a length of {} bytes, beyond the {} bytes that remain", code, markerAt,
				length, size - pos);
		const std::uint8_t* body = bytes + pos + 2;
		const std::size_t bodySize = length - 2;
		pos += length;

		if (isFrameHeader(code))
		{
			if (components > 0)
				return fmt::format("has a second frame header at byte {}", markerAt);
			// The size test comes first because it makes `body[5]` readable. Three components need
			// 6 + 3 * 3 = 15 bytes. Zero components are refused, also because `components > 0`
			// marks that a frame header was seen.
			if (bodySize < 6 || bodySize != 6 + 3 * std::size_t(body[5]) || body[5] == 0)
				return fmt::format("has a malformed frame header at byte {}", markerAt);
			const int precision = body[0];
			const int rows = int(word(body + 1));
			const int columns = int(word(body + 3));
			components = body[5];
			if (precision < 2 || precision > 16)
				return fmt::format("has a frame header with a precision of {} bits", precision);
			if (rows != expected.rows || columns != expected.columns || components != expected.samples)
				return fmt::format("holds a frame of {} x {} pixels with {} sample{} where the header says {} x {} with {}", columns, rows, components,
					components == 1 ? "" : "s", expected.columns, expected.rows, expected.samples);
			continue;
		}
		if (code != StartOfScan)
			continue;    // tables, restart interval, application data, comments: skipped by their length

		if (components == 0)
			return fmt::format("has image data at byte {} before its frame header", markerAt);
		const std::size_t scanComponents = bodySize > 0 ? body[0] : 0;
		// One count byte, two bytes per component and three closing bytes: a scan of 3 components
		// has a body of 1 + 6 + 3 = 10.
		if (scanComponents == 0 || scanComponents > std::size_t(components) || bodySize != 1 + 2 * scanComponents + 3)
			return fmt::format("has a malformed scan header at byte {}", markerAt);
		scanSeen = true;
		// Entropy-coded data runs to the next marker other than a stuffed
		// 0xFF00 or a restart marker; the stream may end inside it.
		while (true)
		{
			if (pos >= size)
				return {};
			if (bytes[pos] != 0xFF)
			{
				++pos;
				continue;
			}
			std::size_t next = pos + 1;
			while (next < size && bytes[next] == 0xFF)
				++next;
			if (next >= size)
				return {};
			if (bytes[next] == 0x00 || (bytes[next] >= 0xD0 && bytes[next] <= 0xD7))
			{
				pos = next + 1;
				continue;
			}
			// Steps back onto the last 0xFF, since the outer loop expects a marker to start at
			// `pos`.
			pos = next - 1;
			break;
		}
	}
}

std::string JpegStructure::problem(const std::vector<std::pair<const std::uint8_t*, std::size_t>>& fragments, int frames, const Expected& expected)
{
	auto startsStream = [](const std::pair<const std::uint8_t*, std::size_t>& f) {
		return f.first && f.second >= 2 && f.first[0] == 0xFF && f.first[1] == StartOfImage;
	};
	// One fragment per frame is the usual layout, and then each fragment must
	// be a whole stream; otherwise a stream runs from a fragment that starts
	// one through those that continue it.
	const bool fragmentPerFrame = fragments.size() == static_cast<std::size_t>(std::max(frames, 0));
	int streams = 0;
	std::vector<std::uint8_t> joined;
	for (std::size_t i = 0; i < fragments.size();)
	{
		std::size_t end = i + 1;
		// With 2 frames in 3 fragments, where the first and third begin with SOI, this forms the
		// ranges 0 to 1 and 2 to 2. The first fragment of a range is taken without a test here;
		// `streamProblem` reports a missing SOI.
		while (!fragmentPerFrame && end < fragments.size() && !startsStream(fragments[end]))
			++end;
		std::string why;
		// A lone fragment is checked where it lies; only a stream spread over several is copied
		// together. A null fragment counts as empty.
		if (end == i + 1)
			why = streamProblem(fragments[i].first, fragments[i].first ? fragments[i].second : 0, expected);
		else
		{
			joined.clear();
			for (std::size_t k = i; k < end; ++k)
				if (fragments[k].first)
					joined.insert(joined.end(), fragments[k].first, fragments[k].first + fragments[k].second);
			why = streamProblem(joined.data(), joined.size(), expected);
		}
		if (!why.empty())
			return fmt::format("its JPEG frame {} {}", streams, why);
		++streams;
		i = end;
	}
	// Surplus streams are accepted, though each of them was checked above.
	if (streams < frames)
		return fmt::format("its JPEG data holds {} frame{} where {} are needed", streams, streams == 1 ? "" : "s", frames);
	return {};
}

}    // namespace Talvoren::Dicom
