/*
 * Turns bytes into Base64 text and back, working on groups of three bytes and four characters
 * through a 24-bit integer. The alphabet string drives encoding directly and also fills the
 * reverse table at compile time, so the two directions cannot disagree. Decoding strips white
 * space first, because the length check and the place of the padding count only the remaining
 * characters.
 */
#include "sdk/core/Base64.h"

#include <array>

namespace Talvoren::Encoding {

namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int8_t, 256> decodingTable()
{
	std::array<int8_t, 256> table{};
	// Entries stay -1 for every byte outside the alphabet, '=' included, so one sign test in the
	// decoder rejects them.
	for (auto& v : table)
		v = -1;
	for (int i = 0; i < 64; ++i)
		table[static_cast<uint8_t>(alphabet[i])] = static_cast<int8_t>(i);
	return table;
}

constexpr auto table = decodingTable();

bool isSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

}    // namespace

std::string base64Encode(ByteBufferView bytes)
{
	std::string out;
	// Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
	out.reserve((bytes.size() + 2) / 3 * 4);
	size_t i = 0;
	for (; i + 3 <= bytes.size(); i += 3)
	{
		uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8) | bytes[i + 2];
		out += alphabet[(v >> 18) & 63];
		out += alphabet[(v >> 12) & 63];
		out += alphabet[(v >> 6) & 63];
		out += alphabet[v & 63];
	}
	size_t rest = bytes.size() - i;
	if (rest == 1)
	{
		uint32_t v = uint32_t(bytes[i]) << 16;
		out += alphabet[(v >> 18) & 63];
		out += alphabet[(v >> 12) & 63];
		out += "==";
	}
	else if (rest == 2)
	{
		uint32_t v = (uint32_t(bytes[i]) << 16) | (uint32_t(bytes[i + 1]) << 8);
		out += alphabet[(v >> 18) & 63];
		out += alphabet[(v >> 12) & 63];
		out += alphabet[(v >> 6) & 63];
		out += '=';
	}
	return out;
}

std::optional<ByteBuffer> base64Decode(std::string_view text)
{
	std::string compact;
	compact.reserve(text.size());
	for (char c : text)
		if (!isSpace(c))
			compact += c;
	if (compact.size() % 4 != 0)
		return std::nullopt;

	ByteBuffer out;
	out.reserve(compact.size() / 4 * 3);
	for (size_t i = 0; i < compact.size(); i += 4)
	{
		const bool last = i + 4 == compact.size();
		int padding = 0;
		if (last && compact[i + 3] == '=')
			padding = compact[i + 2] == '=' ? 2 : 1;
		uint32_t v = 0;
		for (int k = 0; k < 4; ++k)
		{
			if (k >= 4 - padding)
			{
				// Padding shifts in zero bits so that the data bits keep their places: "TQ=="
				// gives 19 and 16, v = 0x4D0000, and the one byte 0x4D is kept.
				v <<= 6;
				continue;
			}
			int8_t d = table[static_cast<uint8_t>(compact[i + k])];
			if (d < 0)
				return std::nullopt;    // outside the alphabet, or '=' before the end
			v = (v << 6) | static_cast<uint32_t>(d);
		}
		// The bits that padding leaves unused must be zero, or two texts would decode alike.
		if ((padding == 1 && (v & 0xFF) != 0) || (padding == 2 && (v & 0xFFFF) != 0))
			return std::nullopt;
		uint8_t bytes[3] = {uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
		out.append(ByteBufferView(bytes, static_cast<size_t>(3 - padding)));
	}
	return out;
}

}    // namespace Talvoren::Encoding
