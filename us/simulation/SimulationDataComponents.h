#pragma once

namespace Talvoren {
class DataComponentFactory;
}

namespace Talvoren::US {

/// Makes the simulation's data components known to files and workspaces.
void registerSimulationDataComponents(DataComponentFactory& factory);

}    // namespace Talvoren::US
