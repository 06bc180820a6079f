#include "host/Host.h"
#include "sdk/core/OpenMpStart.h"

#include <iostream>
#include <malloc.h>
#include <string>

int main(int argc, char** argv)
{
	// Blocks of 32 MiB and more (whole recordings, volumes) get pages of
	// their own, so that memory a command frees goes back to the system at
	// once; the threshold stays there instead of rising with every such
	// block freed. Smaller blocks come from the heap, which keeps what they
	// free for the next taker: the OpenGL driver takes and frees a few MiB
	// at every draw (a compounding draws a layer after layer), and with
	// pages of their own each of those was mapped and faulted in anew, a
	// cost that grew with the recording's length at every layer. The heap
	// gives its top back once more than 16 MiB lie free there (by default
	// 128 KiB, which grew and shrank it many times a layer).
	//
	// Not in the window: a sweep's frames (a few hundred KiB each) go into
	// the views' GPU layers and leave memory, and as blocks of the heap they
	// left holes that every scrolled frame's passing blocks (the driver's,
	// a coverage measure, the view's picture) then filled anew, so that the
	// window grew by half a MiB a frame scrolled until some 400 MiB above
	// the frames. There, blocks of 256 KiB and more get pages of their own:
	// a frame that leaves memory goes back to the system at once, at some
	// milliseconds of page faults a scrolled frame.
	bool window = false;
	for (int i = 1; i < argc; ++i)
	{
		// The command follows the plug-ins named before it.
		if (std::string(argv[i]) == "--plugin")
		{
			++i;
			continue;
		}
		window = std::string(argv[i]) == "gui";
		break;
	}
	mallopt(M_MMAP_THRESHOLD, window ? 256 * 1024 : 32 * 1024 * 1024);
	mallopt(M_TRIM_THRESHOLD, 16 * 1024 * 1024);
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
