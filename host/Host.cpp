#include "host/Host.h"

#include "host/DataFiles.h"
#include "host/GuiCommand.h"
#include "host/InfoCommand.h"
#include "host/OperationCommand.h"
#include "host/RunCommand.h"
#include "host/ViewCommand.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PlatformAlgorithmFactory.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <ostream>

namespace Talvoren::Host {

Host::Host(std::ostream& out, std::ostream& err)
	: m_out(out)
	, m_err(err)
	, m_ownPlugins(std::make_unique<PluginLoader>())
	, m_plugins(*m_ownPlugins)
{
}

Host::Host(std::ostream& out, std::ostream& err, PluginLoader& plugins) : m_out(out), m_err(err), m_plugins(plugins) {}

Host::~Host() = default;

int Host::run(const std::vector<std::string>& arguments)
{
	CommandLine line;
	try
	{
		line = CommandLine::parse(arguments);
	}
	catch (const std::invalid_argument& e)
	{
		m_err << "talvoren: " << e.what() << "\n\n" << CommandLine::usage();
		return UsageError;
	}
	if (line.command == CommandLine::Command::Help)
	{
		m_out << CommandLine::usage();
		return Success;
	}
	// The platform's own algorithms come first, as the application offers
	// them whatever plug-ins are loaded.
	PlatformAlgorithmFactory::install();
	if (!loadPlugins(line))
		return InputError;

	switch (line.command)
	{
		case CommandLine::Command::List: return list(line);
		case CommandLine::Command::Run: return RunCommand(line, m_out, m_err).execute();
		case CommandLine::Command::Operation: return OperationCommand(line, m_out, m_err).execute();
		case CommandLine::Command::Info: return InfoCommand(line, m_out, m_err).execute();
		case CommandLine::Command::View: return ViewCommand(line, m_out, m_err).execute();
		case CommandLine::Command::Gui: return GuiCommand(line, m_err).execute();
		case CommandLine::Command::Help: break;
	}
	return Success;
}

bool Host::loadPlugins(const CommandLine& line)
{
	// Plug-ins the user names must load, and come first, so that one given
	// explicitly replaces an installed plug-in of the same id. Those found
	// beside the program load as far as they can; the loader logs each failure.
	std::vector<std::filesystem::path> given(line.pluginPaths.begin(), line.pluginPaths.end());
	if (!m_plugins.load(given).empty())
	{
		m_err << "talvoren: A plug-in given with --plugin could not be loaded.\n";
		return false;
	}
	if (!line.noDefaultPlugins)
		m_plugins.load(PluginLoader::findPlugins(PluginLoader::defaultPluginFolder()), true);
	return true;
}

int Host::list(const CommandLine& line)
{
	// Operations of learning pipelines are not algorithms: they have a factory of their own.
	if (line.listOperations)
		return OperationCommand::list(m_out, m_err);
	std::vector<AlgorithmFactory::Descriptor> descriptors;
	if (line.inputs.empty())
		descriptors = FactoryRegistry::get().algorithmDescriptors();
	else
	{
		// With files: only what accepts their data, as `run` would give it.
		// The compatibility tests look at the data's kind and layout, not
		// its pixels, which are therefore mapped and never read.
		DataFiles::MappedPixelData mapped;
		std::vector<OwningDataList> loaded;
		DataList data;
		for (const std::string& path : line.inputs)
		{
			try
			{
				loaded.push_back(DataFiles::load(path));
			}
			catch (const std::exception& e)
			{
				m_err << "talvoren: " << e.what() << "\n";
				return InputError;
			}
			for (Data* item : loaded.back())
				data.add(item);
		}
		for (auto& d : FactoryRegistry::get().algorithmDescriptors())
		{
			try
			{
				if (d.isCompatible(data))
					descriptors.push_back(std::move(d));
			}
			catch (const std::exception& e)
			{
				m_err << fmt::format("talvoren: warning: the compatibility test of {} failed: {}\n", d.id, e.what());
			}
		}
		if (descriptors.empty())
		{
			m_out << "No algorithm accepts this input.\n";
			return Success;
		}
	}
	if (descriptors.empty())
	{
		m_out << "No algorithms are offered: no loaded plug-in registers any. Give a plug-in with --plugin PATH.\n";
		return Success;
	}
	size_t width = 0;
	for (const auto& d : descriptors)
		width = std::max(width, d.id.size());
	for (const auto& d : descriptors)
	{
		std::string marks;
		if (d.isIo)
			marks += " [io]";
		if (d.flags & AlgorithmFactory::Hidden)
			marks += " [hidden]";
		if (d.flags & AlgorithmFactory::Experimental)
			marks += " [experimental]";
		m_out << fmt::format("{:<{}}  {}{}\n", d.id, width, d.name, marks);
	}
	return Success;
}

}    // namespace Talvoren::Host
