/*
 * Keeps owned items in the order added and announces each arrival and departure to listeners. An
 * item is stored before added fires, so a listener already finds it in the model. Every removal,
 * clear included, runs through take, which announces the item while the model still holds it.
 */
#include "sdk/gui/DataModel.h"

#include "sdk/lib/Data.h"

#include <algorithm>

namespace Talvoren {

DataModel::DataModel() = default;

DataModel::~DataModel() { clear(); }

Data* DataModel::add(std::unique_ptr<Data> data, const std::string& name, const std::string& group)
{
	if (!data)
		return nullptr;
	if (!name.empty())
		data->setName(name);
	Data* added = data.get();
	m_items.push_back({std::move(data), group});
	this->added.emitSignal(added);
	return added;
}

// The returned pointer is a temporary, so the item is deleted here, once it has left the list.
bool DataModel::remove(Data* data) { return take(data) != nullptr; }

std::unique_ptr<Data> DataModel::take(Data* data)
{
	auto it = std::find_if(m_items.begin(), m_items.end(), [&](const Item& item) { return item.data.get() == data; });
	if (it == m_items.end())
		return nullptr;
	aboutToBeRemoved.emitSignal(data);
	// A listener may have changed the model: look the item up again.
	it = std::find_if(m_items.begin(), m_items.end(), [&](const Item& item) { return item.data.get() == data; });
	// A listener that took the item itself leaves nothing to hand back, and remove then reports
	// false.
	if (it == m_items.end())
		return nullptr;
	std::unique_ptr<Data> taken = std::move(it->data);
	m_items.erase(it);
	return taken;
}

void DataModel::clear()
{
	while (!m_items.empty())
		remove(m_items.back().data.get());
}

bool DataModel::contains(const Data* data) const
{
	return std::any_of(m_items.begin(), m_items.end(), [&](const Item& item) { return item.data.get() == data; });
}

std::vector<Data*> DataModel::data() const
{
	std::vector<Data*> list;
	for (const Item& item : m_items)
		list.push_back(item.data.get());
	return list;
}

std::string DataModel::group(const Data* data) const
{
	for (const Item& item : m_items)
		if (item.data.get() == data)
			return item.group;
	return {};
}

}    // namespace Talvoren
