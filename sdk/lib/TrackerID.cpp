/*
 * Converts a tracker's identity between three trimmed fields and one text joined by "|".
 */
#include "sdk/lib/TrackerID.h"

#include <algorithm>
#include <cctype>
#include <vector>

namespace Talvoren {

namespace {

std::string trimmed(const std::string& s)
{
	// Takes unsigned char because std::isspace is undefined for negative values.
	auto isSpace = [](unsigned char c) { return std::isspace(c) != 0; };
	auto b = std::find_if_not(s.begin(), s.end(), isSpace);
	auto e = std::find_if_not(s.rbegin(), s.rend(), isSpace).base();
	// For blank text b is the end and e the beginning, so the test yields an empty string.
	return b < e ? std::string(b, e) : std::string();
}

}    // namespace

TrackerID::TrackerID(const std::string& text)
{
	std::vector<std::string> parts;
	size_t start = 0;
	for (size_t pos = text.find('|'); pos != std::string::npos; pos = text.find('|', start))
	{
		parts.push_back(text.substr(start, pos - start));
		start = pos + 1;
	}
	parts.push_back(text.substr(start));
	// Exactly three parts count: "0|cam|probe" is split, while "a|b" and "a|b|c|d" become names
	// whole.
	if (parts.size() == 3)
	{
		m_index = trimmed(parts[0]);
		m_source = trimmed(parts[1]);
		m_name = trimmed(parts[2]);
		return;
	}
	m_name = trimmed(text);
}

TrackerID::TrackerID(const std::string& index, const std::string& source, const std::string& name)
	: m_index(trimmed(index))
	, m_source(trimmed(source))
	, m_name(trimmed(name))
{
}

std::string TrackerID::ID() const
{
	if (m_index.empty() && m_source.empty())
		return m_name;
	return m_index + "|" + m_source + "|" + m_name;
}

}    // namespace Talvoren
