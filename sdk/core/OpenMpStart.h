#pragma once

// Included by the file of a program's `main` (the host, the tools, the
// benchmarks), never by a library's source: it adds a start-up function to
// the program.
//
// OpenMP's worker threads wait at the end of every parallel region for the
// slowest of them, and between regions for the next one. By default the GNU
// runtime has them spin for some hundred thousand rounds before they sleep.
// On a machine with other work (a browser, a second run, the application's
// own render threads, a shared CI machine) a spinning member holds the core
// that the member it waits for needs, and the team runs at the pace of the
// system's time slices: tens of times slower than its fair share. Waiting
// passively (the members sleep at once) costs a wake-up per region,
// microseconds, and keeps a busy machine near twice an idle one's time.
//
// The GNU runtime reads its settings once, as its library is loaded, before
// `main` and before any constructor of ours; and a variable set before then
// (a pre-initialiser) is lost when the C library starts. So a program started
// without a wait policy starts itself again with the passive one, before
// anything else runs. Not when the user chose a policy, nor with one thread
// (`OMP_NUM_THREADS=1`, as the tests run: one thread never waits), nor when
// the program cannot be started again (it then runs with the default).

#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace Talvoren::detail {

inline void passiveOpenMpWaits(int, char** argv, char** envp)
{
	if (std::getenv("OMP_WAIT_POLICY"))
		return;
	if (const char* threads = std::getenv("OMP_NUM_THREADS"); threads && std::strcmp(threads, "1") == 0)
		return;
	std::vector<char*> environment;
	for (char** entry = envp; entry && *entry; ++entry)
		environment.push_back(*entry);
	static char passive[] = "OMP_WAIT_POLICY=passive";
	environment.push_back(passive);
	environment.push_back(nullptr);
	execve("/proc/self/exe", argv, environment.data());
}

}    // namespace Talvoren::detail

// Run as the program's own constructor, with its arguments and environment.
// Not const: g++ takes the section for writable data and refuses a constant in it.
__attribute__((section(".init_array"), used)) static void (*talvorenOpenMpStart)(int, char**, char**) =
    &Talvoren::detail::passiveOpenMpWaits;
