/*
 * Keeps a list of renderer creators under unique ids and makes a renderer for given data by trying
 * them in turn. A mutex guards the list, and create works on a copy of it.
 */
#include "sdk/display/RendererFactory.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlSliceRendererImage.h"

#include <algorithm>

namespace Talvoren {

RendererFactory::RendererFactory()
{
	registerRenderer("GlSliceRendererImage", [](bool flag) { return std::make_unique<GlSliceRendererImage>(flag); }, true);
}

RendererFactory& RendererFactory::get()
{
	// Built on the first call; C++ makes this initialisation thread-safe.
	static RendererFactory factory;
	return factory;
}

void RendererFactory::registerRenderer(const std::string& id, Creator creator, bool platform)
{
	if (id.empty() || !creator)
		throw std::invalid_argument("RendererFactory: a slice renderer needs an id and a creator to be registered.");
	std::lock_guard lock(m_mutex);
	// A replaced creator moves to the end of the list and so loses its earlier turn.
	std::erase_if(m_entries, [&](const Entry& e) { return e.id == id; });
	m_entries.push_back({id, std::move(creator), platform});
}

bool RendererFactory::unregisterRenderer(const std::string& id)
{
	std::lock_guard lock(m_mutex);
	return std::erase_if(m_entries, [&](const Entry& e) { return e.id == id; }) > 0;
}

std::vector<std::string> RendererFactory::ids() const
{
	std::lock_guard lock(m_mutex);
	std::vector<std::string> result;
	for (const auto& e : m_entries)
		result.push_back(e.id);
	return result;
}

std::unique_ptr<GlSliceRenderer> RendererFactory::create(const Data& data, bool flag) const
{
	// Creators run without the lock, since one that called the factory again would deadlock on
	// this non-recursive mutex. Registrations made meanwhile count from the next call.
	std::vector<Entry> entries;
	{
		std::lock_guard lock(m_mutex);
		entries = m_entries;
	}
	// Stable, so each group keeps its order: platform P, then plug-ins A and B, are tried as A, B,
	// P.
	std::stable_partition(entries.begin(), entries.end(), [](const Entry& e) { return !e.platform; });
	for (const Entry& entry : entries)
	{
		try
		{
			auto renderer = entry.creator(flag);
			// A renderer that refuses the data is deleted at the end of its turn.
			if (renderer && renderer->accepts(&data))
				return renderer;
		}
		catch (const std::exception& e)
		{
			Log::logf(Log::Error, "RendererFactory", "The slice renderer '{}' could not be created: {}", entry.id, e.what());
		}
	}
	return nullptr;
}

}    // namespace Talvoren
