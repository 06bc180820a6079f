// Filling a given volume: the container's own grid (its dimensions, spacing
// per axis and pose) decides where every voxel is reconstructed, whatever the
// container's orientation relative to the frames.

#include "us/compounding/GlSweepCompounding.h"

#include "sdk/gl/GlImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/compounding/ReconstructionFixtures.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <map>

namespace Talvoren::US {
namespace {

using Test::field;
using Test::makeFieldSweep;
using Test::tiltedPath;

constexpr double kContainerCompoundingTilt = 25.0;
constexpr double kContainerCompoundingStep = 0.5;
constexpr int kContainerCompoundingFrames = 40;
// Differs from the 0 that containers are filled with, so a voxel left unwritten cannot pass for
// background.
constexpr uint8_t kContainerCompoundingBackground = 7;

class ContainerCompoundingTest : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

// Rotation of the frame stack in the world, by the same angle that the tests pass to tiltedPath.
// Its transpose is its inverse and takes world positions back to stack coordinates, in which the
// frames are planes of constant z.
Eigen::Matrix3d frameTurn() { return Eigen::AngleAxisd(kContainerCompoundingTilt * M_PI / 180.0, Eigen::Vector3d::UnitY()).toRotationMatrix(); }

// A zeroed 8-bit container of `dims` voxels of `spacing` mm posed by `pose`.
std::unique_ptr<SharedImageSet> makeContainer(const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing, const Eigen::Matrix4d& pose)
{
	ImageDescriptor desc(5121, dims.x(), dims.y(), dims.z(), 1);
	desc.setSpacing(spacing, true);
	auto image = std::make_shared<TypedImage<uint8_t>>(desc);
	std::fill(image->begin(), image->end(), uint8_t(0));
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
	set->setMatrix(pose, -1);
	return set;
}

// covered and outside count two separate groups of voxels; those in the band between them belong
// to neither and go unchecked. worst is kept for the failure message.
struct Comparison
{
	int covered = 0;
	int wrong = 0;
	double worst = 0.0;
	int outside = 0;
	int notBackground = 0;
};

// Each voxel's world position and its place in the frames' stack, worked
// out from the container's descriptor and pose alone.
template <typename Visit>
void containerCompoundingForEachVoxel(const SharedImageSet& container, Visit visit)
{
	const ImageDescriptor& desc = container.img(0)->descriptor();
	const Eigen::Matrix4d pose = container.matrix(0);
	const Eigen::Matrix3d toStack = frameTurn().transpose();
	// Plain steps along the grid: this runs for every voxel.
	const Eigen::Vector3d origin = (pose * desc.pixelToImage(Eigen::Vector3d::Zero()).homogeneous()).head<3>();
	// The columns of steps are the world displacements for one voxel along x, y and z. A position
	// is then the origin plus steps times the indices, without a full transform per voxel.
	const Eigen::Matrix3d steps = pose.block<3, 3>(0, 0) * desc.spacing().asDiagonal();
	const Eigen::Vector3d stackOrigin = toStack * origin;
	const Eigen::Matrix3d stackSteps = toStack * steps;
	// The index runs with x fastest, then y, then z, and has to match the order of the downloaded
	// voxels.
	size_t index = 0;
	for (int k = 0; k < desc.slices(); ++k)
		for (int j = 0; j < desc.height(); ++j)
			for (int i = 0; i < desc.width(); ++i, ++index)
			{
				const Eigen::Vector3d ijk(i, j, k);
				visit(index, origin + steps * ijk, stackOrigin + stackSteps * ijk);
			}
}

bool isCovered(const Eigen::Vector3d& local)
{
	// The last frame lies at 39 * 0.5 = 19.5 mm, so covered means z between 1 and 18.5. The
	// margins here and in isOutside keep voxels near the border of the stack, where frames and
	// background meet, out of both groups.
	const double last = (kContainerCompoundingFrames - 1) * kContainerCompoundingStep;
	return local.z() > 1.0 && local.z() < last - 1.0 && std::abs(local.x()) < 14.5 && std::abs(local.y()) < 14.5;
}

bool isOutside(const Eigen::Vector3d& local)
{
	// Outside starts below z = -2, above 21.5, or more than 17.5 mm to a side.
	const double last = (kContainerCompoundingFrames - 1) * kContainerCompoundingStep;
	return local.z() < -2.0 || local.z() > last + 2.0 || std::abs(local.x()) > 17.5 || std::abs(local.y()) > 17.5;
}

// Inside the frames' stack every voxel must hold the field, clearly outside
// it the background.
Comparison compare(const SharedImageSet& container, const std::vector<unsigned char>& voxels, double tolerance)
{
	Comparison result;
	containerCompoundingForEachVoxel(container, [&](size_t index, const Eigen::Vector3d& world, const Eigen::Vector3d& local) {
		if (isCovered(local))
		{
			++result.covered;
			const double error = std::abs(voxels[index] - field(world));
			result.worst = std::max(result.worst, error);
			result.wrong += error > tolerance;
		}
		else if (isOutside(local))
		{
			++result.outside;
			result.notBackground += voxels[index] != kContainerCompoundingBackground;
		}
	});
	return result;
}

TEST_F(ContainerCompoundingTest, ContainersOfAnyGridAndPoseReproduceTheKnownField)
{
	auto sweep = makeFieldSweep(kContainerCompoundingFrames, tiltedPath(kContainerCompoundingTilt, kContainerCompoundingStep));
	const Eigen::Matrix3d turn = frameTurn();
	const double middle = 0.5 * (kContainerCompoundingFrames - 1) * kContainerCompoundingStep;

	struct Case
	{
		const char* what;
		Eigen::Vector3i dims;
		Eigen::Vector3d spacing;
		Eigen::Matrix3d rotation;
		Eigen::Vector3d centre;    // in the frames' stack coordinates
		int minOutside;
	};
	const Eigen::Matrix3d tilted = (Eigen::AngleAxisd(0.35, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitZ()) *
	                                Eigen::AngleAxisd(0.15, Eigen::Vector3d::UnitY()))
	                                   .toRotationMatrix();
	// In the second case slice 14 of 29 lies at z = 10 and the others at whole millimetres, so
	// those from 0 to 19 coincide with frames 0.5 mm apart. Its outside voxels come from the five
	// slices at -4, -3, 22, 23 and 24: 5 * 1600 = 8000, above the required 5000.
	const Case cases[] = {
	    // Thick slices across a tilted grid: every axis has its own step.
	    {"anisotropic and tilted", {48, 48, 16}, {0.5, 0.5, 1.5}, tilted, {0.0, 0.0, middle}, 1000},
	    // Slices lying in the frames' planes, some of them exactly on a frame.
	    {"slices parallel to the frames", {40, 40, 29}, {0.8, 0.8, 1.0}, turn, {0.0, 0.0, 10.0}, 5000},
	    {"slices parallel, anisotropic in plane", {30, 45, 28}, {1.0, 0.7, 1.0}, turn, {0.0, 0.0, 10.0}, 5000},
	};
	// The map also decides which modes run: a mode without an entry here is not tested.
	const std::map<GlSweepCompounding::Mode, double> tolerance = {
	    {GlSweepCompounding::GPU, 2.0}, {GlSweepCompounding::GPU_NEAREST, 3.0}, {GlSweepCompounding::GPU_BACKWARD, 2.0}};
	for (const Case& c : cases)
		for (const auto& [mode, allowed] : tolerance)
		{
			SCOPED_TRACE(testing::Message() << c.what << ", mode " << mode);
			Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
			pose.block<3, 3>(0, 0) = c.rotation;
			// The frames' turn takes the centre from stack to world coordinates; the container's
			// own rotation plays no part in this.
			pose.block<3, 1>(0, 3) = turn * c.centre;
			// A fresh container for each run, because compute writes into it and the result of an
			// earlier mode could otherwise pass for this one's.
			auto container = makeContainer(c.dims, c.spacing, pose);

			GlSweepCompounding algorithm(*sweep);
			algorithm.setMode(mode);
			algorithm.setBackgroundIntensity(kContainerCompoundingBackground);
			algorithm.setVerbose(false);
			algorithm.setContainerImage(container.get());
			algorithm.compute();
			ASSERT_EQ(algorithm.status(), Algorithm::Success);
			// The result goes into the container, which the test still owns, so no separate output
			// is expected.
			EXPECT_EQ(algorithm.takeOutput().size(), 0);

			// The grid is the container's own: nothing about it changed.
			const ImageDescriptor& desc = container->img(0)->descriptor();
			EXPECT_EQ(desc.dimensions(), c.dims);
			EXPECT_TRUE(desc.spacing().isApprox(c.spacing));
			EXPECT_TRUE(container->matrix(0).isApprox(pose, 1e-9));
			// The voxels come from the container's GL image, one byte each, so their number must
			// equal the product of the dimensions.
			const std::vector<unsigned char> voxels = container->get(0)->gl()->download();
			ASSERT_EQ(voxels.size(), static_cast<size_t>(c.dims.prod()));

			const Comparison result = compare(*container, voxels, allowed);
			// Guards against a comparison that passes because it looked at nothing: of the 48 x 48
			// x 16 voxels more than 9216 must be covered.
			EXPECT_GT(result.covered, c.dims.prod() / 4);
			EXPECT_EQ(result.wrong, 0) << "largest error " << result.worst;
			EXPECT_GT(result.outside, c.minOutside);
			EXPECT_EQ(result.notBackground, 0) << "voxels outside the sweep that are not background";
		}
}

TEST_F(ContainerCompoundingTest, DistancesOfAFrameParallelContainerReachEveryCoveredVoxel)
{
	auto sweep = makeFieldSweep(kContainerCompoundingFrames, tiltedPath(kContainerCompoundingTilt, kContainerCompoundingStep));
	const Eigen::Matrix3d turn = frameTurn();
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = turn;
	pose.block<3, 1>(0, 3) = turn * Eigen::Vector3d(0.0, 0.0, 10.0);
	auto container = makeContainer({40, 40, 29}, {0.8, 0.8, 1.0}, pose);

	GlSweepCompounding algorithm(*sweep);
	algorithm.setBackgroundIntensity(kContainerCompoundingBackground);
	algorithm.setVerbose(false);
	algorithm.setMaximumBlendingDistance(2.0);
	algorithm.setContainerImage(container.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	ASSERT_EQ(algorithm.distanceMaps().size(), 1u);
	const GlImage& map = *algorithm.distanceMaps().back();
	// Distances are looked up with the voxel's index, so the map needs the same grid as the
	// container.
	ASSERT_EQ(map.dimensions(), Eigen::Vector3i(40, 40, 29));
	std::vector<float> distances(static_cast<size_t>(map.dimensions().prod()));
	map.download(distances.data());

	const std::vector<unsigned char> voxels = container->get(0)->gl()->download();
	int covered = 0, unreached = 0, outside = 0, outsideReached = 0;
	containerCompoundingForEachVoxel(*container, [&](size_t index, const Eigen::Vector3d&, const Eigen::Vector3d& local) {
		if (isCovered(local))
		{
			++covered;
			// The negated form also counts a NaN distance as unreached.
			unreached += !(distances[index] > 0.f);
		}
		else if (isOutside(local))
		{
			++outside;
			// One counter serves two rules: an outside voxel must have distance 0 and hold the
			// background.
			outsideReached += distances[index] != 0.f || voxels[index] != kContainerCompoundingBackground;
		}
	});
	// On this grid 36 x 36 x 17 = 22032 voxels meet isCovered, so the bound leaves room but still
	// rules out an empty check.
	EXPECT_GT(covered, 10000);
	EXPECT_EQ(unreached, 0) << "covered voxels without a distance to the border";
	EXPECT_GT(outside, 5000);
	EXPECT_EQ(outsideReached, 0);
}

}    // namespace
}    // namespace Talvoren::US
