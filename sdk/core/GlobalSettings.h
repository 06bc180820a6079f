#pragma once

#include "sdk/core/Path.h"
#include "sdk/core/Properties.h"

#include <functional>
#include <optional>
#include <string>

namespace Talvoren {

class Configurable;

/// The user's settings, kept between runs: one group of parameters per key
/// (a settings class's qualified name, say), persisted as a property tree in
/// XML form in the file "settings.xml" of the user's configuration folder.
///
/// The folder is $TALVOREN_SETTINGS_DIR when set (tests point it at a
/// temporary folder), else $XDG_CONFIG_HOME/talvoren, else ~/.config/talvoren.
/// Every call reads the file afresh and every change is written at once
/// (atomically, under a lock shared with other processes), so all users of a
/// key see the last stored state. A settings file that cannot be read is moved
/// aside (to "settings.xml.unreadable") with a warning before the next store, never
/// silently overwritten.
class GlobalSettings
{
public:
	/// Configures `target` from the group stored under `key`; false (target
	/// untouched) when nothing is stored.
	static bool load(const std::string& key, Configurable& target);
	/// Replaces the group under `key` with `source`'s configuration; false when
	/// the file could not be written (logged).
	static bool store(const std::string& key, const Configurable& source);

	/// The group stored under `key`, if any.
	static std::optional<Properties> group(const std::string& key);
	/// Replaces the group under `key` with a copy of `values`.
	static bool setGroup(const std::string& key, const Properties& values);
	/// Removes the group (and its stored version); true when there was one.
	static bool removeGroup(const std::string& key);

	/// The version stored for a key (0 when none), for migrations that must run once.
	static int version(const std::string& key);
	static bool setVersion(const std::string& key, int version);

	static Filesystem::Path settingsFolder();
	static Filesystem::Path settingsFile();

	/// Runs `change` on the whole stored tree and writes the result, all under
	/// the settings lock; `change` returns false to leave the file untouched.
	static bool modify(const std::function<bool(Properties& root)>& change);
	/// A copy of the whole stored tree (empty when there is no readable file).
	static Properties readAll();
};

}    // namespace Talvoren
