#include "us/compounding/GlSweepCompounding.h"

#include "sdk/core/Log.h"
#include "sdk/gl/GlImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/ReconstructionFixtures.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include <Eigen/Dense>

#include <cmath>
#include <map>

namespace Talvoren::US {
namespace {

using Test::field;
using Test::makeFieldSweep;
using Test::tiltedPath;

constexpr double kTilt = 25.0;
constexpr double kStep = 0.5;
constexpr int kFrames = 40;

class GlSweepCompoundingModesTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

struct Compounded
{
	std::unique_ptr<SharedImageSet> volume;
	std::vector<unsigned char> voxels;
};

Compounded compound(UltrasoundSweep& sweep, GlSweepCompounding::Mode mode, GlSweepCompounding::BoundingBoxMode box)
{
	GlSweepCompounding algorithm(sweep);
	algorithm.setMode(mode);
	algorithm.setBoundingBoxMode(box);
	algorithm.setSpacing(0.5);
	algorithm.setBackgroundIntensity(7.0);
	algorithm.setVerbose(false);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	Compounded result;
	result.volume = algorithm.takeOutput().extractFirstImage();
	if (result.volume)
		result.voxels = result.volume->get(0)->gl()->download();
	return result;
}

// Every voxel's world position and whether it lies well inside the frames'
// stack (away from the first and last frame and from the frame edges), or
// clearly outside it.
template <typename Visit>
void forEachVoxel(const SharedImageSet& volume, Visit visit)
{
	const ImageDescriptor& desc = volume.img(0)->descriptor();
	const Eigen::Matrix4d pose = volume.matrix(0);
	const Eigen::Matrix3d turn = Eigen::AngleAxisd(kTilt * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix();
	const Eigen::Vector3d half = 0.5 * (desc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	const double s = desc.spacing().x();
	size_t index = 0;
	for (int k = 0; k < desc.slices(); ++k)
		for (int j = 0; j < desc.height(); ++j)
			for (int i = 0; i < desc.width(); ++i, ++index)
			{
				const Eigen::Vector3d world = (pose * ((Eigen::Vector3d(i, j, k) - half) * s).homogeneous()).head<3>();
				const Eigen::Vector3d local = turn.transpose() * world;
				const double last = (kFrames - 1) * kStep;
				const bool covered = local.z() > 1.0 && local.z() < last - 1.0 && std::abs(local.x()) < 14.5 && std::abs(local.y()) < 14.5;
				const bool outside = local.z() < -2.0 || local.z() > last + 2.0 || std::abs(local.x()) > 17.5 || std::abs(local.y()) > 17.5;
				visit(index, world, covered, outside);
			}
}

TEST_F(GlSweepCompoundingModesTest, EveryModeReproducesTheKnownVolumeAndTheModesAgree)
{
	auto sweep = makeFieldSweep(kFrames, tiltedPath(kTilt, kStep));
	const std::map<GlSweepCompounding::Mode, double> tolerance = {
	    {GlSweepCompounding::GPU, 2.0}, {GlSweepCompounding::GPU_NEAREST, 3.0}, {GlSweepCompounding::GPU_BACKWARD, 2.0}};
	std::map<GlSweepCompounding::Mode, Compounded> results;
	for (const auto& [mode, allowed] : tolerance)
	{
		SCOPED_TRACE(mode);
		Compounded c = compound(*sweep, mode, GlSweepCompounding::WORLD_COORDINATES);
		ASSERT_TRUE(c.volume);
		int covered = 0, outside = 0, wrong = 0, background = 0;
		double worst = 0.0;
		forEachVoxel(*c.volume, [&](size_t index, const Eigen::Vector3d& world, bool isCovered, bool isOutside) {
			const int value = c.voxels[index];
			if (isCovered)
			{
				++covered;
				const double error = std::abs(value - field(world));
				worst = std::max(worst, error);
				if (error > allowed)
					++wrong;
			}
			else if (isOutside)
			{
				++outside;
				if (value != 7)
					++background;
			}
		});
		EXPECT_GT(covered, 50000);
		EXPECT_GT(outside, 10000);
		EXPECT_EQ(wrong, 0) << "largest error " << worst;
		EXPECT_EQ(background, 0) << "voxels outside the sweep that are not background";
		results[mode] = std::move(c);
	}

	// The boxes may be stacked differently: compare at the backward voxels'
	// world positions, in the direct volume's nearest voxel.
	const auto& direct = results[GlSweepCompounding::GPU];
	const auto& backward = results[GlSweepCompounding::GPU_BACKWARD];
	const ImageDescriptor& directDesc = direct.volume->img(0)->descriptor();
	const Eigen::Matrix4d toDirect = direct.volume->matrix(0).inverse();
	const Eigen::Vector3d directHalf = 0.5 * (directDesc.dimensions().cast<double>() - Eigen::Vector3d::Ones());
	double sum = 0.0;
	int count = 0;
	forEachVoxel(*backward.volume, [&](size_t index, const Eigen::Vector3d& world, bool isCovered, bool) {
		if (!isCovered)
			return;
		const Eigen::Vector3d voxel = (toDirect * world.homogeneous()).head<3>() / directDesc.spacing().x() + directHalf;
		const Eigen::Vector3i v = voxel.array().round().cast<int>();
		if ((v.array() < 0).any() || (v.array() >= directDesc.dimensions().array()).any())
			return;
		const size_t at = (static_cast<size_t>(v.z()) * directDesc.height() + v.y()) * directDesc.width() + v.x();
		sum += std::abs(int(direct.voxels[at]) - int(backward.voxels[index]));
		++count;
	});
	ASSERT_GT(count, 0);
	EXPECT_LT(sum / count, 2.0) << "mean difference between backward and direct reconstruction";
}

}    // namespace
}    // namespace Talvoren::US
