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
	if (!output)
		return 0.0;
	const US::ConversionParameters p = conversion.conversionParameters(*set->get(0));
	const MemImage& out = *output->mem(0);
	const Phantom phantom;
	double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
	long n = 0;
	for (int k = 0; k < p.dimensions.z(); ++k)
		for (int j = 0; j < p.dimensions.y(); ++j)
			for (int i = 0; i < p.dimensions.x(); ++i)
			{
				const double a = out.valueAsDouble(i, j, k);
				if (a == 0.0)
					continue;
				const Eigen::Vector3d centre =
				    p.volumeBox.lowerCorner() + (Eigen::Vector3d(i, j, k) + Eigen::Vector3d::Constant(0.5)).cwiseProduct(p.spacing);
				const double b = phantom.echogenicity(volumes.probeToPhantom(centre, 0));
				sx += a;
				sy += b;
				sxx += a * a;
				syy += b * b;
				sxy += a * b;
				++n;
			}
	EXPECT_GT(n, 10000);
	const double cov = sxy / n - sx / n * sy / n;
	return cov / std::sqrt((sxx / n - sx / n * sx / n) * (syy / n - sy / n * sy / n));
}

TEST(ScanlineVolumes3DTest, ForwardConversionMatchesThePhantom)
{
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
