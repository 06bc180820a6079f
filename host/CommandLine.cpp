#include "host/CommandLine.h"

#include <fmt/format.h>

#include <optional>
#include <stdexcept>

namespace Talvoren::Host {

namespace {

[[noreturn]] void refuse(const std::string& message)
{
	throw std::invalid_argument(message);
}

}    // namespace

std::string CommandLine::usage()
{
	return "Usage:\n"
		   "  talvoren [--plugin PATH]... list [FILE]...\n"
		   "  talvoren [--plugin PATH]... run ID [--config FILE.xml] [--set key=value]... [--print-config] [INPUT]... [-o OUTPUT]...\n"
		   "  talvoren [--plugin PATH]... info FILE...\n"
		   "  talvoren [--plugin PATH]... view FILE -o PNG\n"
		   "\n"
		   "  list    every algorithm the loaded plug-ins offer (id and menu path); with files,\n"
		   "          those that accept the data of the files as their input\n"
		   "  run     load the inputs, create, configure and compute the algorithm ID, write its outputs\n"
		   "  info    what data files hold, as JSON\n"
		   "  view    the middle slices of a volume or the focus frame of an image set, as PNG\n"
		   "\n"
		   "Options:\n"
		   "  --plugin PATH          load a plug-in library (plug-ins in ../lib beside the program load too)\n"
		   "  --no-default-plugins   load only the plug-ins given with --plugin\n"
		   "  --config FILE.xml      settings of the algorithm as a property tree\n"
		   "  --set key=value        one setting, after those of --config; \"block/key\" reaches into a sub-block\n"
		   "  --print-config         print the algorithm's settings as XML (a file for --config) instead of running it\n"
		   "  -o, --output FILE      an output file; the format follows the extension (.tvf, .mha, .mhd, .png);\n"
		   "                         one per result, one for all, or several for a single result;\n"
		   "                         an algorithm that hands over nothing but changes its inputs in place\n"
		   "                         (such as US.SweepMotion) writes each changed input: one file per input, in input order\n"
		   "  -h, --help             this text\n"
		   "\n"
		   "Exit status: 0 success, 1 the algorithm failed, 2 a malformed command line,\n"
		   "3 a plug-in, input, setting or algorithm that could not be used, 4 results (or changed inputs) not written,\n"
		   "130 interrupted (the first Ctrl-C asks the algorithm to stop, a second one ends at once).\n";
}

CommandLine CommandLine::parse(const std::vector<std::string>& arguments)
{
	CommandLine result;
	std::vector<std::string> positional;
	bool optionsEnded = false;
	bool helpAsked = false;

	for (size_t i = 0; i < arguments.size(); ++i)
	{
		const std::string& argument = arguments[i];
		if (optionsEnded || argument.empty() || argument[0] != '-' || argument == "-")
		{
			positional.push_back(argument);
			continue;
		}
		if (argument == "--")
		{
			optionsEnded = true;
			continue;
		}

		// "--name=value" and "--name value" mean the same.
		std::string name = argument;
		std::optional<std::string> inlineValue;
		if (argument.starts_with("--"))
			if (size_t eq = argument.find('='); eq != std::string::npos)
			{
				name = argument.substr(0, eq);
				inlineValue = argument.substr(eq + 1);
			}
		auto value = [&]() -> std::string {
			if (inlineValue)
				return *inlineValue;
			if (i + 1 >= arguments.size())
				refuse(fmt::format("The option {} needs a value.", name));
			return arguments[++i];
		};

		if (name == "-h" || name == "--help")
			helpAsked = true;
		else if (name == "--plugin")
			result.pluginPaths.push_back(value());
		else if (name == "--no-default-plugins")
			result.noDefaultPlugins = true;
		else if (name == "--print-config")
			result.printConfig = true;
		else if (name == "--config")
		{
			if (!result.configFile.empty())
				refuse("The option --config may be given only once.");
			result.configFile = value();
		}
		else if (name == "--set")
		{
			std::string assignment = value();
			size_t eq = assignment.find('=');
			if (eq == std::string::npos || eq == 0)
				refuse(fmt::format("The setting \"{}\" is not of the form key=value.", assignment));
			result.settings.emplace_back(assignment.substr(0, eq), assignment.substr(eq + 1));
		}
		else if (name == "-o" || name == "--output")
			result.outputs.push_back(value());
		else
			refuse(fmt::format("Unknown option {}.", name));
	}

	if (helpAsked || positional.empty())
	{
		result.command = Command::Help;
		return result;
	}

	const std::string command = positional.front();
	positional.erase(positional.begin());
	auto noRunOptions = [&](const char* what) {
		if (!result.configFile.empty() || !result.settings.empty() || result.printConfig)
			refuse(fmt::format("The options --config, --set and --print-config belong to \"run\", not to \"{}\".", what));
	};

	if (command == "help")
		result.command = Command::Help;
	else if (command == "list")
	{
		result.command = Command::List;
		noRunOptions("list");
		if (!result.outputs.empty())
			refuse("The command \"list\" writes to standard output and takes no -o.");
		result.inputs = std::move(positional);
	}
	else if (command == "run")
	{
		result.command = Command::Run;
		if (positional.empty())
			refuse("The command \"run\" needs the id of an algorithm (see \"talvoren list\").");
		result.algorithmId = positional.front();
		result.inputs.assign(positional.begin() + 1, positional.end());
	}
	else if (command == "info")
	{
		result.command = Command::Info;
		noRunOptions("info");
		if (positional.empty())
			refuse("The command \"info\" needs at least one file.");
		if (!result.outputs.empty())
			refuse("The command \"info\" writes to standard output and takes no -o.");
		result.inputs = std::move(positional);
	}
	else if (command == "view")
	{
		result.command = Command::View;
		noRunOptions("view");
		if (positional.size() != 1)
			refuse("The command \"view\" needs exactly one file.");
		if (result.outputs.size() != 1)
			refuse("The command \"view\" needs exactly one output picture: -o FILE.png.");
		result.inputs = std::move(positional);
	}
	else
		refuse(fmt::format("Unknown command \"{}\". The commands are list, run, info and view.", command));
	return result;
}

}    // namespace Talvoren::Host
