#pragma once

namespace Talvoren {
class DataComponentFactory;
}

namespace Talvoren::US {

/// Registers the sweep data model's data components with the platform's
/// factory under their ids ("FrameGeometryMetadata", "UltrasoundMetadata",
/// "FrameGeometry3D", "RawDataComponent" with its older id), so
/// that files and workspaces bring them back. Registering twice is harmless.
/// How sweeps are shown is the display's own component
/// (`registerSweepDisplayComponents`).
void registerSweepDataComponents(DataComponentFactory& factory);

}    // namespace Talvoren::US
