/*
 * Maps string ids to creator functions and builds deformations from them. A mutex guards the map
 * in each method that reads or changes it, and creators run on a copy outside that lock, so one
 * may be replaced or unregistered while it is running.
 */
#include "sdk/lib/DeformationFactory.h"

#include <stdexcept>

namespace Talvoren {

DeformationFactory& DeformationFactory::get()
{
	static DeformationFactory factory;
	return factory;
}

void DeformationFactory::registerDeformation(const std::string& id, Creator creator)
{
	if (id.empty() || !creator)
		throw std::invalid_argument("A deformation needs an id and a creator to be registered.");
	std::lock_guard lock(m_mutex);
	m_creators[id] = std::move(creator);
}

bool DeformationFactory::unregister(const std::string& id)
{
	std::lock_guard lock(m_mutex);
	return m_creators.erase(id) > 0;
}

std::unique_ptr<Deformation> DeformationFactory::create(const std::string& id) const
{
	Creator creator;
	{
		std::lock_guard lock(m_mutex);
		auto it = m_creators.find(id);
		if (it == m_creators.end())
			return nullptr;
		// Copied because the iterator may be invalid once the lock is gone.
		creator = it->second;
	}
	// The creator runs unlocked: it may itself look at the factory.
	return creator();
}

bool DeformationFactory::isRegistered(const std::string& id) const
{
	std::lock_guard lock(m_mutex);
	return m_creators.count(id) > 0;
}

std::vector<std::string> DeformationFactory::ids() const
{
	std::lock_guard lock(m_mutex);
	std::vector<std::string> result;
	// The map iterates in key order, which is what makes the result sorted.
	for (const auto& [id, creator] : m_creators)
		result.push_back(id);
	return result;
}

}    // namespace Talvoren
