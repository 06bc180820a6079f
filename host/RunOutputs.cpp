#include "host/RunCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "sdk/lib/DataIO.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/FilesBesideResults.h"
#include "sdk/lib/OwningDataList.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <ostream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// Where `talvoren run` writes what a run hands over: the output files are
// matched to it by their number alone, so that the command line says where
// everything goes before the run, and a number that fits nothing is refused
// before anything is read or computed wherever the algorithm says how many
// results it hands over.

namespace Talvoren::Host {

namespace {

enum class OutputMatch
{
	AllInOne,
	OnePerResult,
	EveryFile,
	InputsThenResults,
	ChangedInputs,
	None
};

/// Whether the files differ in their extension only (`-o x.mha -o x.tvf`).
bool oneNameSeveralFormats(const std::vector<std::string>& files)
{
	for (const std::string& file : files)
		if (std::filesystem::path(file).replace_extension() != std::filesystem::path(files.front()).replace_extension())
			return false;
	return true;
}

/// Which rule `given` output files follow for `produced` results of a run
/// on `inputs` input files: all results into a single file; one result per
/// file; a single result into files that differ only in their format; for
/// a run that hands its changed inputs back (`inputsHandedBack`), each
/// input file's data first, in input order, then the results; for a run
/// that hands over nothing, its inputs as changed, one file each. Anything
/// else fits nothing: a guess would write one thing into files meant for
/// another and lose what the user asked to keep (an unchanged copy of the
/// input where a second result was meant).
OutputMatch matchOutputs(int given, int produced, int inputs, bool oneName, bool inputsHandedBack)
{
	if (produced == 0)
		return given == inputs && inputs > 0 ? OutputMatch::ChangedInputs : OutputMatch::None;
	if (given == 1)
		return OutputMatch::AllInOne;
	if (given == produced)
		return OutputMatch::OnePerResult;
	if (produced == 1 && oneName)
		return OutputMatch::EveryFile;
	if (given == inputs + produced && inputsHandedBack)
		return OutputMatch::InputsThenResults;
	return OutputMatch::None;
}

/// The numbers of output files `matchOutputs` takes, in words.
std::string acceptedOutputCounts(int produced, int inputs, bool inputsHandedBack)
{
	if (produced == 0)
		return fmt::format("one file for each input file, in input order ({} -o FILE)", inputs);
	std::string out = produced == 1 ? "one file, files of one name in several formats (-o x.mha -o x.tvf)"
	                                : fmt::format("one file for all results, one for each result ({})", produced);
	if (inputs > 0 && inputsHandedBack)
		out += fmt::format(", or, to keep the {} changed input file{} as well, one for each input file in input order followed by one for each result ({})",
			inputs, inputs == 1 ? "" : "s", inputs + produced);
	return out;
}

/// Whether two paths name one file (through links too); false when either does not exist.
bool sameFile(const std::string& a, const std::string& b)
{
	std::error_code error;
	return std::filesystem::equivalent(a, b, error) && !error;
}

/// Where a path leads, for a file that may not exist yet: links are
/// followed, also one whose target is still to be written.
std::filesystem::path placeOf(const std::string& file, std::error_code& error)
{
	namespace fs = std::filesystem;
	fs::path path = fs::absolute(file, error);
	if (error)
		return path;
	for (int hops = 0; hops < 40; ++hops)
	{
		// A path that does not exist is no link: that is no error here.
		std::error_code ignored;
		if (!fs::is_symlink(fs::symlink_status(path, ignored)))
			break;
		const fs::path target = fs::read_symlink(path, ignored);
		if (ignored)
			break;
		path = target.is_absolute() ? target : path.parent_path() / target;
	}
	return fs::weakly_canonical(path, error);
}

/// Whether two paths, of which either may not exist yet, lead to one place.
bool samePlace(const std::string& a, const std::string& b)
{
	if (sameFile(a, b))
		return true;
	std::error_code errorA, errorB;
	const std::filesystem::path pa = placeOf(a, errorA), pb = placeOf(b, errorB);
	return !errorA && !errorB && pa == pb;
}

/// Every value in the tree with the path of its key ("block/key").
void collectValues(const Properties& settings, const std::string& prefix, std::vector<std::pair<std::string, std::string>>& values)
{
	for (const std::string& key : settings.paramKeys())
		if (std::optional<std::string> text = settings.paramText(key); text && !text->empty())
			values.emplace_back(prefix + key, *text);
	for (const Properties* block : settings.subPropertiesList())
		collectValues(*block, prefix + block->name() + "/", values);
}

/// Why `folder` cannot take a new file, found by making one there: the
/// permission bits do not tell for a superuser, nor for a read-only mount
/// or a file system that takes no files; empty when it can.
std::string folderRefusesFiles(const std::filesystem::path& folder)
{
	// The probe changes the folder's times; they are put back, so that a
	// refused run leaves the folder as it found it (backups, make).
	struct stat before = {};
	const bool known = ::stat(folder.c_str(), &before) == 0;
	std::string probe = (folder / ".talvoren-write-check-XXXXXX").string();
	const int fd = ::mkstemp(probe.data());
	if (fd < 0)
		return std::strerror(errno);
	::close(fd);
	::unlink(probe.c_str());
	if (known)
	{
		const struct timespec times[2] = {before.st_atim, before.st_mtim};
		::utimensat(AT_FDCWD, folder.c_str(), times, 0);
	}
	return {};
}

}    // namespace

int RunCommand::inputNamedBy(const std::string& output) const
{
	for (size_t i = 0; i < m_line.inputs.size(); ++i)
		if (sameFile(output, m_line.inputs[i]))
			return int(i);
	return -1;
}

int RunCommand::checkOutputsOverInputs(const AlgorithmFactory::Descriptor& descriptor, const Properties& settings, bool resultsAreInputs)
{
	// A file written over an input it does not hold loses that input, and
	// with it the recording or the scan the user came with: only an input's
	// own data, changed, goes back into its own file.
	const int given = int(m_line.outputs.size()), inputs = int(m_line.inputs.size());
	std::string location;
	if (descriptor.isIo)
		settings.param("location", location);
	for (int j = 0; j < given; ++j)
	{
		const std::string& file = m_line.outputs[size_t(j)];
		std::string problem;
		if (!location.empty() && sameFile(file, location))
			problem = "it is the file the importer reads (location)";
		else if (const int i = inputNamedBy(file); i >= 0 && i != j)
			problem = fmt::format("it is input file {} of the run, and output file {} takes {}", i + 1, j + 1,
				j < inputs ? fmt::format("input {}'s data", j + 1) : std::string("a result"));
		else if (i == j && !resultsAreInputs && given <= inputs)
			problem = fmt::format("it is an input of the run, and {} hands over results of its own, which would replace it", descriptor.id);
		if (!problem.empty())
		{
			m_err << fmt::format("talvoren: Will not write {}: {}; write to another file. Nothing was computed.\n", file, problem);
			return Host::UsageError;
		}
	}
	return Host::Success;
}

std::string RunCommand::outputFileProblem(const std::string& file)
{
	namespace fs = std::filesystem;
	const fs::path path(file);
	if (!DataIO::canSave(path))
		return fmt::format("{} no format the host writes (.tvf, .mha, .mhd, .obj, .png, .ply or one a plug-in adds)",
			path.extension().empty() ? std::string("without an extension it names") : fmt::format("its extension \"{}\" names", path.extension().string()));
	return folderProblem(file);
}

bool RunCommand::sameFile(const std::string& a, const std::string& b) { return Talvoren::Host::sameFile(a, b); }

int RunCommand::checkSettingsNamingRunFiles(const Properties& settings)
{
	// A setting that names a file the run writes beside its results (a
	// statistics or result table, an export) must name none of the files
	// the run reads or writes: written there, it would replace the input,
	// or the result and the table would take each other's place.
	std::vector<std::pair<std::string, std::string>> values;
	collectValues(settings, "", values);
	const std::vector<RunFile> companions = values.empty() ? std::vector<RunFile>() : companionFiles();
	for (const auto& [key, value] : values)
	{
		std::string what;
		for (size_t i = 0; i < m_line.inputs.size() && what.empty(); ++i)
			if (sameFile(value, m_line.inputs[i]))
				what = fmt::format("input file {} of the run", i + 1);
		for (size_t j = 0; j < m_line.outputs.size() && what.empty(); ++j)
			if (samePlace(value, m_line.outputs[j]))
				what = fmt::format("output file {} of the run", j + 1);
		for (const RunFile& file : companions)
			if (what.empty() && (file.written ? samePlace(value, file.path) : sameFile(value, file.path)))
				what = file.what;
		if (!what.empty())
		{
			m_err << fmt::format("talvoren: The setting \"{}\" names {}, which is {}: a file the run writes there would take its place. Give "
			                     "another file. Nothing was computed.\n",
				key, value, what);
			return Host::UsageError;
		}
	}
	return Host::Success;
}

std::vector<RunCommand::RunFile> RunCommand::companionFiles(const std::string& location) const
{
	std::vector<RunFile> files;
	for (size_t j = 0; j < m_line.outputs.size(); ++j)
		for (const std::filesystem::path& companion : DataIO::companionsWritten(m_line.outputs[j]))
			files.push_back({companion.string(), fmt::format("the data file of output file {} ({})", j + 1, m_line.outputs[j]), true, int(j)});
	for (size_t i = 0; i < m_line.inputs.size(); ++i)
		for (const std::filesystem::path& companion : DataIO::companionsRead(m_line.inputs[i]))
			files.push_back({companion.string(), fmt::format("the data file {} of input file {} ({})", companion.string(), i + 1, m_line.inputs[i]), false,
				int(i)});
	if (!location.empty())
		for (const std::filesystem::path& companion : DataIO::companionsRead(location))
			files.push_back({companion.string(), fmt::format("the data file {} of the file the importer reads (location {})", companion.string(), location),
				false, -1});
	return files;
}

int RunCommand::checkCompanionFiles(const AlgorithmFactory::Descriptor& descriptor, const Properties& settings, bool resultsAreInputs)
{
	// Formats that keep their pixels in a second file (a MetaImage header
	// and its ".raw") read and write more files than the command line
	// names: an output's data file written over an input's, or over
	// another output, loses it as surely as the named file would.
	std::string location;
	if (descriptor.isIo)
		settings.param("location", location);
	const std::vector<RunFile> companions = companionFiles(location);
	const auto refuse = [this](const std::string& file, const std::string& what, const std::string& other) {
		m_err << fmt::format("talvoren: Will not write {}, {}: it is {}; write to another file. Nothing was computed.\n", file, what, other);
		return Host::UsageError;
	};
	for (const RunFile& written : companions)
	{
		if (!written.written)
			continue;
		const std::string& what = written.what;
		for (size_t k = 0; k < m_line.outputs.size(); ++k)
			if (int(k) != written.owner && samePlace(written.path, m_line.outputs[k]))
				return refuse(written.path, what, fmt::format("output file {} of the run", k + 1));
		for (const RunFile& other : companions)
		{
			if (&other == &written || (other.written && other.owner == written.owner))
				continue;
			if (other.written ? !samePlace(written.path, other.path) : !sameFile(written.path, other.path))
				continue;
			// An input's own data, changed, goes back into its own files.
			if (!other.written && other.owner == written.owner && resultsAreInputs && sameFile(m_line.outputs[size_t(written.owner)],
				m_line.inputs[size_t(other.owner)]))
				continue;
			return refuse(written.path, what, other.what);
		}
		for (size_t i = 0; i < m_line.inputs.size(); ++i)
			if (sameFile(written.path, m_line.inputs[i]))
				return refuse(written.path, what, fmt::format("input file {} of the run", i + 1));
		if (!location.empty() && sameFile(written.path, location))
			return refuse(written.path, what, "the file the importer reads (location)");
	}
	// An output named after an input's data file.
	for (size_t j = 0; j < m_line.outputs.size(); ++j)
		for (const RunFile& read : companions)
			if (!read.written && sameFile(m_line.outputs[j], read.path))
			{
				m_err << fmt::format("talvoren: Will not write {}: it is {}; write to another file. Nothing was computed.\n", m_line.outputs[j], read.what);
				return Host::UsageError;
			}
	return Host::Success;
}

int RunCommand::checkFilesBesideResults(const Algorithm& algorithm)
{
	// A result table or a statistics file is written after the run: a
	// folder that cannot take it is found now, as for -o, and not after
	// minutes of work.
	const auto* beside = dynamic_cast<const FilesBesideResults*>(&algorithm);
	for (const FilesBesideResults::File& file : beside ? beside->filesBesideResults() : std::vector<FilesBesideResults::File>())
	{
		// Only spaces name no file a user could find again: a slip of the
		// setting, not a wish to keep the table.
		if (file.path.find_first_not_of(" \t\n\r\f\v") == std::string::npos)
		{
			m_err << fmt::format("talvoren: The setting \"{}\" names no file: its value \"{}\" is blank. Leave it empty to write no file, or name one. "
			                     "Nothing was computed.\n",
				file.setting, file.path);
			return Host::UsageError;
		}
		if (const std::string problem = folderProblem(file.path); !problem.empty())
		{
			m_err << fmt::format("talvoren: Cannot write {} (the setting \"{}\"): {}. Nothing was computed.\n", file.path, file.setting, problem);
			return Host::OutputError;
		}
	}
	return Host::Success;
}

std::string RunCommand::folderProblem(const std::string& file)
{
	namespace fs = std::filesystem;
	const fs::path path(file);
	const fs::path folder = path.parent_path().empty() ? fs::path(".") : path.parent_path();
	std::error_code error;
	if (fs::is_directory(path, error))
		return "it is a folder";
	if (!fs::exists(folder, error))
		return fmt::format("the folder {} does not exist", folder.string());
	if (!fs::is_directory(folder, error))
		return fmt::format("{} is not a folder", folder.string());
	if (::access(folder.c_str(), W_OK) != 0)
		return fmt::format("the folder {} cannot be written to", folder.string());
	if (const std::string why = folderRefusesFiles(folder); !why.empty())
		return fmt::format("the folder {} takes no new file ({})", folder.string(), why);
	if (fs::exists(path, error) && ::access(path.c_str(), W_OK) != 0)
		return "the file exists and cannot be written over";
	return {};
}

int RunCommand::checkOutputs(const AlgorithmFactory::Descriptor& descriptor)
{
	// What can be known before the run is checked before it: a run of
	// minutes must not end in a refusal it could have begun with.
	const int given = int(m_line.outputs.size()), inputs = int(m_line.inputs.size());
	// Two names for one file (the same name twice, "./x.tvf", a link): the
	// file written last would replace the other, and a run that says it kept
	// two results would have kept one.
	for (int j = 0; j < given; ++j)
		for (int k = j + 1; k < given; ++k)
			if (samePlace(m_line.outputs[size_t(j)], m_line.outputs[size_t(k)]))
			{
				m_err << fmt::format("talvoren: Output files {} and {} ({} and {}) name one file: the one written last would replace the other. "
				                     "Give each output a file of its own. Nothing was computed.\n",
					j + 1, k + 1, m_line.outputs[size_t(j)], m_line.outputs[size_t(k)]);
				return Host::UsageError;
			}
	if (given == 0 && descriptor.resultsAreChangedInputs && inputs > 0)
	{
		m_err << fmt::format("talvoren: {} hands over no data: its results are its inputs, changed; give one output file for each input, in "
		                     "input order ({} -o FILE), to keep them. Nothing was computed.\n",
			descriptor.id, inputs);
		return Host::UsageError;
	}
	if (given == 0 && descriptor.resultCount > 0)
	{
		m_err << fmt::format("talvoren: {} hands over {} result{}; give -o FILE to keep {}. Nothing was computed.\n", descriptor.id,
			descriptor.resultCount, descriptor.resultCount == 1 ? "" : "s", descriptor.resultCount == 1 ? "it" : "them");
		return Host::UsageError;
	}
	// Where the algorithm says how many results it hands over (none, for
	// most of those that change their inputs), the files' number can be
	// judged now, before minutes of work that could not be kept. A run
	// without inputs (a generator) has only its results to write: a file
	// more than they fill would hold a copy of another.
	if (given > 0 && (inputs > 0 || descriptor.resultCount > 0) && descriptor.resultCount >= 0 &&
		matchOutputs(given, descriptor.resultCount, inputs, oneNameSeveralFormats(m_line.outputs), descriptor.resultsAreChangedInputs) == OutputMatch::None)
	{
		const std::string what = descriptor.resultCount == 0
			? fmt::format("hands over no data but changes its {} input file{} in place", inputs, inputs == 1 ? "" : "s")
			: fmt::format("hands over {} result{}", descriptor.resultCount, descriptor.resultCount == 1 ? "" : "s");
		m_err << fmt::format("talvoren: {} {}, but {} output file{} {} given; give {}. Nothing was computed.\n", descriptor.id, what, given,
			given == 1 ? "" : "s", given == 1 ? "was" : "were", acceptedOutputCounts(descriptor.resultCount, inputs, descriptor.resultsAreChangedInputs));
		return Host::UsageError;
	}
	for (const std::string& file : m_line.outputs)
	{
		if (const std::string problem = outputFileProblem(file); !problem.empty())
		{
			m_err << fmt::format("talvoren: Cannot write {}: {}. Nothing was computed.\n", file, problem);
			return Host::OutputError;
		}
	}
	return Host::Success;
}

int RunCommand::writeOutputs(const DataList& output)
{
	const auto& files = m_line.outputs;
	const int produced = output.size();
	if (files.empty())
	{
		// A script must not take a run whose results went nowhere for one that kept them.
		if (produced > 0)
		{
			m_err << fmt::format("talvoren: The algorithm produced {} result{}, and none was written: give -o FILE to keep {}.\n", produced,
				produced == 1 ? "" : "s", produced == 1 ? "it" : "them");
			return Host::UsageError;
		}
		return Host::Success;
	}
	if (produced == 0)
		return writeChangedInputs();
	// Each file takes one thing, by the rules of `matchOutputs`; the check
	// before the run knew the count only when the algorithm declares it.
	const int inputs = int(m_loaded.size());
	const int given = int(files.size());
	const OutputMatch match = matchOutputs(given, produced, inputs, oneNameSeveralFormats(files), m_inputsHandedBack);
	if (match == OutputMatch::None)
	{
		m_err << fmt::format("talvoren: The algorithm produced {} result{}, but {} output files were given; give {}. Nothing was written.\n", produced,
			produced == 1 ? "" : "s", given, acceptedOutputCounts(produced, inputs, m_inputsHandedBack));
		return Host::OutputError;
	}
	// The check before the run could not know every count: what goes into
	// each file is known only now, and a result never replaces an input.
	for (int j = 0; j < given; ++j)
	{
		const int holds = match == OutputMatch::InputsThenResults && j < inputs ? j : -1;
		if (const int named = inputNamedBy(files[size_t(j)]); named >= 0 && named != holds)
		{
			m_err << fmt::format("talvoren: Will not write {}: it is input file {} of the run and would take {}; nothing was written.\n",
				files[size_t(j)], named + 1, holds >= 0 ? fmt::format("input {}'s data", holds + 1) : std::string("a result"));
			return Host::OutputError;
		}
	}
	try
	{
		switch (match)
		{
			case OutputMatch::AllInOne:
				DataFiles::save(output, files.front());
				break;
			case OutputMatch::EveryFile:
				for (const std::string& file : files)
					DataFiles::save(output, file);
				break;
			case OutputMatch::OnePerResult:
				for (int i = 0; i < produced; ++i)
					DataFiles::save(DataList{output[i]}, files[size_t(i)]);
				break;
			case OutputMatch::InputsThenResults:
				for (int i = 0; i < inputs; ++i)
				{
					DataList changed;
					for (Data* d : *m_loaded[size_t(i)])
						changed.add(d);
					DataFiles::save(changed, files[size_t(i)]);
				}
				for (int i = 0; i < produced; ++i)
					DataFiles::save(DataList{output[i]}, files[size_t(inputs + i)]);
				break;
			case OutputMatch::ChangedInputs:
			case OutputMatch::None:
				break;
		}
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::OutputError;
	}
	return Host::Success;
}

int RunCommand::writeChangedInputs()
{
	// An algorithm that hands over nothing changed its inputs in place (a
	// sweep's tracking, say): those are what a user asks to keep.
	const auto& files = m_line.outputs;
	if (m_loaded.empty())
	{
		m_err << "talvoren: The algorithm produced no data, so nothing was written.\n";
		return Host::OutputError;
	}
	if (files.size() != m_loaded.size())
	{
		m_err << fmt::format("talvoren: The algorithm hands over no data but works on its {} input{} in place; give one output file for each input, "
							 "in input order ({} given), to keep the changed input{}.\n",
			m_loaded.size(), m_loaded.size() == 1 ? "" : "s", files.size(), m_loaded.size() == 1 ? "" : "s");
		return Host::OutputError;
	}
	try
	{
		for (size_t i = 0; i < files.size(); ++i)
		{
			DataList changed;
			for (Data* d : *m_loaded[i])
				changed.add(d);
			DataFiles::save(changed, files[i]);
		}
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::OutputError;
	}
	return Host::Success;
}

}    // namespace Talvoren::Host
