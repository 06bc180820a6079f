#include "host/Host.h"
#include "sdk/core/OpenMpStart.h"

#include <iostream>
#include <malloc.h>

int main(int argc, char** argv)
{
	// Blocks of a quarter MiB and more (frames, volumes) get pages of their
	// own, so that memory a command frees goes back to the system at once:
	// by default the threshold rises with every such block freed, and later
	// frames then come from the heap, which keeps what they free.
	mallopt(M_MMAP_THRESHOLD, 256 * 1024);
	// Each parallel loop takes a thread per core the process may use (the
	// runtime reads the affinity), whatever the machine's load: the members
	// of a team wait for one another passively (sdk/core/OpenMpStart.h), so
	// on a busy machine a team takes its share of the cores instead of
	// stalling. The runtime's dynamic teams are left off: they size each team
	// by the load average of the last quarter hour, so after a busy quarter
	// hour every loop ran on one thread however many cores were free.
	std::vector<std::string> arguments(argv + 1, argv + argc);
	Talvoren::Host::Host host(std::cout, std::cerr);
	return host.run(arguments);
}
