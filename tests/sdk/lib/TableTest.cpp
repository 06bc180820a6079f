#include "sdk/lib/CsvTable.h"
#include "sdk/lib/Table.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <sstream>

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
	EXPECT_EQ(readAll(path), "File;MTX;MTY\n\"a;b.dcm\";0.7;-0.4\n\"plain \"\"quoted\"\".dcm\";0.3333333333333333;-0.4\n");

	const CsvTable read = CsvTable::read(path);
	ASSERT_EQ(read.rowCount(), 2u);
	EXPECT_EQ(read.text(0, 0), "a;b.dcm");
	EXPECT_EQ(read.text(1, 0), "plain \"quoted\".dcm");
	EXPECT_EQ(read.number(1, 1), 1.0 / 3.0);

	// Without appending the file holds one table only.
	ASSERT_TRUE(resultRow("c", 2).write(path, false, ';'));
	EXPECT_EQ(readAll(path), "File;MTX;MTY\nc;2;-0.4\n");
}

TEST(Table, CellsOutOfRangeAndAnUnwritableFile)
{
	Table table(false, false);
	table.addColumn("A");
	EXPECT_FALSE(table.set(0, 0, 1.0));
	table.addRow();
	EXPECT_FALSE(table.set(0, 1, 1.0));
	EXPECT_TRUE(table.set(0, 0, 1.5));
	table.addColumn("B");
	EXPECT_EQ(std::get<std::string>(table.cell(0, 1)), "");
	EXPECT_EQ(table.toText(','), "1.5,\n");

	Talvoren::Test::TemporaryDirectory dir;
	std::string error;
	const auto path = dir / "missing" / "fit.csv";
	EXPECT_FALSE(table.write(path, true, ';', &error));
	EXPECT_NE(error.find(path.string()), std::string::npos) << error;
}

namespace Talvoren {
namespace {

TEST(Table, ColumnsByNameAndAsNumbers)
{
	Table table;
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
