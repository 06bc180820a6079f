#pragma once

#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tools/phantom/ScanlineVolumes3D.h"
#include "us/processing/ScanConversion3D.h"
#include "us/sweep/FrameGeometry3D.h"

#include <gtest/gtest.h>

#include <memory>

namespace Talvoren::US::Test {

/// One Cartesian volume of the phantom's 3D probe (convex or pyramid; beams
/// 20–100 mm, lateral −35° over 70°, elevational −30° over 60°, `zAxialMin`
/// 5 mm), scan-converted on the CPU at an isotropic spacing, with the
/// `FrameGeometry3D` the conversion attached (scanline counts 40 × 24 × 16).
inline std::unique_ptr<SharedImageSet> cartesianProbeVolume(bool pyramid, double spacing)
{
	Tools::ScanlineVolumes3D::Settings settings;
	settings.pyramid = pyramid;
	settings.volumes = 1;
	settings.dimensions = Eigen::Vector3i(40, 24, 16);
	const auto scanlines = Tools::ScanlineVolumes3D(settings).create(false);
	ScanConversion3D conversion(scanlines.get());
	conversion.forceCPU = true;
	conversion.outputSpacing = Eigen::Vector3d::Constant(spacing);
	conversion.compute();
	EXPECT_EQ(conversion.status(), Algorithm::Success);
	OwningDataList out = conversion.takeOutput();
	return out.extractFirstImage();
}

}    // namespace Talvoren::US::Test
