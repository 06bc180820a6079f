#pragma once

#include "sdk/core/Signal.h"

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class Data;

/// The data the application holds: it owns every item, each with the name
/// of the group it is listed under (empty: none).
///
/// `remove` announces the item (`aboutToBeRemoved`) while it is still
/// whole, then deletes it; views and panels that listen drop their pointers
/// then, and the item's own `deleted` signal reaches those that listen to
/// the item itself.
class DataModel
{
public:
	DataModel();
	~DataModel();
	DataModel(const DataModel&) = delete;
	DataModel& operator=(const DataModel&) = delete;

	/// Takes the item over; a non-empty name renames it. Returns the item
	/// (null for a null item). Emits `added`.
	Data* add(std::unique_ptr<Data> data, const std::string& name = {}, const std::string& group = {});
	/// Deletes the item after `aboutToBeRemoved`; false when the model does not hold it.
	bool remove(Data* data);
	/// Hands the item back without deleting it, after `aboutToBeRemoved`; null when not held.
	std::unique_ptr<Data> take(Data* data);
	/// Removes everything, last added first.
	void clear();

	int size() const { return int(m_items.size()); }
	bool contains(const Data* data) const;
	/// In the order added.
	std::vector<Data*> data() const;
	/// The group an item is listed under (empty for none or an unknown item).
	std::string group(const Data* data) const;

	SignalImpl<Data*> added;
	SignalImpl<Data*> aboutToBeRemoved;

private:
	struct Item
	{
		std::unique_ptr<Data> data;
		std::string group;
	};
	std::vector<Item> m_items;
};

}    // namespace Talvoren
