#include "sdk/lib/Table.h"

#include "sdk/lib/CsvTable.h"
#include "sdk/lib/SafeFileWriter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <limits>
#include <map>
#include <optional>

namespace Talvoren {

Table::Table(bool rowNames, bool columnNames) : m_rowNames(rowNames), m_columnNames(columnNames) {}

void Table::addColumn(std::string name)
{
	m_columns.push_back(std::move(name));
	for (auto& row : m_rows)
		row.emplace_back(std::string());
}

std::string Table::colName(int column) const
{
	return column >= 0 && column < columnCount() ? m_columns[size_t(column)] : std::string();
}

int Table::columnIndex(const std::string& name) const
{
	for (size_t i = 0; i < m_columns.size(); ++i)
		if (m_columns[i] == name)
			return static_cast<int>(i);
	return -1;
}

std::vector<double> Table::column(int column) const
{
	if (column < 0 || column >= columnCount())
		return {};
	std::vector<double> values;
	values.reserve(m_rows.size());
	for (const auto& row : m_rows)
	{
		const double* number = std::get_if<double>(&row[size_t(column)]);
		values.push_back(number ? *number : std::numeric_limits<double>::quiet_NaN());
	}
	return values;
}

void Table::addColumn(std::string name, const std::vector<double>& values)
{
	addColumn(std::move(name));
	while (rowCount() < static_cast<int>(values.size()))
		addRow();
	const int c = columnCount() - 1;
	for (size_t r = 0; r < values.size(); ++r)
		m_rows[r][size_t(c)] = values[r];
}

int Table::addRow()
{
	m_rows.emplace_back(m_columns.size(), Cell(std::string()));
	return rowCount() - 1;
}

bool Table::set(int row, int column, Cell value)
{
	if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
		return false;
	m_rows[size_t(row)][size_t(column)] = std::move(value);
	return true;
}

Table::Cell Table::cell(int row, int column) const
{
	if (row < 0 || row >= rowCount() || column < 0 || column >= columnCount())
		return std::string();
	return m_rows[size_t(row)][size_t(column)];
}

std::string Table::field(const Cell& cell, char separator)
{
	if (const double* number = std::get_if<double>(&cell))
		return fmt::format("{}", *number);
	const std::string& text = std::get<std::string>(cell);
	if (text.find_first_of(std::string{separator, '"', '\n', '\r'}) == std::string::npos)
		return text;
	std::string quoted = "\"";
	for (char c : text)
	{
		if (c == '"')
			quoted += '"';
		quoted += c;
	}
	return quoted + '"';
}

std::string Table::toText(char separator, bool header) const
{
	std::string text;
	auto line = [&](const std::vector<Cell>& cells) {
		for (size_t i = 0; i < cells.size(); ++i)
		{
			if (i > 0)
				text += separator;
			text += field(cells[i], separator);
		}
		text += '\n';
	};
	if (header && m_columnNames)
		line(std::vector<Cell>(m_columns.begin(), m_columns.end()));
	for (const auto& row : m_rows)
		line(row);
	return text;
}

namespace {

/// Column names made unique by their occurrence ("Error", "Error#2"), so
/// that a table with a name twice matches occurrence to occurrence.
std::vector<std::string> columnKeys(const std::vector<std::string>& names)
{
	std::map<std::string, int> seen;
	std::vector<std::string> keys;
	for (const std::string& name : names)
		keys.push_back(name + "#" + std::to_string(++seen[name]));
	return keys;
}

/// The columns of a file's header and of a table in one list: the file's
/// in their order, each of the table's that the file lacks after the
/// table's column before it. Nothing when they are not two tables of one
/// kind: another first column, or the columns both have in another order.
std::optional<std::vector<std::string>> mergedColumns(const std::vector<std::string>& file, const std::vector<std::string>& table)
{
	if (file.empty() || table.empty() || file.front() != table.front())
		return std::nullopt;
	std::vector<std::string> merged = file;
	size_t at = 0, lastInFile = 0;
	for (const std::string& key : table)
	{
		const auto found = std::find(merged.begin(), merged.end(), key);
		if (found == merged.end())
		{
			merged.insert(merged.begin() + std::ptrdiff_t(at), key);
			++at;
			continue;
		}
		const size_t inFile = size_t(std::find(file.begin(), file.end(), key) - file.begin());
		if (inFile < lastInFile)
			return std::nullopt;
		lastInFile = inFile;
		at = size_t(found - merged.begin()) + 1;
	}
	return merged;
}

/// The records of delimited text as their fields, each field as written
/// (quotes kept), so that they can be written again unchanged; a quoted
/// field may hold line breaks. Nothing when a quote is left open.
std::optional<std::vector<std::vector<std::string>>> rawRecords(const std::string& text, char separator)
{
	std::vector<std::vector<std::string>> records;
	std::vector<std::string> fields;
	std::string field;
	bool quoted = false;
	for (size_t i = 0; i < text.size(); ++i)
	{
		const char c = text[i];
		if (c == '"')
			quoted = !quoted;
		if (!quoted && c == separator)
		{
			fields.push_back(std::move(field));
			field.clear();
			continue;
		}
		if (!quoted && (c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')))
		{
			if (c == '\r')
				++i;
			fields.push_back(std::move(field));
			field.clear();
			records.push_back(std::move(fields));
			fields.clear();
			continue;
		}
		field += c;
	}
	if (quoted)
		return std::nullopt;
	if (!field.empty() || !fields.empty())
	{
		fields.push_back(std::move(field));
		records.push_back(std::move(fields));
	}
	return records;
}

}    // namespace

bool Table::write(const std::filesystem::path& path, bool append, char separator, std::string* error) const
{
	auto fail = [&](const std::string& why) {
		if (error)
			*error = fmt::format("Cannot write the table file \"{}\": {}.", path.string(), why);
		return false;
	};
	std::error_code ec;
	const bool empty = !append || !std::filesystem::exists(path, ec) || std::filesystem::file_size(path, ec) == 0 || ec;
	// Rows go only under a header that names the same columns: rows of other
	// columns under it would read as values they are not. A file that ends
	// without a line break gets one, so the first new row starts a line.
	bool needsLineBreak = false;
	if (!empty)
	{
		std::ifstream in(path, std::ios::binary);
		std::string firstLine;
		if (!in || !std::getline(in, firstLine))
			return fail("it cannot be read");
		if (!firstLine.empty() && firstLine.back() == '\r')
			firstLine.pop_back();
		if (m_columnNames)
		{
			std::string header = toText(separator, true);
			header = header.substr(0, header.find('\n'));
			if (firstLine != header)
			{
				// Runs of one kind may measure different columns (a
				// registration's passes): their rows go into one table, each
				// in the columns it has, empty in the others.
				const std::vector<std::string> fileKeys = columnKeys(CsvTable::splitLine(firstLine, separator));
				const auto merged = mergedColumns(fileKeys, columnKeys(m_columns));
				if (!merged)
					return fail("it holds other columns (\"" + firstLine + "\"), the table's are \"" + header + "\"; nothing was appended");
				return writeMerged(path, fileKeys, *merged, separator, error);
			}
		}
		in.clear();
		in.seekg(-1, std::ios::end);
		char last = '\n';
		if (in && in.get(last))
			needsLineBreak = last != '\n';
	}
	std::ofstream out(path, append ? std::ios::binary | std::ios::app : std::ios::binary | std::ios::trunc);
	if (out)
		out << (needsLineBreak ? "\n" : "") << toText(separator, empty);
	out.flush();
	if (!out)
		return fail(errno ? std::strerror(errno) : "write failed");
	return true;
}

bool Table::writeMerged(const std::filesystem::path& path, const std::vector<std::string>& fileKeys, const std::vector<std::string>& merged,
	char separator, std::string* error) const
{
	auto fail = [&](const std::string& why) {
		if (error)
			*error = fmt::format("Cannot write the table file \"{}\": {}.", path.string(), why);
		return false;
	};
	std::ifstream in(path, std::ios::binary);
	const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	if (!in && !in.eof())
		return fail("it cannot be read");
	const auto records = rawRecords(text, separator);
	if (!records || records->empty())
		return fail("it cannot be read as a table (a quote is left open)");
	const size_t firstBreak = text.find('\n');
	const std::string lineEnd = firstBreak != std::string::npos && firstBreak > 0 && text[firstBreak - 1] == '\r' ? "\r\n" : "\n";
	// Where each of the file's columns and of this table's goes.
	std::vector<size_t> fromFile, fromTable;
	for (const std::string& key : fileKeys)
		fromFile.push_back(size_t(std::find(merged.begin(), merged.end(), key) - merged.begin()));
	for (const std::string& key : columnKeys(m_columns))
		fromTable.push_back(size_t(std::find(merged.begin(), merged.end(), key) - merged.begin()));
	std::string out;
	const auto line = [&](const std::vector<std::string>& fields) {
		for (size_t i = 0; i < fields.size(); ++i)
			out += (i > 0 ? std::string(1, separator) : std::string()) + fields[i];
		out += lineEnd;
	};
	std::vector<std::string> header(merged.size());
	for (size_t i = 0; i < merged.size(); ++i)
		header[i] = field(Cell(merged[i].substr(0, merged[i].rfind('#'))), separator);
	line(header);
	for (size_t r = 1; r < records->size(); ++r)
	{
		const std::vector<std::string>& record = (*records)[r];
		if (record.size() == 1 && record.front().empty())
			continue;    // a blank line
		if (record.size() != fileKeys.size())
			return fail(fmt::format("its row {} holds {} fields under a header of {}; nothing was appended", r, record.size(), fileKeys.size()));
		std::vector<std::string> fields(merged.size());
		for (size_t i = 0; i < record.size(); ++i)
			fields[fromFile[i]] = record[i];
		line(fields);
	}
	for (const std::vector<Cell>& row : m_rows)
	{
		std::vector<std::string> fields(merged.size());
		for (size_t i = 0; i < row.size(); ++i)
			fields[fromTable[i]] = field(row[i], separator);
		line(fields);
	}
	// The rows the file held are written again: through a temporary file,
	// so that a failed write leaves them as they were.
	SafeFileWriter writer(path);
	if (!writer.open() || !writer.write(out) || !writer.commit())
		return fail(writer.error());
	return true;
}

}    // namespace Talvoren
