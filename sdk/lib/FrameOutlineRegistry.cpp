/*
 * Keeps outline providers under handles and, on request, joins what they return for a frame.
 */
#include "sdk/lib/FrameOutlineRegistry.h"

#include <algorithm>

namespace Talvoren {

FrameOutlineRegistry& FrameOutlineRegistry::get()
{
	static FrameOutlineRegistry registry;
	return registry;
}

int FrameOutlineRegistry::add(Provider provider)
{
	std::lock_guard lock(m_mutex);
	// Handles count upwards and are not reused after a removal, so an old handle cannot remove a
	// newer provider.
	const int handle = m_nextHandle++;
	m_entries.push_back({handle, std::move(provider)});
	return handle;
}

void FrameOutlineRegistry::remove(int handle)
{
	std::lock_guard lock(m_mutex);
	std::erase_if(m_entries, [&](const Entry& e) { return e.handle == handle; });
}

std::vector<FrameOutlineRegistry::Outline> FrameOutlineRegistry::outlines(const SharedImageSet& set, int frame) const
{
	// These are copies, so a provider removed meanwhile may still be called once more.
	std::vector<Provider> providers;
	{
		// Providers run unlocked: they may be slow, and may add providers themselves.
		std::lock_guard lock(m_mutex);
		for (const Entry& e : m_entries)
			providers.push_back(e.provider);
	}
	std::vector<Outline> result;
	// An empty std::function is skipped, since calling it would throw.
	for (const Provider& provider : providers)
		if (provider)
			for (Outline& outline : provider(set, frame))
				result.push_back(std::move(outline));
	return result;
}

}    // namespace Talvoren
