#include "host/OperationCommand.h"

#include "host/DataFiles.h"
#include "host/Host.h"
#include "host/RunCommand.h"
#include "sdk/core/Log.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/OperationException.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/ml/ParamException.h"

#include <fmt/format.h>

#include <algorithm>
#include <ostream>
#include <random>

namespace Talvoren::Host {

namespace {

/// The settings an operation reports, as "a, b, c" (or "none").
std::string settingList(const ML::Operation& operation)
{
	const std::vector<std::string> keys = RunCommand::settingKeys(operation.configuration());
	return keys.empty() ? std::string("none") : fmt::format("{}", fmt::join(keys, ", "));
}

/// The last error logged while it lives, for a creator that says no more than null.
class LastLoggedError
{
public:
	std::string message() const
	{
		const auto errors = m_log.entries(Log::Error);
		return errors.empty() ? std::string() : errors.back().message;
	}
	/// Whether the console showed the error already.
	static bool shown() { return Log::consoleLevel() <= Log::Error; }

private:
	Log::CaptureSink m_log{Log::Error};
};

}    // namespace

OperationCommand::OperationCommand(const CommandLine& line, std::ostream& out, std::ostream& err)
	: m_line(line)
	, m_out(out)
	, m_err(err)
{
}

int OperationCommand::list(std::ostream& out, std::ostream& err)
{
	ML::OperationFactory& factory = ML::getCppOperationFactory();
	const std::vector<std::string> names = factory.registeredTypes();
	size_t width = 0;
	for (const std::string& name : names)
		width = std::max(width, name.size());
	for (const std::string& name : names)
	{
		std::string settings;
		try
		{
			auto operation = factory.create(name, std::nullopt);
			settings = operation ? settingList(*operation) : std::string("(cannot be created)");
		}
		catch (const std::exception& e)
		{
			settings = fmt::format("(cannot be created: {})", e.what());
		}
		out << fmt::format("{:<{}}  settings: {}\n", name, width, settings);
	}
	if (names.empty())
		err << "talvoren: No learning operations are registered.\n";
	return Host::Success;
}

int OperationCommand::execute()
{
	const std::string& name = m_line.algorithmId;
	ML::OperationFactory& factory = ML::getCppOperationFactory();
	if (!factory.isRegistered(name))
	{
		const auto names = factory.registeredTypes();
		m_err << fmt::format("talvoren: There is no operation named \"{}\"; the operations are: {} (\"talvoren list --operations\" shows their "
							 "settings).\n",
			name, names.empty() ? std::string("none") : fmt::format("{}", fmt::join(names, ", ")));
		return Host::InputError;
	}

	// Settings as `run` reads them: the file first, then each --set.
	std::optional<Properties> settings;
	if (!m_line.configFile.empty())
	{
		std::string error;
		auto file = PropertiesIO::readFile(m_line.configFile, &error);
		if (!file)
		{
			m_err << "talvoren: " << error << "\n";
			return Host::InputError;
		}
		settings = std::move(*file);
	}
	for (const auto& [key, value] : m_line.settings)
	{
		if (!settings)
			settings.emplace();
		RunCommand::applySetting(*settings, key, value);
	}

	// The operation as its creator makes it: built with its defaults, then
	// configured when settings are given. The settings are handed over here
	// so that the keys it did not read can be named.
	std::unique_ptr<ML::Operation> operation;
	std::optional<const Properties> given;
	try
	{
		LastLoggedError lastError;
		operation = factory.create(name, std::nullopt);
		if (!operation)
		{
			const std::string reason = LastLoggedError::shown() ? std::string() : lastError.message();
			m_err << fmt::format("talvoren: The operation {} could not be created{}\n", name, reason.empty() ? "." : ": " + reason);
			return Host::InputError;
		}
		if (settings)
		{
			settings->clearReadMarks();
			given.emplace(*settings);
			operation = ML::configuredOperation(std::move(operation), given);
			// Created without settings, it could be made: what it said no to is the settings.
			if (!operation)
			{
				const std::string reason = LastLoggedError::shown() ? std::string() : lastError.message();
				m_err << fmt::format("talvoren: {} refuses its settings{}; nothing was written.\n", name, reason.empty() ? "" : ": " + reason);
				return Host::UsageError;
			}
		}
	}
	catch (const ML::ParamException& e)
	{
		m_err << fmt::format("talvoren: {} refuses a setting: {}; nothing was written.\n", name, e.what());
		return Host::UsageError;
	}
	catch (const std::exception& e)
	{
		m_err << fmt::format("talvoren: The operation {} could not be created: {}\n", name, e.what());
		return Host::InputError;
	}
	if (given)
		if (const std::vector<std::string> unused = given->unreadParamPaths(); !unused.empty())
		{
			m_err << RunCommand::unknownSettingsLine(name, unused, RunCommand::settingKeys(operation->configuration())) << "\n";
			return Host::UsageError;
		}
	operation->seedRandomEngine(m_line.seed ? *m_line.seed : std::random_device()());
	// The output is known before anything is read: a file that cannot be
	// written is found now, and the input is never written over by what
	// the operation makes of it.
	if (const std::string problem = RunCommand::outputFileProblem(m_line.outputs.front()); !problem.empty())
	{
		m_err << fmt::format("talvoren: Cannot write {}: {}. Nothing was computed.\n", m_line.outputs.front(), problem);
		return Host::OutputError;
	}
	if (RunCommand::sameFile(m_line.outputs.front(), m_line.inputs.front()))
	{
		m_err << fmt::format("talvoren: Will not write {}: it is the operation's input file, which the result would replace; write to another "
		                     "file. Nothing was computed.\n",
			m_line.outputs.front());
		return Host::UsageError;
	}

	OwningDataList loaded;
	try
	{
		loaded = DataFiles::load(m_line.inputs.front());
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::InputError;
	}
	std::vector<std::unique_ptr<SharedImageSet>> sets = loaded.extractAllImages();
	if (sets.empty())
	{
		m_err << fmt::format("talvoren: The file {} holds no image set for the operation to process.\n", m_line.inputs.front());
		return Host::InputError;
	}
	if (!loaded.empty())
		m_err << fmt::format("talvoren: warning: {} data object{} of {} that {} no image set{} not handed to the operation.\n", loaded.size(),
			loaded.size() == 1 ? "" : "s", m_line.inputs.front(), loaded.size() == 1 ? "is" : "are", loaded.size() == 1 ? " is" : "s are");
	ML::DataItem item;
	int images = 0;
	int labels = 0;
	for (auto& set : sets)
	{
		const bool label = set->modality() == Data::Label;
		int& count = label ? labels : images;
		const std::string element = std::string(label ? "label" : "image") + (count > 0 ? std::to_string(count) : std::string());
		++count;
		item.set(element, std::make_shared<ML::DataElement>(std::shared_ptr<SharedImageSet>(std::move(set)), label));
	}

	// Operations run their GPU work in the caller's context, as in a
	// pipeline; it is made when one first asks for OpenGL.
	GL::ContextManager::get().makeCurrentOnFirstUse("Host", "No OpenGL context is available; operations that need the GPU will fail.");
	try
	{
		operation->process(item);
	}
	catch (const std::exception& e)
	{
		m_err << fmt::format("talvoren: {} failed: {}\n", name, e.what());
		return Host::AlgorithmFailed;
	}

	DataList results;
	for (const auto& [element, content] : item.elements())
		if (content->type() == ML::ElementType::Image && content->images() && !content->images()->empty())
			results.add(content->images().get());
	if (results.empty())
	{
		m_err << fmt::format("talvoren: {} left no image set in the data item, so nothing was written.\n", name);
		return Host::AlgorithmFailed;
	}
	try
	{
		DataFiles::save(results, m_line.outputs.front());
	}
	catch (const std::exception& e)
	{
		m_err << "talvoren: " << e.what() << "\n";
		return Host::OutputError;
	}
	return Host::Success;
}

}    // namespace Talvoren::Host
