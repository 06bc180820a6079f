#include "host/RunCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "sdk/core/ConsoleProgress.h"
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/FactoryRegistry.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <mutex>
#include <ostream>

namespace Talvoren::Host {

namespace {

void collectKeys(const Properties& block, const std::string& prefix, std::vector<std::string>& keys)
{
	for (const std::string& key : block.paramKeys())
		keys.push_back(prefix + key);
	for (const Properties* sub : block.subPropertiesList())
		collectKeys(*sub, prefix + sub->name() + "/", keys);
}

/// What the inputs were, for a message about inputs an algorithm refused.
std::string describe(const DataList& data)
{
	std::vector<std::string> parts;
	for (const Data* d : data)
		parts.push_back(fmt::format("\"{}\" (kind {}, modality {})", d->name(), int(d->kind()), int(d->modality())));
	return fmt::format("{} input{}: {}", data.size(), data.size() == 1 ? "" : "s", fmt::join(parts, ", "));
}

/// Keeps the last error the log received while it lives (from any thread:
/// algorithms may log from their worker threads).
class LastError
{
public:
	LastError()
	{
		m_handle = Log::addSink(
			[this](const Log::Entry& e) {
				std::lock_guard lock(m_mutex);
				m_message = e.message;
			},
			Log::Error);
	}
	~LastError() { Log::removeSink(m_handle); }
	LastError(const LastError&) = delete;
	LastError& operator=(const LastError&) = delete;

	/// The error, unless the console has shown it already.
	std::string unshown() const
	{
		std::lock_guard lock(m_mutex);
		return Log::consoleLevel() <= Log::Error ? std::string() : m_message;
	}

private:
	int m_handle;
	mutable std::mutex m_mutex;
	std::string m_message;
};

/// While it lives, the first interrupt (Ctrl-C) asks the running
/// algorithm to stop through its progress object; a second one ends the
/// program at once, as usual.
class InterruptCancels
{
public:
	explicit InterruptCancels(Progress& progress)
	{
		s_progress.store(&progress);
		struct sigaction action = {};
		action.sa_handler = &InterruptCancels::onInterrupt;
		action.sa_flags = SA_RESETHAND;
		sigemptyset(&action.sa_mask);
		sigaction(SIGINT, &action, &m_previous);
	}
	~InterruptCancels()
	{
		sigaction(SIGINT, &m_previous, nullptr);
		s_progress.store(nullptr);
	}
	InterruptCancels(const InterruptCancels&) = delete;
	InterruptCancels& operator=(const InterruptCancels&) = delete;

private:
	static void onInterrupt(int)
	{
		// Only lock-free atomic stores here: that is all a signal handler may do.
		if (Progress* progress = s_progress.load())
			progress->cancel();
	}

