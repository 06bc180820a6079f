#include "host/RunCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/ConsoleProgress.h"
#include "sdk/core/Log.h"
#include "sdk/core/ParameterBase.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/core/SettingsCheck.h"
#include "sdk/core/StageClock.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace Talvoren::Host {

namespace {

/// While it lives, warnings and errors reach the terminal only as the
/// host's own lines (unless a lower console level was asked for, or, for
/// work on stand-ins, whatever level was asked for: what an algorithm says
/// of stand-ins is no news about the user's data).
class QuietConsole
{
public:
	enum Scope
	{
		UserData,
		StandIns
	};
	explicit QuietConsole(Scope scope = UserData) : m_level(Log::consoleLevel())
	{
		if (m_level >= Log::Warning || scope == StandIns)
			Log::setConsoleLevel(Log::Fatal + 1);
	}
	~QuietConsole() { Log::setConsoleLevel(m_level); }
	QuietConsole(const QuietConsole&) = delete;
	QuietConsole& operator=(const QuietConsole&) = delete;

private:
	int m_level;
};

/// One line per setting that was not taken as given, then one for what else
/// the configured object complained about.
std::vector<std::string> refusalLines(const std::string& id, const SettingsCheck& check)
{
	std::vector<std::string> out;
	for (const SettingsCheck::Refused& r : check.refused())
		out.push_back(fmt::format("talvoren: {} refuses the setting {}={}: {}; nothing was written.", id, r.path, r.value, r.reason));
	if (!check.problems().empty())
		out.push_back(fmt::format("talvoren: {} refuses its settings: {}; nothing was written.", id, fmt::join(check.problems(), "; ")));
	return out;
}

/// What a setting that an algorithm reads by hand must be, from the kind it
/// declares when the reads told nothing.
std::string describeKind(int kind)
{
	switch (kind)
	{
		case PropertiesDetail::Checkbox: return PropertiesDetail::Converter<bool>::expected();
		case PropertiesDetail::Integer:
		case PropertiesDetail::Enumeration: return PropertiesDetail::Converter<int>::expected();
		case PropertiesDetail::Real: return PropertiesDetail::Converter<double>::expected();
		case PropertiesDetail::Vector:
		case PropertiesDetail::Color: return "numbers";
		case PropertiesDetail::Matrix: return PropertiesDetail::Converter<Eigen::Matrix4d>::expected();
		case PropertiesDetail::Directory: return "a folder";
		case PropertiesDetail::FilePath: return PropertiesDetail::Converter<std::filesystem::path>::expected();
		default: return PropertiesDetail::Converter<std::string>::expected();
	}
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
/// program at once, as usual. An algorithm may sit in a step that asks for
/// no cancellation for minutes (one huge image through a model, a driver
/// call): one interrupt must still end the run, so when the algorithm has
/// not returned `kGraceSeconds` after it, the process ends with status 130.
/// Nothing has been written then: the results are written only after the
/// algorithm returns, and this guard ends before.
class InterruptCancels
{
public:
	static constexpr int kGraceSeconds = 5;

	InterruptCancels(Progress& progress, std::string algorithmId, std::ostream& err) : m_id(std::move(algorithmId)), m_err(err)
	{
		s_interrupted.store(false);
		s_progress.store(&progress);
		struct sigaction action = {};
		action.sa_handler = &InterruptCancels::onInterrupt;
		action.sa_flags = SA_RESETHAND;
		sigemptyset(&action.sa_mask);
		sigaction(SIGINT, &action, &m_previous);
		m_watch = std::thread([this] { watch(); });
	}
	~InterruptCancels()
	{
		{
			std::lock_guard lock(m_mutex);
			m_done = true;
		}
		m_wake.notify_all();
		m_watch.join();
		sigaction(SIGINT, &m_previous, nullptr);
		s_progress.store(nullptr);
	}
	InterruptCancels(const InterruptCancels&) = delete;
	InterruptCancels& operator=(const InterruptCancels&) = delete;

private:
	static void onInterrupt(int)
	{
		// Only lock-free atomic stores here: that is all a signal handler may do.
		s_interrupted.store(true);
		if (Progress* progress = s_progress.load())
			progress->cancel();
	}

	void watch()
	{
		using Clock = std::chrono::steady_clock;
		std::optional<Clock::time_point> since;
		std::unique_lock lock(m_mutex);
		while (!m_done)
		{
			// A signal handler cannot notify: the flag is looked at often
			// enough that the grace period is kept to a tenth of a second.
			m_wake.wait_for(lock, std::chrono::milliseconds(100));
			if (m_done || !s_interrupted.load())
				continue;
			if (!since)
				since = Clock::now();
			else if (Clock::now() - *since >= std::chrono::seconds(kGraceSeconds))
			{
				m_err << fmt::format("talvoren: {} was interrupted and did not stop within {} s; the run ends here and nothing was written.\n", m_id,
					kGraceSeconds);
				m_err.flush();
				std::fflush(nullptr);
				std::_Exit(Host::Interrupted);
			}
		}
	}

	static inline std::atomic<Progress*> s_progress{nullptr};
	static inline std::atomic<bool> s_interrupted{false};
	struct sigaction m_previous = {};
	std::string m_id;
	std::ostream& m_err;
	std::mutex m_mutex;
	std::condition_variable m_wake;
	bool m_done = false;
	std::thread m_watch;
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
	return AcceptedSettings::paths(settings);
}

std::string RunCommand::unknownSettingsLine(const std::string& owner, const std::vector<std::string>& unknown, const std::vector<std::string>& known)
{
	std::vector<std::string> quoted;
	for (const std::string& key : unknown)
		quoted.push_back(fmt::format("\"{}\"", key));
	return fmt::format("talvoren: {} has no setting{} {}; its settings are: {}. Nothing was written.", owner, unknown.size() == 1 ? "" : "s",
		fmt::join(quoted, ", "), known.empty() ? std::string("none") : fmt::format("{}", fmt::join(known, ", ")));
}

bool RunCommand::loadInputs()
{
	// This process reads its inputs once and nothing else writes them
	// meanwhile: pixel blocks of native files are mapped, not read,
	// so that frames the algorithm moves to the GPU one by one are never all
	// held in memory beside the GPU's copy.
	DataFiles::MappedPixelData mapped;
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

bool RunCommand::readSettings(Properties& settings)
{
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
	return true;
}

int RunCommand::printHelp(const AlgorithmFactory::Descriptor& descriptor)
{
	std::unique_ptr<SettingsPrototype> prototype;
	{
		// Made on stand-ins, it may complain about them: nothing of that is the user's.
		QuietConsole quiet(QuietConsole::StandIns);
		SettingRefusals::Collector ignored;
		prototype = descriptor.createPrototype ? descriptor.createPrototype() : nullptr;
	}
	m_out << fmt::format("{} (\"{}\")\n", descriptor.id, descriptor.displayName());
	if (!descriptor.inputs.empty())
		m_out << fmt::format("Inputs: {}.\n", descriptor.inputs);
	if (!prototype)
	{
		m_out << fmt::format("Its settings depend on its input; \"talvoren run {} --print-config INPUT...\" lists them.\n", descriptor.id);
		return Host::Success;
	}
	Algorithm& algorithm = prototype->algorithm();
	Properties settings = AcceptedSettings::of(algorithm);
	// The values shown are those --print-config writes: the data's own are
	// empty, the stand-ins' being nobody's. Taken before the algorithm reads
	// its own settings back, which may change what it writes.
	const Properties shown = AcceptedSettings::ofStandIns(algorithm);
	// Configured from its own settings, the reads show what each key must be,
	// also for keys the algorithm reads by hand.
	Properties reread = settings;
	reread.clearReadMarks();
	{
		QuietConsole quiet(QuietConsole::StandIns);
		SettingRefusals::Collector ignored;
		try
		{
			algorithm.configure(&reread);
		}
		catch (const std::exception&)
		{
			reread.clearReadMarks();    // the types then come from the kinds written
		}
	}

	struct Row
	{
		std::string key, type, value, range, meaning;
	};
	std::vector<Row> rows;
	auto collect = [&](auto&& self, const Properties& block, const Properties& read, const std::string& prefix) -> void {
		for (const std::string& key : block.paramKeys())
		{
			if (block.paramType(key) == 0 && block.paramText(key) && block.paramText(key)->empty() && block.paramAttributes(key).empty() &&
				!read.paramReadAs(key) && algorithm.settingDescription(prefix + key).empty())
				continue;    // a written marker nobody reads
			const ParameterBase* parameter = prefix.empty() ? algorithm.parameter(key) : nullptr;
			Row row;
			row.key = prefix + key;
			if (parameter && !parameter->valueDescription().empty())
				row.type = parameter->valueDescription();
			else if (auto asked = read.paramReadAs(key))
				row.type = *asked;
			else
				row.type = describeKind(block.paramType(key));
			// A key written by hand may declare a default for its file form
			// that a fresh algorithm does not have; the column says what a run
			// gets without --set, so the fresh value comes first. A setting of
			// the data has no default: what the data has counts.
			const std::optional<std::string> printed = block.paramText(key), held = read.paramText(key);
			const bool ofTheData = printed && held && PropertiesDetail::isBlank(*printed) && !PropertiesDetail::isBlank(*held);
			std::optional<std::string> value = ofTheData ? printed : parameter ? parameter->defaultText() : std::nullopt;
			if (!value)
				value = block.paramText(key);
			if (!value)
				value = block.paramDefaultText(key);
			row.value = value && !value->empty() ? *value : "\"\"";
			// From the bounds the algorithm checks, where it says them.
			row.range = algorithm.settingRange(prefix + key);
			if (row.range.empty() && !parameter)
			{
				const std::string minimum = block.paramAttribute(key, "min"), maximum = block.paramAttribute(key, "max");
				if (!minimum.empty() && !maximum.empty())
					row.range = "between " + minimum + " and " + maximum;
				else if (!minimum.empty())
					row.range = "at least " + minimum;
				else if (!maximum.empty())
					row.range = "at most " + maximum;
			}
			row.meaning = algorithm.settingDescription(prefix + key);
			if (row.meaning.empty())
				row.meaning = block.paramAttribute(key, "label");
			if (const std::optional<std::string> fallback = parameter ? parameter->defaultText() : std::nullopt; ofTheData && fallback)
				row.meaning += fmt::format("{}(empty: the input's, else {})", row.meaning.empty() ? "" : " ", *fallback);
			if (const std::string values = block.paramAttribute(key, "values"); !values.empty())
			{
				std::vector<std::string> labels;
				size_t start = 0;
				for (int i = 0;; ++i)
				{
					const size_t comma = values.find(',', start);
					std::string label = values.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
					label.erase(0, label.find_first_not_of(' '));
					labels.push_back(fmt::format("{} {}", i, label));
					if (comma == std::string::npos)
						break;
					start = comma + 1;
				}
				row.meaning += fmt::format("{}({})", row.meaning.empty() ? "" : " ", fmt::join(labels, ", "));
			}
			rows.push_back(std::move(row));
		}
		for (const Properties* sub : block.subPropertiesList())
		{
			const Properties* readSub = read.subProperties(sub->name());
			self(self, *sub, readSub ? *readSub : *sub, prefix + sub->name() + "/");
		}
	};
	collect(collect, shown, reread, "");
	// Blocks named by the data (one per label) are not in the stand-ins'
	// settings, nor in what --print-config writes without inputs: their
	// patterns are said apart from the table, so that help says what is read.
	std::vector<Row> patterns;
	for (const std::string& pattern : algorithm.settingPatterns())
	{
		const std::string meaning = algorithm.settingDescription(pattern);
		if (std::none_of(rows.begin(), rows.end(), [&](const Row& r) { return algorithm.settingDescription(r.key) == meaning; }))
			patterns.push_back({pattern, "", "", algorithm.settingRange(pattern), meaning});
	}
	const auto printPatterns = [&] {
		if (patterns.empty())
			return;
		m_out << "Settings in blocks the input names (\"*\" stands for the rest of a block's name, as the input has it):\n";
		for (const Row& r : patterns)
			m_out << fmt::format("- {}{}: {}\n", r.key, r.range.empty() ? "" : fmt::format(" ({})", r.range), r.meaning);
	};
	if (rows.empty())
	{
		if (patterns.empty())
			m_out << "It has no settings.\n";
		printPatterns();
		return Host::Success;
	}
	const Row header{"key", "type", "default", "range", "meaning"};
	size_t widths[4] = {header.key.size(), header.type.size(), header.value.size(), header.range.size()};
	for (const Row& r : rows)
	{
		widths[0] = std::max(widths[0], r.key.size());
		widths[1] = std::max(widths[1], r.type.size());
		widths[2] = std::max(widths[2], std::min<size_t>(r.value.size(), 24));    // a long path does not push every column away
		widths[3] = std::max(widths[3], r.range.size());
	}
	m_out << "Settings (--set key=value, or --config FILE.xml as --print-config writes it):\n";
	auto print = [&](const Row& r) {
		std::string line = fmt::format("  {:<{}}  {:<{}}  {:<{}}  {:<{}}  {}", r.key, widths[0], r.type, widths[1], r.value, widths[2], r.range, widths[3], r.meaning);
		while (!line.empty() && line.back() == ' ')
			line.pop_back();
		m_out << line << "\n";
	};
	print(header);
	for (const Row& r : rows)
		print(r);
	// Texts, lists and what may be nothing read an empty value as such.
	const auto leftAsItIs = [](const Row& r) {
		return r.value == "\"\"" && r.type != PropertiesDetail::Converter<std::string>::expected() && !r.type.starts_with("a list") &&
		       !r.type.ends_with("or nothing");
	};
	if (std::any_of(rows.begin(), rows.end(), leftAsItIs))
		m_out << "A number, matrix or switch left empty (\"\") stays as it is: a setting of the data (a frame size, a calibration, a fan)\n"
		         "keeps what the data has.\n";
	printPatterns();
	return Host::Success;
}

int RunCommand::printPrototypeConfig(const AlgorithmFactory::Descriptor& descriptor, Properties& settings)
{
	std::unique_ptr<SettingsPrototype> prototype;
	{
		QuietConsole quiet(QuietConsole::StandIns);
		SettingRefusals::Collector ignored;
		try
		{
			prototype = descriptor.createPrototype ? descriptor.createPrototype() : nullptr;
			if (prototype && !settings.isEmpty())
				prototype->algorithm().configure(&settings);    // the values were checked before
		}
		catch (const std::exception&)
		{
			prototype.reset();
		}
	}
	if (!prototype)
	{
		m_err << fmt::format("talvoren: The settings of {} depend on its input; give its input files to print them.\n", descriptor.id);
		return Host::InputError;
	}
	// Every setting --help lists, so that the file can be edited for any of
	// them; those of the data are empty, as the stand-ins' values are no
	// user's.
	Properties printed = AcceptedSettings::ofStandIns(prototype->algorithm());
	printed.setName(descriptor.id);
	m_out << PropertiesIO::writeXml(printed);
	return Host::Success;
}

bool RunCommand::acceptsBeforeLoading(const AlgorithmFactory::Descriptor& descriptor, Properties& settings)
{
	if (!descriptor.createPrototype || settings.isEmpty())
		return true;
	std::vector<std::string> lines;
	{
		// Only what the values are counts here, and what the algorithm made
		// on stand-ins refuses whatever the data (a range of its own): the
		// rest may be fine on the real inputs.
		QuietConsole quiet(QuietConsole::StandIns);
		SettingRefusals::Collector ignored;
		std::unique_ptr<SettingsPrototype> prototype;
		try
		{
			prototype = descriptor.createPrototype();
		}
		catch (const std::exception&)
		{
			return true;    // the algorithm made on the inputs will say what it makes of them
		}
		if (!prototype)
			return true;
		Algorithm& algorithm = prototype->algorithm();
		const SettingsCheck check(algorithm, settings, true);
		if (!check.thrown().empty())
			return true;
		// A key the algorithm does not know is refused here already, before
		// an input of perhaps gigabytes is read. A block the stand-ins do not
		// know at all can still be the data's (a label map's labels, the inner
		// algorithm a label map brings instead of a sweep): its keys are
		// checked on the real inputs, still before anything is computed or
		// written.
		std::vector<std::string> unknown = check.unknownKeys();
		const Properties known = AcceptedSettings::of(algorithm);
		std::erase_if(unknown, [&known](const std::string& path) {
			const size_t slash = path.find('/');
			return slash != std::string::npos && !known.subProperties(path.substr(0, slash));
		});
		if (!unknown.empty())
			lines.push_back(unknownSettingsLine(descriptor.id, unknown, check.knownKeys()));
		for (std::string& line : refusalLines(descriptor.id, check))
			lines.push_back(std::move(line));
	}
	for (const std::string& line : lines)
		m_err << line << "\n";
	return lines.empty();
}

bool RunCommand::configure(Algorithm& algorithm, Properties& settings)
{
	std::vector<std::string> lines;
	std::vector<Log::Entry> notices;
	{
		QuietConsole quiet;
		// Algorithms may read settings they do not list (older workspace
		// keys): only keys that are neither listed nor read are unknown.
		const SettingsCheck check(algorithm, settings);
		const std::string& id = algorithm.factoryInfo().id;
		if (!check.thrown().empty())
			lines.push_back(fmt::format("talvoren: {} refuses its settings: {}; nothing was written.", id, check.thrown()));
		if (!check.unknownKeys().empty())
			lines.push_back(unknownSettingsLine(id, check.unknownKeys(), check.knownKeys()));
		for (std::string& line : refusalLines(id, check))
			lines.push_back(std::move(line));
		notices = check.notices();
	}
	// A refused run says so in its refusal alone; what else the reading
	// noticed matters only to a run that goes on.
	if (lines.empty())
		for (const Log::Entry& notice : notices)
			m_err << "talvoren: warning: " << notice.message << "\n";
	if (!lines.empty())
	{
		for (const std::string& line : lines)
			m_err << line << "\n";
		return false;
	}
	return true;
}

int RunCommand::execute()
{
	// With diagnostics on, where the run's time and memory go: from the
	// process's start to its last file written.
	StageClock clock("Host", StageClock::Origin::ProcessStart);
	auto descriptor = FactoryRegistry::get().algorithmDescriptor(m_line.algorithmId);
	if (!descriptor)
	{
		m_err << fmt::format("talvoren: There is no algorithm with the id \"{}\"; \"talvoren list\" shows those of the loaded plug-ins.\n",
			m_line.algorithmId);
		return Host::InputError;
	}
	Properties settings;
	if (!readSettings(settings))
		return Host::InputError;
	if (m_line.help)
		return printHelp(*descriptor);
	if (!acceptsBeforeLoading(*descriptor, settings))
		return Host::UsageError;
	if (m_line.printConfig && m_line.inputs.empty() && !descriptor->isCompatible(DataList()))
		return printPrototypeConfig(*descriptor, settings);
	if (!m_line.printConfig)
	{
		if (const int refused = checkOutputs(*descriptor); refused != Host::Success)
			return refused;
		// Known before loading where the algorithm never changes its inputs.
		if (const int refused = checkOutputsOverInputs(*descriptor, settings, true); refused != Host::Success)
			return refused;
		if (const int refused = checkSettingsNamingRunFiles(settings); refused != Host::Success)
			return refused;
		if (const int refused = checkCompanionFiles(*descriptor, settings, true); refused != Host::Success)
			return refused;
	}
	clock.lap("start-up");
	if (!loadInputs())
		return Host::InputError;
	clock.lap("reading the inputs");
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
			{
				m_err << fmt::format("talvoren: {} (\"{}\") does not accept {}.\n", descriptor->id, descriptor->name, describe(inputs));
				if (!descriptor->inputs.empty())
					m_err << fmt::format("talvoren: It takes {}.\n", descriptor->inputs);
			}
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
	if (!configure(*algorithm, settings))
		return Host::UsageError;
	// This process reads its inputs, runs the algorithm once and ends: no
	// view or other algorithm shares the inputs, which are written again
	// only when the algorithm hands over nothing (and are then read back).
	algorithm->setSingleUseInputs(true);
	if (m_line.printConfig)
	{
		// Every setting --help lists, with the values of the inputs.
		Properties printed = AcceptedSettings::of(*algorithm);
		printed.setName(descriptor->id);
		m_out << PropertiesIO::writeXml(printed);
		return Host::Success;
	}
	// Whether the inputs change in place may follow from the settings (a
	// crop without a copy): known now, and still before any work.
	if (m_line.outputs.empty() && !m_loaded.empty() && algorithm->changesInputsInPlace())
	{
		m_err << fmt::format("talvoren: {} as configured hands over no data: its results are its inputs, changed; give one output file for each "
		                     "input, in input order ({} -o FILE), to keep them. Nothing was computed.\n",
			descriptor->id, m_loaded.size());
		return Host::UsageError;
	}

	if (const int refused = checkOutputsOverInputs(*descriptor, settings, descriptor->resultsAreChangedInputs || algorithm->changesInputsInPlace());
		refused != Host::Success)
		return refused;
	if (const int refused = checkCompanionFiles(*descriptor, settings, descriptor->resultsAreChangedInputs || algorithm->changesInputsInPlace());
		refused != Host::Success)
		return refused;
	if (const int refused = checkFilesBesideResults(*algorithm); refused != Host::Success)
		return refused;
	m_inputsHandedBack = descriptor->resultsAreChangedInputs || algorithm->changesInputsInPlace();

	// Algorithms run their GPU work in the caller's context, as inside an
	// application with views: this thread has one as soon as an algorithm
	// asks for OpenGL. It is made then, not now: loading the driver costs
	// a process about as much as starting, and most algorithms never draw.
	clock.lap("creating and configuring");
	GL::ContextManager::get().makeCurrentOnFirstUse("Host", "No OpenGL context is available; GPU algorithms will fail.");

	LastError lastError;
	bool canceled = false;
	{
		// Progress on standard error while it is a terminal; quiet otherwise.
		ConsoleProgress progress;
		InterruptCancels interrupt(progress, descriptor->id, m_err);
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

	clock.lap("computing");
	const int status = algorithm->status();
	OwningDataList output = algorithm->takeOutput();
	// An algorithm that leaves its status untouched succeeded only if it produced something.
	const bool succeeded = status == Algorithm::Success || (status == Algorithm::Unknown && !output.empty());
	if (!succeeded && !algorithm->failureBesideResults().empty())
	{
		// Only a file beside the results failed: the results are whole, and
		// a run of perhaps minutes must not lose them for a table.
		const int written = writeOutputs(output);
		clock.lap("writing");
		const std::string kept = written != Host::Success ? "its results could not be written either"
		                         : m_line.outputs.empty() ? "its results were not written: no -o FILE was given"
		                                                  : fmt::format("its results were written to {}", fmt::join(m_line.outputs, ", "));
		std::string why = algorithm->failureBesideResults();
		while (!why.empty() && (why.back() == '.' || why.back() == '\n'))
			why.pop_back();
		const int exitStatus = written != Host::Success ? written : Host::AlgorithmFailed;
		m_err << fmt::format("talvoren: {} failed: {}; {}; exit status {}.\n", descriptor->id, why, kept, exitStatus);
		return exitStatus;
	}
	if (!succeeded)
	{
		// The line gives the one number a script sees, the exit status; the
		// algorithm's own status is said in words (its number means
		// something else than the exit status of the same number).
		std::vector<std::string> reasons;
		if (status == Algorithm::Unknown)
			reasons.push_back("it reported no status and produced nothing");
		else if (std::string meaning = algorithm->statusMeaning(); status != Algorithm::Error || meaning != Algorithm::statusText(Algorithm::Error))
			reasons.push_back(std::move(meaning));    // the bare "failed" says nothing the line does not
		if (std::string message = SettingsCheck::oneLine(lastError.unshown()); !message.empty())
			reasons.push_back(std::move(message));
		m_err << fmt::format("talvoren: {} failed{}; exit status {}.\n", descriptor->id, reasons.empty() ? std::string() : ": " + fmt::format("{}", fmt::join(reasons, ": ")),
			int(Host::AlgorithmFailed));
		return Host::AlgorithmFailed;
	}
	if (clock.isActive())
	{
		// Images the algorithm left on the GPU are read back by the writing;
		// measured, that shows as a stage of its own.
		for (Data* d : output)
			if (auto* set = dynamic_cast<SharedImageSet*>(d))
				for (int i = 0; i < set->size(); ++i)
					set->mem(i);
		clock.lap("reading back");
	}
	const int written = writeOutputs(output);
	clock.lap("writing");
	return written;
}

}    // namespace Talvoren::Host
