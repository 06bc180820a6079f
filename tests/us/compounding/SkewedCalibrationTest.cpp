// Calibrations are fitted, not built: a frame's image axes may meet at other
// than a right angle and differ in scale. Every mode must place a frame's
// pixels where its pose puts them.

#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/ReconstructionFixtures.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/compounding/GlSweepCompounding.h"

#include <Eigen/Dense>

#include <cmath>

namespace Talvoren::US {
namespace {

using Test::field;
using Test::makeFieldSweep;

class SkewedCalibrationTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(SkewedCalibrationTest, EveryModePlacesShearedFramesWhereTheirPosesPutThem)
{
	// Image y runs 12 degrees off the perpendicular of image x, and is
	// stretched by 10 %; the frames step 0.5 mm along z.
	constexpr int kFrames = 40;
	constexpr double kStep = 0.5;
	const double shear = 12.0 * M_PI / 180.0;
	auto pose = [&](int i) {
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m.block<3, 1>(0, 1) = 1.1 * Eigen::Vector3d(std::sin(shear), std::cos(shear), 0.0);
		m(2, 3) = kStep * i;
		return m;
	};
	auto sweep = makeFieldSweep(kFrames, pose);
	const Eigen::Matrix4d toLocal = pose(0).inverse();
	for (const auto mode : {GlSweepCompounding::GPU, GlSweepCompounding::GPU_NEAREST, GlSweepCompounding::GPU_BACKWARD})
	{
		SCOPED_TRACE(mode);
		const auto compounded = US::Test::compoundInWorldBox({sweep.get()}, mode);
		ASSERT_TRUE(compounded.volume);
		const double tolerance = mode == GlSweepCompounding::GPU_NEAREST ? 2.6 : 1.6;
		int covered = 0, wrong = 0;
		double worst = 0.0;
		compounded.forEachVoxel([&](size_t index, const Eigen::Vector3d& world) {
			// The frame's own image coordinates of the point.
			const Eigen::Vector3d local = (toLocal * world.homogeneous()).head<3>();
			if (std::abs(local.x()) > 14.5 || std::abs(local.y()) > 14.5 || local.z() < 1.0 || local.z() > (kFrames - 1) * kStep - 1.0)
				return;
			++covered;
			const double error = std::abs(compounded.voxels[index] - field(world));
			worst = std::max(worst, error);
			wrong += error > tolerance;
		});
		EXPECT_GT(covered, 40000);
		EXPECT_EQ(wrong, 0) << "largest error " << worst;
	}
}

}    // namespace
}    // namespace Talvoren::US
