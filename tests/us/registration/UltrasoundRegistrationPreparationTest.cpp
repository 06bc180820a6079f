// Data preparation of the registration: reduced copies tied to their data,
// weights by mode, the start-pose correction and what is handed out.
#include "sdk/core/Log.h"
#include "sdk/lib/CroppingMask.h"
#include "sdk/lib/LinkPose.h"
#include "sdk/lib/Mask.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Registration = UltrasoundRegistrationAlgorithm;

namespace {

// Runs prepareData() on small synthetic volumes and sweeps with known poses and checks which
// reduced copies, masks, weights and pose links it leaves behind. Options, landmark source and
// overrides are set on the registration first, because prepareData() is what reads them. A pose
// link ties the prepared copies to their source, so moving one moves the others by the same
// world-space change; this lasts until outputPreProcessed() gives the copies away. Where a sweep
// has to become a volume, compoundingOverride supplies a fixed one, so the expected poses and
// sizes are known exactly.
class UltrasoundRegistrationPreparationTest : public RegistrationGlTest
{
protected:
	// At 0.5 mm this CT is finer than the 1 mm that preparation aims for at 100 %, so a reduced
	// copy can be expected of it. Its extent is 32 · 0.5 = 16 mm per axis.
	std::unique_ptr<SharedImageSet> ct = makeVolume({32, 32, 32}, Eigen::Vector3d::Constant(0.5), Data::CT, turnedPose());
};

// Values are zero for x < 2 and at least 12 elsewhere, so any mixing of the empty columns with
// their neighbours during reduction shows up as a non-zero value.
std::unique_ptr<SharedImageSet> preparationUsVolume(double spacing)
{
	return makeVolume({24, 24, 24}, Eigen::Vector3d::Constant(spacing), Data::Ultrasound, turnedPose(2, 3, 4),
	                  [](int x, int y, int z) { return x < 2 ? 0.0 : 10.0 + x + y + z; });
}

}    // namespace

TEST_F(UltrasoundRegistrationPreparationTest, TheUltrasoundVolumeIsReducedOnlyWhenFinerThanTheTarget)
{
	struct Case
	{
		double spacing;
		int percent;
		// Spacing in mm expected of the reduced copy; empty when no copy may be made.
		std::optional<double> reduced;
	};
	// The target is 1 mm at 100 % and 2 mm at 200 %. Volumes at 1 mm or 1.5 mm are not finer than
	// the target and stay as they are.
	const Case cases[] = {{1.0, 100, std::nullopt}, {0.5, 100, 1.0}, {0.5, 200, 2.0}, {1.5, 100, std::nullopt}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::to_string(c.spacing) + " at " + std::to_string(c.percent) + " %");
		auto us = preparationUsVolume(c.spacing);
		Registration r(*us, *ct, nullptr);
		r.setRelativeSweepSpacing(c.percent);
		ASSERT_TRUE(r.prepareData());
		ASSERT_EQ(r.reducedUltrasoundVolume() != nullptr, c.reduced.has_value());
		ASSERT_NE(r.ultrasoundPoseLink(), nullptr);
		// The original belongs to the link whether or not a reduced copy exists.
		EXPECT_TRUE(r.ultrasoundPoseLink()->contains(us.get()));
		if (!c.reduced)
			continue;
		SharedImageSet& reduced = *r.reducedUltrasoundVolume();
		EXPECT_NEAR(reduced.img(0)->descriptor().spacing().x(), *c.reduced, 1e-12);
		EXPECT_TRUE(r.ultrasoundPoseLink()->contains(&reduced));
		// Zeros stay zeros: the empty columns x < 2 at 0.5 mm are column 0 at 1 mm.
		if (*c.reduced == 1.0)
		{
			EXPECT_EQ(reduced.mem(0)->valueAsDouble(0, 5, 5), 0.0);
		}
	}
}

