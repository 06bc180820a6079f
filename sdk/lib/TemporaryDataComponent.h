#pragma once

#include "sdk/lib/DataComponentBase.h"

#include <memory>

namespace Talvoren {

/// A component that lives only as long as its data object in this process:
/// caches of GPU objects and the like. It is never stored in files and never
/// copied with its data; cloning, assigning and comparing it are refused.
class TemporaryDataComponent : public DataComponentBase
{
public:
	TemporaryDataComponent() = default;
	TemporaryDataComponent(const TemporaryDataComponent&) = delete;
	TemporaryDataComponent& operator=(const TemporaryDataComponent&) = delete;

	std::string id() const override { return "TemporaryDataComponent"; }
	std::unique_ptr<DataComponentBase> clone() const override { return nullptr; }
	bool assign(const DataComponentBase&) override { return false; }
	bool equals(const DataComponentBase& other) const override { return &other == this; }
	bool isTemporary() const final { return true; }
};

}    // namespace Talvoren
