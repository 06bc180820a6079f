#include "sdk/lib/PlatformAlgorithmFactory.h"

#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"

#include <mutex>

namespace Talvoren {

PlatformAlgorithmFactory::PlatformAlgorithmFactory() : AlgorithmFactory("Base")
{
	setGuardedCompatibilityTests(true);
	registerAlgorithm<TrackedSharedImageSetPropertiesAlgorithm>("TrackedSharedImageSetProperties", "Data;Tracked Image Set Properties");
}

PlatformAlgorithmFactory::~PlatformAlgorithmFactory() = default;

void PlatformAlgorithmFactory::install()
{
	static std::once_flag once;
	std::call_once(once, [] { FactoryRegistry::get().registerFactories(std::make_unique<PlatformAlgorithmFactory>(), nullptr); });
}

}    // namespace Talvoren
