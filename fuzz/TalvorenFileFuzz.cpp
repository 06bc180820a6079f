// Feeds arbitrary bytes to the native data file reader, with the plug-in's
// sweep block and data components registered as the host has them: it must
// refuse or load them without crashing, leaking or reading out of bounds.
// The platform's own blocks (image sets, tracking, point clouds) are always
// registered; the seeds hold one of each.
#include "sdk/core/ByteBufferView.h"
#include "sdk/core/Log.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/display/SweepDisplayComponents.h"
#include "us/simulation/SimulationDataComponents.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"


#include <cstddef>
#include <cstdint>
#include <memory>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal + 1);
	// Files keep display options too: their reading is fuzzed once the
	// display library (which registers them) is loaded.
	(void)Talvoren::DisplayOptions2d().id();
	// Without the sweep reader every sweep block is skipped as unknown, and
	// only the file's framing would be fuzzed.
	Talvoren::TalvorenFile::addPlugin(std::make_unique<Talvoren::US::SweepTalvorenFilePlugin>());
	Talvoren::US::registerSweepDataComponents(Talvoren::DataComponentFactory::get());
	Talvoren::US::registerSweepDisplayComponents(Talvoren::DataComponentFactory::get());
	// Label maps carry the simulation's acoustic parameters.
	Talvoren::US::registerSimulationDataComponents(Talvoren::DataComponentFactory::get());
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	auto list = Talvoren::TalvorenFile::load(Talvoren::ByteBufferView(data, size), -1);
	(void)list;
	return 0;
}
