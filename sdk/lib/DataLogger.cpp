/*
 * Keeps named deep copies of image sets in one process-wide store guarded by a mutex. The methods
 * that touch the store take the lock themselves, and the mutex is not recursive, so they must not
 * call each other while holding it. Cloning and destroying sets happens outside the lock, so other
 * threads do not wait for it.
 */
#include "sdk/lib/DataLogger.h"

#include "sdk/lib/SharedImageSet.h"

#include <algorithm>

namespace Talvoren {

DataLogger& DataLogger::get()
{
	static DataLogger* logger = new DataLogger;    // never destroyed: data may be logged while the process ends
	return *logger;
}

bool DataLogger::isEnabled() const
{
	std::lock_guard lock(m_mutex);
	return m_enabled;
}

void DataLogger::setEnabled(bool enabled)
{
	std::vector<std::pair<std::string, std::shared_ptr<const SharedImageSet>>> forgotten;
	{
		std::lock_guard lock(m_mutex);
		m_enabled = enabled;
		if (!enabled)
			forgotten.swap(m_items);
	}
	// The copies go outside the lock.
}

void DataLogger::addImage(const std::string& name, const SharedImageSet& set)
{
	if (!isEnabled())
		return;
	std::shared_ptr<const SharedImageSet> copy = set.clone();
	// Declared before the lock, so a replaced copy is destroyed only after the mutex is released.
	std::shared_ptr<const SharedImageSet> replaced;
	std::lock_guard lock(m_mutex);
	// The logger may have been switched off during the unlocked clone; without this second test
	// the item would outlive the forgetting.
	if (!m_enabled)
		return;
	auto it = std::find_if(m_items.begin(), m_items.end(), [&](const auto& item) { return item.first == name; });
	if (it != m_items.end())
	{
		replaced = std::move(it->second);
		it->second = std::move(copy);
	}
	else
		m_items.emplace_back(name, std::move(copy));
}

std::shared_ptr<const SharedImageSet> DataLogger::image(const std::string& name) const
{
	std::lock_guard lock(m_mutex);
	auto it = std::find_if(m_items.begin(), m_items.end(), [&](const auto& item) { return item.first == name; });
	return it == m_items.end() ? nullptr : it->second;
}

std::vector<std::string> DataLogger::names() const
{
	std::lock_guard lock(m_mutex);
	std::vector<std::string> names;
	for (const auto& item : m_items)
		names.push_back(item.first);
	return names;
}

void DataLogger::clear()
{
	std::vector<std::pair<std::string, std::shared_ptr<const SharedImageSet>>> forgotten;
	std::lock_guard lock(m_mutex);
	forgotten.swap(m_items);
}

DataLogger::EnabledScope::EnabledScope()
	: m_wasEnabled(DataLogger::get().isEnabled())
{
	DataLogger::get().setEnabled(true);
}

DataLogger::EnabledScope::~EnabledScope()
{
	// A nested scope recorded true, so leaving it keeps both the logging and the items.
	DataLogger::get().setEnabled(m_wasEnabled);
}

}    // namespace Talvoren
