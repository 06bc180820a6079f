/*
 * Checks a result table in memory and as separated text on disk. Small tables are filled cell by
 * cell or column by column, written to a temporary directory, and compared as raw text or read
 * back through the CSV reader. Appending gets the closest look: the header already in the file
 * decides whether new rows are added, fitted into a widened table, or refused.
 */
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/Table.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

using namespace Talvoren;

namespace {

std::string readAll(const std::filesystem::path& path)
{
	std::ifstream in(path);
	std::stringstream s;
	s << in.rdbuf();
	return s.str();
}

Table resultRow(const std::string& file, double x)
{
	// The second argument turns the header line on: with true the text starts with "File;MTX;MTY",
	// with false, as in a later test, it is the bare "1.5,".
	Table table(false, true);
	for (const char* name : {"File", "MTX", "MTY"})
		table.addColumn(name);
	const int row = table.addRow();
	table.set(row, 0, file);
	table.set(row, 1, x);
	table.set(row, 2, -0.4);
	return table;
}

}    // namespace

TEST(Table, AppendingWritesTheHeaderOnceAndReadsBackExactly)
{
	Talvoren::Test::TemporaryDirectory dir;
	const auto path = dir / "fit.csv";
	std::string error;
	ASSERT_TRUE(resultRow("a;b.dcm", 0.7).write(path, true, ';', &error)) << error;
	ASSERT_TRUE(resultRow("plain \"quoted\".dcm", 1.0 / 3.0).write(path, true, ';', &error)) << error;
	// A cell holding the separator or a quote is wrapped in quotes, with inner quotes doubled. The
	// number 1/3 gets 16 digits, enough to read back as the same double.
	EXPECT_EQ(readAll(path), "File;MTX;MTY\n\"a;b.dcm\";0.7;-0.4\n\"plain \"\"quoted\"\".dcm\";0.3333333333333333;-0.4\n");

	const CsvTable read = CsvTable::read(path);
	ASSERT_EQ(read.rowCount(), 2u);
	EXPECT_EQ(read.text(0, 0), "a;b.dcm");
	EXPECT_EQ(read.text(1, 0), "plain \"quoted\".dcm");
	// Compared without a tolerance: writing and reading must not cost a single bit.
	EXPECT_EQ(read.number(1, 1), 1.0 / 3.0);

	// Without appending the file holds one table only.
	ASSERT_TRUE(resultRow("c", 2).write(path, false, ';'));
	EXPECT_EQ(readAll(path), "File;MTX;MTY\nc;2;-0.4\n");
}

TEST(Table, CellsOutOfRangeAndAnUnwritableFile)
{
	Table table(false, false);
	table.addColumn("A");
	// Setting a cell does not create its row or column; an index past the end reports false.
	EXPECT_FALSE(table.set(0, 0, 1.0));
	table.addRow();
	EXPECT_FALSE(table.set(0, 1, 1.0));
	EXPECT_TRUE(table.set(0, 0, 1.5));
	// A column added after the rows exist fills them with empty text, hence the trailing separator
	// in "1.5,".
	table.addColumn("B");
	EXPECT_EQ(std::get<std::string>(table.cell(0, 1)), "");
	EXPECT_EQ(table.toText(','), "1.5,\n");

	Talvoren::Test::TemporaryDirectory dir;
	std::string error;
	const auto path = dir / "missing" / "fit.csv";
	// The parent directory does not exist and is not created, so the write fails and the message
	// carries the path.
	EXPECT_FALSE(table.write(path, true, ';', &error));
	EXPECT_NE(error.find(path.string()), std::string::npos) << error;
}

