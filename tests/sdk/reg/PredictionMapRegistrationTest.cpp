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

// The cost reads each echo's distance to the surface itself: the distance
// map's trilinear read between two voxel centres half a voxel from the
// surface is half a voxel, so echoes lying exactly on a border that passes
// between rows of centres cost as much as echoes half a voxel off it.
TEST(PredictionMapRegistration, EchoesOnTheBorderCostNothingWhereverItFallsBetweenVoxels)
{
	for (const double top : {2.0, 2.25, 2.5, 2.75})
	{
		SCOPED_TRACE("top " + std::to_string(top) + " mm");
		auto ct = predictionMapSlopedBoneCt(top, 1.0);
		auto echoes = predictionMapEchoes(top);
		RegistrationFromPredictionMapAlgorithm registration(*echoes, *ct, echoes.get(), nullptr);
		// The echoes lie within an eighth of a millimetre of the border.
		EXPECT_LT(registration.costFunction().evaluate(0, nullptr, nullptr), 0.1);
	}
}

/// A CT of 40 × 30 × 40 voxels of 1 mm: air above the body's border at
/// world y = -10, soft tissue (40 HU) down to a flat bone (1000 HU) at y = 4.
std::unique_ptr<SharedImageSet> predictionMapBodyCt(Data::Modality modality)
{
	ImageDescriptor d(5126, 40, 30, 40, 1);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	for (int z = 0; z < 40; ++z)
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 40; ++x)
			{
				const double world = y - 14.5;
				image->at(x, y, z) = float(world < -10.0 ? -1000.0 : world < 4.0 ? 40.0 : 1000.0);
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(image));
	set->setModality(modality);
	return set;
}

// Ultrasound never images the air: its probe rests on the body's border
// against it, and the skin under the probe echoes a millimetre or so
// deeper. A CT's border against the air is no surface to match; on other
// volumes (no Hounsfield units) every steep edge is.
TEST(PredictionMapRegistration, TheCtsBorderAgainstTheAirIsNoSurface)
{
	struct Case
	{
		Data::Modality modality;
		bool skin;    // whether the border against the air gives surface points
	};
	const Case cases[] = {{Data::CT, false}, {Data::MR, true}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.skin ? "not a CT" : "a CT");
		auto ct = predictionMapBodyCt(c.modality);
		auto echoes = predictionMapEchoes(4.0);
		RegistrationFromPredictionMapAlgorithm registration(*echoes, *ct, echoes.get(), nullptr);
		ASSERT_TRUE(std::isfinite(registration.costFunction().evaluate(0, nullptr, nullptr)));
		int atSkin = 0, atBone = 0;
		for (const Eigen::Vector3d& p : registration.surfacePoints())
		{
			atSkin += std::abs(p.y() + 10.0) < 0.6 ? 1 : 0;
			atBone += std::abs(p.y() - 4.0) < 0.6 ? 1 : 0;
		}
		if (c.skin)
			EXPECT_GT(atSkin, 1000);
		else
		{
			EXPECT_EQ(atSkin, 0);
			EXPECT_GT(atBone, 1000);
		}
	}
}

/// A compounded sweep of 8 × 30 × 8 voxels of 1 mm (y along the beam): one
/// thin echo peaking at row `centre` over a background of `above` on its
/// near side and `below` on its far side.
std::unique_ptr<SharedImageSet> predictionMapEchoVolume(double centre, double above, double below)
{
	ImageDescriptor d(5126, 8, 30, 8, 1);
	d.setSpacing(Eigen::Vector3d::Ones(), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	for (int z = 0; z < 8; ++z)
		for (int y = 0; y < 30; ++y)
			for (int x = 0; x < 8; ++x)
			{
				const double background = above + (below - above) * 0.5 * (1.0 + std::erf((y - centre) / 0.8));
				image->at(x, y, z) = float(background + 150.0 * std::exp(-0.5 * std::pow((y - centre) / 0.6, 2.0)));
			}
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(image));
	set->setModality(Data::Ultrasound);
	return set;
}

// An echo is placed where it peaks, between voxel centres, whatever lies
// on either side: a peak read on the row of its brightest voxel is up to
// half a voxel off, and one read by a parabola through the three voxels
// about it leans towards the brighter background (the fascia's echo over
// the muscle, the bone's over its dark shadow), so that two borders drawn
// onto a CT together pulled a sweep along a sloping bone.
TEST(PredictionMapRegistration, EchoesArePlacedWhereTheyPeakWhateverLiesEitherSide)
{
	struct Case
	{
		double centre;    // row
		double above, below;
	};
	const Case cases[] = {{12.0, 60, 60}, {12.3, 60, 60}, {12.5, 40, 120}, {12.7, 40, 120}, {12.3, 120, 20}, {12.6, 120, 20}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE("echo at row " + std::to_string(c.centre) + ", background " + std::to_string(c.above) + " above, " + std::to_string(c.below) + " below");
		auto volume = predictionMapEchoVolume(c.centre, c.above, c.below);
		auto ct = predictionMapBodyCt(Data::CT);
		RegistrationFromPredictionMapAlgorithm registration(*volume, *ct);
		ASSERT_TRUE(std::isfinite(registration.costFunction().evaluate(0, nullptr, nullptr)));
		const std::vector<Eigen::Vector3d>& points = registration.structurePoints();
		ASSERT_EQ(points.size(), 64u);
		const double expected = c.centre - 14.5;    // image coordinates: the volume's centre at 0
		for (const Eigen::Vector3d& p : points)
			EXPECT_NEAR(p.y(), expected, 0.15);
	}
}

}    // namespace
}    // namespace Talvoren
