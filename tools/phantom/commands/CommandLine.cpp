// The command line of talvoren-phantom: reads the arguments, checks that
// every option given is one the command takes, and dispatches to the
// command's file.

#include "tools/phantom/commands/CommandLine.h"

#include "tools/phantom/commands/Command.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <iterator>
#include <string>
#include <vector>

using namespace Talvoren::Tools::Commands;

namespace {

/// Every command, in the order of the usage text.
const Command* const kCommands[] = {&generateCommand, &compareCommand,      &generate3dCommand, &grabCommand,
                                    &dicomGeCommand,  &dicomPhilipsCommand, &dicomVividCommand, &conesCommand};

/// True when every option given is one `command` takes, each given once;
/// otherwise a line naming the first that is not and false.
bool optionsFit(const Command& command, const Arguments& args)
{
	const auto takes = [](const std::vector<std::string>& names, const std::string& name) {
		return std::find(names.begin(), names.end(), name) != names.end();
	};
	for (std::size_t i = 0; i < args.options.size(); ++i)
	{
		const std::string& name = args.options[i].first;
		if (name != "help" && !takes(command.flags, name) && !takes(command.options, name))
		{
			std::fprintf(stderr, "talvoren-phantom: %s takes no option --%s.\n", command.name, name.c_str());
			return false;
		}
		for (std::size_t j = 0; j < i; ++j)
			if (args.options[j].first == name)
			{
				std::fprintf(stderr, "talvoren-phantom: --%s is given twice.\n", name.c_str());
				return false;
			}
	}
	return true;
}

/// "generate, compare, ... and cones".
std::string commandNames()
{
	std::string names;
	for (const Command* command : kCommands)
		names += std::string(names.empty() ? "" : command == kCommands[std::size(kCommands) - 1] ? " and " : ", ") + command->name;
	return names;
}

/// True when the command's one word follows its name and no other word;
/// otherwise a line saying what is missing or too much and false.
bool operandFits(const Command& command, const Arguments& args)
{
	if (args.positional.size() < 2)
	{
		std::fprintf(stderr, "talvoren-phantom: %s needs %s.\n", command.name, command.operand);
		return false;
	}
	if (args.positional.size() > 2)
	{
		std::fprintf(stderr, "talvoren-phantom: %s takes %s only, not also \"%s\".\n", command.name, command.operand, args.positional[2].c_str());
		return false;
	}
	return true;
}

}    // namespace

void Talvoren::Tools::Commands::printUsage(std::FILE* to)
{
	std::fputs("Usage:\n", to);
	for (const Command* command : kCommands)
		std::fputs(command->usage, to);
	std::fputs("Exit status: 0 done; 1 failed (a file could not be written, or compare's volume does not\n"
	           "match the phantom well enough); 2 a wrong command line, nothing written; 3 an input file\n"
	           "that cannot be read or is not what it should be (compare; a line names it).\n",
	           to);
}

void Talvoren::Tools::Commands::printUsage(std::FILE* to, const Command& command)
{
	std::fputs("Usage:\n", to);
	std::fputs(command.usage, to);
}

int Talvoren::Tools::runPhantomCommandLine(int argc, char** argv)
{
	std::vector<std::string> flags{"help"};
	std::vector<std::string> valued;
	for (const Command* command : kCommands)
	{
		flags.insert(flags.end(), command->flags.begin(), command->flags.end());
		valued.insert(valued.end(), command->options.begin(), command->options.end());
	}
	const Arguments args = parse(argc, argv, flags, valued);
	if (args.option("help"))
	{
		printUsage(stdout);
		return 0;
	}
	if (args.positional.empty())
	{
		std::fprintf(stderr, "talvoren-phantom: a command is needed: %s.\n", commandNames().c_str());
		printUsage(stderr);
		return 2;
	}
	const auto* found = std::find_if(std::begin(kCommands), std::end(kCommands),
	                                 [&](const Command* command) { return args.positional[0] == command->name; });
	if (found == std::end(kCommands))
	{
		std::fprintf(stderr, "talvoren-phantom: there is no command \"%s\"; the commands are %s.\n", args.positional[0].c_str(),
		             commandNames().c_str());
		printUsage(stderr);
		return 2;
	}
	const Command& command = **found;
	// Whether an option is one the command takes is told first, so that an
	// unknown option is named as such whether a word follows it or not.
	if (!optionsFit(command, args))
		return 2;
	if (!args.missingValue.empty())
	{
		std::fprintf(stderr, "talvoren-phantom: --%s needs a value.\n", args.missingValue.c_str());
		return 2;
	}
	if (!operandFits(command, args))
	{
		printUsage(stderr, command);
		return 2;
	}
	try
	{
		return command.run(args);
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", e.what());
		return 1;
	}
}
