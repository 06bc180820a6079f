// Feeds arbitrary bytes to the native data file reader: it must refuse or
// load them without crashing, leaking or reading out of bounds.
#include "sdk/core/ByteBufferView.h"
#include "sdk/core/Log.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"

#ifdef TALVOREN_FUZZ_WITH_US
#include "sdk/lib/DataComponentFactory.h"
#include "us/simulation/SimulationDataComponents.h"
#endif

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
	Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal + 1);
	// Files keep display options too: their reading is fuzzed once the
	// display library (which registers them) is loaded.
	(void)Talvoren::DisplayOptions2d().id();
#ifdef TALVOREN_FUZZ_WITH_US
	// Label maps carry the simulation's acoustic parameters.
	Talvoren::US::registerSimulationDataComponents(Talvoren::DataComponentFactory::get());
#endif
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	auto list = Talvoren::TalvorenFile::load(Talvoren::ByteBufferView(data, size), -1);
	(void)list;
	return 0;
}
