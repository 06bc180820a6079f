#include "sdk/lib/Table.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>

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
				return fail("it holds other columns (\"" + firstLine + "\"), the table's are \"" + header + "\"; nothing was appended");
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

}    // namespace Talvoren
