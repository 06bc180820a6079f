#include "us/sweep/SweepDataComponents.h"

#include "sdk/lib/DataComponentFactory.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundMetadata.h"

namespace Talvoren::US {

void registerSweepDataComponents(DataComponentFactory& factory)
{
	factory.registerComponent<FrameGeometryMetadata>();
	factory.registerComponent<UltrasoundMetadata>();
}

}    // namespace Talvoren::US
