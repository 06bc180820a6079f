#pragma once

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"
#include "sdk/lib/PluginBase.h"

#include <memory>

namespace Talvoren {

/// Base of plug-ins built on the main library: adds the one way to hand
/// algorithm and controller factories to the platform.
class TalvorenLibPlugin : public PluginBase
{
public:
	TalvorenLibPlugin() = default;
	~TalvorenLibPlugin() override = default;

protected:
	/// Hands the factories to the platform's registry, which owns them from
	/// then on (for the rest of the process). Any of them may be null.
	void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms,
		std::unique_ptr<AlgorithmControllerFactory> controllers,
		std::unique_ptr<DataAnnotationFactory> annotations = nullptr);
};

}    // namespace Talvoren
