/*
 * Converts numbers, truth values, number lists and attribute texts to and from the text that
 * `Properties` stores. Each parser trims outer blanks, checks the whole text and assigns its
 * output only on success, so a failed read leaves the caller's value as it was. Floating-point
 * text is handled by one pair of templates for float and double, which the public functions merely
 * instantiate. When a number is refused, the range functions parse it again to tell one of unfit
 * size from one that is malformed. No state is kept between calls, so the functions can be called
 * in any order.
 */
#include "sdk/core/PropertiesDetail.h"

#include "sdk/core/ReadProblemReason.h"

#include <charconv>
#include <cmath>

namespace Talvoren::PropertiesDetail {

namespace {

// The result is a view into the caller's text and lives no longer than that text. A text of blanks
// alone gives an empty view, which the number parsers refuse.
std::string_view trimmed(std::string_view t)
{
	const char* blanks = " \t\r\n";
	size_t b = t.find_first_not_of(blanks);
	if (b == std::string_view::npos)
		return {};
	size_t e = t.find_last_not_of(blanks);
	return t.substr(b, e - b + 1);
}

// Folds ASCII letters only and does not consult the locale, so the same file reads alike on every
// machine.
char lower(char c)
{
	return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equalsNoCase(std::string_view a, std::string_view b)
{
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
		if (lower(a[i]) != lower(b[i]))
			return false;
	return true;
}

/// Infinities and NaN in the words this format uses; from_chars would also
/// take spellings such as "nan(123)" or "infinity" that we never write.
template <typename F>
bool parseSpecial(std::string_view t, F& value)
{
	bool negative = false;
	std::string_view s = t;
	// One sign is taken off before the words are compared, so "-INF" gives negative infinity. A
	// sign before "nan" is accepted and dropped.
	if (!s.empty() && (s[0] == '-' || s[0] == '+'))
	{
		negative = s[0] == '-';
		s.remove_prefix(1);
	}
	if (equalsNoCase(s, "inf") || equalsNoCase(s, "infinity"))
	{
		value = negative ? -std::numeric_limits<F>::infinity() : std::numeric_limits<F>::infinity();
		return true;
	}
	if (equalsNoCase(s, "nan"))
	{
		value = std::numeric_limits<F>::quiet_NaN();
		return true;
	}
	return false;
}

template <typename F>
bool parseFloating(std::string_view text, F& value)
{
	std::string_view t = trimmed(text);
	if (t.empty())
		return false;
	// Parsed into a local first, and ahead of the character check below, which would refuse the
	// letters of "inf" and "nan".
	F special{};
	if (parseSpecial(t, special))
	{
		value = special;
		return true;
	}
	// `std::from_chars` accepts a leading minus but no leading plus, so the plus is removed by
	// hand.
	if (t[0] == '+')
		t.remove_prefix(1);
	if (t.empty() || t[0] == '+' || (t[0] == '-' && t.size() > 1 && t[1] == '+'))
		return false;
	// Only plain decimal notation: letters other than the exponent mark are refused.
	for (char c : t)
		if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
			return false;
	F x{};
	auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), x, std::chars_format::general);
	// A number followed by anything else is refused: "1.5-2" stops at the second minus.
	if (ptr != t.data() + t.size())
		return false;
	// Values beyond the type's range (also underflow to zero) are refused
	// rather than silently changed.
	if (ec != std::errc())
		return false;
	value = x;
	return true;
}

template <typename F>
std::string formatFloating(F value)
{
	// Both special cases are written in words that `parseSpecial` reads back. The sign of a NaN is
	// not kept.
	if (std::isnan(value))
		return "nan";
	if (std::isinf(value))
		return value < 0 ? "-inf" : "inf";
	char buffer[64];
	// Without a format or precision, `std::to_chars` writes the shortest text that reads back to
	// the same value of type F. This is why float has its own instantiation: 0.1f gives "0.1",
	// while widened to double it would give a long tail of digits. The longest double needs far
	// fewer than 64 characters.
	auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
	return std::string(buffer, ptr);
}

}    // namespace

std::string formatDouble(double value)
{
	return formatFloating(value);
}

std::string formatFloat(float value)
{
	return formatFloating(value);
}

std::string formatInteger(long long value)
{
	char buffer[32];
	auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
	return std::string(buffer, ptr);
}

