/*
 * Keeps a process-wide list of id functions, one entry per live guard, found again by the guard's
 * address. One mutex covers registration, withdrawal and listing. Ids are asked for at each
 * listing, not stored.
 */
#include "sdk/core/PluginAutoRegistrationGuard.h"

#include <algorithm>
#include <mutex>
#include <stdexcept>

namespace Talvoren {

namespace {

struct Entry
{
	const PluginAutoRegistrationGuard* guard;
	PluginAutoRegistrationGuard::IdFunction id;
};

struct Registry
{
	std::mutex mutex;
	std::vector<Entry> entries;
};

Registry& registry()
{
	// Guards live in static storage of libraries that may unload after this
	// library's statics are gone; the registry therefore is never destroyed.
	static Registry* r = new Registry();
	return *r;
}

}    // namespace

PluginAutoRegistrationGuard::PluginAutoRegistrationGuard(IdFunction pluginId)
{
	// Checked before the entry is added, because the listing calls the function without testing
	// it.
	if (!pluginId)
		throw std::invalid_argument("A plug-in registration guard needs the function that returns the plug-in id.");
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	r.entries.push_back({this, pluginId});
}

PluginAutoRegistrationGuard::~PluginAutoRegistrationGuard()
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(), [this](const Entry& e) { return e.guard == this; }), r.entries.end());
}

std::vector<std::string> PluginAutoRegistrationGuard::registeredPluginIds()
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	std::vector<std::string> ids;
	for (const Entry& e : r.entries)
	{
		// Called with the lock held, so the guard can't withdraw meanwhile. The function must not
		// create, destroy or list guards itself, since the mutex isn't recursive.
		const char* id = e.id();
		if (!id)
			continue;
		if (std::find(ids.begin(), ids.end(), id) == ids.end())
			ids.emplace_back(id);
	}
	return ids;
}

bool PluginAutoRegistrationGuard::isRegistered(const std::string& pluginId)
{
	// Takes no lock here; registeredPluginIds() locks the mutex itself.
	auto ids = registeredPluginIds();
	return std::find(ids.begin(), ids.end(), pluginId) != ids.end();
}

}    // namespace Talvoren