	static inline std::atomic<Progress*> s_progress{nullptr};
	struct sigaction m_previous = {};
};

}    // namespace

RunCommand::RunCommand(const CommandLine& line, std::ostream& out, std::ostream& err) : m_line(line), m_out(out), m_err(err) {}

RunCommand::~RunCommand() = default;

void RunCommand::applySetting(Properties& settings, const std::string& key, const std::string& value)
{
	Properties* block = &settings;
	size_t start = 0;
	for (size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1)
		block = block->subProperties(key.substr(start, slash - start), true);
	block->setParamText(key.substr(start), value);
}

std::vector<std::string> RunCommand::settingKeys(const Properties& settings)
{
	std::vector<std::string> keys;
	collectKeys(settings, "", keys);
	return keys;
}

bool RunCommand::loadInputs()
{
	for (const std::string& path : m_line.inputs)
	{
		try
		{
			m_loaded.push_back(std::make_unique<OwningDataList>(DataFiles::load(path)));
		}
		catch (const std::exception& e)
		{
			m_err << "talvoren: " << e.what() << "\n";
			return false;
		}
	}
	return true;
}

bool RunCommand::configure(Algorithm& algorithm)
{
	Properties settings;
	if (!m_line.configFile.empty())
	{
		std::string error;
		auto file = PropertiesIO::readFile(m_line.configFile, &error);
		if (!file)
		{
			m_err << "talvoren: " << error << "\n";
			return false;
		}
		settings = std::move(*file);
	}
	for (const auto& [key, value] : m_line.settings)
		applySetting(settings, key, value);

	settings.clearReadMarks();
	algorithm.configure(&settings);

	// A mistyped key would otherwise be ignored without a word. Algorithms
	// may read settings they do not list (older workspace keys), so only
	// keys that are neither listed nor read are reported, once for all.
	const auto known = settingKeys(algorithm.configurationProperties());
	std::vector<std::string> unused;
	for (const std::string& key : settings.unreadParamPaths())
		if (std::find(known.begin(), known.end(), key) == known.end())
			unused.push_back(fmt::format("\"{}\"", key));
	if (!unused.empty())
		m_err << fmt::format("talvoren: warning: {} has no setting{} {}; {} not used. Its settings are: {}.\n", algorithm.factoryInfo().id,
			unused.size() == 1 ? "" : "s", fmt::join(unused, ", "), unused.size() == 1 ? "it was" : "they were",
			known.empty() ? std::string("none") : fmt::format("{}", fmt::join(known, ", ")));
	return true;
}

int RunCommand::execute()
{
	auto descriptor = FactoryRegistry::get().algorithmDescriptor(m_line.algorithmId);
	if (!descriptor)
	{
		m_err << fmt::format("talvoren: There is no algorithm with the id \"{}\"; \"talvoren list\" shows those of the loaded plug-ins.\n",
			m_line.algorithmId);
		return Host::InputError;
	}
	if (!loadInputs())
		return Host::InputError;
	DataList inputs;
	for (const auto& list : m_loaded)
		for (Data* d : *list)
			inputs.add(d);

	std::unique_ptr<Algorithm> algorithm;
	try
	{
		if (!descriptor->isCompatible(inputs))
		{
			if (inputs.empty())
				m_err << fmt::format("talvoren: {} (\"{}\") needs input data: give its input files.\n", descriptor->id, descriptor->name);
			else
				m_err << fmt::format("talvoren: {} (\"{}\") does not accept {}.\n", descriptor->id, descriptor->name, describe(inputs));
			// Importers read their file themselves and take no data.
			if (descriptor->isIo && !inputs.empty() && descriptor->isCompatible(DataList()))
				m_err << "talvoren: It reads its file itself: give it as --set location=FILE.\n";
			return Host::InputError;
		}
		LastError lastError;
		algorithm = descriptor->create(inputs);
		if (!algorithm)
		{
			const std::string reason = lastError.unshown();
			m_err << fmt::format("talvoren: {} could not be created{}\n", descriptor->id, reason.empty() ? "." : ": " + reason);
			return Host::InputError;
		}
	}
	catch (const std::exception& e)
	{
		m_err << fmt::format("talvoren: {} could not be created: {}\n", descriptor->id, e.what());
		return Host::InputError;
	}
	if (!configure(*algorithm))
		return Host::InputError;
	if (m_line.printConfig)
	{
		Properties settings(descriptor->id);
		algorithm->configuration(&settings);
		m_out << PropertiesIO::writeXml(settings);
		return Host::Success;
	}

	// Algorithms run their GPU work in the caller's context, as inside an
	// application with views: the host makes one current before computing.
	if (!GL::ContextManager::get().makeCurrent())
		Log::log(Log::Info, "Host", "No OpenGL context is available; GPU algorithms will fail.");

	LastError lastError;
	bool canceled = false;
	{
		// Progress on standard error while it is a terminal; quiet otherwise.
		ConsoleProgress progress;
		InterruptCancels interrupt(progress);
		algorithm->setProgress(&progress);
		try
		{
			algorithm->compute();
		}
		catch (const std::exception& e)
		{
			algorithm->setProgress(nullptr);
			m_err << fmt::format("talvoren: {} stopped: {}\n", descriptor->id, e.what());
			return Host::AlgorithmFailed;
		}
		algorithm->setProgress(nullptr);
		canceled = progress.wasCanceled();
	}
	if (canceled)
	{
		m_err << fmt::format("talvoren: {} was interrupted; nothing was written.\n", descriptor->id);
		return Host::Interrupted;
	}

	const int status = algorithm->status();
	OwningDataList output = algorithm->takeOutput();
	// An algorithm that leaves its status untouched succeeded only if it produced something.
	const bool succeeded = status == Algorithm::Success || (status == Algorithm::Unknown && !output.empty());
	if (!succeeded)
	{
		std::string reason = status == Algorithm::Unknown ? "it reported no status and produced nothing" : Algorithm::statusText(status);
		if (std::string message = lastError.unshown(); !message.empty())
			reason += ": " + message;
		m_err << fmt::format("talvoren: {} failed (status {}, {}).\n", descriptor->id, status, reason);
		return Host::AlgorithmFailed;
	}
	return writeOutputs(output);
}

int RunCommand::writeChangedInputs()
{
	// An algorithm that hands over nothing changed its inputs in place (the
	// components of a label map, say): those are what -o writes, one file
	// per input in input order.
	DataList inputs;
	for (const auto& loaded : m_loaded)
		for (int i = 0; i < loaded->size(); ++i)
			inputs.add((*loaded)[i]);
	const auto& files = m_line.outputs;
	if (inputs.empty())
	{
		m_err << "talvoren: The algorithm produced no data, so nothing was written.\n";
		return Host::OutputError;
	}
	if (files.size() != static_cast<size_t>(inputs.size()))
	{
		m_err << fmt::format("talvoren: The algorithm produced no data but changed its {} input{}; give one output file for each.\n", inputs.size(),
			inputs.size() == 1 ? "" : "s");
		return Host::OutputError;
	}
	try
	{
		for (int i = 0; i < inputs.size(); ++i)
			DataFiles::save(DataList{inputs[i]}, files[size_t(i)]);
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::OutputError;
	}
	return Host::Success;
}

int RunCommand::writeOutputs(OwningDataList& output)
{
	const auto& files = m_line.outputs;
	const int produced = output.size();
	if (files.empty())
	{
		if (produced > 0)
			m_err << fmt::format("talvoren: warning: the algorithm produced {} result{}, not written: give -o FILE.\n", produced,
				produced == 1 ? "" : "s");
		return Host::Success;
	}
	if (produced == 0)
		return writeChangedInputs();
	// One file per result, all results into a single file, or a single
	// result into every file given (say, MetaImage and the native file).
	if (files.size() != 1 && produced != 1 && int(files.size()) != produced)
	{
		m_err << fmt::format("talvoren: The algorithm produced {} results, but {} output files were given; give one file for each, or one for all.\n",
			produced, files.size());
		return Host::OutputError;
	}
	try
	{
		if (files.size() == 1 || produced == 1)
			for (const std::string& file : files)
				DataFiles::save(output, file);
		else
			for (int i = 0; i < produced; ++i)
				DataFiles::save(DataList{output[i]}, files[size_t(i)]);
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::OutputError;
	}
	return Host::Success;
}

}    // namespace Talvoren::Host
