// Frame geometries read from property trees (the sub-block per kind, the older
// flat form and the legacy description) must never crash or hit undefined
// behaviour, whatever numbers the tree holds, and every geometry that is read
// must survive using it: mapping, containment, its fan and its edits.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/PixelType.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string_view>

namespace {

using namespace Talvoren;
using namespace Talvoren::US;

void exercise(FrameGeometry& geometry)
{
	const Eigen::Vector2d probes[] = {geometry.offset(), geometry.frameCenter(), {0, 0}, {320, 240}, {-1e300, 1e300}};
	for (const auto& p : probes)
	{
		(void)geometry.contains(p);
		(void)geometry.transformPoint(p, FrameGeometry::ScanConvertedToPrescan);
		(void)geometry.transformPoint({0.3, 0.7}, FrameGeometry::PrescanToScanConverted);
	}
	try
	{
		auto converted = geometry.convertTo(CoordinateSystem::Pixel);
		(void)(*converted == geometry);
		auto fan = geometry.createFan();
		for (const auto& edge : fan.edges)
			edge.onChanged({3.0, -2.0});
		for (const auto& handle : fan.controlPoints)
			handle.onChanged({-1.5, 4.0});
	}
	catch (const std::runtime_error&)
	{
		// An invalid descriptor refuses unit changes and edits; that is fine.
	}
	Properties written;
	FrameGeometryMetadata meta;
	meta.setFrameGeometry(geometry);
	meta.configuration(&written);
	FrameGeometryMetadata again;
	again.configure(&written);
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		return true;
	}();
	(void)quiet;

	auto tree = PropertiesIO::readText(std::string_view(reinterpret_cast<const char*>(data), size));
	if (!tree)
		return 0;

	FrameGeometryMetadata meta;
	meta.configure(tree.get());
	if (meta.frameGeometry())
	{
		auto geometry = meta.frameGeometry()->clone();
		exercise(*geometry);
	}

	ImageDescriptor desc(UByte, 640, 480);
	if (auto legacy = FrameGeometryUtils::fromUltrasoundGeometryProperties(*tree, desc))
		exercise(*legacy);
	return 0;
}
