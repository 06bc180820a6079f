// talvoren-phantom: makes the demo's freehand recording of a phantom and
// measures how well a volume compounded from it matches the phantom. Each
// command lives in commands/; this file only dispatches to them.

#include "tools/phantom/commands/Command.h"

#include <cstdio>
#include <exception>
#include <string>
#include <vector>

using namespace Talvoren::Tools::Commands;

namespace {

/// Every command, in the order of the usage text.
const Command* const kCommands[] = {&generateCommand, &compareCommand,      &generate3dCommand, &grabCommand,
                                    &dicomGeCommand,  &dicomPhilipsCommand, &dicomVividCommand};

}    // namespace

void Talvoren::Tools::Commands::printUsage(std::FILE* to)
{
	std::fputs("Usage:\n", to);
	for (const Command* command : kCommands)
		std::fputs(command->usage, to);
}

int main(int argc, char** argv)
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
				return command->run(args);
	}
	catch (const std::exception& e)
	{
		std::fprintf(stderr, "talvoren-phantom: %s\n", e.what());
		return 1;
	}
	printUsage(stderr);
	return 2;
}
