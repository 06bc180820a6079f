/*
 * Owns components in the order they were added and hands each one the list's owner as it enters.
 * Adding merges a component into a present one of the same dynamic type, replaces that one if it
 * refuses, or appends. Changes are made first and announced through the signal afterwards, so
 * listeners find the list in its new state.
 */
#include "sdk/lib/DataComponentList.h"

#include <algorithm>

namespace Talvoren {

DataComponentList::~DataComponentList()
{
	// Components may look at their owner while they go; destroy them in
	// reverse order of addition, as members would be.
	while (!m_components.empty())
		m_components.pop_back();
}

// The components keep the owner they were given in the other list, which is the one taken over
// here, so no setOwner call is needed.
DataComponentList::DataComponentList(DataComponentList&& other) noexcept
    : m_owner(other.m_owner)
    , m_components(std::move(other.m_components))
{
	other.m_components.clear();
}

DataComponentList& DataComponentList::operator=(DataComponentList&& other) noexcept
{
	if (this == &other)
		return *this;
	while (!m_components.empty())
		m_components.pop_back();
	m_owner = other.m_owner;
	m_components = std::move(other.m_components);
	other.m_components.clear();
	return *this;
}

void DataComponentList::setOwner(Data* owner)
{
	m_owner = owner;
	for (auto& c : m_components)
		c->setOwner(owner);
}

std::vector<DataComponentBase*> DataComponentList::all() const
{
	std::vector<DataComponentBase*> result;
	result.reserve(m_components.size());
	for (const auto& c : m_components)
		result.push_back(c.get());
	return result;
}

DataComponentBase* DataComponentList::get(std::string_view id) const
{
	for (const auto& c : m_components)
		if (c->id() == id)
			return c.get();
	return nullptr;
}

// The component must not be null: add checks for that, and getOrCreate passes a new object. The
// raw pointer is taken first because the move empties the smart pointer.
DataComponentBase* DataComponentList::append(std::unique_ptr<DataComponentBase> component)
{
	DataComponentBase* raw = component.get();
	raw->setOwner(m_owner);
	m_components.push_back(std::move(component));
	changed.emitSignal();
	return raw;
}

DataComponentBase* DataComponentList::add(std::unique_ptr<DataComponentBase> component)
{
	if (!component)
		return nullptr;
	const DataComponentBase& added = *component;
	const auto& type = typeid(added);
	for (auto& present : m_components)
	{
		if (const DataComponentBase& held = *present; typeid(held) != type)
			continue;
		if (present.get() == component.get())
		{
			// Adding a component the list already holds must not destroy it.
			(void)component.release();
			return present.get();
		}
		// The present object keeps its address and takes the new contents, so pointers to it stay
		// valid. No signal is emitted on this path, and the passed component is destroyed on
		// return.
		if (present->assign(*component))
			return present.get();
		component->setOwner(m_owner);
		// The old component is held until its slot has the new one, so its destructor does not run
		// while the slot is empty.
		std::unique_ptr<DataComponentBase> old = std::move(present);
		present = std::move(component);
		old.reset();
		changed.emitSignal();
		return present.get();
	}
	return append(std::move(component));
}

std::unique_ptr<DataComponentBase> DataComponentList::remove(const DataComponentBase* component)
{
	if (!component)
		return nullptr;
	auto it = std::find_if(m_components.begin(), m_components.end(), [&](const auto& c) { return c.get() == component; });
	if (it == m_components.end())
		return nullptr;
	// Ownership moves out before the erase, which would otherwise destroy the component.
	std::unique_ptr<DataComponentBase> result = std::move(*it);
	m_components.erase(it);
	result->setOwner(nullptr);
	changed.emitSignal();
	return result;
}

void DataComponentList::clear()
{
	if (m_components.empty())
		return;
	while (!m_components.empty())
		m_components.pop_back();
	changed.emitSignal();
}

void DataComponentList::copyFrom(const DataComponentList& other)
{
	if (&other == this)
		return;
	// The clones are built aside while the present components are still in place, so a clone that
	// throws leaves this list as it was.
	std::vector<std::unique_ptr<DataComponentBase>> copies;
	for (const auto& c : other.m_components)
	{
		if (c->isTemporary())
			continue;
		if (auto copy = c->clone())
		{
			copy->setOwner(m_owner);
			copies.push_back(std::move(copy));
		}
	}
	// Has to be computed before both vectors change. Copying an empty list, or one with temporary
	// components alone, into an empty list emits nothing.
	const bool hadAny = !m_components.empty() || !copies.empty();
	while (!m_components.empty())
		m_components.pop_back();
	m_components = std::move(copies);
	if (hadAny)
		changed.emitSignal();
}

bool DataComponentList::equals(const DataComponentList& other) const
{
	auto persistent = [](const DataComponentList& l) {
		std::vector<const DataComponentBase*> r;
		for (const auto& c : l.m_components)
			if (!c->isTemporary())
				r.push_back(c.get());
		return r;
	};
	const auto a = persistent(*this);
	const auto b = persistent(other);
	if (a.size() != b.size())
		return false;
	for (size_t i = 0; i < a.size(); ++i)
	{
		const DataComponentBase& mine = *a[i];
		const DataComponentBase& theirs = *b[i];
		// The type check comes first because DataComponent casts the other component to its own
		// class without checking.
		if (typeid(mine) != typeid(theirs) || !mine.equals(theirs))
			return false;
	}
	return true;
}

}    // namespace Talvoren
