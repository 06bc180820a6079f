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

	/// The paths ("key", "block/key", or a block's path for all it holds) of
	/// the settings whose values are those of the data the object works on
	/// (a frame size, a calibration, a fan), or follow from it (a sampling
	/// chosen for a label volume), rather than choices of its own. Made on
	/// stand-ins, the object has no value of them worth offering: a copy of
	/// the stand-ins' would change a user's data once read back.
	virtual std::vector<std::string> settingsOfTheData() const { return {}; }

	/// Every setting `configure` of `object` reads, with its current value:
	/// the configuration and, when the object says so, the settings beyond it.
	static Properties of(const Configurable& object)
	{
		Properties settings = object.configurationProperties();
		if (const auto* more = dynamic_cast<const AcceptedSettings*>(&object))
			more->addSettingsBeyondConfiguration(settings);
		return settings;
	}

	/// As `of`, for an object made on stand-ins of data (see
	/// `SettingsPrototype`): the settings of the data are there, empty, which
	/// a settings file reads as "as it is".
	static Properties ofStandIns(const Configurable& object)
	{
		Properties settings = of(object);
		if (const auto* more = dynamic_cast<const AcceptedSettings*>(&object))
			for (const std::string& path : more->settingsOfTheData())
				clearValues(settings, path);
		return settings;
	}

	/// Empties the value under `path`, or every value of the block there;
	/// kinds and attributes stay. Returns whether the path was found.
	static bool clearValues(Properties& settings, const std::string& path)
	{
		Properties* block = &settings;
		size_t start = 0;
		for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
			if (!(block = block->subProperties(path.substr(start, slash - start))))
				return false;
		const std::string last = path.substr(start);
		if (block->hasParam(last))
		{
			block->setParamText(last, std::string());
			return true;
		}
		Properties* inner = block->subProperties(last);
		if (!inner)
			return false;
		clearAll(*inner);
		return true;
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

private:
	static void clearAll(Properties& block)
	{
		for (const std::string& key : block.paramKeys())
			block.setParamText(key, std::string());
		for (Properties* sub : block.subPropertiesList())
			clearAll(*sub);
	}
};

}    // namespace Talvoren
