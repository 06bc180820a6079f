// Feeds arbitrary bytes to the MetaImage header parser and pixel decoder
// (raw and zlib-compressed data in the same buffer).
#include "sdk/lib/MetaImageReader.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	Talvoren::MetaImageReader reader;
	if (reader.openBuffer({data, size}))
		(void)reader.readAllPixels();
	return 0;
}
