/*
 * Covers the text helpers: splitting and joining, trimming and case, number parsing and escaping
 * for messages. Most tests run a table of inputs with expected results and print the input when a
 * row fails. Parsers report bad text through an empty optional, so the tables can list failures
 * beside successes.
 */
#include "sdk/core/StringUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvoren;

TEST(String, SplitDropsEmptyPiecesUnlessAskedToKeepThem)
{
	struct Case
	{
		std::string text;
		std::string separator;
		unsigned options;
		std::vector<std::string> expected;
	};
	// Without options, empty pieces vanish. When kept, "a;;b;" gives four pieces, the last from
	// the closing separator, and empty text gives one empty piece rather than none. Trimming comes
	// before the dropping of empty pieces, so the blank end of " a , b ,  " disappears. An empty
	// separator leaves the text whole.
	const std::vector<Case> cases = {
		{"Ultrasound;Sweep Compounding", ";", String::NoOptions, {"Ultrasound", "Sweep Compounding"}},
		{"IO;Ultrasound;Freehand Ultrasound File", ";", String::NoOptions, {"IO", "Ultrasound", "Freehand Ultrasound File"}},
		{"a;;b;", ";", String::NoOptions, {"a", "b"}},
		{"a;;b;", ";", String::KeepEmptyParts, {"a", "", "b", ""}},
		{"", ";", String::NoOptions, {}},
		{"", ";", String::KeepEmptyParts, {""}},
		{"?", "?", String::NoOptions, {}},
		{"one.txt?two.txt", "?", String::NoOptions, {"one.txt", "two.txt"}},
		{" a , b ,  ", ",", String::TrimParts, {"a", "b"}},
		{"a::b::c", "::", String::NoOptions, {"a", "b", "c"}},
		{"no separator", ";", String::NoOptions, {"no separator"}},
		{"abc", "", String::NoOptions, {"abc"}},
	};
	for (const Case& c : cases)
		EXPECT_EQ(String::split(c.text, c.separator, c.options), c.expected) << "'" << c.text << "' at '" << c.separator << "'";

	EXPECT_EQ(String::join({"a", "", "b"}, ", "), "a, , b");
	EXPECT_EQ(String::join({}, ";"), "");
}

TEST(String, TrimCaseAffixesAndReplace)
{
	std::string text = " \t Bone  \r\n";
	String::trim(text);
	EXPECT_EQ(text, "Bone");
	EXPECT_EQ(String::trimCopy("   "), "");
	EXPECT_EQ(String::toLowerCopy("Fat TISSUE 17"), "fat tissue 17");
	EXPECT_EQ(String::toUpperCopy("mhd"), "MHD");
	// Only ASCII letters change, whatever the locale: bytes of UTF-8 text stay.
	EXPECT_EQ(String::toLowerCopy("\xC3\x84XY"), "\xC3\x84xy");
	EXPECT_TRUE(String::equalsIgnoreCase("MHA", "mha"));
	EXPECT_FALSE(String::equalsIgnoreCase("mha", "mhd"));

	EXPECT_TRUE(String::startsWith("Models/ConesCalibration.yaml", "Models/"));
	EXPECT_FALSE(String::startsWith("Mod", "Models/"));
	EXPECT_TRUE(String::startsWith("anything", ""));
	EXPECT_TRUE(String::endsWith("FanMask.glh", ".glh"));
	// The suffix is longer than the text, so the lengths must be compared before any characters.
	EXPECT_FALSE(String::endsWith("glh", "FanMask.glh"));

	EXPECT_EQ(String::replace("a.b.c", ".", "::"), "a::b::c");
	// Replaced text is not scanned again, so this cannot loop.
	EXPECT_EQ(String::replace("aa", "a", "aa"), "aaaa");
	// An empty pattern would match everywhere, so it replaces nothing.
	EXPECT_EQ(String::replace("abc", "", "x"), "abc");
}

