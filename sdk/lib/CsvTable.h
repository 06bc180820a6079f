#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace Talvoren {

/// A CSV file, or a problem in one: the message names the file and the line.
class CsvError : public std::runtime_error
{
public:
	using std::runtime_error::runtime_error;
};

/// The rows of a delimited text file, with the column names taken from a
/// header row or given by the caller.
///
/// Fields may be quoted with '"' (a doubled quote stands for one); blanks
/// around a field and a line's trailing carriage return are dropped; blank
/// lines are skipped. Numbers are read strictly: the whole field must be one
/// finite number in the C locale, so "1.5 mm" or "" in a numeric column is an
/// error rather than a silently truncated value.
class CsvTable
{
public:
	/// Which row holds the names, which delimiter separates fields, and the
	/// names to use instead of a header row.
	struct Options
	{
		/// 0 guesses from the first line read (see `guessDelimiter`).
		char delimiter = 0;
		/// Lines skipped before the header (or the first data row).
		int skipLines = 0;
		/// Whether the first line after the skipped ones names the columns.
		bool header = true;
		/// Names for the columns when there is no header row (the first line is then data).
		std::vector<std::string> columnNames;
		/// Rows beyond this are refused, so a runaway file cannot exhaust memory.
		std::size_t maximumRows = std::size_t(1) << 24;
	};

	/// Reads a file; throws CsvError when it cannot be opened, has no header
	/// where one is expected, or holds too many rows.
	static CsvTable read(const std::filesystem::path& path, const Options& options);
	static CsvTable read(const std::filesystem::path& path) { return read(path, Options{}); }
	/// Parses text as if it were a file of the given name (used in messages).
	static CsvTable parse(const std::string& text, const Options& options, const std::string& name = "text");

	/// The most frequent of ',', ';', '\t' and '|' outside quotes in the
	/// line, ',' when none occurs; a line with none of them but blanks
	/// between fields gives ' '.
	static char guessDelimiter(const std::string& line);
	/// Splits one line at the delimiter, honouring quotes.
	static std::vector<std::string> splitLine(const std::string& line, char delimiter);

	const std::string& name() const { return m_name; }
	char delimiter() const { return m_delimiter; }
	const std::vector<std::string>& columnNames() const { return m_columns; }
	/// The index of a column by exact name, -1 when absent.
	int column(const std::string& name) const;
	/// The index of a column; throws CsvError naming the file when absent.
	int requireColumn(const std::string& name) const;

	std::size_t rowCount() const { return m_rows.size(); }
	const std::vector<std::string>& row(std::size_t i) const { return m_rows.at(i); }
	/// The file's line number (from 1) of row i, for messages.
	std::size_t lineNumber(std::size_t i) const { return m_lines.at(i); }

	/// A field as text; a row shorter than the column gives "".
	std::string text(std::size_t row, int column) const;
	/// A field as a finite number; throws CsvError with file, line and column otherwise.
	double number(std::size_t row, int column) const;
	/// A field as a 32-bit integer (no fraction, no exponent); throws CsvError otherwise.
	int integer(std::size_t row, int column) const;

	/// Strict conversions of a single text; false when it is not one number.
	static bool toNumber(const std::string& text, double& value);
	static bool toInteger(const std::string& text, int& value);

private:
	std::string columnLabel(int column) const;

	std::string m_name;
	char m_delimiter = ',';
	std::vector<std::string> m_columns;
	std::vector<std::vector<std::string>> m_rows;
	std::vector<std::size_t> m_lines;
};

}    // namespace Talvoren
