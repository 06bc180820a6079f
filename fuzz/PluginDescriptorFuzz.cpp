// The checks a host makes on plug-in libraries before loading them: the ELF
// symbol scan of a file in a plug-in folder and the descriptor text.
#include "sdk/lib/PluginDescriptor.h"
#include "sdk/lib/SharedLibraryInspector.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
	const std::string_view text(reinterpret_cast<const char*>(data), size);
	if (auto descriptor = Talvoren::PluginDescriptor::parse(text))
		(void)descriptor->incompatibility(Talvoren::PluginDescriptor::host());
	try
	{
		Talvoren::SharedLibraryInspector inspector(std::span<const uint8_t>(data, size), "fuzz input");
		(void)inspector.definesSymbol("talvorenPluginDescriptor");
	}
	catch (const std::runtime_error&)
	{
	}
	return 0;
}