TEST_F(UltrasoundRegistrationPreparationTest, TheReducedCtFollowsTheCtAndKeepsDeformationAndFocus)
{
	auto us = preparationUsVolume(1.0);
	// A second image with the same pose, made the focus below, shows that the copy takes over the
	// focus index instead of falling back to 0.
	ct->add(std::shared_ptr<MemImage>(ct->mem(0)->clone()));
	ct->setMatrix(turnedPose(), 1);
	ct->setSelection(Selection({1}, 1));
	auto probe = std::make_shared<GlProbeDeformation>();
	ct->setDeformation(probe, 0);
	ct->setDeformation(probe, 1);
	Registration r(*us, *ct, nullptr);
	ASSERT_TRUE(r.prepareData());
	SharedImageSet* reduced = r.reducedTomographicVolume();
	ASSERT_NE(reduced, nullptr);
	EXPECT_NEAR(reduced->img(0)->descriptor().spacing().minCoeff(), 1.0, 1e-12);
	// Compares pointers: the copy shares the CT's deformation object, it does not hold one of its
	// own.
	EXPECT_EQ(reduced->deformation(0), probe);
	EXPECT_EQ(reduced->focus(), 1);
	ASSERT_NE(r.tomographicPoseLink(), nullptr);

	// Moving the reduced copy moves the CT by the same change.
	const Eigen::Matrix4d before = ct->matrix(0);
	const Eigen::Matrix4d change = Pose::eulerToMat(Eigen::Vector3d(3.0, -1.5, 2.0), Eigen::Vector3d(4.0, 2.0, -6.0));
	// The change is multiplied from the left, so it acts in world space; the CT's pose must then
	// become change · before, whatever its own orientation.
	reduced->setMatrixToWorld(change * reduced->matrixToWorld());
	EXPECT_LT((ct->matrix(0) - change * before).cwiseAbs().maxCoeff(), 1e-9);

	// A CT already at the target gets no copy.
	auto coarse = makeVolume({16, 16, 16}, Eigen::Vector3d::Constant(1.0), Data::CT);
	Registration plain(*us, *coarse, nullptr);
	ASSERT_TRUE(plain.prepareData());
	EXPECT_EQ(plain.reducedTomographicVolume(), nullptr);
	EXPECT_EQ(plain.tomographicPoseLink(), nullptr);
}

TEST_F(UltrasoundRegistrationPreparationTest, TheUltrasoundMaskReachesTheReducedVolume)
{
	auto us = preparationUsVolume(0.5);
	auto crop = std::make_shared<CroppingMask>(Eigen::Vector3i(24, 24, 24));
	crop->setBorder(Eigen::Vector3i(0, 0, 0), Eigen::Vector3i(12, 0, 0));    // the upper half in x is outside
	us->setMask(crop, 0);
	Registration r(*us, *ct, nullptr);
	ASSERT_TRUE(r.prepareData());
	SharedImageSet* reduced = r.reducedUltrasoundVolume();
	ASSERT_NE(reduced, nullptr);
	// The cropping border counts voxels of the fine volume, so the reduced volume carries a voxel
	// mask on its own grid instead.
	auto mask = std::dynamic_pointer_cast<ExplicitMask>(reduced->mask(0));
	ASSERT_NE(mask, nullptr);
	EXPECT_EQ(mask->image().dimensions(), reduced->img(0)->dimensions());
	// The crop keeps x = 0 to 11 of 24. At half the resolution voxel 2 covers fine columns 4 and
	// 5, inside, and voxel 9 covers 18 and 19, outside.
	EXPECT_NE(mask->image().at(2, 6, 6), 0);
	EXPECT_EQ(mask->image().at(9, 6, 6), 0);
}

TEST_F(UltrasoundRegistrationPreparationTest, SliceBasedRegistrationCompoundsOnlyForAnInitialisation)
{
	for (int init : {0, 1, 2})
	{
		SCOPED_TRACE(init);
		auto sweep = makeSweep(20, 0.5);
		Registration r(*sweep, *ct, nullptr);
		r.setSliceBased(true);
		r.p_initializationMode.setValue(init);
		int compounded = 0;
		// Counts the calls, so that both a needless compounding and a repeated one are noticed.
		r.compoundingOverride = [&](UltrasoundSweep&, double) {
			++compounded;
			return makeVolume({8, 8, 8}, Eigen::Vector3d::Constant(0.5), Data::Ultrasound, sweep->matrix(10));
		};
		ASSERT_TRUE(r.prepareData());
		EXPECT_EQ(compounded, init == 0 ? 0 : 1);
		// The compounded volume has 0.5 mm voxels, yet slice-based preparation makes no reduced
		// copy of it.
		EXPECT_EQ(r.reducedUltrasoundVolume(), nullptr);
		EXPECT_EQ(r.ultrasoundImageSet() != nullptr, init != 0);
		EXPECT_EQ(r.ultrasoundPoseLink()->size(), init == 0 ? 0 : 1);    // the sweep only
	}
}

