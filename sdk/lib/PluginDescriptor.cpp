/*
 * The text is cut at each "|" into a map of fields once the magic is recognised, and two such maps
 * are compared key by key. The host's own text goes through the same parser, so both sides are
 * formed alike.
 */
#include "sdk/lib/PluginDescriptor.h"

#include <fmt/format.h>

namespace Talvoren {

std::optional<PluginDescriptor> PluginDescriptor::parse(std::string_view text)
{
	PluginDescriptor result;
	bool first = true;
	size_t start = 0;
	// "<=" still visits an empty last field: in "magic|" it starts at the text's end, has no "="
	// and rejects the text.
	while (start <= text.size())
	{
		size_t end = text.find('|', start);
		if (end == std::string_view::npos)
			end = text.size();
		std::string_view field = text.substr(start, end - start);
		start = end + 1;
		if (first)
		{
			if (field != TALVOREN_PLUGIN_MAGIC)
				return std::nullopt;
			first = false;
			continue;
		}
		size_t eq = field.find('=');
		if (eq == std::string_view::npos || eq == 0)
			return std::nullopt;
		// Only the first "=" splits, so "a=b=c" gives "a" the value "b=c"; a repeated key keeps
		// its last value.
		result.m_fields[std::string(field.substr(0, eq))] = std::string(field.substr(eq + 1));
	}
	if (first)
		return std::nullopt;
	return result;
}

const PluginDescriptor& PluginDescriptor::host()
{
	static const PluginDescriptor descriptor = *parse(TALVOREN_PLUGIN_DESCRIPTOR_TEXT);
	return descriptor;
}

std::optional<std::string> PluginDescriptor::value(const std::string& key) const
{
	auto it = m_fields.find(key);
	if (it == m_fields.end())
		return std::nullopt;
	return it->second;
}

std::string PluginDescriptor::incompatibility(const PluginDescriptor& expected) const
{
	for (const char* key : {"hostversion", "buildflags"})
	{
		auto mine = value(key);
		auto theirs = expected.value(key);
		if (!mine)
			return fmt::format("Its descriptor has no field \"{}\".", key);
		if (mine != theirs)
			return fmt::format("It was built with {} \"{}\", but this host has \"{}\".", key, *mine, theirs.value_or(""));
	}
	if (!value("pluginversion"))
		return "Its descriptor has no field \"pluginversion\".";
	return {};
}

}    // namespace Talvoren
