// Feeds arbitrary bytes to the core library's decoders of outside input:
// Base64 text, Zstandard frames (bounded), enciphered resource entries and
// the older settings' INI text. The first byte picks the decoder.
#include "sdk/core/Base64.h"
#include "sdk/core/EmbeddedRepository.h"
#include "sdk/core/Log.h"
#include "sdk/core/SettingsMigration.h"
#include "sdk/core/ZstdContext.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	// Every refused entry is logged; the console would only slow the search down.
	static const bool quiet = (Talvoren::Log::setConsoleLevel(Talvoren::Log::Fatal + 1), true);
	(void)quiet;
	if (size == 0)
		return 0;
	const Talvoren::ByteBufferView input(data + 1, size - 1);
	std::string error;
	switch (data[0] % 4)
	{
		case 0:
			(void)Talvoren::Encoding::base64Decode(input.asStringView());
			break;
		case 1:
			(void)Talvoren::Compression::zstd::decompress(input, 1 << 20, &error);
			break;
		case 2:
		{
			using Talvoren::Resource::EmbeddedRepository;
			static EmbeddedRepository repository("Fuzz", EmbeddedRepository::Enciphered | EmbeddedRepository::Compressed, {});
			repository.addEntry("entry", input);
			(void)repository.fetch("entry");
			break;
		}
		default:
			(void)Talvoren::SettingsMigration::readQtGroup(input.asStringView(), "Ultrasound");
			break;
	}
	return 0;
}
