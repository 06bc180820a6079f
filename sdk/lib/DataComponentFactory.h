#pragma once

#include "sdk/lib/DataComponentBase.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace Talvoren {

/// The process-wide registry that creates data components from their ids,
/// which is how files and workspaces bring components back.
///
/// An alias maps an older id onto a registered one, so files written under a
/// component's former name still load.
class DataComponentFactory
{
public:
	using Creator = std::function<std::unique_ptr<DataComponentBase>()>;

	/// The one factory of the process.
	static DataComponentFactory& get();

	/// Registers a creator under an id; a later registration of the same id
	/// replaces the earlier one. An empty id or creator throws
	/// std::invalid_argument.
	void registerComponent(const std::string& id, Creator creator);

	/// Registers T under its `id()`; T must be default-constructible.
	template <typename T>
	void registerComponent()
	{
		registerComponent(T().id(), [] { return std::unique_ptr<DataComponentBase>(std::make_unique<T>()); });
	}

	/// Lets `alias` create what `id` creates.
	void registerAlias(const std::string& alias, const std::string& id);

	/// Removes an id or alias; returns whether it was known.
	bool unregister(const std::string& id);

	/// A new component for an id or alias; null when neither is known or the
	/// creator gives nothing.
	std::unique_ptr<DataComponentBase> create(const std::string& id) const;

	bool isRegistered(const std::string& id) const;
	/// The id an alias stands for, or the id itself.
	std::string resolve(const std::string& id) const;
	/// Registered ids (not aliases), sorted.
	std::vector<std::string> ids() const;

private:
	DataComponentFactory() = default;

	mutable std::mutex m_mutex;
	std::map<std::string, Creator> m_creators;
	std::map<std::string, std::string> m_aliases;
};

}    // namespace Talvoren
