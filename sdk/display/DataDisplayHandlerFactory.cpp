/*
 * Keeps an ordered list of handler creators and builds each handler when it is first asked for.
 * The order decides which handler gets a data object, since handlerFor takes the first that
 * accepts it. The list is changed and read under one mutex, but the returned pointers are used
 * outside it and stay owned by the entries.
 */
#include "sdk/display/DataDisplayHandlerFactory.h"

#include "sdk/display/ImageSetDisplayHandler.h"
#include "sdk/display/MeshDisplayHandler.h"
#include "sdk/display/PointCloudDisplayHandler.h"

#include <algorithm>
#include <stdexcept>

namespace Talvoren {

DataDisplayHandlerFactory::DataDisplayHandlerFactory()
{
	registerHandler("ImageSetDisplayHandler", [] { return std::make_unique<ImageSetDisplayHandler>(); }, true);
	registerHandler("MeshDisplayHandler", [] { return std::make_unique<MeshDisplayHandler>(); }, true);
	registerHandler("PointCloudDisplayHandler", [] { return std::make_unique<PointCloudDisplayHandler>(); }, true);
}

DataDisplayHandlerFactory& DataDisplayHandlerFactory::get()
{
	static DataDisplayHandlerFactory factory;
	return factory;
}

void DataDisplayHandlerFactory::registerHandler(const std::string& id, Creator creator, bool platform)
{
	if (id.empty() || !creator)
		throw std::invalid_argument("DataDisplayHandlerFactory: a display handler needs an id and a creator to be registered.");
	std::lock_guard lock(m_mutex);
	// Replacing an id destroys its old handler, so pointers to it dangle; the new entry does not
	// inherit the old position.
	std::erase_if(m_entries, [&](const Entry& e) { return e.id == id; });
	Entry entry;
	entry.id = id;
	entry.creator = std::move(creator);
	entry.platform = platform;
	// Plug-ins' handlers stand before the platform's.
	auto at = platform ? m_entries.end() : std::find_if(m_entries.begin(), m_entries.end(), [](const Entry& e) { return e.platform; });
	// Plug-ins A and then B end up as A, B, image set, mesh, point cloud: registration order holds
	// within each group.
	m_entries.insert(at, std::move(entry));
}

bool DataDisplayHandlerFactory::unregisterHandler(const std::string& id)
{
	std::lock_guard lock(m_mutex);
	return std::erase_if(m_entries, [&](const Entry& e) { return e.id == id; }) > 0;
}

std::vector<std::string> DataDisplayHandlerFactory::ids() const
{
	std::lock_guard lock(m_mutex);
	std::vector<std::string> result;
	for (const auto& e : m_entries)
		result.push_back(e.id);
	return result;
}

DataDisplayHandler* DataDisplayHandlerFactory::instance(Entry& entry)
{
	// A creator that returns null is called again on the next request.
	if (!entry.instance)
		entry.instance = entry.creator();
	return entry.instance.get();
}

DataDisplayHandler* DataDisplayHandlerFactory::handler(const std::string& id)
{
	std::lock_guard lock(m_mutex);
	for (auto& e : m_entries)
		if (e.id == id)
			return instance(e);
	return nullptr;
}

std::vector<DataDisplayHandler*> DataDisplayHandlerFactory::handlers()
{
	std::lock_guard lock(m_mutex);
	std::vector<DataDisplayHandler*> result;
	for (auto& e : m_entries)
		if (DataDisplayHandler* h = instance(e))
			result.push_back(h);
	return result;
}

DataDisplayHandler* DataDisplayHandlerFactory::handlerFor(const Data* data)
{
	// This builds all handlers still pending, not just the matching one. The lock is already
	// released when handlesType runs.
	for (DataDisplayHandler* h : handlers())
		if (h->handlesType(data))
			return h;
	return nullptr;
}

}    // namespace Talvoren
