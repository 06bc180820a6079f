#pragma once

#include "sdk/core/Path.h"

#include <map>
#include <optional>
#include <string>

namespace Talvoren {

class Properties;

/// Brings settings of older versions into the global settings store, once.
///
/// Each settings key has a stored version (0 when none). A migration runs
/// while the version is below `currentVersion` and sets it when done, so it
/// never runs twice, also when there was nothing to migrate.
///
/// The older store is the application's Qt settings: an INI file with one
/// section per group ("[Ultrasound]" holds "Ultrasound/sweep3dRenderMode"). It
/// lies at $TALVOREN_QT_SETTINGS_FILE when set, else at
/// $XDG_CONFIG_HOME/Talvoren/Talvoren.conf (~/.config when XDG_CONFIG_HOME is
/// unset), where Qt keeps the settings of an application whose organisation and
/// application names are both "Talvoren".
class SettingsMigration
{
public:
	static constexpr int currentVersion = 1;

	/// The version stored for a key; 0 when none.
	static int version(const std::string& key);

	/// Copies the values of the Qt settings group `qtGroup` into the settings
	/// stored under `key`, for the parameters of `current` (the settings
	/// object's configuration, whose keys, kinds and values tell what to take):
	/// a value is taken only when it converts to the parameter's type, and an
	/// enumeration's value only when it lies within its "values" list. Values
	/// stored under `key` for other parameters stay. Sets the key's version to
	/// `currentVersion` and returns true when the Qt group exists; returns
	/// false (storing nothing but the version) when it does not, and false at
	/// once when the key's version is already current.
	static bool migrateQt(const std::string& qtGroup, const std::string& key, const Properties& current);

	static Filesystem::Path qtSettingsFile();

	/// The entries of one section of a Qt INI text, unquoted; nothing when the
	/// section is absent.
	static std::optional<std::map<std::string, std::string>> readQtGroup(std::string_view iniText, const std::string& group);
};

}    // namespace Talvoren
