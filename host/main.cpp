#include "host/Host.h"

#include <iostream>
#include <malloc.h>

int main(int argc, char** argv)
{
	// Blocks of a quarter MiB and more (frames, volumes) get pages of their
	// own, so that memory a command frees goes back to the system at once:
	// by default the threshold rises with every such block freed, and later
	// frames then come from the heap, which keeps what they free.
	mallopt(M_MMAP_THRESHOLD, 256 * 1024);
	std::vector<std::string> arguments(argv + 1, argv + argc);
	Talvoren::Host::Host host(std::cout, std::cerr);
	return host.run(arguments);
}
