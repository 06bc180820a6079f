/*
 * Maps a platform algorithm to a new panel through a list of matchers and registers that mapping
 * once per process.
 */
#include "sdk/gui/PlatformControllerFactory.h"

#include "sdk/gui/DescriptorsRegistrationController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"

#include <mutex>

namespace Talvoren {

PlatformControllerFactory::PlatformControllerFactory() : AlgorithmControllerFactory("Base")
{
	m_matchers = {
		own<DescriptorsRegistrationAlgorithm>([](DescriptorsRegistrationAlgorithm* a) { return new DescriptorsRegistrationController(a); }),
	};
}

PlatformControllerFactory::~PlatformControllerFactory() = default;

std::unique_ptr<AlgorithmController> PlatformControllerFactory::create(Algorithm* algorithm) const
{
	if (!algorithm)
		return nullptr;
	// The first matcher that decides ends the search; null comes back for a null algorithm or one
	// that no matcher takes.
	for (const Matcher& matcher : m_matchers)
		if (auto decided = matcher(algorithm))
			return std::move(*decided);
	return nullptr;
}

void PlatformControllerFactory::install()
{
	static std::once_flag once;
	// Concurrent callers wait here until the first has finished, so the registry gets one factory,
	// which it then owns.
	std::call_once(once, [] { FactoryRegistry::get().registerFactories(nullptr, std::make_unique<PlatformControllerFactory>()); });
}

}    // namespace Talvoren
