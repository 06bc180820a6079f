#pragma once

#include "host/CommandLine.h"

#include <iosfwd>
#include <memory>
#include <vector>

namespace Talvoren {
class Algorithm;
class OwningDataList;
class Properties;
}

namespace Talvoren::Host {

/// `talvoren run`: the road of one request, from the command line. Loads the
/// inputs, lets the algorithm's compatibility test look at them, creates and
/// configures the algorithm, computes, and writes what `takeOutput` hands
/// over. The exit status is success only when the algorithm reports success.
/// With --print-config it stops before computing and prints the settings.
class RunCommand
{
public:
	RunCommand(const CommandLine& line, std::ostream& out, std::ostream& err);
	~RunCommand();

	/// Returns the program's exit status (see Host::ExitCode).
	int execute();

	/// Writes "--set" values into a settings tree; "a/b=v" sets b in the
	/// sub-block a (created when missing).
	static void applySetting(Properties& settings, const std::string& key, const std::string& value);

	/// The keys of a settings tree as "--set" writes them ("a/b" for b in block a).
	static std::vector<std::string> settingKeys(const Properties& settings);

private:
	bool loadInputs();
	bool configure(Algorithm& algorithm);
	int writeOutputs(OwningDataList& output);
	int writeChangedInputs();

	const CommandLine& m_line;
	std::ostream& m_out;
	std::ostream& m_err;
	std::vector<std::unique_ptr<OwningDataList>> m_loaded;
};

}    // namespace Talvoren::Host
