#pragma once

#include "sdk/display/GlSliceRenderer.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvoren {

/// Finds the slice renderer for a data object among the registered creators.
///
/// A creator takes one bool (passed on from `create`) and returns a new
/// renderer. Creators of plug-ins are tried before the platform's own, each
/// group in registration order; the first renderer that accepts the data is
/// handed to the caller, who owns it.
class RendererFactory
{
public:
	using Creator = std::function<std::unique_ptr<GlSliceRenderer>(bool)>;

	static RendererFactory& get();

	/// Registers a creator under an id (replacing one of the same id). The
	/// platform registers its own with `platform` set.
	void registerRenderer(const std::string& id, Creator creator, bool platform = false);
	/// False when the id was not registered.
	bool unregisterRenderer(const std::string& id);
	std::vector<std::string> ids() const;

	/// A new renderer for the data, or null when no creator gives one that
	/// accepts it. Creators that throw are skipped with a message.
	std::unique_ptr<GlSliceRenderer> create(const Data& data, bool flag = false) const;

private:
	RendererFactory();
	struct Entry
	{
		std::string id;
		Creator creator;
		bool platform = false;
	};
	mutable std::mutex m_mutex;
	std::vector<Entry> m_entries;
};

}    // namespace Talvoren