namespace Talvoren {
namespace {

TEST(Table, ColumnsByNameAndAsNumbers)
{
	Table table;
	// The three values create three rows; the shorter column "b" after it leaves its last two
	// cells empty.
	table.addColumn("a", {1.0, 2.0, 3.0});
	table.addColumn("b", {4.0});
	table.addColumn("c");
	table.set(1, 2, std::string("text"));
	EXPECT_EQ(table.cols(), 3);
	EXPECT_EQ(table.numData(), 3);
	EXPECT_EQ(table.colName(1), "b");
	EXPECT_EQ(table.colName(3), "");
	EXPECT_EQ(table.columnIndex("c"), 2);
	EXPECT_EQ(table.columnIndex("d"), -1);
	EXPECT_EQ(table.column("a"), (std::vector<double>{1, 2, 3}));
	// Numeric columns keep one entry for each row, so an empty cell becomes NaN and later values
	// stay at their row index.
	const auto b = table.column(1);
	ASSERT_EQ(b.size(), 3u);
	EXPECT_EQ(b[0], 4.0);
	EXPECT_TRUE(std::isnan(b[1]) && std::isnan(b[2])) << "cells without a number";
	EXPECT_TRUE(table.column(-1).empty());
	EXPECT_TRUE(table.column("d").empty());
	EXPECT_EQ(table.toText(';'), "a;b;c\n1;4;\n2;;text\n3;;\n");
}

}    // namespace
}    // namespace Talvoren

// Rows appended under another file's header would read as values of columns
// they are not: such a file is refused and left byte for byte as it was. A
// file of the same columns takes the rows, whatever its line ends; one of the
// same kind with columns more or fewer takes them in the columns they have.
TEST(Table, AppendingLeavesAFileOfOtherColumnsAsItIs)
{
	Talvoren::Test::TemporaryDirectory dir;
	struct Case
	{
		const char* name;
		std::string before;
		bool accepted;
		std::string after;    // when accepted
	};
	// Widening keeps the order of the columns both sides share, which is why swapped MTY and MTX
	// are refused. A widened file is rewritten with its own line ends, so CRLF reaches the new row
	// too; with equal columns the row is simply added and ends in a plain line feed.
	const std::vector<Case> cases = {
	    {"another table's columns", "Patient;Score\na;1\n", false, ""},
	    {"the columns both have in another order", "File;MTY;MTX\na;1;2\n", false, ""},
	    {"another separator", "File,MTX,MTY\na,1,-0.4\n", false, ""},
	    // Runs of one kind that measure different columns share the table.
	    {"a column the table lacks", "File;MTX;Error;MTY\na;1;2;3\n", true, "File;MTX;Error;MTY\na;1;2;3\nb;2;;-0.4\n"},
	    {"a column the file lacks", "File;MTY\n\"a;\"\"x\"\"\";-0.4\n", true, "File;MTX;MTY\n\"a;\"\"x\"\"\";;-0.4\nb;2;-0.4\n"},
	    {"each lacks one", "File;MTX;Error\r\na;1;2\r\n", true, "File;MTX;MTY;Error\r\na;1;;2\r\nb;2;-0.4;\r\n"},
	    {"same columns", "File;MTX;MTY\na;1;-0.4\n", true, "File;MTX;MTY\na;1;-0.4\nb;2;-0.4\n"},
	    {"unended last line", "File;MTX;MTY\na;1;-0.4", true, "File;MTX;MTY\na;1;-0.4\nb;2;-0.4\n"},
	    {"CRLF", "File;MTX;MTY\r\na;1;-0.4\r\n", true, "File;MTX;MTY\r\na;1;-0.4\r\nb;2;-0.4\n"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const auto path = dir / "results.csv";
		{
			// Binary mode on writing and reading keeps the CR bytes as given on platforms that
			// translate line ends.
			std::ofstream out(path, std::ios::binary | std::ios::trunc);
			out << c.before;
		}
		std::string error;
		EXPECT_EQ(resultRow("b", 2.0).write(path, true, ';', &error), c.accepted);
		std::ifstream in(path, std::ios::binary);
		const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		if (c.accepted)
		{
			EXPECT_EQ(now, c.after);
			EXPECT_EQ(error, "");
		}
		else
		{
			EXPECT_EQ(now, c.before);
			EXPECT_NE(error.find("other columns"), std::string::npos) << error;
			EXPECT_NE(error.find("results.csv"), std::string::npos) << error;
		}
	}
}
