#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace Talvoren {

/// A small table of results: named columns, rows of text or number cells,
/// written as delimited text that `CsvTable` and spreadsheets read back.
///
/// The layout of the file is in docs/formats.md ("Result tables").
class Table
{
public:
	using Cell = std::variant<std::string, double>;

	/// `rowNames`: the first column names the rows (it is written like any
	/// other column, with an empty header cell when it has no name).
	/// `columnNames`: a header line with the column names goes before the rows.
	explicit Table(bool rowNames = false, bool columnNames = true);

	bool hasRowNames() const { return m_rowNames; }
	bool hasColumnNames() const { return m_columnNames; }

	/// Appends a column; rows that exist get an empty text cell in it.
	void addColumn(std::string name);
	const std::vector<std::string>& columnNames() const { return m_columns; }
	int columnCount() const { return static_cast<int>(m_columns.size()); }

	/// Appends a row of empty cells; returns its index.
	int addRow();
	int rowCount() const { return static_cast<int>(m_rows.size()); }
	/// The same as columnCount, rowCount and columnNames()[i], in the
	/// short names result readers use; `colName` is empty out of range.
	int cols() const { return columnCount(); }
	int numData() const { return rowCount(); }
	std::string colName(int column) const;
	/// The index of the first column of that name, or -1.
	int columnIndex(const std::string& name) const;
	/// A column's cells as numbers (text cells as NaN); empty out of range.
	std::vector<double> column(int column) const;
	std::vector<double> column(const std::string& name) const { return column(columnIndex(name)); }
	/// Appends a column of numbers; rows are added as needed, and rows
	/// beyond the values get an empty text cell in it.
	void addColumn(std::string name, const std::vector<double>& values);

	/// Sets a cell; false (nothing changed) out of range.
	bool set(int row, int column, Cell value);
	/// A cell; an empty text out of range.
	Cell cell(int row, int column) const;

	/// The table as text: the header line (when the table has column names
	/// and `header` is set), then one line per row. Numbers are written in the
	/// shortest form that reads back to the same double; text holding the
	/// separator, a quote or a line break is quoted, with quotes doubled.
	std::string toText(char separator, bool header = true) const;

	/// Writes the table to a file. With `append` the rows go after what the
	/// file holds and the header line is written only into an empty or new
	/// file, so one file gathers the rows of many runs. A file whose first
	/// line (CRLF or LF) is not this table's header takes the rows when it
	/// is a table of the same kind (the same first column, the columns both
	/// have in the same order): each row fills the columns it has, the
	/// others stay empty, and columns the file lacks are added to it, its
	/// rows empty in them. Any other file is refused and left as it was; a
	/// last line without its line break gets one first. False with `error`
	/// set (naming the file) when the file cannot be written or is refused.
	bool write(const std::filesystem::path& path, bool append, char separator, std::string* error = nullptr) const;

private:
	static std::string field(const Cell& cell, char separator);
	/// Appends under a file whose columns `fileKeys` differ from this
	/// table's: the file is written again with the `merged` columns, every
	/// row in its own columns and empty in the others.
	bool writeMerged(const std::filesystem::path& path, const std::vector<std::string>& fileKeys, const std::vector<std::string>& merged,
		char separator, std::string* error) const;

	bool m_rowNames;
	bool m_columnNames;
	std::vector<std::string> m_columns;
	std::vector<std::vector<Cell>> m_rows;
};

}    // namespace Talvoren
