/*
 * Joins two name tables to two sets of bindings. The constructor registers the data panels once,
 * while create looks up an algorithm's panel on each call. In both, the table sets the order and a
 * name without a binding is skipped silently.
 */
#include "us/plugin/USAlgorithmControllerFactory.h"

namespace Talvoren::US {

USAlgorithmControllerFactory::USAlgorithmControllerFactory() : USAlgorithmControllerFactory(builtPanels(), builtDataPanels()) {}

USAlgorithmControllerFactory::USAlgorithmControllerFactory(Bindings bindings, const DataBindings& dataBindings)
	: AlgorithmControllerFactory("US"), m_bindings(std::move(bindings))
{
	for (std::string_view name : usDataControllerNames())
		if (auto binding = dataBindings.find(name); binding != dataBindings.end())
			binding->second(*this, std::string(name));
}

USAlgorithmControllerFactory::~USAlgorithmControllerFactory() = default;

std::unique_ptr<AlgorithmController> USAlgorithmControllerFactory::create(Algorithm* algorithm) const
{
	if (!algorithm)
		return nullptr;
	for (const USControllerRow& row : usControllerTable())
	{
		auto binding = m_bindings.find(row.algorithmClass);
		if (binding == m_bindings.end())
			continue;
		// A matcher that answers with a null panel has still decided: the caller gets null and
		// later rows are not tried.
		if (auto decided = binding->second(algorithm))
			return std::move(*decided);
	}
	return nullptr;
}

}    // namespace Talvoren::US
