#include "sdk/lib/PlatformAlgorithmFactory.h"

#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointCorrAlgorithm.h"
#include "sdk/lib/TrackedSharedImageSetPropertiesAlgorithm.h"

#include <mutex>

namespace Talvoren {

// The platform's ids carry their own prefixes ("Base.", "GL.").
PlatformAlgorithmFactory::PlatformAlgorithmFactory() : AlgorithmFactory("")
{
	setGuardedCompatibilityTests(true);
	// Its settings are the same whatever sets it is made on.
	registerAlgorithm<TrackedSharedImageSetPropertiesAlgorithm>("Base.TrackedSharedImageSetProperties", "Data;Tracked Image Set Properties", 0, std::nullopt,
		[] {
			return std::make_unique<SettingsPrototype>(
				OwningDataList(), std::make_unique<TrackedSharedImageSetPropertiesAlgorithm>(std::vector<TrackedSharedImageSet*>{}));
		});
	registerAlgorithm<PointCorrAlgorithm>("GL.PointCorr", "Registration;Point Correspondences");
}

PlatformAlgorithmFactory::~PlatformAlgorithmFactory() = default;

void PlatformAlgorithmFactory::install()
{
	static std::once_flag once;
	std::call_once(once, [] { FactoryRegistry::get().registerFactories(std::make_unique<PlatformAlgorithmFactory>(), nullptr); });
}

}    // namespace Talvoren
