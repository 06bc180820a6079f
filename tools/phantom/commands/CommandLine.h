#pragma once

// talvoren-phantom's command line as a function, so that tests check its
// answers to wrong arguments without starting the program each time.

namespace Talvoren::Tools {

/// Runs the command line `argv` (argv[0] the program's name) as
/// talvoren-phantom does and returns its exit status: 0 done, 1 failed (a
/// file not written, a comparison below its minimum), 2 refused arguments,
/// 3 an input file that cannot be read or used. Results and usage go to the
/// standard output, messages to the standard error.
int runPhantomCommandLine(int argc, char** argv);

}    // namespace Talvoren::Tools
