// Per-frame processing configured from a property tree (a workspace, a
// settings file, the older stream form) must never crash or hit undefined
// behaviour: the text, read as XML or as the text form (the first byte
// picks the form and the frames' channel count), configures a
// processor and the clip algorithm, and one frame is processed by each.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/ProcessUltrasound.h"
#include "us/processing/ProcessUltrasoundClip.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cstdint>
#include <memory>
#include <string>

namespace {

using namespace Talvoren;
using namespace Talvoren::US;

std::shared_ptr<TypedImage<std::uint8_t>> frame(int channels, int seed)
{
	auto image = std::make_shared<TypedImage<std::uint8_t>>(ImageDescriptor(UByte, 24, 18, 1, channels));
	int i = 0;
	for (std::uint8_t& v : *image)
		v = static_cast<std::uint8_t>((++i * 37 + seed) % 251);
	return image;
}

void run(const Properties& tree, std::uint8_t flags)
{
	const int channels = 1 + flags % 4;
	ProcessUltrasound processor;
	processor.configure(&tree);
	processor.processFrame(*frame(channels, 1));
	Properties written;
	processor.configuration(&written);

	UltrasoundSweep sweep;
	sweep.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame(channels, 2))), 1.0);
	sweep.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame(channels, 3))), 2.0);
	ProcessUltrasoundClip clip(sweep, nullptr);
	clip.configure(&tree);
	clip.compute();
	clip.takeOutput();
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(6);
		return true;
	}();
	(void)quiet;
	if (size < 1)
		return 0;
	const std::uint8_t flags = data[0];
	const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
	auto tree = (flags & 0x80) ? PropertiesIO::readText(text) : PropertiesIO::readXml(text);
	if (tree)
		run(*tree, flags);
	return 0;
}
