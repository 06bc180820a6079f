/*
 * Streams JSON straight to the output, keeping only a stack of open objects and arrays plus a flag
 * for a key awaiting its value. Each key, value and opening bracket first passes through
 * beforeValue, which settles comma, line break and indentation. Calls must nest properly, since
 * the end methods read the innermost level without checking that one exists.
 */
#include "host/JsonWriter.h"

#include <fmt/format.h>

#include <cmath>

namespace Talvoren::Host {

std::string JsonWriter::escape(std::string_view text)
{
	std::string result;
	result.reserve(text.size() + 2);
	result += '"';
	for (char c : text)
	{
		switch (c)
		{
			case '"': result += "\\\""; break;
			case '\\': result += "\\\\"; break;
			case '\n': result += "\\n"; break;
			case '\r': result += "\\r"; break;
			case '\t': result += "\\t"; break;
			case '\b': result += "\\b"; break;
			case '\f': result += "\\f"; break;
			default:
				if (static_cast<unsigned char>(c) < 0x20)
					result += fmt::format("\\u{:04x}", static_cast<unsigned char>(c));
				else
					result += c;
		}
	}
	result += '"';
	return result;
}

void JsonWriter::newline()
{
	m_out << '\n' << std::string(m_levels.size() * 2, ' ');
}

void JsonWriter::beforeValue()
{
	// The key has already placed the comma and indentation, so its value continues on the same
	// line.
	if (m_afterKey)
	{
		m_afterKey = false;
		return;
	}
	if (m_levels.empty())
		return;
	Level& level = m_levels.back();
	if (!level.empty)
		m_out << ',';
	level.empty = false;
	newline();
}

JsonWriter& JsonWriter::key(std::string_view name)
{
	beforeValue();
	m_out << escape(name) << ": ";
	m_afterKey = true;
	return *this;
}

JsonWriter& JsonWriter::beginObject()
{
	beforeValue();
	m_out << '{';
	m_levels.push_back({true});
	return *this;
}

JsonWriter& JsonWriter::endObject()
{
	const bool empty = m_levels.back().empty;
	// Popped before newline, so the closing bracket lines up with the line that opened it; an
	// empty object stays "{}".
	m_levels.pop_back();
	if (!empty)
		newline();
	m_out << '}';
	if (m_levels.empty())
		m_out << '\n';
	return *this;
}

JsonWriter& JsonWriter::beginArray()
{
	beforeValue();
	m_out << '[';
	m_levels.push_back({false});
	return *this;
}

JsonWriter& JsonWriter::endArray()
{
	const bool empty = m_levels.back().empty;
	m_levels.pop_back();
	if (!empty)
		newline();
	m_out << ']';
	if (m_levels.empty())
		m_out << '\n';
	return *this;
}

JsonWriter& JsonWriter::value(std::string_view text)
{
	beforeValue();
	m_out << escape(text);
	return *this;
}

JsonWriter& JsonWriter::value(double number)
{
	beforeValue();
	if (std::isfinite(number))
		m_out << fmt::format("{}", number);
	else
		m_out << "null";
	return *this;
}

JsonWriter& JsonWriter::value(long long number)
{
	beforeValue();
	m_out << number;
	return *this;
}

JsonWriter& JsonWriter::value(bool flag)
{
	beforeValue();
	m_out << (flag ? "true" : "false");
	return *this;
}

JsonWriter& JsonWriter::null()
{
	beforeValue();
	m_out << "null";
	return *this;
}

JsonWriter& JsonWriter::numbers(const std::vector<double>& values)
{
	// No level is pushed for this array, which keeps its elements on one line.
	beforeValue();
	m_out << '[';
	for (size_t i = 0; i < values.size(); ++i)
	{
		if (i)
			m_out << ", ";
		if (std::isfinite(values[i]))
			m_out << fmt::format("{}", values[i]);
		else
			m_out << "null";
	}
	m_out << ']';
	return *this;
}

}    // namespace Talvoren::Host
