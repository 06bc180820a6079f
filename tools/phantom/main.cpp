// talvoren-phantom: makes the demo's freehand recording of a phantom and
// measures how well a volume compounded from it matches the phantom. Each
// command lives in commands/, and commands/CommandLine.cpp dispatches to them.

#include "sdk/core/OpenMpStart.h"
#include "tools/phantom/commands/CommandLine.h"

int main(int argc, char** argv)
{
	return Talvoren::Tools::runPhantomCommandLine(argc, argv);
}
