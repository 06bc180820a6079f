#include "sdk/core/PluginAutoRegistrationGuard.h"
#include "sdk/lib/PluginExport.h"
#include "us/plugin/USPlugin.h"

#include <string>

// The exported entry points: the descriptor the host checks before anything
// else runs, the id it reads before any plug-in object exists, and the creator.
TALVOREN_EXPORT_PLUGIN(Talvoren::US::USPlugin)

namespace Talvoren::US {

// Read by the probe renderer; the convex mesh is for convex geometries.
const std::string probeModelPath = ":/UltrasoundProbeModel.obj";
const std::string probeModelConvexPath = ":/UltrasoundProbeModelConvex.obj";

namespace {

// Lets the platform know the plug-in is present for as long as the library is loaded.
const PluginAutoRegistrationGuard registrationGuard(&USPlugin::id);

}    // namespace

}    // namespace Talvoren::US