std::string formatUnsigned(unsigned long long value)
{
	char buffer[32];
	auto [ptr, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
	return std::string(buffer, ptr);
}

bool parseDouble(std::string_view text, double& value)
{
	return parseFloating(text, value);
}

bool parseFloat(std::string_view text, float& value)
{
	return parseFloating(text, value);
}

// Takes decimal digits only: "2.0" and "1e3" stop at the point or the exponent mark and are
// refused, although they are whole in value.
bool parseInteger(std::string_view text, long long& value)
{
	std::string_view t = trimmed(text);
	if (!t.empty() && t[0] == '+')
		t.remove_prefix(1);
	if (t.empty() || t[0] == '+')
		return false;
	long long x = 0;
	auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
	if (ec != std::errc() || ptr != t.data() + t.size())
		return false;
	value = x;
	return true;
}

bool parseUnsigned(std::string_view text, unsigned long long& value)
{
	std::string_view t = trimmed(text);
	if (!t.empty() && t[0] == '+')
		t.remove_prefix(1);
	// A minus is refused outright, so even "-0" is not an unsigned number.
	if (t.empty() || t[0] == '+' || t[0] == '-')
		return false;
	unsigned long long x = 0;
	auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), x);
	if (ec != std::errc() || ptr != t.data() + t.size())
		return false;
	value = x;
	return true;
}

namespace {

/// The power of ten of a plain decimal number's first digit that is not 0
/// ("123.4" 2, "0.05" -2, "1e400" 400); nothing for a zero or another text.
std::optional<long long> decimalOrder(std::string_view t)
{
	size_t i = 0;
	if (i < t.size() && (t[i] == '-' || t[i] == '+'))
		++i;
	// Counts every digit met, leading zeros and decimals included, so `first` and `beforePoint`
	// are positions in the same sequence.
	long long digits = 0;
	long long beforePoint = -1;    // digits before the point, once it is met
	std::optional<long long> first;
	for (; i < t.size() && t[i] != 'e' && t[i] != 'E'; ++i)
	{
		const char c = t[i];
		if (c == '.')
		{
			if (beforePoint >= 0)
				return std::nullopt;
			beforePoint = digits;
			continue;
		}
		if (c < '0' || c > '9')
			return std::nullopt;
		if (c != '0' && !first)
			first = digits;
		++digits;
	}
	if (!first)
		return std::nullopt;
	if (beforePoint < 0)
		beforePoint = digits;
	long long exponent = 0;
	if (i < t.size())
	{
		++i;
		const bool negative = i < t.size() && t[i] == '-';
		if (i < t.size() && (t[i] == '-' || t[i] == '+'))
			++i;
		auto [ptr, ec] = std::from_chars(t.data() + i, t.data() + t.size(), exponent);
		if (ec == std::errc::result_out_of_range)
			exponent = 1LL << 40;
		else if (ec != std::errc() || ptr != t.data() + t.size() || i == t.size())
			return std::nullopt;
		if (negative)
			exponent = -exponent;
	}
	// For "0.05" the point comes after 1 digit and the 5 is at position 2, giving 1 - 1 - 2 = -2.
	// For "123.4" it is 3 - 1 - 0 = 2.
	return beforePoint - 1 - *first + exponent;
}

}    // namespace

// Sorts a text by the narrowest type that holds it, trying float within double and then asking why
// double failed. Infinities and NaN count as no decimal, since they are not out of range.
DecimalRange decimalRange(std::string_view text)
{
	std::string_view t = trimmed(text);
	double special = 0.0;
	if (t.empty() || parseSpecial(t, special))
		return DecimalRange::NotADecimal;
	double wide = 0.0;
	if (parseDouble(t, wide))
	{
		float narrow = 0.0f;
		if (parseFloat(t, narrow))
			return DecimalRange::Fits;
		// The text is well formed, as double took it, so float can only have failed on size. The
		// magnitude tells which end: "1e39" is too large, "1e-60" too close to 0.
		return std::abs(wide) > 1.0 ? DecimalRange::BeyondFloat : DecimalRange::BelowFloat;
	}
	// The form parseDouble takes, only beyond its range.
	std::string_view s = t;
	if (!s.empty() && s[0] == '+')
		s.remove_prefix(1);
	for (char c : s)
		if (!((c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e' || c == 'E'))
			return DecimalRange::NotADecimal;
	// `std::from_chars` reports overflow and underflow with the same error code, so the direction
	// has to come from the digits: "1e400" has order 400, "1e-400" has -400.
	const std::optional<long long> order = decimalOrder(s);
	if (!order)
		return DecimalRange::NotADecimal;
	double x = 0.0;
	auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), x, std::chars_format::general);
	if (ec != std::errc::result_out_of_range || ptr != s.data() + s.size())
		return DecimalRange::NotADecimal;
	return *order > 0 ? DecimalRange::BeyondDouble : DecimalRange::BelowDouble;
}

// Gives the reason as a sentence part, or an empty text when the number fits or is no decimal. The
// sign is looked up separately because `DecimalRange` does not carry it.
std::string decimalRangeProblem(std::string_view text)
{
	const size_t first = text.find_first_not_of(" \t\r\n");
	const bool negative = first != std::string_view::npos && text[first] == '-';
	switch (decimalRange(text))
	{
	case DecimalRange::BeyondFloat:
		return negative ? "it is beyond its range: this setting holds numbers of at least about -3.4e+38"
		                : "it is beyond its range: this setting holds numbers of at most about 3.4e+38";
	case DecimalRange::BelowFloat:
		return "it is beyond its range: this setting holds no number this close to 0 but 0 itself";
	case DecimalRange::BeyondDouble:
		return negative ? "it is beyond its range: no number below about -1.8e+308 can be held"
		                : "it is beyond its range: no number beyond about 1.8e+308 can be held";
	case DecimalRange::BelowDouble:
		return "it is beyond its range: no number this close to 0 can be held but 0 itself";
	default:
		return {};
	}
}

bool isWholeOutside(std::string_view text, double lowest, double beyond)
{
	double x = 0.0;
	// Too large for double means outside any range asked about, and whole as well. A text too
	// close to 0 is a fraction, so it does not count.
	if (!parseDouble(text, x))
		return decimalRange(text) == DecimalRange::BeyondDouble;
	// The upper bound is excluded because the callers pass a power of two, which double holds
	// exactly, whereas the largest 64-bit integer would be rounded. For a 32-bit int `beyond` is
	// 2147483648, so "3000000000" gives true and "2147483647" false.
	return std::isfinite(x) && x == std::trunc(x) && (x < lowest || x >= beyond);
}

bool parseBool(std::string_view text, bool& value)
{
	std::string_view t = trimmed(text);
	if (t == "1" || equalsNoCase(t, "true"))
	{
		value = true;
		return true;
	}
	if (t == "0" || equalsNoCase(t, "false"))
	{
		value = false;
		return true;
	}
	return false;
}

// Runs of separators count as one, so "1, 2,,3" gives three parts and no empty one. The parts are
// views into `text`, which must outlive them.
std::vector<std::string_view> splitList(std::string_view text)
{
	std::vector<std::string_view> parts;
	size_t i = 0;
	auto separator = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == ','; };
	while (i < text.size())
	{
		while (i < text.size() && separator(text[i]))
			++i;
		size_t start = i;
		while (i < text.size() && !separator(text[i]))
			++i;
		if (i > start)
			parts.push_back(text.substr(start, i - start));
	}
	return parts;
}

