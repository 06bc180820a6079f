#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Properties.h"

#include <algorithm>
#include <string>
#include <vector>

namespace Talvoren {

/// For a Configurable whose `configuration` leaves out settings that its
/// `configure` reads (settings used only in some mode, or written only when
/// set): it names them, so that help texts and the check for mistyped keys
/// list every setting the object takes. Derive from it beside Configurable.
class AcceptedSettings
{
public:
	virtual ~AcceptedSettings() = default;

	/// Adds the settings `configure` reads that `settings` (the
	/// configuration) lacks, with their current values.
	virtual void addSettingsBeyondConfiguration(Properties& settings) const = 0;

	/// Every setting `configure` of `object` reads, with its current value:
	/// the configuration and, when the object says so, the settings beyond it.
	static Properties of(const Configurable& object)
	{
		Properties settings = object.configurationProperties();
		if (const auto* more = dynamic_cast<const AcceptedSettings*>(&object))
			more->addSettingsBeyondConfiguration(settings);
		return settings;
	}

	/// The paths ("key", "block/key/...") of every key of a tree, in order;
	/// reads nothing.
	static std::vector<std::string> paths(const Properties& settings)
	{
		std::vector<std::string> out = settings.paramKeys();
		for (const Properties* sub : settings.subPropertiesList())
			for (const std::string& path : paths(*sub))
				out.push_back(sub->name() + "/" + path);
		return out;
	}

	/// The paths ("key", "block/key/...") in `settings` that `configure` of
	/// `object` neither read since `settings.clearReadMarks()` nor takes by
	/// its list above: keys it does not know, at any depth. Settings read
	/// without being listed (older keys) are not among them.
	static std::vector<std::string> unusedKeys(const Configurable& object, const Properties& settings)
	{
		const std::vector<std::string> known = paths(of(object));
		std::vector<std::string> unused;
		for (std::string& path : settings.unreadParamPaths())
			if (std::find(known.begin(), known.end(), path) == known.end())
				unused.push_back(std::move(path));
		return unused;
	}
};

}    // namespace Talvoren
