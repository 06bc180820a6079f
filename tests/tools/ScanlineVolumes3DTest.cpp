/*
 * Checks that volumes sampled from the phantom in the probe's own geometry land back in place when
 * converted to a Cartesian grid, and that the converter finds that geometry by either route. The
 * volumes come from one generator, whose flag decides whether the geometry is attached as a
 * component or not. The first test judges the converted values by their correlation with the
 * phantom, the second the parameters the converter holds once constructed.
 */
#include "tools/phantom/Phantom.h"
#include "tools/phantom/ScanlineVolumes3D.h"

#include "sdk/core/Properties.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "us/processing/ScanConversion3D.h"
#include "us/sweep/FrameGeometry3D.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

// The forward conversion of the probe's volumes, against the phantom sampled
// at the same voxel centres: the conversion must put each value where the
// probe saw it.
double correlationWithPhantom(bool pyramid, bool asMetadataBlock)
{
	ScanlineVolumes3D::Settings settings;
	settings.pyramid = pyramid;
	settings.volumes = 1;
	const ScanlineVolumes3D volumes(settings);
	auto set = volumes.create(asMetadataBlock);
	US::ScanConversion3D conversion(set.get());
	conversion.forceCPU = true;
	conversion.outputSpacing = Eigen::Vector3d(1.0, 1.0, 1.0);
	conversion.compute();
	EXPECT_EQ(conversion.status(), Algorithm::Success);
	auto output = conversion.takeOutput().extractFirstImage();
	// EXPECT does not stop the function, so a missing output returns 0.0, which fails the caller's
	// limit of 0.9 instead of being dereferenced.
	if (!output)
		return 0.0;
	const US::ConversionParameters p = conversion.conversionParameters(*set->get(0));
	long long n = 0;
	const double correlation = volumes.correlationWithPhantom(*output->mem(0), p, 0, &n);
	// A high correlation over a handful of voxels would prove little, so the number compared is
	// checked too.
	EXPECT_GT(n, 10000);
	return correlation;
}

TEST(ScanlineVolumes3DTest, ForwardConversionMatchesThePhantom)
{
	// The two calls cover both shapes and both routes, but not the crossed pairs.
	EXPECT_GE(correlationWithPhantom(false, false), 0.9);
	EXPECT_GE(correlationWithPhantom(true, true), 0.9);
}

TEST(ScanlineVolumes3DTest, GeometryTravelsAsComponentOrBlock)
{
	ScanlineVolumes3D::Settings settings;
	settings.dimensions = Eigen::Vector3i(20, 8, 6);
	const ScanlineVolumes3D volumes(settings);
	auto withComponent = volumes.create(false);
	EXPECT_EQ(withComponent->size(), 3);
	EXPECT_EQ(withComponent->timestamps(), (std::vector<double>{0.0, 0.1, 0.2}));
	const auto* geometry = withComponent->components().get<US::FrameGeometry3D>();
	ASSERT_NE(geometry, nullptr);
	ASSERT_TRUE(geometry->convex.has_value());
	EXPECT_EQ(geometry->convex->steeringElevationalMin.value(), -30.0);

	auto withBlock = volumes.create(true);
	EXPECT_EQ(withBlock->components().get<US::FrameGeometry3D>(), nullptr);
	// Only the first set has the component, so equal parameters show that the other route carries
	// the same geometry.
	for (auto* set : {withComponent.get(), withBlock.get()})
	{
		US::ScanConversion3D conversion(set);
		EXPECT_EQ(conversion.beamStartDepth.value(), 20.0);
		EXPECT_EQ(conversion.beamEndDepth.value(), 100.0);
		EXPECT_EQ(conversion.steeringLateralMin.value(), -35.0);
		EXPECT_EQ(conversion.steeringElevationalSpan.value(), 60.0);
		EXPECT_EQ(conversion.zAxialMin.value(), 5.0);
	}
}

}    // namespace
