/*
 * Parses small tables from text and files and checks delimiters, quoting, column lookup, number
 * conversion and error reports. The text mostly goes through CsvTable::parse, and cells are then
 * read by row and column index, with names turned into indices first. Failures surface as
 * CsvError, while the plain lookups column and text answer -1 or an empty string.
 */
#include "sdk/lib/CsvTable.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;

TEST(CsvTable, GuessesTheDelimiterAndFindsColumnsByName)
{
	struct Case
	{
		const char* text;
		char delimiter;
	};
	// The first text has one comma and one semicolon, and the comma wins the tie. In the last one
	// the two spaces between cells count as a single delimiter.
	for (const Case& c : {Case{"a,b;c\n1,2;3\n", ','}, Case{"a;b;c\n1;2;3\n", ';'}, Case{"a\tb\tc\n1\t2\t3\n", '\t'}, Case{"a|b|c\n1|2|3\n", '|'},
						  Case{"a  b c\n1 2  3\n", ' '}})
	{
		const CsvTable table = CsvTable::parse(c.text, {});
		SCOPED_TRACE(c.text);
		EXPECT_EQ(table.delimiter(), c.delimiter);
		// Split at the comma, this text has only the columns "a" and "b;c", so the checks for
		// three columns do not fit it.
		if (c.delimiter == ',')
			continue;
		ASSERT_EQ(table.columnNames(), (std::vector<std::string>{"a", "b", "c"}));
		ASSERT_EQ(table.rowCount(), 1u);
		EXPECT_EQ(table.number(0, table.requireColumn("c")), 3.0);
	}
	// The semicolon stands inside quotes and does not count.
	EXPECT_EQ(CsvTable::guessDelimiter("\"x;y\",z"), ',');
	EXPECT_EQ(CsvTable::parse("\xEF\xBB\xBFtime;x\r\n1;2\r\n", {}).column("time"), 0);    // byte-order mark of a spreadsheet export
}

TEST(CsvTable, QuotesHeadersSkippedLinesAndGivenNames)
{
	CsvTable::Options skip;
	skip.skipLines = 2;
	// Quoted cells keep commas and outer spaces, and a doubled quote becomes one.
	const CsvTable table = CsvTable::parse("exported by a robot\nversion 3\n\"time, s\",\" x \"\r\n1.5,\"say \"\"hi\"\"\"\r\n\n2.5,3\n", skip, "log.csv");
	ASSERT_EQ(table.columnNames(), (std::vector<std::string>{"time, s", " x "}));
	ASSERT_EQ(table.rowCount(), 2u);
	EXPECT_EQ(table.text(0, 1), "say \"hi\"");
	// Line numbers count skipped and blank lines too: two skipped, the header on 3, data on 4, a
	// blank 5, data on 6.
	EXPECT_EQ(table.lineNumber(1), 6u);
	EXPECT_EQ(table.column("missing"), -1);
	EXPECT_THROW(table.requireColumn("missing"), CsvError);

	CsvTable::Options named;
	named.header = false;
	named.delimiter = '=';
	named.columnNames = {"name", "value"};
	// Unquoted cells lose their outer spaces. The second row has three cells for two names; the
	// extra one can be read by index, and an index past the row's end gives "".
	const CsvTable pairs = CsvTable::parse("StopDepth = 0.1\nLabel=a=b\n", named);
	ASSERT_EQ(pairs.rowCount(), 2u);
	EXPECT_EQ(pairs.text(0, pairs.column("name")), "StopDepth");
	EXPECT_DOUBLE_EQ(pairs.number(0, pairs.column("value")), 0.1);
	EXPECT_EQ(pairs.text(1, 2), "b");
	EXPECT_EQ(pairs.text(1, 7), "");
}

TEST(CsvTable, NumbersAreStrictAndErrorsNameFileLineAndColumn)
{
	struct Case
	{
		const char* text;
		bool number;
		bool integer;
	};
	// The whole text must be a finite decimal number, outer spaces aside. "-3.5e2" is whole in
	// value but no integer by its notation, and 99999999999 does not fit an int.
	for (const Case& c : {Case{"12", true, true}, Case{" -3.5e2 ", true, false}, Case{"+7", true, true}, Case{"1.5 mm", false, false}, Case{"", false, false},
						  Case{"nan", false, false}, Case{"inf", false, false}, Case{"0x10", false, false}, Case{"99999999999", true, false},
						  Case{"1,5", false, false}})
	{
		double d;
		int i;
		EXPECT_EQ(CsvTable::toNumber(c.text, d), c.number) << c.text;
		EXPECT_EQ(CsvTable::toInteger(c.text, i), c.integer) << c.text;
	}
	const CsvTable table = CsvTable::parse("id,ts\n1,0.5\n2.0,abc\n", {}, "times.csv");
	EXPECT_EQ(table.integer(0, 0), 1);
	try
	{
		table.number(1, 1);
		FAIL() << "no error";
	}
	catch (const CsvError& e)
	{
		EXPECT_STREQ(e.what(), "Line 3 of times.csv: the value \"abc\" in column \"ts\" is not a number.");
	}
	EXPECT_THROW(table.integer(1, 0), CsvError);
}

TEST(CsvTable, FilesThatCannotBeTables)
{
	Talvoren::Test::TemporaryDirectory dir;
	EXPECT_THROW(CsvTable::read(dir / "missing.csv"), CsvError);
	EXPECT_THROW(CsvTable::read(dir.path()), CsvError);
	// Blank lines do not count as a header.
	std::ofstream(dir / "empty.csv") << "\n\n";
	EXPECT_THROW(CsvTable::read(dir / "empty.csv"), CsvError);    // no header row
	CsvTable::Options capped;
	capped.maximumRows = 2;
	// Three rows against a limit of two raise an error; the table is not cut short.
	EXPECT_THROW(CsvTable::parse("a\n1\n2\n3\n", capped), CsvError);
}
