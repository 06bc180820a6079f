/*
 * Makes the sweeps' display options known to the factory that the caller passes in.
 */
#include "us/display/SweepDisplayComponents.h"

#include "sdk/lib/DataComponentFactory.h"
#include "us/display/SweepDisplayOptions.h"

namespace Talvoren::US {

void registerSweepDisplayComponents(DataComponentFactory& factory)
{
	factory.registerComponent<SweepDisplayOptions>();
}

}    // namespace Talvoren::US
