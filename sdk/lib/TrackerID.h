#pragma once

#include <string>

namespace Talvoren {

/// Identity of the tracker that delivered a tracking sequence: an index
/// (the tracker's place in its source), the source (device or protocol) and
/// the tracker's name.
///
/// Its text form, `ID()`, joins the three with "|"; a single text without
/// two "|" is taken as the name alone (trimmed), whose `ID()` is the name.
class TrackerID
{
public:
	TrackerID() = default;
	explicit TrackerID(const std::string& text);
	TrackerID(const std::string& index, const std::string& source, const std::string& name);

	/// The identity as one text.
	std::string ID() const;
	const std::string& index() const { return m_index; }
	const std::string& source() const { return m_source; }
	const std::string& name() const { return m_name; }
	bool isEmpty() const { return m_index.empty() && m_source.empty() && m_name.empty(); }

	bool operator==(const TrackerID& other) const = default;

private:
	std::string m_index;
	std::string m_source;
	std::string m_name;
};

}    // namespace Talvoren
