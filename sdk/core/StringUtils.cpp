/*
 * Splits, trims, compares, converts and escapes text byte by byte. The public functions are thin
 * layers over file-local helpers: one narrows a view to its trimmed part, two map the case of
 * single ASCII letters, and two templates do the work of the number readers. Text that does not
 * parse comes back as an empty optional. The calls share no changing state, so their order does
 * not matter.
 */
#include "sdk/core/StringUtils.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <type_traits>
#include <system_error>

namespace Talvoren::String {

namespace {

// A fixed set, because std::isspace depends on the locale and is undefined for negative char
// values.
bool isSpace(char c)
{
	return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Bytes outside A to Z come back unchanged, so multi-byte UTF-8 sequences survive a case
// conversion.
char lowerAscii(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

char upperAscii(char c)
{
	return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
}

// The result points into the caller's buffer and is valid only as long as that is. Text of white
// space alone gives an empty view.
std::string_view trimView(std::string_view text)
{
	size_t begin = 0;
	size_t end = text.size();
	while (begin < end && isSpace(text[begin]))
		++begin;
	while (end > begin && isSpace(text[end - 1]))
		--end;
	return text.substr(begin, end - begin);
}

// std::from_chars takes a leading minus for signed types but never a plus, so one plus is removed
// by hand.
template <typename T>
std::optional<T> parseInteger(std::string_view text)
{
	text = trimView(text);
	if (!text.empty() && text.front() == '+')
	{
		text.remove_prefix(1);
		// Without this check "+-5" would be read as -5 once the plus is gone.
		if (!text.empty() && (text.front() == '-' || text.front() == '+'))
			return std::nullopt;
	}
	if (text.empty())
		return std::nullopt;
	T value{};
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
	// Parsing stops at the first character that does not fit: "12x" yields 12 with `end` at the x,
	// so the end must be checked too.
	if (error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return value;
}

template <typename T>
std::optional<T> parseFloating(std::string_view text)
{
	text = trimView(text);
	if (!text.empty() && text.front() == '+')
	{
		text.remove_prefix(1);
		if (!text.empty() && (text.front() == '-' || text.front() == '+'))
			return std::nullopt;
	}
	if (text.empty())
		return std::nullopt;
	T value{};
	auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, std::chars_format::general);
	// A value too small to represent is reported as out of range yet rounded to
	// zero or a subnormal; only overflow is a failure.
	if (error == std::errc::result_out_of_range)
	{
		if (end != text.data() + text.size())
			return std::nullopt;
		// strtof and strtod need a terminating null, which a view does not guarantee.
		std::string copy(text);
		T approximation;
		if constexpr (std::is_same_v<T, float>)
			approximation = std::strtof(copy.c_str(), nullptr);
		else
			approximation = std::strtod(copy.c_str(), nullptr);
		// For a double, "1e999" becomes infinity and is refused, while "1e-999" becomes 0 and is
		// returned.
		if (std::isinf(approximation))
			return std::nullopt;
		return approximation;
	}
	if (error != std::errc() || end != text.data() + text.size())
		return std::nullopt;
	return value;
}

}    // namespace

std::vector<std::string> split(std::string_view text, std::string_view separator, unsigned options)
{
	std::vector<std::string> pieces;
	auto addPiece = [&](std::string_view piece) {
		// Trimming comes before the empty test: "a; ;b" gives two pieces with TrimParts, but three
		// without options.
		if (options & TrimParts)
			piece = trimView(piece);
		if (piece.empty() && !(options & KeepEmptyParts))
			return;
		pieces.emplace_back(piece);
	};
	// An empty separator would be found at `start` again and again, and the loop below would never
	// advance.
	if (separator.empty())
	{
		addPiece(text);
		return pieces;
	}
	size_t start = 0;
	while (true)
	{
		size_t found = text.find(separator, start);
		if (found == std::string_view::npos)
		{
			// The rest after the last separator; for "a;" it is an empty piece, kept or dropped
			// like the others.
			addPiece(text.substr(start));
			break;
		}
		addPiece(text.substr(start, found - start));
		start = found + separator.size();
	}
	return pieces;
}

std::string join(const std::vector<std::string>& pieces, std::string_view separator)
{
	std::string out;
	for (size_t i = 0; i < pieces.size(); ++i)
	{
		if (i > 0)
			out += separator;
		out += pieces[i];
	}
	return out;
}

void trim(std::string& text)
{
	// The new string is complete before the assignment, since the view points into `text` itself.
	text = std::string(trimView(text));
}

std::string trimCopy(std::string_view text)
{
	return std::string(trimView(text));
}

void toLower(std::string& text)
{
	std::transform(text.begin(), text.end(), text.begin(), lowerAscii);
}

std::string toLowerCopy(std::string_view text)
{
	std::string out(text);
	toLower(out);
	return out;
}

void toUpper(std::string& text)
{
	std::transform(text.begin(), text.end(), text.begin(), upperAscii);
}

std::string toUpperCopy(std::string_view text)
{
	std::string out(text);
	toUpper(out);
	return out;
}

bool startsWith(std::string_view text, std::string_view prefix)
{
	// substr shortens the count to what is there, so a text shorter than the prefix simply
	// compares unequal.
	return text.substr(0, prefix.size()) == prefix;
}

bool endsWith(std::string_view text, std::string_view suffix)
{
	// The size test must come first, or the unsigned subtraction would wrap around and substr
	// would throw.
	return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (lowerAscii(a[i]) != lowerAscii(b[i]))
			return false;
	return true;
}

std::string replace(std::string_view text, std::string_view from, std::string_view to)
{
	if (from.empty())
		return std::string(text);
	std::string out;
	out.reserve(text.size());
	size_t start = 0;
	while (true)
	{
		size_t found = text.find(from, start);
		if (found == std::string_view::npos)
			break;
		out.append(text.substr(start, found - start));
		out.append(to);
		// Continues behind the match in the source: replacing "aa" in "aaa" leaves the last "a" as
		// it is.
		start = found + from.size();
	}
	out.append(text.substr(start));
	return out;
}

std::optional<int> toInt(std::string_view text)
{
	return parseInteger<int>(text);
}

std::optional<int64_t> toInt64(std::string_view text)
{
	return parseInteger<int64_t>(text);
}

std::optional<uint64_t> toUInt64(std::string_view text)
{
	// A minus is refused whatever follows, so "-0" gives nothing either.
	if (!trimView(text).empty() && trimView(text).front() == '-')
		return std::nullopt;
	return parseInteger<uint64_t>(text);
}

std::optional<double> toDouble(std::string_view text)
{
	return parseFloating<double>(text);
}

std::optional<float> toFloat(std::string_view text)
{
	return parseFloating<float>(text);
}

std::optional<bool> toBool(std::string_view text)
{
	std::string_view t = trimView(text);
	for (std::string_view yes : {"1", "true", "yes", "on"})
		if (equalsIgnoreCase(t, yes))
			return true;
	for (std::string_view no : {"0", "false", "no", "off"})
		if (equalsIgnoreCase(t, no))
			return false;
	return std::nullopt;
}

std::string fromDouble(double value)
{
	// The shortest round-trip form of a double takes at most 24 characters, so the buffer always
	// suffices.
	char buffer[64];
	auto [end, error] = std::to_chars(buffer, buffer + sizeof(buffer), value);
	return std::string(buffer, end);
}

namespace {

/// The length of the well-formed UTF-8 sequence of more than one byte at the
/// start of `text`, or 0.
size_t utf8SequenceLength(std::string_view text)
{
	// `text` must not be empty, as the lead byte is read unchecked. The cast keeps bytes from 0x80
	// up from comparing as negative where char is signed.
	const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
	const unsigned char lead = byte(0);
	size_t length = 0;
	// The range allowed for the second byte, narrowed below for some lead bytes; later bytes
	// always use the full 0x80 to 0xBF.
	unsigned char low = 0x80, high = 0xBF;
	if (lead >= 0xC2 && lead <= 0xDF)
		length = 2;
	else if (lead >= 0xE0 && lead <= 0xEF)
	{
		length = 3;
		if (lead == 0xE0)
			low = 0xA0;    // no overlong forms
		else if (lead == 0xED)
			high = 0x9F;    // no surrogates
	}
	else if (lead >= 0xF0 && lead <= 0xF4)
	{
		length = 4;
		if (lead == 0xF0)
			low = 0x90;
		else if (lead == 0xF4)
			high = 0x8F;    // nothing above U+10FFFF
	}
	if (length == 0 || text.size() < length)
		return 0;
	if (byte(1) < low || byte(1) > high)
		return 0;
	for (size_t i = 2; i < length; ++i)
		if (byte(i) < 0x80 || byte(i) > 0xBF)
			return 0;
	// The C1 controls (U+0080 to U+009F) do not print either.
	if (lead == 0xC2 && byte(1) <= 0x9F)
		return 0;
	return length;
}

}    // namespace

std::string printable(std::string_view text)
{
	static const char hex[] = "0123456789ABCDEF";
	std::string out;
	out.reserve(text.size());
	for (size_t i = 0; i < text.size();)
	{
		const auto u = static_cast<unsigned char>(text[i]);
		if (u >= 0x20 && u < 0x7F)
		{
			out += text[i++];
			continue;
		}
		// A length of 0 escapes just this one byte, and scanning resumes at the next, so a broken
		// sequence does not swallow the readable text after it.
		if (const size_t length = u >= 0x80 ? utf8SequenceLength(text.substr(i)) : 0)
		{
			out.append(text.substr(i, length));
			i += length;
			continue;
		}
		out += "\\x";
		// High half first: a line feed, 0x0A, gives digits 0 and 10, written "\x0A".
		out += hex[u >> 4];
		out += hex[u & 15];
		++i;
	}
	return out;
}

}    // namespace Talvoren::String
