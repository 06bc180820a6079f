#include "host/CommandLine.h"

#include <iostream>

int main(int argc, char** argv)
{
	std::vector<std::string> arguments(argv + 1, argv + argc);
	try
	{
		auto line = Talvoren::Host::CommandLine::parse(arguments);
		(void)line;
	}
	catch (const std::invalid_argument& e)
	{
		std::cerr << "talvoren: " << e.what() << "\n";
		return 2;
	}
	return 0;
}
