#include "host/Host.h"

#include <iostream>

int main(int argc, char** argv)
{
	std::vector<std::string> arguments(argv + 1, argv + argc);
	Talvoren::Host::Host host(std::cout, std::cerr);
	return host.run(arguments);
}
