/*
 * Keeps a property tree in one XML file and treats each access as a fresh read, or as a read, a
 * change and a write, with the lock held for the whole span. `group` and `version` look into a
 * copy from `readAll`; the setters hand a callback to `modify`, the only function that writes. The
 * tree has one block with a sub-block per key and another with a version number per key. The lock
 * is not recursive, so a callback given to `modify` must not call anything here that reads or
 * stores settings.
 */
#include "sdk/core/GlobalSettings.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/File.h"
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesIO.h"

#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <pwd.h>
#include <sys/file.h>
#include <system_error>
#include <unistd.h>

namespace Talvoren {

namespace {

constexpr const char* category = "Core.GlobalSettings";
constexpr const char* rootName = "TalvorenSettings";
constexpr const char* groupsBlock = "groups";
constexpr const char* versionsBlock = "versions";

// Never destroyed, so settings can still be read or stored from static destructors at exit.
std::mutex& processMutex()
{
	static std::mutex* m = new std::mutex();
	return *m;
}

// An unset variable and an empty one look the same to callers.
std::string environment(const char* name)
{
	const char* value = std::getenv(name);
	return value ? value : "";
}

/// Serialises access across threads (mutex) and processes (flock on a lock file).
class SettingsLock
{
public:
	// Takes the mutex first, so the threads of this process queue there and one at a time waits
	// for the file lock. The folder is created beforehand because `open` creates only the file. If
	// the lock file cannot be opened, the descriptor stays -1 and just the mutex applies.
	explicit SettingsLock(const Filesystem::Path& folder)
		: m_lock(processMutex())
	{
		std::error_code error;
		std::filesystem::create_directories(folder.stdPath(), error);
		m_fd = ::open((folder / "settings.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
		if (m_fd >= 0)
			::flock(m_fd, LOCK_EX);
	}
	// This body runs before the members are destroyed, so the file lock is released before the
	// mutex, the reverse of the order in which they were taken.
	~SettingsLock()
	{
		if (m_fd >= 0)
		{
			::flock(m_fd, LOCK_UN);
			::close(m_fd);
		}
	}
	SettingsLock(const SettingsLock&) = delete;
	SettingsLock& operator=(const SettingsLock&) = delete;

private:
	std::unique_lock<std::mutex> m_lock;
	int m_fd = -1;
};

/// The stored tree; `readable` is false when a file exists but cannot be used.
Properties readTree(const Filesystem::Path& file, bool& readable)
{
	// A missing file counts as readable: there is nothing to preserve, and the first store simply
	// creates it.
	readable = true;
	if (!file.exists())
		return Properties(rootName);
	// The read limit is the parser's own input limit. When reading fails, `error` stays empty and
	// the warning below falls back on "unreadable"; `readAll` has then logged the precise cause.
	std::optional<ByteBuffer> bytes = file.asFile().readAll(PropertiesLimits().maxInputBytes);
	std::string error;
	std::unique_ptr<Properties> tree = bytes ? PropertiesIO::read(bytes->asStringView(), &error) : nullptr;
	if (!tree)
	{
		readable = false;
		Log::logf(Log::Warning, category, "The settings file '{}' cannot be read ({}); stored settings are ignored.", file.str(),
				  error.empty() ? "unreadable" : error);
		return Properties(rootName);
	}
	return std::move(*tree);
}

bool writeTree(const Filesystem::Path& file, const Properties& tree, bool previousReadable)
{
	if (!previousReadable)
	{
		// Keep what could not be read: the user may want it back.
		Filesystem::Path aside(file.str() + ".unreadable");
		// The rename replaces an older ".unreadable" file, so just the latest one is kept. If it
		// fails, nothing is written and the unreadable file stays where it is.
		std::error_code error;
		std::filesystem::rename(file.stdPath(), aside.stdPath(), error);
		if (error)
		{
			Log::logf(Log::Error, category, "Cannot move the unreadable settings file '{}' aside: {}; settings are not stored.", file.str(),
					  error.message());
			return false;
		}
		Log::logf(Log::Warning, category, "The unreadable settings file was moved to '{}'.", aside.str());
	}
	return file.asFile().writeAtomically(ByteBuffer::fromString(PropertiesIO::writeXml(tree)));
}

// Callers use the result without a null check, relying on `true` to supply the block even in a
// fresh tree.
Properties* groupsOf(Properties& root)
{
	return root.subProperties(groupsBlock, true);
}

}    // namespace

// The override is taken as it is, without a "talvoren" subfolder. A relative XDG_CONFIG_HOME is
// ignored: "/data/cfg" gives "/data/cfg/talvoren", while "cfg" falls through to the home folder.
// Without HOME, the user database supplies that folder.
Filesystem::Path GlobalSettings::settingsFolder()
{
	std::string overridden = environment("TALVOREN_SETTINGS_DIR");
	if (!overridden.empty())
		return Filesystem::Path(overridden);
	std::string xdg = environment("XDG_CONFIG_HOME");
	if (!xdg.empty() && xdg.front() == '/')
		return Filesystem::Path(xdg) / "talvoren";
	std::string home = environment("HOME");
	if (home.empty())
	{
		if (const passwd* entry = ::getpwuid(::getuid()); entry && entry->pw_dir)
			home = entry->pw_dir;
	}
	return Filesystem::Path(home) / ".config" / "talvoren";
}

Filesystem::Path GlobalSettings::settingsFile()
{
	return settingsFolder() / "settings.xml";
}

Properties GlobalSettings::readAll()
{
	Filesystem::Path folder = settingsFolder();
	SettingsLock lock(folder);
	// The flag is dropped here: for a reader an unreadable file equals an empty tree, and
	// `readTree` has already warned.
	bool readable = true;
	return readTree(folder / "settings.xml", readable);
}

bool GlobalSettings::modify(const std::function<bool(Properties& root)>& change)
{
	Filesystem::Path folder = settingsFolder();
	Filesystem::Path file = folder / "settings.xml";
	// Held until the write is done; released between read and write, it would let another process
	// store a change that this write then overwrites.
	SettingsLock lock(folder);
	bool readable = true;
	Properties tree = readTree(file, readable);
	// A declined change is no failure, so the result is true although nothing was written.
	if (!change(tree))
		return true;
	return writeTree(file, tree, readable);
}

std::optional<Properties> GlobalSettings::group(const std::string& key)
{
	Properties root = readAll();
	const Properties* groups = std::as_const(root).subProperties(groupsBlock);
	const Properties* block = groups ? groups->subProperties(key) : nullptr;
	if (!block)
		return std::nullopt;
	// `block` points into the local `root`, so the group is copied out before that tree goes.
	return *block;
}

bool GlobalSettings::setGroup(const std::string& key, const Properties& values)
{
	return modify([&](Properties& root) {
		Properties* groups = groupsOf(root);
		// The old group goes first, so parameters missing from `values` do not survive. The copy
		// is renamed because groups are found by name and `values` may carry another one.
		groups->removeSubProperties(key);
		Properties copy(values);
		copy.setName(key);
		groups->addSubProperties(copy);
		return true;
	});
}

bool GlobalSettings::removeGroup(const std::string& key)
{
	bool existed = false;
	modify([&](Properties& root) {
		existed = groupsOf(root)->removeSubProperties(key) > 0;
		if (Properties* versions = root.subProperties(versionsBlock))
			versions->removeParam(key);
		// Without such a group the callback returns false and the file is not rewritten.
		return existed;
	});
	return existed;
}

bool GlobalSettings::load(const std::string& key, Configurable& target)
{
	std::optional<Properties> stored = group(key);
	if (!stored)
		return false;
	target.configure(&*stored);
	return true;
}

bool GlobalSettings::store(const std::string& key, const Configurable& source)
{
	Properties values(key);
	source.configuration(&values);
	return setGroup(key, values);
}

int GlobalSettings::version(const std::string& key)
{
	Properties root = readAll();
	const Properties* versions = std::as_const(root).subProperties(versionsBlock);
	// This default is also the answer without a versions block, so a stored 0 cannot be told from
	// no version.
	int value = 0;
	if (versions)
		versions->param(key, value);
	return value;
}

bool GlobalSettings::setVersion(const std::string& key, int version)
{
	// Versions live outside the groups, so `setGroup` can replace a whole group without losing its
	// version.
	return modify([&](Properties& root) {
		root.subProperties(versionsBlock, true)->setParam(key, version);
		return true;
	});
}

}    // namespace Talvoren
