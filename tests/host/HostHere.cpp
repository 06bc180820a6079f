#include "tests/host/HostHere.h"

#include "host/Host.h"
#include "sdk/lib/PluginLoader.h"
#include "tests/support/TestSupport.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace Talvoren::Test {

namespace {

std::string hostHereRead(const std::filesystem::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream text;
	text << in.rdbuf();
	return text.str();
}

}    // namespace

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
	ProcessResult r;
	std::string escaped;
	// The plug-ins here are those beside the program, loaded once: a
	// command that names its own, or none, runs the program.
	for (const char* option : {"--plugin", "--no-default-plugins"})
		if (std::find(arguments.begin(), arguments.end(), option) != arguments.end())
		{
			r.err = std::string("runHostHere: a command with ") + option + " runs the program (runHost).";
			return r;
		}
	PluginLoader& plugins = hostPluginsHere();
	TemporaryDirectory folder;
	const std::filesystem::path outPath = folder / "out";
	const std::filesystem::path errPath = folder / "err";
	std::cout.flush();
	std::cerr.flush();
	std::fflush(stdout);
	std::fflush(stderr);
	const int savedOut = ::dup(1);
	const int savedErr = ::dup(2);
	const int outFile = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	const int errFile = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
	if (savedOut >= 0 && savedErr >= 0 && outFile >= 0 && errFile >= 0 && ::dup2(outFile, 1) == 1 && ::dup2(errFile, 2) == 2)
	{
		// The program would end on an exception: here the streams are
		// given back first, and the test fails with it.
		try
		{
			Host::Host host(std::cout, std::cerr, plugins);
			r.exitCode = host.run(arguments);
		}
		catch (const std::exception& e)
		{
			escaped = e.what();
		}
		catch (...)
		{
			escaped = "an exception of unknown type";
		}
		std::cout.flush();
		std::cerr.flush();
		std::fflush(stdout);
		std::fflush(stderr);
	}
	for (const int fd : {outFile, errFile})
		if (fd >= 0)
			::close(fd);
	if (savedOut >= 0)
	{
		::dup2(savedOut, 1);
		::close(savedOut);
	}
	if (savedErr >= 0)
	{
		::dup2(savedErr, 2);
		::close(savedErr);
	}
	r.out = hostHereRead(outPath);
	r.err = hostHereRead(errPath);
	if (!escaped.empty())
	{
		r.exitCode = -1;
		r.err += "runHostHere: the command ended on an uncaught exception: " + escaped + "\n";
	}
	return r;
}

}    // namespace Talvoren::Test
