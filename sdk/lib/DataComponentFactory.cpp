/*
 * Keeps creators by id and alias targets by alias, with one mutex guarding both maps. A lookup
 * runs in two steps: resolve follows aliases to a final id, then the creators are searched for it.
 * Both steps take the lock themselves and the mutex is not recursive, so resolve has to be called
 * before the lock is taken.
 */
#include "sdk/lib/DataComponentFactory.h"

#include <stdexcept>

namespace Talvoren {

DataComponentFactory& DataComponentFactory::get()
{
	static DataComponentFactory factory;
	return factory;
}

void DataComponentFactory::registerComponent(const std::string& id, Creator creator)
{
	if (id.empty())
		throw std::invalid_argument("DataComponentFactory: a data component needs a non-empty id to be registered.");
	if (!creator)
		throw std::invalid_argument("DataComponentFactory: the data component '" + id + "' was registered without a creator.");
	std::lock_guard lock(m_mutex);
	m_creators[id] = std::move(creator);
	m_aliases.erase(id);
}

void DataComponentFactory::registerAlias(const std::string& alias, const std::string& id)
{
	if (alias.empty() || id.empty() || alias == id)
		throw std::invalid_argument("DataComponentFactory: an alias needs two different non-empty ids, got '" + alias + "' for '" + id + "'.");
	std::lock_guard lock(m_mutex);
	m_aliases[alias] = id;
}

bool DataComponentFactory::unregister(const std::string& id)
{
	std::lock_guard lock(m_mutex);
	// The sum runs both erases, where a logical or would skip the second after a hit. Aliases that
	// point to the removed id stay, and create gives null for them until that id is registered
	// again.
	return m_creators.erase(id) + m_aliases.erase(id) > 0;
}

std::string DataComponentFactory::resolve(const std::string& id) const
{
	std::lock_guard lock(m_mutex);
	// Aliases may chain; the cap guards against a cycle.
	std::string current = id;
	// A creator under the current name ends the walk, so it wins over an alias of the same name.
	// With a to b, b to c and a creator for c, resolving a takes two steps.
	for (int i = 0; i < 16 && !m_creators.count(current); ++i)
	{
		auto it = m_aliases.find(current);
		if (it == m_aliases.end())
			break;
		current = it->second;
	}
	return current;
}

std::unique_ptr<DataComponentBase> DataComponentFactory::create(const std::string& id) const
{
	const std::string resolved = resolve(id);
	Creator creator;
	{
		std::lock_guard lock(m_mutex);
		auto it = m_creators.find(resolved);
		if (it == m_creators.end())
			return nullptr;
		creator = it->second;
	}
	// The creator runs unlocked: it may itself consult the factory.
	return creator();
}

bool DataComponentFactory::isRegistered(const std::string& id) const
{
	const std::string resolved = resolve(id);
	std::lock_guard lock(m_mutex);
	return m_creators.count(resolved) > 0;
}

std::vector<std::string> DataComponentFactory::ids() const
{
	std::lock_guard lock(m_mutex);
	std::vector<std::string> result;
	for (const auto& [id, creator] : m_creators)
		result.push_back(id);
	return result;
}

}    // namespace Talvoren
