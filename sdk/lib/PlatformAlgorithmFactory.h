#pragma once

#include "sdk/lib/AlgorithmFactory.h"

namespace Talvoren {

/// The algorithms of the platform itself, offered beside those of the
/// plug-ins under the factory name "Base" ("Base.TrackedSharedImageSetProperties",
/// menu "Data;Tracked Image Set Properties"). Applications install it once
/// with `install` before loading plug-ins.
class PlatformAlgorithmFactory : public AlgorithmFactory
{
public:
	PlatformAlgorithmFactory();
	~PlatformAlgorithmFactory() override;

	/// Hands a factory to the registry the first time it is called in the process.
	static void install();
};

}    // namespace Talvoren
