#include "tests/host/HostHere.h"

#include "host/Host.h"
#include "sdk/lib/PluginLoader.h"

#include <algorithm>
#include <iostream>
#include <string>

namespace Talvoren::Test {

PluginLoader& hostPluginsHere()
{
	static PluginLoader* plugins = [] {
		auto* loader = new PluginLoader;
		loader->load(PluginLoader::findPlugins(PluginLoader::defaultPluginFolder()), true);
		return loader;
	}();
	return *plugins;
}

ProcessResult runHostHere(const std::vector<std::string>& arguments)
{
	// The plug-ins here are those beside the program, loaded once: a
	// command that names its own, or none, runs the program.
	for (const char* option : {"--plugin", "--no-default-plugins"})
		if (std::find(arguments.begin(), arguments.end(), option) != arguments.end())
		{
			ProcessResult r;
			r.err = std::string("runHostHere: a command with ") + option + " runs the program (runHost).";
			return r;
		}
	PluginLoader& plugins = hostPluginsHere();
	return runHere([&] { return Host::Host(std::cout, std::cerr, plugins).run(arguments); });
}

}    // namespace Talvoren::Test
