/*
 * Registers the acoustic parameter component by its type with the factory passed in, and keeps no
 * state.
 */
#include "us/simulation/SimulationDataComponents.h"

#include "sdk/lib/DataComponentFactory.h"
#include "us/simulation/AcousticParametersDataComponent.h"

namespace Talvoren::US {

void registerSimulationDataComponents(DataComponentFactory& factory)
{
	factory.registerComponent<AcousticParametersDataComponent>();
}

}    // namespace Talvoren::US
