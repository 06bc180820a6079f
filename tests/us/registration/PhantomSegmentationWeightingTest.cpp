// The segmentation weighting with the shipped bone labels on a recording of
// the phantom tool, against the phantom's true bone surface.
#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

struct PhantomWeightingModels
{
	PhantomWeightingModels() { Resource::addRepository(&repository); }
	~PhantomWeightingModels() { Resource::removeRepository(&repository); }
	Repository_TalvorenUSModels repository;
};

}    // namespace

TEST_F(RegistrationGlTest, BoneLabelWeightsAreFullOnTheTrueBoneSurfaceAndFloorFarFromIt)
{
	PhantomWeightingModels models;
	Tools::FreehandRecording::Settings settings;
	settings.frames = 20;
	settings.frameWidth = 128;    // 128 × 91 at 0.63 mm
	const Tools::FreehandRecording recording(settings);
	auto sweep = recording.renderedSweep();
	auto ct = makeVolume({8, 8, 8}, Eigen::Vector3d::Constant(4.0), Data::CT);

	UltrasoundRegistrationAlgorithm registration(*sweep, *ct, nullptr);
	const double strength = 1.0, maxDistance = 20.0;
	registration.setUseSegmentationWeighting("Models/BoneLabels-Torch.yaml", maxDistance, strength);
	std::unique_ptr<SharedImageSet> reference = registration.compoundSweep();
	ASSERT_NE(reference, nullptr);
	Log::CaptureSink log;
	std::unique_ptr<SharedImageSet> weights = registration.computeSegmentationWeighting(sweep.get(), *reference);
	ASSERT_NE(weights, nullptr) << (log.entries().empty() ? std::string() : log.entries().back().message);
	ASSERT_EQ(weights->img(0)->dimensions(), reference->img(0)->dimensions());

	// The bone surface is the plane y = depth + a·x + b·z of the phantom.
	const Tools::Phantom::Shape& shape = recording.phantom().shape();
	const Eigen::Matrix4d worldToPhantom = Tools::FreehandRecording::phantomToReference().inverse();
	const double norm = std::sqrt(1.0 + shape.boneSlopeAcross * shape.boneSlopeAcross + shape.boneSlopeAlong * shape.boneSlopeAlong);
	const Eigen::Matrix4d voxelToWorld = weights->get(0)->pixelToWorldMatrix();
	const MemImage& w = *weights->mem(0);
	const MemImage& data = *reference->mem(0);
	int near = 0, nearFull = 0, far = 0, farFloor = 0;
	for (int z = 0; z < w.slices(); ++z)
		for (int y = 0; y < w.height(); ++y)
			for (int x = 0; x < w.width(); ++x)
			{
				if (data.valueAsDouble(x, y, z) == 0.0)
					continue;    // no ultrasound seen here
				const Eigen::Vector3d world = (voxelToWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>();
				const Eigen::Vector3d p = (worldToPhantom * world.homogeneous()).head<3>();
				const double distance = std::abs(p.y() - (shape.boneDepth + shape.boneSlopeAcross * p.x() + shape.boneSlopeAlong * p.z())) / norm;
				const double value = w.valueAsDouble(x, y, z);
				if (distance <= 1.0)
				{
					++near;
					nearFull += value >= 0.95 - 1e-6 ? 1 : 0;    // 0.95 in single precision
				}
				else if (distance > maxDistance + 3.0)
				{
					++far;
					farFloor += std::abs(value - (1.0 - strength)) <= 0.05 ? 1 : 0;
				}
			}
	ASSERT_GT(near, 100);
	ASSERT_GT(far, 1000);
	std::printf("bone labels: %d of %d voxels within 1 mm of the bone surface weigh at least 0.95; %d of %d beyond %.0f mm weigh 1 - strength\n",
	            nearFull, near, farFloor, far, maxDistance + 3.0);
	// 96.0 % of these voxels reach 0.95 on this recording (4437 of 4623).
	// The rest are no sampling matter: they weigh far less (median 0.88,
	// about 2 mm from the nearest label), lie above the surface and gather
	// at the two ends of each frame's bone line (x from -25 to -15 and 30
	// to 40 mm in the phantom), which the model leaves unmarked where the
	// line runs into the bottom of the convex fan.
	EXPECT_GE(double(nearFull) / near, 0.95);
	EXPECT_GE(double(farFloor) / far, 0.95);
}

