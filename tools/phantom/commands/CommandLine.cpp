// The command line of talvoren-phantom: reads the arguments, checks that
// every option given is one the command takes, and dispatches to the
// command's file.

#include "tools/phantom/commands/CommandLine.h"

#include "tools/phantom/commands/Command.h"

#include <algorithm>
#include <cstdio>
#include <exception>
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

}    // namespace

void Talvoren::Tools::Commands::printUsage(std::FILE* to)
{
	std::fputs("Usage:\n", to);
	for (const Command* command : kCommands)
		std::fputs(command->usage, to);
}

int Talvoren::Tools::runPhantomCommandLine(int argc, char** argv)
{
	std::vector<std::string> flags{"help"};
	for (const Command* command : kCommands)
		flags.insert(flags.end(), command->flags.begin(), command->flags.end());
	Arguments args;
	if (!parse(argc, argv, flags, args))
		return 2;
	if (args.option("help"))
	{
		printUsage(stdout);
		return 0;
	}
	if (args.positional.empty())
	{
		printUsage(stderr);
		return 2;
	}
	try
	{
		for (const Command* command : kCommands)
			if (args.positional[0] == command->name)
				return optionsFit(*command, args) ? command->run(args) : 2;
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", e.what());
		return 1;
	}
	printUsage(stderr);
	return 2;
}
