/*
 * Keeps named elements in a vector and finds them by linear search, so their order survives
 * replacement and names stay unique. set() refuses null, which lets get() use null to mean "no
 * such name".
 */
#include "sdk/ml/DataItem.h"

#include <algorithm>

namespace Talvoren::ML {

bool DataItem::set(std::string name, std::shared_ptr<DataElement> element)
{
	if (!element)
		return false;
	auto it = std::find_if(m_elements.begin(), m_elements.end(), [&](const Element& e) { return e.first == name; });
	// Only the pointer is swapped, so anyone holding the old element keeps it unchanged.
	if (it != m_elements.end())
		it->second = std::move(element);
	else
		m_elements.emplace_back(std::move(name), std::move(element));
	return true;
}

bool DataItem::remove(std::string_view name)
{
	auto it = std::find_if(m_elements.begin(), m_elements.end(), [&](const Element& e) { return e.first == name; });
	if (it == m_elements.end())
		return false;
	m_elements.erase(it);
	return true;
}

std::shared_ptr<DataElement> DataItem::get(std::string_view name) const
{
	auto it = std::find_if(m_elements.begin(), m_elements.end(), [&](const Element& e) { return e.first == name; });
	return it == m_elements.end() ? nullptr : it->second;
}

}    // namespace Talvoren::ML
