#pragma once

#include "sdk/core/Configurable.h"

#include <memory>
#include <string>

namespace Talvoren {

class Data;

/// Something attached to a data object (or to one element of an image set)
/// in its `DataComponentList`: metadata, geometry, caches.
///
/// Every component has an id under which the data-component factory creates
/// it and files store it. Components copy deeply; `assign` and `equals` take
/// another component of the same class (callers pass one).
///
/// Settings are read and written through the `Configurable` base: components
/// with `Parameter` members get `configure` and `configuration` for free.
class DataComponentBase : public Configurable
{
public:
	DataComponentBase() = default;
	/// A copy belongs to no data object until a list adopts it.
	DataComponentBase(const DataComponentBase& other) : Configurable(other) {}
	DataComponentBase& operator=(const DataComponentBase& other)
	{
		Configurable::operator=(other);
		return *this;
	}
	~DataComponentBase() override = default;

	/// The id of the component's class, as registered with the factory.
	virtual std::string id() const = 0;

	/// A deep copy of the same class.
	virtual std::unique_ptr<DataComponentBase> clone() const = 0;
	/// Copies the contents of another component of the same class into this
	/// one; returns whether it did.
	virtual bool assign(const DataComponentBase& other) = 0;
	/// Whether another component of the same class holds equal contents.
	virtual bool equals(const DataComponentBase& other) const = 0;

	/// Temporary components (GPU caches and the like) are never stored in
	/// files and never cloned with their data.
	virtual bool isTemporary() const { return false; }

	/// The data object whose list holds the component, or null.
	Data* owner() const { return m_owner; }
	/// Called by the list that adopts the component; a component that needs
	/// to know its data overrides it and calls the base.
	virtual void setOwner(Data* owner) { m_owner = owner; }

private:
	Data* m_owner = nullptr;
};

}    // namespace Talvoren
