#pragma once

#include "sdk/ml/DataElement.h"

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Talvoren::ML {

/// One record of a learning pipeline: named elements in a fixed order (for
/// example "image" and its target "label"), processed by operations.
class DataItem
{
public:
	using Element = std::pair<std::string, std::shared_ptr<DataElement>>;

	/// Sets the element of this name: a new name is appended, an existing one
	/// keeps its place. Null is refused (false).
	bool set(std::string name, std::shared_ptr<DataElement> element);
	/// Removes the element; returns whether there was one.
	bool remove(std::string_view name);
	/// The element of this name, or null.
	std::shared_ptr<DataElement> get(std::string_view name) const;
	bool contains(std::string_view name) const { return get(name) != nullptr; }

	/// The elements in their order.
	const std::vector<Element>& elements() const { return m_elements; }
	size_t size() const { return m_elements.size(); }
	bool empty() const { return m_elements.empty(); }

private:
	std::vector<Element> m_elements;
};

}    // namespace Talvoren::ML
