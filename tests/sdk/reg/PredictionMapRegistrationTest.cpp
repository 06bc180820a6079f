// The anatomy registration against a CT's surfaces: a structure lying on a
// gently sloping bone is brought onto the bone's border, wherever that
// border falls between voxels and however much the scanner blurred it.
#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/RegistrationFromPredictionMapAlgorithm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace Talvoren {
namespace {

constexpr double kBoneSlope = 0.05;

/// The bone's top (world y, mm) at world z: a plane sloping gently along z.
double predictionMapBoneTop(double top, double z) { return top + kBoneSlope * z; }

/// A CT of 40 × 30 × 60 voxels of 1 mm centred on the world's origin:
/// 40 HU above the bone, 1000 HU in it, the border spread over `blur` mm.
std::unique_ptr<SharedImageSet> predictionMapSlopedBoneCt(double top, double blur)
{
	ImageDescriptor d(5126, 40, 30, 60, 1);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	for (int z = 0; z < 60; ++z)
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 40; ++x)
			{
				const double below = (y - 14.5) - predictionMapBoneTop(top, z - 29.5);
				// A voxel's share of bone: its 1 mm extent against the blurred step.
				const double width = std::max(blur, 1.0);
				const double share = std::clamp(below / width + 0.5, 0.0, 1.0);
				image->at(x, y, z) = float(40.0 + 960.0 * share);
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(image));
	set->setModality(Data::CT);
	return set;
}

/// Echoes of the bone's top as a float map of voxels 0.25 mm deep (1 within
/// 0.125 mm of the top, 0 elsewhere) centred on (0, top, 0) when at the truth.
std::unique_ptr<SharedImageSet> predictionMapEchoes(double top)
{
	ImageDescriptor d(5126, 20, 28, 40, 1);
	d.setSpacing(Eigen::Vector3d(1.0, 0.25, 1.0), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	for (int z = 0; z < 40; ++z)
		for (int y = 0; y < 28; ++y)
			for (int x = 0; x < 20; ++x)
			{
				const Eigen::Vector3d p = d.pixelToImage(Eigen::Vector3d(x, y, z)) + Eigen::Vector3d(0, top, 0);
				image->at(x, y, z) = std::abs(p.y() - predictionMapBoneTop(top, p.z())) < 0.125 ? 1.0f : 0.0f;
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(image));
	set->setMatrix(Pose::eulerToMat(Eigen::Vector3d(0, top, 0), Eigen::Vector3d::Zero()), 0);
	return set;
}

// Before, every voxel whose gradient passed the threshold counted as surface:
// a band two to three voxels deep in which the echoes lay at no cost, so the
// search stopped anywhere in it, up to a millimetre off the border (on a
// bone sloping 1 in 20 that is 20 mm along it).
TEST(PredictionMapRegistration, EchoesEndOnTheBonesBorderWhereverItFallsBetweenVoxels)
{
	struct Case
	{
		double top;     // mm; the grid's voxel centres lie at half millimetres
		double blur;    // mm over which the CT's values climb
		double start;   // mm off the border along its normal
	};
	const Case cases[] = {
	    {2.0, 1.0, 1.5}, {2.25, 1.0, -1.5}, {2.5, 2.0, 1.5}, {2.75, 2.0, -1.5}, {2.1, 3.0, 1.2}, {2.6, 3.0, -1.2},
	};
	const Eigen::Vector3d normal = Eigen::Vector3d(0.0, 1.0, -kBoneSlope).normalized();
	for (const Case& c : cases)
	{
		SCOPED_TRACE("top " + std::to_string(c.top) + " mm, blur " + std::to_string(c.blur) + " mm, start " + std::to_string(c.start) + " mm");
		auto ct = predictionMapSlopedBoneCt(c.top, c.blur);
		auto echoes = predictionMapEchoes(c.top);
		const Eigen::Matrix4d truth = echoes->matrix(0);
		echoes->setMatrixToWorld(Pose::eulerToMat(c.start * normal, Eigen::Vector3d::Zero()) * truth);
		RegistrationFromPredictionMapAlgorithm registration(*echoes, *ct, echoes.get(), nullptr);
		registration.setTranslationOnly(true);
		registration.compute();
		ASSERT_EQ(registration.status(), 0);
		// A plane holds nothing along itself: only the distance across it counts.
		const double off = normal.dot(echoes->matrix(0).block<3, 1>(0, 3) - truth.block<3, 1>(0, 3));
		EXPECT_LT(std::abs(off), 0.1);
	}
}

}    // namespace
}    // namespace Talvoren