TEST_F(UltrasoundRegistrationPreparationTest, AStartPoseFarOutsideTheCtIsCorrected)
{
	struct Case
	{
		double fraction;
		bool moved;
	};
	// The CT's extent is 16 mm; frame 10 lies at fraction · 16 along the CT's x axis.
	// (0.5 exactly is inside: only more than half the extent counts as outside.)
	const Case cases[] = {{0.6, true}, {0.5, false}, {-0.7, true}, {0.2, false}};
	for (bool usMoving : {false, true})
		for (const Case& c : cases)
		{
			SCOPED_TRACE(std::to_string(c.fraction) + (usMoving ? " ultrasound moving" : " CT moving"));
			auto sweep = makeSweep(21, 0.5);
			auto volume = makeVolume({32, 32, 32}, Eigen::Vector3d::Constant(0.5), Data::CT, Eigen::Matrix4d::Identity());
			// Place the CT so that the middle frame lies at the wanted offset in it (V⁻¹ · M).
			const Eigen::Matrix4d M = sweep->matrix(10);
			Eigen::Matrix4d wanted = Eigen::Matrix4d::Identity();
			wanted(0, 3) = c.fraction * 16.0;
			// Solves V⁻¹ · M = wanted for V, which puts the middle frame at exactly the chosen
			// offset in the CT's own axes.
			const Eigen::Matrix4d V = M * wanted.inverse();
			volume->setMatrix(V, 0);
			Registration r(*sweep, *volume, nullptr);
			r.setUltrasoundIsMoving(usMoving);
			r.compoundingOverride = [&](UltrasoundSweep& s, double) {
				return makeVolume({8, 8, 8}, Eigen::Vector3d::Constant(0.5), Data::Ultrasound, s.matrix(10));
			};
			ASSERT_TRUE(r.prepareData());
			if (!c.moved)
			{
				EXPECT_TRUE(volume->matrix(0).isApprox(V, 1e-12));
				EXPECT_TRUE(sweep->matrix(10).isApprox(M, 1e-12));
			}
			else if (!usMoving)
			{
				// The corrected CT takes the pose of the middle frame, where the compounded volume
				// also lies, so the offset between them becomes zero.
				EXPECT_TRUE(volume->matrix(0).isApprox(M, 1e-9));
			}
			else
			{
				// The CT keeps its pose; the sweep takes the opposite correction.
				EXPECT_TRUE(volume->matrix(0).isApprox(V, 1e-9));
				// Frame 10 seen from the CT, as in the set-up above; only its translation is
				// checked here.
				const Eigen::Matrix4d moved = volume->matrix(0).inverse() * sweep->matrix(10);
				const double offset = moved.block<3, 1>(0, 3).norm();
				EXPECT_LT(offset, 1e-6);
			}
		}
}

