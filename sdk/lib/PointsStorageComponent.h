#pragma once

#include "sdk/core/Log.h"
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/PointsOnData.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {

/// The named point sets that lie on a data object, in the order they were
/// stored. Point sets are shared: callers keep them while the component
/// holds them too. Copies of the component copy the point sets deeply.
class PointsStorageComponent : public DataComponent<PointsStorageComponent>
{
public:
	PointsStorageComponent() = default;
	PointsStorageComponent(const PointsStorageComponent& other);
	PointsStorageComponent& operator=(const PointsStorageComponent& other);

	std::string id() const override { return "PointsStorageComponent"; }
	/// Point sets that lay on the previous owner (or, for a copy, on the
	/// original's owner) move onto the new owner, so that a cloned image set
	/// carries points on itself.
	void setOwner(Data* owner) override;
	bool equals(const DataComponentBase& other) const override;

	/// The names, in storing order.
	std::vector<std::string> names() const;
	int size() const { return static_cast<int>(m_sets.size()); }
	/// The point set of a name, or null.
	std::shared_ptr<PointsOnData> get(const std::string& name) const;
	/// Stores a point set under a name, replacing one of that name.
	void set(const std::string& name, std::shared_ptr<PointsOnData> points);
	/// Removes the point set of a name; returns whether there was one.
	bool remove(const std::string& name);

	/// The point set of that name when it is a T. When the name is absent,
	/// a new T on `data` is stored under it and returned. When the name
	/// holds another type, an error is logged and null returned.
	template <typename T>
	std::shared_ptr<T> getOrCreate(Data* data, const std::string& name)
	{
		if (auto present = get(name))
		{
			if (auto typed = std::dynamic_pointer_cast<T>(present))
				return typed;
			Log::log(4, "PointsStorageComponent",
					 "Point set with name '" + name + "' already exists, but is not of type '" + std::string(T::staticTypeName) + "'");
			return nullptr;
		}
		auto created = std::make_shared<T>(data);
		set(name, created);
		return created;
	}

	/// One sub-block "PointSet" per point set with "name", "type" and the
	/// points' own settings.
	void configuration(Properties* p) const override;
	/// Reads what `configuration` wrote onto the component's data object;
	/// blocks of unknown type are skipped with a warning.
	void configure(const Properties* p) override;

private:
	std::vector<std::pair<std::string, std::shared_ptr<PointsOnData>>> m_sets;
	Data* m_copiedFrom = nullptr;
};

}    // namespace Talvoren
