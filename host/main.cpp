#include "host/Host.h"
#include "sdk/core/OpenMpStart.h"

#include <cstdlib>
#include <iostream>
#include <malloc.h>
#include <omp.h>

int main(int argc, char** argv)
{
	// Blocks of a quarter MiB and more (frames, volumes) get pages of their
	// own, so that memory a command frees goes back to the system at once:
	// by default the threshold rises with every such block freed, and later
	// frames then come from the heap, which keeps what they free.
	mallopt(M_MMAP_THRESHOLD, 256 * 1024);
	// The parallel loops wait for one another at their ends. On a machine
	// busy with other work a team of one thread per core spends most of its
	// time waiting for members the system has not scheduled (a registration
	// on a loaded machine took 68 s instead of 5), so unless the user chose
	// otherwise each team takes only the cores the load leaves free.
	if (!std::getenv("OMP_DYNAMIC"))
		omp_set_dynamic(1);
	std::vector<std::string> arguments(argv + 1, argv + argc);
	Talvoren::Host::Host host(std::cout, std::cerr);
	return host.run(arguments);
}
