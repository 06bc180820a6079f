#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/DataComponentBase.h"

#include <memory>
#include <string_view>
#include <typeinfo>
#include <vector>

namespace Talvoren {

/// The components attached to a data object (or to one element of an image
/// set), in the order they were added. The list owns them.
///
/// Lookups by type match the exact dynamic type: a component of a class
/// derived from T is not a T here.
class DataComponentList
{
public:
	explicit DataComponentList(Data* owner = nullptr) : m_owner(owner) {}
	~DataComponentList();
	DataComponentList(const DataComponentList&) = delete;
	DataComponentList& operator=(const DataComponentList&) = delete;
	/// Takes the other's components and owner, so that a free list can be
	/// handed back from a function; connections to `changed` stay behind.
	DataComponentList(DataComponentList&& other) noexcept;
	/// Destroys the own components first; emits nothing.
	DataComponentList& operator=(DataComponentList&& other) noexcept;

	/// Emitted after a component was appended or removed.
	SignalImpl<> changed;

	Data* owner() const { return m_owner; }
	/// Gives every component the new owner too.
	void setOwner(Data* owner);

	size_t size() const { return m_components.size(); }
	bool empty() const { return m_components.empty(); }
	DataComponentBase* at(size_t i) const { return i < m_components.size() ? m_components[i].get() : nullptr; }
	std::vector<DataComponentBase*> all() const;

	/// The first component whose dynamic type is exactly T, or null.
	template <typename T>
	T* get() const
	{
		for (const auto& c : m_components)
		{
			const DataComponentBase& component = *c;
			if (typeid(component) == typeid(T))
				return static_cast<T*>(c.get());
		}
		return nullptr;
	}

	/// Every component whose dynamic type is exactly T, in list order.
	template <typename T>
	std::vector<T*> getAll() const
	{
		std::vector<T*> result;
		for (const auto& c : m_components)
		{
			const DataComponentBase& component = *c;
			if (typeid(component) == typeid(T))
				result.push_back(static_cast<T*>(c.get()));
		}
		return result;
	}

	/// The first component with the id, or null.
	DataComponentBase* get(std::string_view id) const;

	/// The component of type T, appending a new one (with the change signal)
	/// when there is none. A type that names the kind of data it is made from
	/// (`T::OwnerType`, with a constructor `T(const OwnerType&)`) is made from
	/// the list's owner when the owner is of that kind; otherwise, and for
	/// other types, it is default-constructed.
	template <typename T>
	T& getOrCreate()
	{
		if (T* existing = get<T>())
			return *existing;
		if constexpr (requires { typename T::OwnerType; })
		{
			if (const auto* owner = dynamic_cast<const typename T::OwnerType*>(m_owner))
				return *static_cast<T*>(append(std::make_unique<T>(*owner)));
		}
		return *static_cast<T*>(append(std::make_unique<T>()));
	}

	/// Adds a component. When one of the same dynamic type is present, the
	/// new one is assigned into it and destroyed, and the present one is
	/// returned. Otherwise the list takes the new one, sets its owner, emits
	/// `changed` and returns it. An empty pointer adds nothing and gives null.
	///
	/// A present component that refuses the assignment (a temporary one) is
	/// replaced by the new one.
	DataComponentBase* add(std::unique_ptr<DataComponentBase> component);

	template <typename T>
	T* add(std::unique_ptr<T> component)
	{
		return static_cast<T*>(add(std::unique_ptr<DataComponentBase>(std::move(component))));
	}

	/// Takes a component out of the list and hands it to the caller (null
	/// when it is not in the list); emits `changed`.
	std::unique_ptr<DataComponentBase> remove(const DataComponentBase* component);

	/// Takes out the first component of exact type T; null when there is none.
	template <typename T>
	std::unique_ptr<T> remove()
	{
		T* c = get<T>();
		return std::unique_ptr<T>(static_cast<T*>(remove(c).release()));
	}

	/// Destroys every component; emits `changed` when there were any.
	void clear();

	/// Replaces the contents by clones of the other list's components;
	/// temporary components are not copied.
	void copyFrom(const DataComponentList& other);

	/// Same persistent components (temporary ones are ignored) of the same
	/// classes in the same order, each `equals` its counterpart.
	bool equals(const DataComponentList& other) const;

	auto begin() const { return m_components.begin(); }
	auto end() const { return m_components.end(); }

private:
	DataComponentBase* append(std::unique_ptr<DataComponentBase> component);

	Data* m_owner = nullptr;
	std::vector<std::unique_ptr<DataComponentBase>> m_components;
};

}    // namespace Talvoren