TEST_F(UltrasoundRegistrationPreparationTest, WeightingModesPickTheirComputation)
{
	auto us = preparationUsVolume(1.0);
	struct Case
	{
		int bits;
		bool weights;
		const char* warning;
	};
	// The modes are bits: 1 asks for segmentation, 2 for landmarks, 4 for custom weights. With 3
	// the segmentation part fails on a volume, but the landmark part still yields weights, so
	// preparation goes on with a warning.
	const Case cases[] = {{0, false, nullptr}, {8, false, "Unhandled weighting mode. Using default weighting."}, {2, true, nullptr},
	                      {3, true, "Cannot compute segmentation weighting without a sweep"}, {4, true, nullptr}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.bits);
		Registration r(*us, *ct, nullptr);
		r.p_weightingMode.setValue(c.bits);
		r.p_landmarkWeighting->landmarkFWHM.setValue(10.0);
		r.p_landmarkWeighting->scalingFactor.setValue(2.0);
		// The only landmark sits at the translation of the volume's pose, which is the centre of
		// its grid.
		r.setLandmarkSource([&]() -> std::optional<std::vector<Eigen::Vector3d>> { return std::vector<Eigen::Vector3d>{us->matrix(0).block<3, 1>(0, 3)}; });
		if (c.bits & 4)
			r.setCustomWeighting([](const SharedImageSet& ref) {
				return makeVolume(ref.img(0)->dimensions(), Eigen::Vector3d::Ones(), Data::AnyModality, Eigen::Matrix4d::Identity(),
				                  [](int, int, int) { return 0.5; });
			});
		Log::CaptureSink log;
		// A weighting asked for of which nothing could be made stops the
		// preparation: run unweighted, the result would pass for a weighted one.
		EXPECT_EQ(r.prepareData(), c.bits == 0 || c.weights);
		EXPECT_EQ(r.usWeightVolume() != nullptr, c.weights);
		if (c.warning)
		{
			EXPECT_TRUE(log.contains(Log::Warning, c.warning));
		}
		if (c.bits == 2)
		{
			// The centre is at index 11.5, so voxel 11 is 0.5 mm off on each axis, a squared
			// distance of 0.75. With a width of 10 mm the weight halves at 5 mm, hence the 25;
			// times the factor 2 this gives about 1.959.
			EXPECT_NEAR(r.usWeightVolume()->mem(0)->valueAsDouble(11, 11, 11), 2.0 * std::exp(-std::log(2.0) * 0.75 / 25.0), 1e-5)
			    << "landmark weights scaled by their factor";
		}
		if (c.bits == 4)
		{
			// The scaling factor of 2 is set in this case too and would have made it 1.0.
			EXPECT_EQ(r.usWeightVolume()->mem(0)->valueAsDouble(3, 3, 3), 0.5) << "custom weights are not scaled";
		}
	}
}

TEST_F(UltrasoundRegistrationPreparationTest, PreparedDataAreHandedOutUnlinked)
{
	auto sweep = makeSweep(20, 0.5);
	{
		Registration fresh(*sweep, *ct, nullptr);
		// Before prepareData() there is nothing to hand out, and asking for it gives an empty
		// list.
		EXPECT_EQ(fresh.outputPreProcessed().size(), 0);
	}
	Registration r(*sweep, *ct, nullptr);
	r.setRelativeSweepSpacing(200);
	r.compoundingOverride = [&](UltrasoundSweep& s, double) {
		return makeVolume({12, 12, 12}, Eigen::Vector3d::Constant(0.5), Data::Ultrasound, s.matrix(10));
	};
	ASSERT_TRUE(r.prepareData());
	ASSERT_NE(r.ultrasoundImageSet(), nullptr);
	ASSERT_NE(r.reducedUltrasoundVolume(), nullptr);
	ASSERT_NE(r.reducedTomographicVolume(), nullptr);
	// The sweep, the compounded volume and its reduced copy.
	EXPECT_EQ(r.ultrasoundPoseLink()->size(), 3);
	// Moving the compounded volume moves the sweep.
	const Eigen::Matrix4d change = Pose::eulerToMat(Eigen::Vector3d(1.0, 2.0, 3.0), Eigen::Vector3d(0.0, 5.0, 0.0));
	const Eigen::Matrix4d frameBefore = sweep->matrix(3);
	r.ultrasoundImageSet()->setMatrixToWorld(change * r.ultrasoundImageSet()->matrixToWorld());
	EXPECT_LT((sweep->matrix(3) - change * frameBefore).cwiseAbs().maxCoeff(), 1e-9);

	OwningDataList out = r.outputPreProcessed();
	// The compounded volume, its reduced copy and, at index 2, the reduced CT. The list owns them
	// now, so the registration's own pointers must be null afterwards.
	ASSERT_EQ(out.size(), 3);
	EXPECT_EQ(r.ultrasoundImageSet(), nullptr);
	EXPECT_EQ(r.reducedUltrasoundVolume(), nullptr);
	EXPECT_EQ(r.reducedTomographicVolume(), nullptr);
	EXPECT_EQ(r.ultrasoundPoseLink()->size(), 1);    // the sweep
	// Handed-out data no longer move the inputs.
	const Eigen::Matrix4d ctBefore = ct->matrix(0);
	auto* reducedCt = dynamic_cast<SharedImageSet*>(out.at(2));
	reducedCt->setMatrixToWorld(change * reducedCt->matrixToWorld());
	EXPECT_TRUE(ct->matrix(0).isApprox(ctBefore, 1e-12));
}
