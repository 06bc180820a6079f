/*
 * Teaches the data component factory which classes to build for the ids found in stored sweeps. An
 * id without an entry here could not be brought back through this registration, so a new component
 * needs its own line.
 */
#include "us/sweep/SweepDataComponents.h"

#include "sdk/lib/DataComponentFactory.h"
#include "us/sweep/FrameGeometry3D.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/RawDataComponent.h"
#include "us/sweep/UltrasoundMetadata.h"

namespace Talvoren::US {

void registerSweepDataComponents(DataComponentFactory& factory)
{
	factory.registerComponent<FrameGeometryMetadata>();
	factory.registerComponent<UltrasoundMetadata>();
	factory.registerComponent<FrameGeometry3D>();
	factory.registerComponent<RawDataComponent>();
	// Older files stored raw data under the component's former id.
	factory.registerAlias("UltrasoundRawDataComponent", "RawDataComponent");
}

}    // namespace Talvoren::US
