#pragma once

namespace Talvoren {
class DataComponentFactory;
}

namespace Talvoren::US {

/// Registers the sweep display's data components with the platform's factory
/// under their ids ("SweepDisplayOptions"), so that files and workspaces
/// bring back how each sweep was shown. Registering twice is harmless.
void registerSweepDisplayComponents(DataComponentFactory& factory);

}    // namespace Talvoren::US
