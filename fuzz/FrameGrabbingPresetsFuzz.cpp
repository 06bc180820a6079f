// A presets file's component block comes from files of other machines:
// whatever the block (text or XML) holds, reading it into the component,
// loading presets from a set that carries it, matching frames and writing
// the presets back must not crash, and what is written must read again.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/display/FrameGrabbingConfigComponent.h"
#include "us/display/FrameGrabbingPresets.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <cstdint>
#include <string_view>

using namespace Talvoren;
using namespace Talvoren::US;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		return true;
	}();
	(void)quiet;
	if (size < 1)
		return 0;
	// The first byte picks the form of the tree and how many screens the set holds (0 to 3).
	const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
	auto tree = (data[0] & 1) ? PropertiesIO::readXml(text) : PropertiesIO::readText(text);
	if (!tree)
		return 0;
	// A "file" key would read whatever file it names; that is not the block's own content.
	if (Properties* templates = tree->subProperties("templates"))
		templates->removeParam("file");

	auto component = std::make_unique<FrameGrabbingConfigComponent>();
	component->configure(tree.get());
	SharedImageSet set;
	const int screens = (data[0] >> 1) & 3;
	for (int i = 0; i < screens; ++i)
	{
		auto image = MemImage::create(ImageDescriptor(UByte, 16, 12, 1, 1));
		for (int k = 0; k < 16 * 12; ++k)
			static_cast<std::uint8_t*>(image->data())[k] = static_cast<std::uint8_t>(k * (i + 3));
		set.add(std::shared_ptr<MemImage>(std::move(image)));
	}
	set.components().add(std::move(component));

	FrameGrabbingPresets presets;
	presets.load(&set);
	for (int i = 0; i < set.size(); ++i)
		presets.match(set.get(i)->mem(), 0.0);
	FrameGeometryLinear fan(CoordinateSystem::Pixel);
	fan.setWidth(8.0);
	fan.setDepth(6.0);
	presets.estimateDepth(&fan);
	presets.estimateDepth(presets.geometry(0));
	for (int i = -2; i <= presets.size(); ++i)
	{
		presets.name(i);
		presets.depth(i);
		presets.geometry(i);
	}

	const auto saved = presets.toSis();
	FrameGrabbingPresets again;
	again.load(saved.get());
	if (again.size() != presets.size())
		__builtin_trap();
	Properties written;
	presets.configuration(&written);
	again.configure(&written);
	return 0;
}
