#pragma once

#include "sdk/lib/DataComponentList.h"

namespace Talvoren {

/// Data made of elements (the frames of an image set) that each carry a
/// component list of their own.
class ElementwiseDataComponentData
{
public:
	virtual ~ElementwiseDataComponentData() = default;

	/// The component list of element i; -1 is the focus element. An index
	/// out of range throws std::out_of_range.
	virtual DataComponentList& components(int i) = 0;
	virtual const DataComponentList& components(int i) const = 0;
	virtual int numElements() const = 0;

	/// Calls `f` with the component list of every element, in element order.
	template <typename F>
	void forEach(F&& f)
	{
		for (int i = 0; i < numElements(); ++i)
			f(components(i));
	}
	template <typename F>
	void forEach(F&& f) const
	{
		for (int i = 0; i < numElements(); ++i)
			f(components(i));
	}
};

}    // namespace Talvoren
