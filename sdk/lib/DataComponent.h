#pragma once

#include "sdk/lib/DataComponentBase.h"

#include <concepts>
#include <memory>

namespace Talvoren {

/// Base of a concrete component class T: supplies `clone`, `assign` and
/// `equals` from T's copy constructor, copy assignment and `operator==`.
/// T gives its `id`. A class without `operator==` compares unequal to every
/// other instance unless it overrides `equals`.
template <typename T>
class DataComponent : public DataComponentBase
{
public:
	std::unique_ptr<DataComponentBase> clone() const override { return std::make_unique<T>(static_cast<const T&>(*this)); }

	bool assign(const DataComponentBase& other) override
	{
		if (&other == this)
			return true;
		static_cast<T&>(*this) = static_cast<const T&>(other);
		return true;
	}

	bool equals(const DataComponentBase& other) const override
	{
		if constexpr (std::equality_comparable<T>)
			return static_cast<const T&>(*this) == static_cast<const T&>(other);
		else
			return &other == this;
	}
};

}    // namespace Talvoren
