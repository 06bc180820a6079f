#include "sdk/lib/OwningDataList.h"
#include "tests/us/learning/LearningTestSupport.h"
#include "tools/phantom/Phantom.h"
#include "tools/phantom/ScanlineVolumes3D.h"
#include "us/learning/FrameFromVolumeOperation.h"
#include "us/processing/ScanConversion3D.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

using FrameFromPhantomVolume = LearningTest::LearningGlTest;

}    // namespace

TEST_F(FrameFromPhantomVolume, FramesShowThePhantomAtTheirPixelsPositions)
{
	// The phantom's 3D probe (beams 20–100 mm, lateral −35° over 70°,
	// elevational −30° over 60°), its scanlines converted as `talvoren run
	// US.ScanConversion3D` converts them, with the probe geometry attached.
	Tools::ScanlineVolumes3D::Settings settings;
	settings.volumes = 1;
	const Tools::ScanlineVolumes3D probe(settings);
	auto scanlines = probe.create(false);
	ScanConversion3D conversion(scanlines.get());
	conversion.forceCPU = true;
	conversion.outputSpacing = Eigen::Vector3d::Constant(0.6);
	conversion.compute();
	ASSERT_EQ(conversion.status(), Algorithm::Success);
	std::shared_ptr<SharedImageSet> cartesian = conversion.takeOutput().extractFirstImage();
	ASSERT_NE(cartesian, nullptr);

	const std::vector<double> angles = {0.0, 30.0, 60.0, 90.0, 120.0, 150.0};
	FrameFromVolumeOperation operation(angles);
	auto frames = operation.processImages(cartesian);
	ASSERT_NE(frames, nullptr);
	ASSERT_EQ(frames->size(), static_cast<int>(angles.size()));

	// The Cartesian volume's image coordinates are the probe's shifted by the
	// centre of the volume's box, which the conversion stores, negated, as
	// the volume's translation.
	const Eigen::Matrix4d worldToImage = cartesian->matrix(0).inverse();
	const Eigen::Vector3d boxCentre = -cartesian->matrix(0).block<3, 1>(0, 3);
	const Tools::Phantom phantom;
	auto phantomPoint = [&](const Eigen::Vector3d& world) {
		const Eigen::Vector3d probePoint = (worldToImage * world.homogeneous()).head<3>() + boxCentre;
		return probe.probeToPhantom(probePoint, 0);
	};
	// Away from the phantom's edges: the same grey value within 3 mm along each axis.
	auto awayFromEdges = [&](const Eigen::Vector3d& p, double value) {
		for (int axis = 0; axis < 3; ++axis)
			for (double step : {-3.0, -1.5, 1.5, 3.0})
			{
				Eigen::Vector3d q = p;
				q[axis] += step;
				if (std::abs(phantom.echogenicity(q) - value) > 0.5)
					return false;
			}
		return true;
	};

	for (int f = 0; f < frames->size(); ++f)
	{
		SCOPED_TRACE(angles[size_t(f)]);
		const MemImage* mem = frames->mem(f);
		ASSERT_NE(mem, nullptr);
		double sum = 0.0;
		long long count = 0;
		for (int y = 1; y + 1 < mem->height(); ++y)
			for (int x = 1; x + 1 < mem->width(); ++x)
			{
				// Inside the fan with a margin: the conversion marks every voxel it filled with at least 1.
				bool inside = true;
				for (int dy = -1; dy <= 1 && inside; ++dy)
					for (int dx = -1; dx <= 1 && inside; ++dx)
						inside = mem->valueAsDouble(x + dx, y + dy) > 0.0;
				if (!inside)
					continue;
				const Eigen::Vector3d p = phantomPoint(LearningTest::worldOfPixel(*frames, f, x, y));
				const double expected = phantom.echogenicity(p);
				if (!awayFromEdges(p, expected))
					continue;
				sum += std::abs(mem->valueAsDouble(x, y) - std::max(expected, 1.0));
				++count;
			}
		EXPECT_GT(count, 5000) << "most of the frame lies in the probe's fan";
		EXPECT_LT(sum / std::max(count, 1LL), 3.0) << "over " << count << " pixels";
	}
}
