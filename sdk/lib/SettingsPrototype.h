#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/OwningDataList.h"

#include <memory>

namespace Talvoren {

/// An algorithm made without the user's data, only to list and check its
/// settings before any input is loaded (`talvoren run ID --help`): it is
/// configured and asked for its configuration, never computed. It owns the
/// stand-in data it was made on, which outlives the algorithm.
class SettingsPrototype
{
public:
	SettingsPrototype(OwningDataList standIns, std::unique_ptr<Algorithm> algorithm);
	~SettingsPrototype();
	SettingsPrototype(const SettingsPrototype&) = delete;
	SettingsPrototype& operator=(const SettingsPrototype&) = delete;

	Algorithm& algorithm() { return *m_algorithm; }

private:
	OwningDataList m_standIns;
	std::unique_ptr<Algorithm> m_algorithm;
};

}    // namespace Talvoren
