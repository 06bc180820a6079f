#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace Talvoren::Host {

/// Writes indented JSON to a stream, one value at a time. Object members are
/// written as `key(name)` followed by a value; commas and indentation are the
/// writer's business. Text is escaped; numbers that are not finite become null.
class JsonWriter
{
public:
	explicit JsonWriter(std::ostream& out) : m_out(out) {}

	JsonWriter& beginObject();
	JsonWriter& endObject();
	JsonWriter& beginArray();
	JsonWriter& endArray();
	JsonWriter& key(std::string_view name);

	JsonWriter& value(std::string_view text);
	JsonWriter& value(const char* text) { return value(std::string_view(text)); }
	JsonWriter& value(const std::string& text) { return value(std::string_view(text)); }
	JsonWriter& value(double number);
	JsonWriter& value(int number) { return value(static_cast<long long>(number)); }
	JsonWriter& value(long long number);
	JsonWriter& value(bool flag);
	JsonWriter& null();
	/// An array of numbers on one line.
	JsonWriter& numbers(const std::vector<double>& values);

	static std::string escape(std::string_view text);

private:
	void beforeValue();
	void newline();

	struct Level
	{
		bool isObject;
		bool empty = true;
	};
	std::ostream& m_out;
	std::vector<Level> m_levels;
	bool m_afterKey = false;
};

}    // namespace Talvoren::Host
