/*
 * Turns delimited text into rows of string fields and converts single fields to numbers on
 * request. read loads a whole file and hands it to parse, which drops a byte-order mark, skips
 * leading lines, settles the delimiter, takes the header and splits each remaining non-blank line.
 * Rows and their line numbers are kept side by side, so a failed conversion can name the place in
 * the file. number and integer go through text and the strict static converters, and throw
 * CsvError where those return false.
 */
#include "sdk/lib/CsvTable.h"

#include "sdk/core/StringUtils.h"

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>

namespace Talvoren {

namespace {

// Tables of tracking and timestamps stay far below this; anything larger is
// not a file this reader was meant for.
constexpr std::uintmax_t maximumFileSize = std::uintmax_t(1) << 30;

std::string trimmed(const std::string& s)
{
	const auto first = s.find_first_not_of(" \t\r\n");
	if (first == std::string::npos)
		return {};
	const auto last = s.find_last_not_of(" \t\r\n");
	return s.substr(first, last - first + 1);
}

bool isBlank(const std::string& line) { return line.find_first_not_of(" \t\r\n") == std::string::npos; }

}    // namespace

char CsvTable::guessDelimiter(const std::string& line)
{
	// The order settles ties, since only a strictly higher count replaces the best: "a;b,c" has
	// one of each and gives ','.
	constexpr std::array<char, 4> candidates{',', ';', '\t', '|'};
	std::array<int, 4> counts{};
	bool quoted = false;
	for (char c : line)
	{
		if (c == '"')
			quoted = !quoted;
		if (quoted)
			continue;
		for (std::size_t k = 0; k < candidates.size(); ++k)
			if (c == candidates[k])
				++counts[k];
	}
	std::size_t best = 0;
	for (std::size_t k = 1; k < candidates.size(); ++k)
		if (counts[k] > counts[best])
			best = k;
	if (counts[best] > 0)
		return candidates[best];
	// Trimmed first, so that indentation or trailing blanks alone do not make the blank a
	// delimiter.
	const std::string t = trimmed(line);
	return t.find_first_of(" ") != std::string::npos ? ' ' : ',';
}

std::vector<std::string> CsvTable::splitLine(const std::string& line, char delimiter)
{
	std::vector<std::string> fields;
	std::string field;
	// quoted holds only between the quotes, while wasQuoted lasts until the field is finished and
	// keeps it from being trimmed: the field " a " written in quotes retains its blanks.
	bool quoted = false;
	bool wasQuoted = false;
	auto finish = [&] {
		fields.push_back(wasQuoted ? field : trimmed(field));
		field.clear();
		wasQuoted = false;
	};
	for (std::size_t i = 0; i < line.size(); ++i)
	{
		const char c = line[i];
		if (quoted)
		{
			// A doubled quote adds one quote and skips its partner, so "a""b" reads as a"b.
			if (c == '"' && i + 1 < line.size() && line[i + 1] == '"')
			{
				field += '"';
				++i;
			}
			else if (c == '"')
				quoted = false;
			else
				field += c;
			continue;
		}
		// A quote opens a quoted field only when nothing but blanks came before it; in 5" pipe it
		// stays an ordinary character.
		if (c == '"' && isBlank(field))
		{
			field.clear();
			quoted = wasQuoted = true;
			continue;
		}
		if (c == delimiter)
		{
			// Blanks as delimiter: a run of them separates one pair of fields.
			if (delimiter == ' ' && field.empty() && !wasQuoted)
				continue;
			finish();
			continue;
		}
		if (c == '\r' && i + 1 == line.size())
			continue;
		// Blanks after the closing quote are dropped here because finish will not trim this field.
		// The delimiter test comes earlier, so a blank or tab that is the delimiter still ends the
		// field.
		if (wasQuoted && !quoted && (c == ' ' || c == '\t'))
			continue;
		field += c;
	}
	// The last field has no delimiter after it. "a," gives "a" and "", but with blanks as
	// delimiter a trailing run adds no empty field.
	if (!(delimiter == ' ' && field.empty() && !wasQuoted && !fields.empty()))
		finish();
	return fields;
}

CsvTable CsvTable::read(const std::filesystem::path& path, const Options& options)
{
	std::error_code ec;
	const auto size = std::filesystem::file_size(path, ec);
	if (ec || !std::filesystem::is_regular_file(path, ec))
		throw CsvError(fmt::format("The table {} cannot be read: it does not exist or is not a file.", path.string()));
	if (size > maximumFileSize)
		throw CsvError(fmt::format("The table {} is too large ({} bytes) to be a table of this kind.", path.string(), size));
	std::ifstream in(path, std::ios::binary);
	if (!in)
		throw CsvError(fmt::format("The table {} cannot be opened.", path.string()));
	std::ostringstream text;
	text << in.rdbuf();
	return parse(text.str(), options, path.string());
}

CsvTable CsvTable::parse(const std::string& text, const Options& options, const std::string& name)
{
	CsvTable table;
	table.m_name = name;
	// Spreadsheet programs often begin their exports with a byte-order mark; it is not part of the first name.
	const bool bom = text.size() >= 3 && text.compare(0, 3, "\xEF\xBB\xBF") == 0;
	std::istringstream in(bom ? text.substr(3) : text);
	std::string line;
	std::size_t lineNumber = 0;
	// Skipped lines are counted too, so that the numbers in messages match the file.
	for (int k = 0; k < options.skipLines && std::getline(in, line); ++k)
		++lineNumber;
	bool needHeader = options.header;
	// A guess is made once, from the first non-blank line after the skipped ones, be it header or
	// data, and then holds for the whole table.
	bool delimiterKnown = options.delimiter != 0;
	table.m_delimiter = options.delimiter ? options.delimiter : ',';
	if (!options.header)
		table.m_columns = options.columnNames;
	while (std::getline(in, line))
	{
		++lineNumber;
		if (isBlank(line))
			continue;
		if (!delimiterKnown)
		{
			table.m_delimiter = guessDelimiter(line);
			delimiterKnown = true;
		}
		std::vector<std::string> fields = splitLine(line, table.m_delimiter);
		if (needHeader)
		{
			table.m_columns = std::move(fields);
			needHeader = false;
			continue;
		}
		// Tested before the row is added, so a table of exactly maximumRows rows is accepted.
		if (table.m_rows.size() >= options.maximumRows)
			throw CsvError(fmt::format("The table {} holds more than {} rows.", name, options.maximumRows));
		// m_rows and m_lines must grow together, as lineNumber uses the row's index in m_lines.
		table.m_rows.push_back(std::move(fields));
		table.m_lines.push_back(lineNumber);
	}
	if (needHeader)
		throw CsvError(fmt::format("The table {} holds no header row.", name));
	return table;
}

int CsvTable::column(const std::string& name) const
{
	// With duplicate names the first column wins.
	for (std::size_t i = 0; i < m_columns.size(); ++i)
		if (m_columns[i] == name)
			return int(i);
	return -1;
}

int CsvTable::requireColumn(const std::string& name) const
{
	const int c = column(name);
	if (c < 0)
		throw CsvError(fmt::format("The table {} has no column \"{}\".", m_name, name));
	return c;
}

std::string CsvTable::text(std::size_t row, int column) const
{
	// A row index out of range throws std::out_of_range, unlike a missing column, which gives an
	// empty text.
	const auto& fields = m_rows.at(row);
	if (column < 0 || std::size_t(column) >= fields.size())
		return {};
	return fields[std::size_t(column)];
}

std::string CsvTable::columnLabel(int column) const
{
	if (column >= 0 && std::size_t(column) < m_columns.size() && !m_columns[std::size_t(column)].empty())
		return "\"" + m_columns[std::size_t(column)] + "\"";
	// Unnamed columns are shown counting from 1: index 2 gives 3.
	return std::to_string(column + 1);
}

double CsvTable::number(std::size_t row, int column) const
{
	const std::string t = text(row, column);
	double value = 0.0;
	if (!toNumber(t, value))
		throw CsvError(fmt::format("Line {} of {}: the value \"{}\" in column {} is not a number.", lineNumber(row), m_name, t, columnLabel(column)));
	return value;
}

int CsvTable::integer(std::size_t row, int column) const
{
	const std::string t = text(row, column);
	int value = 0;
	if (!toInteger(t, value))
		throw CsvError(fmt::format("Line {} of {}: the value \"{}\" in column {} is not a whole number.", lineNumber(row), m_name, t, columnLabel(column)));
	return value;
}

bool CsvTable::toNumber(const std::string& input, double& value)
{
	const std::optional<double> parsed = String::toDouble(input);
	// Infinity and NaN are refused as well; value is left untouched on failure.
	if (!parsed || !std::isfinite(*parsed))
		return false;
	value = *parsed;
	return true;
}

bool CsvTable::toInteger(const std::string& input, int& value)
{
	const std::optional<int> parsed = String::toInt(input);
	if (!parsed)
		return false;
	value = *parsed;
	return true;
}

}    // namespace Talvoren