TEST(String, NumberParsingReportsFailureInsteadOfThrowing)
{
	struct IntCase
	{
		std::string text;
		std::optional<int> expected;
	};
	// Spaces around a number are allowed, but the rest must be used up completely, so "12abc" and
	// "1.5" fail. One above the largest int fails instead of wrapping, and only a single sign is
	// accepted.
	const std::vector<IntCase> ints = {
		{"42", 42}, {" -7 ", -7}, {"+3", 3}, {"0", 0}, {"2147483647", 2147483647},
		{"2147483648", std::nullopt}, {"", std::nullopt}, {"  ", std::nullopt}, {"12abc", std::nullopt},
		{"1.5", std::nullopt}, {"0x10", std::nullopt}, {"+-1", std::nullopt}, {"--1", std::nullopt},
	};
	for (const IntCase& c : ints)
		EXPECT_EQ(String::toInt(c.text), c.expected) << "'" << c.text << "'";

	// A negative number must be refused, not wrapped round to a huge unsigned value as strtoull
	// does.
	EXPECT_EQ(String::toUInt64("-1"), std::nullopt);
	EXPECT_EQ(String::toUInt64("18446744073709551615"), std::numeric_limits<uint64_t>::max());
	// The smallest value has no positive counterpart, so reading the digits first and negating
	// afterwards would overflow.
	EXPECT_EQ(String::toInt64("-9223372036854775808"), std::numeric_limits<int64_t>::min());

	struct DoubleCase
	{
		std::string text;
		std::optional<double> expected;
	};
	// Too large and too small are treated differently: 1e400 fails, while 1e-400 rounds to zero. A
	// decimal comma is not accepted.
	const std::vector<DoubleCase> doubles = {
		{"0.1", 0.1}, {"-2.5e3", -2500.0}, {"1e-300", 1e-300}, {" 3 ", 3.0}, {"+0.5", 0.5},
		{"1.7976931348623157e308", std::numeric_limits<double>::max()}, {"1e400", std::nullopt},
		{"1e-400", 0.0}, {"abc", std::nullopt}, {"1.0.0", std::nullopt}, {"", std::nullopt}, {"1,5", std::nullopt},
	};
	for (const DoubleCase& c : doubles)
		EXPECT_EQ(String::toDouble(c.text), c.expected) << "'" << c.text << "'";
	// NaN is not equal to itself, so it cannot go into the table above.
	EXPECT_TRUE(std::isnan(*String::toDouble("nan")));
	EXPECT_EQ(*String::toDouble("-inf"), -std::numeric_limits<double>::infinity());
	// This fits a double but exceeds the largest float, about 3.4e38.
	EXPECT_EQ(String::toFloat("1e39"), std::nullopt);

	EXPECT_EQ(String::toBool("TRUE"), true);
	EXPECT_EQ(String::toBool(" 0"), false);
	EXPECT_EQ(String::toBool("off"), false);
	EXPECT_EQ(String::toBool("2"), std::nullopt);

	for (double v : {0.1, 1e-300, -0.0, std::numeric_limits<double>::max(), 1.0 / 3.0})
	{
		std::string text = String::fromDouble(v);
		// Stops the test on failure, because the following lines dereference the parsed value.
		ASSERT_TRUE(String::toDouble(text)) << text;
		// Minus zero equals zero in a comparison, so a lost sign would go unnoticed without this
		// check.
		EXPECT_EQ(std::signbit(*String::toDouble(text)), std::signbit(v));
		EXPECT_EQ(*String::toDouble(text), v) << text;
	}
}

// Text from a damaged file goes into messages escaped: control characters,
// DEL, stray or overlong UTF-8 bytes, surrogates and C1 controls become
// \xNN; printable ASCII (backslashes too) and well-formed UTF-8 stay.
TEST(String, PrintableEscapesWhatWouldNotPrintAsItself)
{
	const struct
	{
		// A std::string rather than a plain pointer, so that the row with an embedded zero can
		// give its length of 6 and keep what follows the zero.
		std::string text;
		std::string shown;
	} cases[] = {
		{"plain \\ text", "plain \\ text"},
		{"tab\tline\nbell\a\x7f", "tab\\x09line\\x0Abell\\x07\\x7F"},
		{"\x1b[2Jclear", "\\x1B[2Jclear"},
		{std::string("nul\0in", 6), "nul\\x00in"},
		{"caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x80\xa6 \xf0\x9f\x98\x80"},
		{"stray \xff\xfe and \x80", "stray \\xFF\\xFE and \\x80"},
		{"cut \xe2\x80", "cut \\xE2\\x80"},
		{"overlong \xc0\xaf and \xe0\x80\xaf", "overlong \\xC0\\xAF and \\xE0\\x80\\xAF"},
		{"surrogate \xed\xa0\x80", "surrogate \\xED\\xA0\\x80"},
		{"C1 \xc2\x9b", "C1 \\xC2\\x9B"},
		{"beyond \xf4\x90\x80\x80", "beyond \\xF4\\x90\\x80\\x80"},
	};
	// An incomplete or invalid sequence is escaped byte by byte: the cut one yields \xE2\x80. The
	// last row encodes 0x110000, one past the highest code point, 0x10FFFF.
	for (const auto& c : cases)
		EXPECT_EQ(String::printable(c.text), c.shown) << c.shown;
}
