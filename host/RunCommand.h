#pragma once

#include "host/CommandLine.h"
#include "sdk/lib/AlgorithmFactory.h"

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class Algorithm;
class DataList;
class OwningDataList;
class Properties;
}

namespace Talvoren::Host {

/// `talvoren run`: the road of one request, from the command line. Loads the
/// inputs, lets the algorithm's compatibility test look at them, creates and
/// configures the algorithm, computes, and writes what `takeOutput` hands
/// over, or, when it hands over nothing, the inputs it changed in place (one
/// output file per input file, in input order). The exit status is success only when the algorithm reports success.
/// With --print-config it stops before computing and prints the settings;
/// with --help it describes them without needing any input.
///
/// A setting is applied or refused, never passed over: a value that does
/// not convert to what the algorithm reads, or that it refuses whatever the
/// data, is refused before any input is loaded (on the algorithm made
/// without data, when its factory can make it so), and anything the
/// algorithm refuses or clamps while it is configured
/// on the inputs stops the run too, before anything is computed or written.
/// Either way one line per setting names the algorithm, the key and the
/// value, and the exit status is 2.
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

	/// The line that refuses settings an algorithm or operation (`owner`)
	/// does not know: it names them (as paths, "a/b") and every key the
	/// owner takes (`known`).
	/// Why `file` cannot be written as an output (no format the host
	/// writes, a missing or read-only folder, one that takes no file, a
	/// file that cannot be written over); empty when it can.
	static std::string outputFileProblem(const std::string& file);
	/// Whether two paths name one existing file (through links too).
	static bool sameFile(const std::string& a, const std::string& b);
	static std::string unknownSettingsLine(const std::string& owner, const std::vector<std::string>& unknown, const std::vector<std::string>& known);

private:
	/// The settings of --config and --set; false (with a message) when the file cannot be read.
	bool readSettings(Properties& settings);
	int printHelp(const AlgorithmFactory::Descriptor& descriptor);
	/// Configures the algorithm made without data; false (with the lines)
	/// when a key is unknown, a value does not convert, or it is refused
	/// whatever the data (outside a range of the algorithm's own).
	bool acceptsBeforeLoading(const AlgorithmFactory::Descriptor& descriptor, Properties& settings);
	/// --print-config without inputs: the settings of the algorithm made
	/// without data (its defaults, changed by --config and --set).
	int printPrototypeConfig(const AlgorithmFactory::Descriptor& descriptor, Properties& settings);
	bool loadInputs();
	/// False (with the lines) when the algorithm refused a setting.
	bool configure(Algorithm& algorithm, Properties& settings);
	/// Before anything is loaded or computed: an output file whose folder
	/// is missing or not writable, or whose format the host does not write,
	/// and no output file for an algorithm whose results are its changed
	/// inputs. Returns the exit status (success when all is well).
	int checkOutputs(const AlgorithmFactory::Descriptor& descriptor);
	/// Refuses an output file that names an input it would not hold (or
	/// the importer's own file); `resultsAreInputs` when the run as
	/// configured hands its changed inputs back.
	int checkOutputsOverInputs(const AlgorithmFactory::Descriptor& descriptor, const Properties& settings, bool resultsAreInputs);
	/// Refuses a setting that names one of the run's input or output files
	/// (or a data file of one).
	int checkSettingsNamingRunFiles(const Properties& settings);

	/// A file the run reads or writes that the command line does not name:
	/// the separate data file of a MetaImage input, output or importer's
	/// file. `owner` is the output's or input's index (-1 for the importer's file).
	struct RunFile
	{
		std::string path;
		std::string what;    ///< for messages: "the data file of output file 1 (x.mhd)"
		bool written = false;
		int owner = -1;
	};
	std::vector<RunFile> companionFiles(const std::string& location = {}) const;
	/// Refuses a run one of whose outputs' data files is a file the run
	/// reads or another file it writes (an input's data file restored to
	/// its own input excepted), and an output that is an input's data file.
	int checkCompanionFiles(const AlgorithmFactory::Descriptor& descriptor, const Properties& settings, bool resultsAreInputs);
	/// Once configured: the files the algorithm writes beside its results
	/// (a result table) must have a folder that takes them.
	int checkFilesBesideResults(const Algorithm& algorithm);
	/// Why a file cannot be written in its folder; empty when it can.
	static std::string folderProblem(const std::string& file);
	/// Which input file `output` names (0-based), or -1.
	int inputNamedBy(const std::string& output) const;
	int writeOutputs(const DataList& output);
	/// For an algorithm that hands over nothing: each input file's data,
	/// as changed, into the output file of the same position.
	int writeChangedInputs();

	const CommandLine& m_line;
	std::ostream& m_out;
	std::ostream& m_err;
	std::vector<std::unique_ptr<OwningDataList>> m_loaded;
	/// Whether the run as configured hands its changed inputs back (its
	/// class says so, or its settings make it change them in place): only
	/// then may -o files keep the inputs before the results.
	bool m_inputsHandedBack = false;
};

}    // namespace Talvoren::Host
