/*
 * Stateless helpers for property documents: finding the line of an offset for error messages,
 * testing whether text can stand in XML, and converting bytes to and from Base64. The two Base64
 * directions mirror each other through the same 64-character order, three bytes to four
 * characters. Failure is reported by a false result.
 */
#include "sdk/core/PropertiesIOSupport.h"

#include <algorithm>

namespace Talvoren::PropertiesIOSupport {

size_t lineAt(std::string_view document, size_t offset)
{
	offset = std::min(offset, document.size());
	return 1 + static_cast<size_t>(std::count(document.begin(), document.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
}

bool isXmlSafe(std::string_view text)
{
	size_t i = 0;
	while (i < text.size())
	{
		auto c = static_cast<unsigned char>(text[i]);
		if (c < 0x80)
		{
			if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
				return false;
			++i;
			continue;
		}
		// n is the number of continuation bytes and code collects the payload bits. C3 A9 gives n
		// = 1 and code 3, then 3 << 6 | 0x29 = 0xE9.
		size_t n = 0;
		unsigned int code = 0;
		if ((c & 0xE0) == 0xC0)
		{
			n = 1;
			code = c & 0x1F;
		}
		else if ((c & 0xF0) == 0xE0)
		{
			n = 2;
			code = c & 0x0F;
		}
		else if ((c & 0xF8) == 0xF0)
		{
			n = 3;
			code = c & 0x07;
		}
		else
			return false;
		// The last continuation byte sits at i + n, so a sequence cut off by the end of the text
		// is refused before it is read.
		if (i + n >= text.size())
			return false;
		for (size_t k = 1; k <= n; ++k)
		{
			auto cc = static_cast<unsigned char>(text[i + k]);
			if ((cc & 0xC0) != 0x80)
				return false;
			code = (code << 6) | (cc & 0x3F);
		}
		// Overlong forms, surrogates, values beyond Unicode and the two non-characters XML excludes.
		static const unsigned int smallest[] = {0, 0x80, 0x800, 0x10000};
		// smallest is indexed by n: C0 80 decodes to 0 with n = 1, below 0x80, and is refused as
		// overlong.
		if (code < smallest[n] || (code >= 0xD800 && code <= 0xDFFF) || code > 0x10FFFF || code == 0xFFFE || code == 0xFFFF)
			return false;
		i += n + 1;
	}
	return true;
}

namespace {
const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int valueOf(char c)
{
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}
}    // namespace

std::string encodeBase64(std::string_view bytes)
{
	std::string out;
	// Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
	out.reserve((bytes.size() + 2) / 3 * 4);
	size_t i = 0;
	for (; i + 2 < bytes.size(); i += 3)
	{
		unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8) |
					 static_cast<unsigned char>(bytes[i + 2]);
		out += alphabet[(v >> 18) & 63];
		out += alphabet[(v >> 12) & 63];
		out += alphabet[(v >> 6) & 63];
		out += alphabet[v & 63];
	}
	size_t rest = bytes.size() - i;
	if (rest == 1)
	{
		// A lone byte fills two characters, the second padded with zero bits: 0x4D gives indexes
		// 19 and 16, hence "TQ==".
		unsigned v = static_cast<unsigned char>(bytes[i]) << 16;
		out += alphabet[(v >> 18) & 63];
		out += alphabet[(v >> 12) & 63];
		out += "==";
	}
	else if (rest == 2)
	{
		unsigned v = (static_cast<unsigned char>(bytes[i]) << 16) | (static_cast<unsigned char>(bytes[i + 1]) << 8);
		out += alphabet[(v >> 18) & 63];
		out += alphabet[(v >> 12) & 63];
		out += alphabet[(v >> 6) & 63];
		out += '=';
	}
	return out;
}

bool decodeBase64(std::string_view text, std::string& bytes)
{
	if (text.size() % 4 != 0)
		return false;
	std::string out;
	out.reserve(text.size() / 4 * 3);
	for (size_t i = 0; i < text.size(); i += 4)
	{
		int v[4];
		int pad = 0;
		for (int k = 0; k < 4; ++k)
		{
			char c = text[i + static_cast<size_t>(k)];
			// Padding is accepted only in the last two places of the final group; the test below
			// refuses a character that follows it.
			if (c == '=' && i + 4 == text.size() && k >= 2)
			{
				v[k] = 0;
				++pad;
				continue;
			}
			if (pad > 0 || (v[k] = valueOf(c)) < 0)
				return false;
		}
		unsigned n = (unsigned(v[0]) << 18) | (unsigned(v[1]) << 12) | (unsigned(v[2]) << 6) | unsigned(v[3]);
		out += static_cast<char>((n >> 16) & 0xFF);
		// Each '=' drops one output byte: "TQ==" has pad 2 and yields only 0x4D.
		if (pad < 2)
			out += static_cast<char>((n >> 8) & 0xFF);
		if (pad < 1)
			out += static_cast<char>(n & 0xFF);
	}
	// Assigned only on success, so the caller's bytes stay untouched when decoding fails.
	bytes = std::move(out);
	return true;
}

}    // namespace Talvoren::PropertiesIOSupport
