/*
 * Keeps the data panels one factory offers and picks among them by running each entry's creator
 * function on the data. Registration fills the entry list and the type map together, after the
 * short name was compared with the panels here and in the registry's other factories. One creator
 * serves both listing and creation: the requested name and the out pointer decide whether it only
 * tests the data or also builds a panel.
 */
#include "sdk/lib/AlgorithmControllerFactory.h"

#include "sdk/lib/FactoryRegistry.h"

#include <algorithm>
#include <cctype>

namespace Talvoren {

namespace {

std::string lowerShortName(const std::string& fullName)
{
	std::string name = AlgorithmUtils::parseAlgorithmName(fullName);
	// The unsigned char parameter matters: std::tolower is undefined for negative values, which a
	// plain char can hold for non-ASCII bytes.
	std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::tolower(c)); });
	return name;
}

}    // namespace

AlgorithmControllerFactory::AlgorithmControllerFactory(std::string name) : m_name(std::move(name)) {}

AlgorithmControllerFactory::~AlgorithmControllerFactory() = default;

std::unique_ptr<AlgorithmController> AlgorithmControllerFactory::create(Algorithm*) const
{
	return nullptr;
}

std::vector<std::string> AlgorithmControllerFactory::compatibleDataControllers(const DataList& data) const
{
	std::vector<std::string> result;
	for (const auto& entry : m_dataControllers)
		if (std::string name = entry.creator(data, {}, nullptr); !name.empty())
			result.push_back(std::move(name));
	return result;
}

std::unique_ptr<DataController> AlgorithmControllerFactory::createDataController(const DataList& data, const std::string& name) const
{
	// An entry with another name still tests the data but leaves `created` null, as does a
	// matching panel that refuses the data; the loop then moves on to the next entry.
	for (const auto& entry : m_dataControllers)
	{
		DataController* created = nullptr;
		entry.creator(data, name, &created);
		if (created)
			return std::unique_ptr<DataController>(created);
	}
	return nullptr;
}

std::vector<std::string> AlgorithmControllerFactory::dataControllerNames() const
{
	std::vector<std::string> names;
	for (const auto& entry : m_dataControllers)
		names.push_back(entry.name);
	return names;
}

std::string AlgorithmControllerFactory::dataControllerName(std::type_index type) const
{
	auto it = m_dataControllerTypes.find(type);
	return it == m_dataControllerTypes.end() ? std::string() : it->second;
}

bool AlgorithmControllerFactory::isDataControllerNameTaken(const std::string& fullName) const
{
	// Only last components are compared, in lower case: "A;Viewer" and "B;VIEWER" both become
	// "viewer" and clash.
	const std::string wanted = lowerShortName(fullName);
	auto offers = [&](const AlgorithmControllerFactory& factory) {
		const auto names = factory.dataControllerNames();
		return std::any_of(names.begin(), names.end(), [&](const std::string& n) { return lowerShortName(n) == wanted; });
	};
	// Asking this factory directly makes the check work even before the registry knows it; the
	// search below then skips it.
	if (offers(*this))
		return true;
	const auto factories = FactoryRegistry::get().getAlgorithmControllerFactories();
	return std::any_of(factories.begin(), factories.end(), [&](const AlgorithmControllerFactory* f) { return f != this && offers(*f); });
}

}    // namespace Talvoren
