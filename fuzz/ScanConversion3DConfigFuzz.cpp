// Configuration text (registered keys, the vendor geometry keys, a "MetaData"
// block) must never crash 3D scan conversion or drive it into undefined
// behaviour: it is read at construction and by `configure`, then the record,
// the memory estimate and the limit are worked out for a 4 x 4 x 4 frame.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversion3D.h"

#include <cstdint>
#include <string_view>

using namespace Talvoren;
using namespace Talvoren::US;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		// No GPU here: the capability tests must not look for a context.
		ScanConversion3D::setGpuSupportProbe([] { return ScanConversion3D::GpuSupport{}; });
		return true;
	}();
	(void)quiet;
	auto tree = PropertiesIO::readText(std::string_view(reinterpret_cast<const char*>(data), size));
	if (!tree)
		return 0;
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(UByte, Eigen::Vector3i(4, 4, 4), 1)))));
	set.setModality(Data::Ultrasound);
	if (const Properties* block = tree->subProperties("MetaData"))
		set.properties().subProperties("MetaData", true)->copyFrom(*block);
	ScanConversion3D conversion(&set);
	conversion.configure(tree.get());
	for (bool inverse : {false, true})
	{
		conversion.inverse = inverse;
		ConversionParameters params = conversion.conversionParameters(*set.get(0));
		const ByteSize needed = conversion.estimateNeededMemory(params);
		conversion.limitMemoryConversionParameters(needed, ByteSize::fromMB(64), params);
	}
	return 0;
}
