/*
 * Stores snapshots of data poses as named entries and builds names that no stored entry has yet. A
 * suggested name is not reserved: until an entry is added under it, asking again with an unchanged
 * optimizer returns the same name.
 */
#include "sdk/reg/RegistrationResults.h"

#include "sdk/lib/Data.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/OptimizerNL.h"

#include <algorithm>

namespace Talvoren {

void RegistrationResults::add(const DataList& data, const std::string& name, bool groundTruth, const Properties& settings)
{
	Entry entry;
	entry.name = name;
	entry.groundTruth = groundTruth;
	entry.settings = settings;
	for (Data* d : data)
	{
		// Skipping before the three pushes keeps data, dataNames and poses aligned by index.
		if (!d)
			continue;
		entry.data.push_back(d);
		entry.dataNames.push_back(d->name());
		entry.poses.push_back(d->matrixToWorld());
	}
	m_entries.push_back(std::move(entry));
}

bool RegistrationResultsAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (data.size() != 0)
		return false;
	// A null out only asks whether the data fit, and nothing is allocated.
	if (out)
		*out = new RegistrationResultsAlgorithm();
	return true;
}

std::string RegistrationResultsAlgorithm::suggestedName(const Optimizer* optimizer) const
{
	if (!optimizer)
		return {};
	std::string method = "Optimizer";
	// Other optimizer types keep the generic method name.
	if (const auto* nl = dynamic_cast<const OptimizerNL*>(optimizer))
	{
		switch (nl->type())
		{
			case OptimizerNL::Direct: method = "DIRECT"; break;
			case OptimizerNL::NelderMead: method = "Nelder-Mead"; break;
			case OptimizerNL::Bobyqa: method = "BOBYQA"; break;
			default: method = "NLopt method " + std::to_string(nl->type());
		}
	}
	const int searched = optimizer->numberOfSelected();
	const std::string base = method + ", " + std::to_string(searched) + (searched == 1 ? " parameter" : " parameters");
	const auto taken = [&](const std::string& name) {
		return std::any_of(m_results.entries().begin(), m_results.entries().end(), [&](const RegistrationResults::Entry& e) { return e.name == name; });
	};
	std::string name = base;
	// With the base name and its " (2)" form taken, k reaches 3 and the " (3)" form is returned.
	for (int k = 2; taken(name); ++k)
		name = base + " (" + std::to_string(k) + ")";
	return name;
}

}    // namespace Talvoren
