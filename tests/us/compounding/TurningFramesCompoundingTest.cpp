// A hand tilts, twists and rocks the probe while it sweeps, so that no two
// frames are parallel: the compounded volume must still hold the content
// where the frames put it, neither shifted nor turned. Read as a rigid
// displacement of a smooth field, a turn of a tenth of a degree or a shift
// of a tenth of a voxel would show.
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/ReconstructionFixtures.h"
#include "tests/us/compounding/WaveField.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/OwningDataList.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <cmath>
#include <vector>

namespace Talvoren::US {
namespace {

constexpr int kTurningFramesCount = 20;
constexpr int kTurningFramesSize = 64;
constexpr double kTurningFramesPixel = 0.5;

constexpr double kTurningFramesWavelength = 6.0;    // mm

// The sweep's own axes in the world: turned 30 degrees about y, so that a
// box along the world's axes is far from hugging it.
Eigen::Matrix4d turningFramesBase()
{
	return Pose::eulerToMat(Eigen::Vector3d(4.0, -2.0, 7.0), Eigen::Vector3d(0.0, 30.0, 0.0));
}

// Frames 1 mm apart along the sweep's z, each turned by its own tilt (about
// x), twist (about the beam, y) and rock (in its plane, about z) of up to
// `degrees`, drifting sideways.
Eigen::Matrix4d turningFramesPose(int i, double degrees)
{
	const double u = double(i) / (kTurningFramesCount - 1);
	const Eigen::Vector3d angles(degrees * std::sin(3.5 * u + 0.4), 0.8 * degrees * std::sin(2.8 * u + 2.1), 0.6 * degrees * std::sin(4.1 * u + 1.3));
	const Eigen::Vector3d position(1.5 * degrees / 3.0 * std::sin(4.4 * u + 0.7), 0.3 * std::sin(6.9 * u), double(i));
	return turningFramesBase() * Pose::eulerToMat(position, angles);
}

std::unique_ptr<UltrasoundSweep> turningFramesSweep(double degrees)
{
	auto sweep = Test::makeFieldSweep(kTurningFramesCount, [&](int i) { return turningFramesPose(i, degrees); }, kTurningFramesSize,
	                                  kTurningFramesPixel);
	// The content is the wave field, not the fixture's ramp.
	for (int f = 0; f < sweep->size(); ++f)
	{
		auto* image = static_cast<TypedImage<uint8_t>*>(sweep->mem(f));
		const Eigen::Matrix4d toWorld = sweep->matrix(f) * image->descriptor().pixelToImageMatrix();
		for (int y = 0; y < kTurningFramesSize; ++y)
			for (int x = 0; x < kTurningFramesSize; ++x)
				image->pointer()[y * kTurningFramesSize + x] =
				    static_cast<uint8_t>(std::lround(Test::waveField((toWorld * Eigen::Vector4d(x, y, 0, 1)).head<3>(), kTurningFramesWavelength)));
		sweep->get(f)->setDirtyMem();
	}
	return sweep;
}

// The rigid displacement that carries the field onto the volume's values at
// the voxels well inside the frames' stack: Gauss-Newton on the field's
// gradient.
Test::RigidDisplacement turningFramesDisplacement(const SharedImageSet& volume, const std::vector<unsigned char>& voxels, double degrees)
{
	const ImageDescriptor& d = volume.img(0)->descriptor();
	const Eigen::Matrix4d toWorld = volume.matrix(0) * d.pixelToImageMatrix();
	const double margin = 2.0;
	std::vector<Eigen::Vector3d> points;
	std::vector<double> values;
	const double half = 0.5 * (kTurningFramesSize - 1) * kTurningFramesPixel;
	for (int k = 0; k < d.slices(); ++k)
		for (int j = 0; j < d.height(); ++j)
			for (int i = 0; i < d.width(); ++i)
			{
				const Eigen::Vector3d world = (toWorld * Eigen::Vector4d(i, j, k, 1)).head<3>();
				// Between the second and the second-last frame, and away from
				// the frames' edges wherever they turned.
				const double along = (turningFramesBase().inverse() * world.homogeneous()).z();
				const double u = std::clamp(along / (kTurningFramesCount - 1), 0.0, 1.0);
				const Eigen::Matrix4d nearest = turningFramesPose(int(std::lround(u * (kTurningFramesCount - 1))), degrees);
				const Eigen::Vector3d local = (nearest.inverse() * world.homogeneous()).head<3>();
				if (along < 1.0 + margin || along > kTurningFramesCount - 2.0 - margin || std::abs(local.x()) > half - 2.0 * margin ||
				    std::abs(local.y()) > half - 2.0 * margin)
					continue;
				points.push_back(world);
				values.push_back(voxels[(size_t(k) * size_t(d.height()) + size_t(j)) * size_t(d.width()) + size_t(i)]);
			}
	Test::RigidDisplacement result = Test::waveFieldDisplacement(points, values, kTurningFramesWavelength, 4);
	result.turn *= 180.0 / M_PI;
	return result;
}

class TurningFramesCompoundingTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(TurningFramesCompoundingTest, FramesTurningAgainstEachOtherLeaveTheContentWhereTheyPutIt)
{
	struct Case
	{
		const char* name;
		double degrees;    // the hand's largest tilt
		int boxMode;
		Eigen::Vector3d turn;    // the whole sweep turned afterwards, content and all (degrees)
		bool alongFrames;        // the box follows the frames: its thinnest side is the sweep's length
	};
	const Case cases[] = {
	    {"parallel frames", 0.0, GlSweepCompounding::HEURISTIC, Eigen::Vector3d::Zero(), true},
	    {"a hand's tilting, the sweep's own box", 3.0, GlSweepCompounding::HEURISTIC, Eigen::Vector3d::Zero(), true},
	    {"a hand's tilting, the world's axes", 3.0, GlSweepCompounding::WORLD_COORDINATES, Eigen::Vector3d::Zero(), false},
	    // The sweep selects no frame, which stands for all of them: the box
	    // along the frames' normal was the world's box.
	    {"a hand's tilting, the frames' normal", 3.0, GlSweepCompounding::FRAME_NORMAL, Eigen::Vector3d::Zero(), true},
	    {"a hand's tilting, the minimal fit", 3.0, GlSweepCompounding::MINIMAL_FIT, Eigen::Vector3d::Zero(), true},
	    // The reading itself: a sweep turned 1 degree about the beam after
	    // its pixels were drawn carries its content along, and the reading
	    // finds that turn.
	    {"the reading sees a turn of 1 degree", 3.0, GlSweepCompounding::HEURISTIC, Eigen::Vector3d(0.0, 1.0, 0.0), true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = turningFramesSweep(c.degrees);
		if (!c.turn.isZero())
		{
			Eigen::Matrix4d turn = Eigen::Matrix4d::Identity();
			turn.block<3, 3>(0, 0) = Pose::eulerToMat(Eigen::Vector3d::Zero(), c.turn).block<3, 3>(0, 0);
			const Eigen::Vector3d middle = (turningFramesBase() * Eigen::Vector4d(0.0, 0.0, 0.5 * (kTurningFramesCount - 1), 1.0)).head<3>();
			turn.block<3, 1>(0, 3) = middle - turn.block<3, 3>(0, 0) * middle;
			sweep->setMatrixToWorld(turn * sweep->matrixToWorld());
		}
		GlSweepCompounding compounding(*sweep);
		compounding.setSpacing(0.5);
		compounding.setBoundingBoxMode(GlSweepCompounding::BoundingBoxMode(c.boxMode));
		compounding.compute();
		ASSERT_EQ(compounding.status(), Algorithm::Success);
		auto volume = compounding.takeOutput().extractFirstImage();
		ASSERT_TRUE(volume);
		ASSERT_EQ(sweep->selection().size(), 0);
		// 19 mm of travel and the frames' tilt at their edges; turned 30
		// degrees, the world's box is 32 mm thick or more every way.
		const Eigen::Vector3d extent = volume->img(0)->descriptor().extent();
		if (c.alongFrames)
			EXPECT_LT(extent.minCoeff(), 25.0) << extent.transpose();
		else
			EXPECT_GT(extent.minCoeff(), 30.0) << extent.transpose();
		const US::Test::RigidDisplacement found = turningFramesDisplacement(*volume, volume->get(0)->gl()->download(), c.degrees);
		std::printf("[ turning frames ] %s: shift %.4f %.4f %.4f mm, turn %.4f %.4f %.4f degrees, rms %.2f over %d voxels\n", c.name,
		            found.shift.x(), found.shift.y(), found.shift.z(), found.turn.x(), found.turn.y(), found.turn.z(), found.rms, found.points);
		EXPECT_GT(found.points, 20000);
		// Linear interpolation between frames 1 mm apart flattens the waves a
		// little; it does not move them.
		EXPECT_LT(found.rms, 3.0);
		EXPECT_LT(found.shift.norm(), 0.05);
		EXPECT_LT((found.turn - c.turn).norm(), 0.05);
	}
}

}    // namespace
}    // namespace Talvoren::US