bool parseAttributeText(std::string_view text, std::vector<std::pair<std::string, std::string>>& attributes)
{
	// Pairs are gathered here and moved out at the end, so a fault in a late pair leaves
	// `attributes` unchanged. Success replaces its former content, and a blank text succeeds with
	// no pairs.
	std::vector<std::pair<std::string, std::string>> result;
	size_t i = 0;
	auto skipBlanks = [&] {
		while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\r' || text[i] == '\n'))
			++i;
	};
	while (true)
	{
		skipBlanks();
		if (i >= text.size())
			break;
		size_t colon = text.find(':', i);
		if (colon == std::string_view::npos)
			return false;
		std::string name(trimmed(text.substr(i, colon - i)));
		// A comma or quote in the name means that the colon found belongs to a later pair, as in
		// "a, b: 1", where the first entry has no value.
		if (name.empty() || name.find(',') != std::string::npos || name.find('\'') != std::string::npos)
			return false;
		i = colon + 1;
		skipBlanks();
		std::string value;
		if (i < text.size() && text[i] == '\'')
		{
			++i;
			bool closed = false;
			while (i < text.size())
			{
				if (text[i] == '\'')
				{
					// Two quotes in a row stand for one and do not end the value: 'it''s' reads as
					// it's.
					if (i + 1 < text.size() && text[i + 1] == '\'')
					{
						value += '\'';
						i += 2;
						continue;
					}
					++i;
					closed = true;
					break;
				}
				value += text[i++];
			}
			if (!closed)
				return false;
			skipBlanks();
			if (i < text.size() && text[i] != ',')
				return false;
		}
		else
		{
			// An unquoted value runs to the next comma, so it may contain colons but neither
			// commas nor quotes.
			size_t comma = text.find(',', i);
			size_t end = comma == std::string_view::npos ? text.size() : comma;
			value = std::string(trimmed(text.substr(i, end - i)));
			if (value.find('\'') != std::string::npos)
				return false;
			i = end;
		}
		result.emplace_back(std::move(name), std::move(value));
		// Here `i` is at a comma or at the end of the text. A comma after the last pair is
		// accepted, because the loop then finds only blanks and stops.
		if (i < text.size())
			++i;    // the comma
	}
	attributes = std::move(result);
	return true;
}

std::string formatAttributeText(const std::vector<std::pair<std::string, std::string>>& attributes)
{
	std::string out;
	for (const auto& [name, value] : attributes)
	{
		if (!out.empty())
			out += ", ";
		out += name;
		out += ": ";
		// An unquoted value would be cut at a comma, refused for a quote and trimmed of outer
		// blanks when read back. An empty value is quoted to make it visible as ''.
		bool quote = value.empty() || value.find_first_of(",'") != std::string::npos || trimmed(value).size() != value.size();
		if (!quote)
		{
			out += value;
			continue;
		}
		out += '\'';
		for (char c : value)
		{
			if (c == '\'')
				out += '\'';
			out += c;
		}
		out += '\'';
	}
	return out;
}

}    // namespace Talvoren::PropertiesDetail
