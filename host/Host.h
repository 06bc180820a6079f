#pragma once

#include "host/CommandLine.h"
#include "sdk/lib/PluginLoader.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::Host {

/// The program `talvoren`: loads the plug-ins and carries out one command.
class Host
{
public:
	/// Exit statuses of the program.
	enum ExitCode : int
	{
		Success = 0,
		AlgorithmFailed = 1,    ///< the algorithm ran and reported a failure
		UsageError = 2,         ///< the command line is malformed, or the algorithm refused a setting
		InputError = 3,         ///< a plug-in, input file, settings file or algorithm could not be used
		OutputError = 4,        ///< results could not be written
		Interrupted = 130       ///< the user interrupted the computation (Ctrl-C)
	};

	Host(std::ostream& out, std::ostream& err);
	/// A host whose plug-ins load into `plugins`, which the caller keeps:
	/// plug-ins already there stay and are not loaded again, so that one
	/// process can carry out many commands (the host's tests do).
	Host(std::ostream& out, std::ostream& err, PluginLoader& plugins);
	~Host();
	Host(const Host&) = delete;
	Host& operator=(const Host&) = delete;

	/// Runs the command the arguments (without the program name) describe.
	int run(const std::vector<std::string>& arguments);

private:
	bool loadPlugins(const CommandLine& line);
	int list(const CommandLine& line);

	std::ostream& m_out;
	std::ostream& m_err;
	std::unique_ptr<PluginLoader> m_ownPlugins;
	PluginLoader& m_plugins;
};

}    // namespace Talvoren::Host
