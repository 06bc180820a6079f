#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/deformation/DeformationGpuPass.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/deformation/SkinDistanceModel.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

class SkinDistancePhantom : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

}    // namespace

// The skin of the phantom as a label map (0 the gel above it, 1 the body),
// its metric skin distance, and the probe deformation pressing the body by
// that distance on the GPU, checked against the rule on the CPU.
TEST_F(SkinDistancePhantom, MetricSkinDistanceDrivesTheProbeDeformation)
{
	const Phantom phantom;
	auto skin = phantom.rasteriseMedia(2.0, FreehandRecording::phantomToReference());
	auto* labels = static_cast<unsigned char*>(skin->mem(0)->data());
	const std::size_t count = skin->mem(0)->descriptor().numberOfPixels();
	for (std::size_t i = 0; i < count; ++i)
		labels[i] = labels[i] == Phantom::mediumOf(Phantom::Tissue::Gel) ? 0 : 1;

	US::SkinDistanceModel model(skin.get());
	model.keepMetricValues = true;
	model.compute();
	ASSERT_EQ(model.status(), Algorithm::Success);
	std::shared_ptr<SharedImageSet> distance = model.takeOutput().extractFirstImage();
	ASSERT_TRUE(distance);
	const auto& d = dynamic_cast<const TypedImage<float>&>(*distance->mem(0));
	const ImageDescriptor& desc = d.descriptor();

	US::GlProbeDeformation pressure(distance);
	ASSERT_EQ(pressure.mode(), 3);
	// The probe above the skin in the middle of the phantom (y is depth in phantom coordinates).
	const Eigen::Matrix4d toWorld = FreehandRecording::phantomToReference();
	const Eigen::Vector3d probe = (toWorld * Eigen::Vector4d(0, -30, 0, 1)).head<3>();
	pressure.setProbeParameters(probe, 30.0, 80.0);
	pressure.setDeformationParameters(0.05, 0.0);

	// Points at voxel centres, where the texture returns the voxel's own value.
	std::vector<Eigen::Vector3d> points;
	std::vector<double> depths;
	const Eigen::Vector3i dims = desc.dimensions();
	for (int k = dims.z() / 2 - 4; k <= dims.z() / 2 + 4; k += 4)
		for (int j = 0; j < dims.y(); j += 3)
			for (int i = dims.x() / 2 - 8; i <= dims.x() / 2 + 8; i += 4)
			{
				points.push_back(desc.pixelToImage(Eigen::Vector3d(i, j, k)));
				depths.push_back(d.pointer()[(static_cast<std::size_t>(k) * dims.y() + j) * dims.x() + i]);
			}
	const auto gpu = Talvoren::US::Test::deformationPass(pressure, *distance->get(0), points);
	ASSERT_EQ(gpu.size(), points.size());

	const Eigen::Matrix4d imageToWorld = distance->matrix();
	const Eigen::Matrix3d R = imageToWorld.topLeftCorner<3, 3>();
	int pressed = 0, belowSkin = 0;
	for (std::size_t n = 0; n < points.size(); ++n)
	{
		// The rule: the fall-off runs over rMin + the skin distance (never below 0)
		// instead of the distance to the probe centre, along the direction to the centre.
		const Eigen::Vector3d world = (imageToWorld * points[n].homogeneous()).head<3>();
		const Eigen::Vector3d towards = probe - world;
		const double l = towards.norm();
		const double depth = std::max(0.0, 30.0 + depths[n]);
		double c = 1.0 - (depth - 30.0) / 50.0;
		Eigen::Vector3d expected = Eigen::Vector3d::Zero();
		if (c >= 0.0 && l > 0.0)
		{
			if (c > 1.0)
				c = std::min(1.0, depth / 24.0);
			expected = R.transpose() * towards * (80.0 * c * 0.05 / l);
		}
		EXPECT_LT((gpu[n] - expected).norm(), 2e-3) << points[n].transpose() << " skin depth " << depths[n];
		pressed += expected.norm() > 1.0;
		belowSkin += depths[n] > 0.0;
	}
	EXPECT_GT(pressed, 20);
	EXPECT_GT(belowSkin, int(points.size()) / 2);
}
