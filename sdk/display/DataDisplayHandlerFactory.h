#pragma once

#include "sdk/display/DataDisplayHandler.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvoren {

/// The registry of display handlers. Each registered creator is called once,
/// on the first request, and the factory keeps the handler until it is
/// unregistered; a library that registers a handler unregisters it before it
/// is unloaded. Handlers of plug-ins are asked before the platform's own.
class DataDisplayHandlerFactory
{
public:
	using Creator = std::function<std::unique_ptr<DataDisplayHandler>()>;

	static DataDisplayHandlerFactory& get();

	/// Replaces a registration of the same id (and its handler).
	void registerHandler(const std::string& id, Creator creator, bool platform = false);
	bool unregisterHandler(const std::string& id);
	std::vector<std::string> ids() const;

	/// The handler registered under the id, made on first request; null when unknown.
	DataDisplayHandler* handler(const std::string& id);
	/// Every handler, plug-ins' first.
	std::vector<DataDisplayHandler*> handlers();
	/// The first handler that handles the data, or null.
	DataDisplayHandler* handlerFor(const Data* data);

private:
	DataDisplayHandlerFactory();
	struct Entry
	{
		std::string id;
		Creator creator;
		bool platform = false;
		std::unique_ptr<DataDisplayHandler> instance;
	};
	DataDisplayHandler* instance(Entry& entry);

	mutable std::recursive_mutex m_mutex;
	std::vector<Entry> m_entries;
};

}    // namespace Talvoren
