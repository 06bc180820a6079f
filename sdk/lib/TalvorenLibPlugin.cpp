/*
 * Passes a plug-in's algorithm, controller and annotation factories on to the registry by moving
 * them, so the plug-in holds none of them after the call.
 */
#include "sdk/lib/TalvorenLibPlugin.h"

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"
#include "sdk/lib/FactoryRegistry.h"

namespace Talvoren {

void TalvorenLibPlugin::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms, std::unique_ptr<AlgorithmControllerFactory> controllers,
	std::unique_ptr<DataAnnotationFactory> annotations)
{
	FactoryRegistry::get().registerFactories(std::move(algorithms), std::move(controllers), std::move(annotations));
}

}    // namespace Talvoren
