#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Talvoren {

/// Text helpers used all over the platform. Case conversions are ASCII-only
/// and locale-independent, so keys and file extensions compare the same on
/// every machine; number parsing is locale-independent too.
namespace String {

/// Options of `split`; combine with `|`.
enum SplitOptions : unsigned
{
	NoOptions = 0,
	KeepEmptyParts = 1,    ///< keep the empty pieces between adjacent separators and at the ends
	TrimParts = 2          ///< trim white space off every piece (before empty pieces are dropped)
};

/// The pieces of `text` between occurrences of `separator`, in order.
/// Without options empty pieces are dropped, so "a;;b;" gives {"a", "b"} and
/// "" gives nothing. An empty separator gives the whole text as one piece.
std::vector<std::string> split(std::string_view text, std::string_view separator, unsigned options = NoOptions);

/// The pieces joined with `separator` between them.
std::string join(const std::vector<std::string>& pieces, std::string_view separator);

/// White space (space, tab, CR, LF, FF, VT) removed from both ends.
void trim(std::string& text);
std::string trimCopy(std::string_view text);

void toLower(std::string& text);
std::string toLowerCopy(std::string_view text);
void toUpper(std::string& text);
std::string toUpperCopy(std::string_view text);

bool startsWith(std::string_view text, std::string_view prefix);
bool endsWith(std::string_view text, std::string_view suffix);
/// ASCII case-insensitive equality.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

/// Every occurrence of `from` replaced by `to`, scanning left to right without
/// re-scanning replaced text. An empty `from` leaves the text unchanged.
std::string replace(std::string_view text, std::string_view from, std::string_view to);

/// The number that the whole text (white space at both ends allowed) spells,
/// or nothing when the text is empty, holds anything else or is out of range.
/// Doubles accept decimal and exponent notation, "inf", "-inf" and "nan".
std::optional<int> toInt(std::string_view text);
std::optional<int64_t> toInt64(std::string_view text);
std::optional<uint64_t> toUInt64(std::string_view text);
std::optional<double> toDouble(std::string_view text);
std::optional<float> toFloat(std::string_view text);
/// "1", "true", "yes", "on" and "0", "false", "no", "off", in any case.
std::optional<bool> toBool(std::string_view text);

/// The shortest text that reads back to exactly the same double.
std::string fromDouble(double value);

/// The text with every byte that would not print as itself written as
/// "\xNN": control characters (line breaks and tabs too), DEL, and bytes
/// that are no part of a well-formed UTF-8 sequence. Backslashes are left
/// alone; well-formed UTF-8 passes unchanged. For names read from files
/// that go into messages, so that a damaged file cannot put raw bytes into
/// the log or a terminal.
std::string printable(std::string_view text);

}    // namespace String
}    // namespace Talvoren
