#pragma once

#include "sdk/lib/Data.h"

#include <memory>

namespace Talvoren {

/// The component of type T of a data object, made on first request: T is
/// built from the data (`T(const Owner&)`) so that it can start from what
/// the data holds (a display window from the value range), and added to the
/// data's components. Later requests give the same component.
template <typename T, typename Owner = Data>
class LazyInstantiatedDataComponent
{
public:
	static T& get(Owner& data)
	{
		if (T* existing = data.components().template get<T>())
			return *existing;
		return *data.components().add(std::make_unique<T>(static_cast<const Owner&>(data)));
	}
	/// The component when present, without making one.
	static T* find(const Owner& data) { return data.components().template get<T>(); }
};

}    // namespace Talvoren
