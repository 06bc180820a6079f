// A plug-in built for another host version: the loader must refuse it
// without creating its plug-in object.
#include "sdk/lib/PluginExport.h"

#include <cstdlib>

TALVOREN_PLUGIN_API const char* talvorenPluginDescriptor;
const char* talvorenPluginDescriptor =
	TALVOREN_PLUGIN_MAGIC "|hostversion=4.4.0|buildflags=" TALVOREN_PLUGIN_BUILD_FLAGS "|pluginversion=";

TALVOREN_PLUGIN_API const char* talvorenPluginId()
{
	return "Talvoren.TestMismatched";
}

TALVOREN_PLUGIN_API Talvoren::PluginBase* talvorenCreatePlugin()
{
	std::abort();    // never reached: the descriptor check comes first
}
