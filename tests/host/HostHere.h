#pragma once

#include "tests/host/HostProcess.h"

#include <string>
#include <vector>

namespace Talvoren {
class PluginLoader;
}

namespace Talvoren::Test {

/// The plug-ins of the host run in this process: those installed beside the
/// test program (the built ones, as `talvoren` finds them), loaded at the
/// first call and kept for the rest of the process.
PluginLoader& hostPluginsHere();

/// Carries out the command line in this process, as `talvoren` does, its
/// standard output and error taken from file descriptors 1 and 2 for the
/// call; the plug-ins load once per process (`hostPluginsHere`). For commands
/// that end in a refusal or a short run: a table of them costs one process
/// start and one leak check in all instead of one each. The sanitizers check
/// the commands all the same, and what they leak is reported when the test
/// program ends. Not for `--plugin` or `--no-default-plugins`, which choose
/// other plug-ins than those loaded here: such commands run the program
/// (`runHost`); here they end with status -1 and say so.
ProcessResult runHostHere(const std::vector<std::string>& arguments);

}    // namespace Talvoren::Test
