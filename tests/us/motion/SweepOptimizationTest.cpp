/*
 * The tests hand offset vectors to SweepOptimization and compare the sweep, its tracking, motion
 * and deformation with a reference state. The constructor captures that state, and
 * defineReferenceState() captures it anew, so anything attached or changed after construction
 * needs that second call before its offsets count from the right place. The optimizer writes
 * straight into the sweep it is given. Tests that build several optimizers on one sweep therefore
 * reset the sweep first, or start from what the previous one left. Expected poses are worked out
 * separately with Pose matrices and the frame matrices.
 */
#include "us/motion/SweepOptimization.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/us/motion/SweepMotionTestSupport.h"
#include "us/deformation/GlSweepStretchDeformation.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <array>
#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::US::Test::trackedSweep;

namespace {

// The refusal test counts errors under this category, so messages logged by other components do
// not upset its count of one.
constexpr const char* kCategory = "SweepOptimization";

/// Ten 40 × 30 mm frames (80 × 60 pixels) with a convex fan whose apex lies above the frame.
std::unique_ptr<UltrasoundSweep> convexSweep()
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	for (int i = 0; i < 10; ++i)
		sweep->add(Talvoren::US::Test::makeFrame(80, 60, uint32_t(i), 7, Eigen::Vector3d(0.5, 0.5, 1.0)));
	// Position and angles both change from frame to frame: frame 5, for instance, gets pose(15, 1,
	// 10, 10, 5, 0). Mixing up two frames or two matrix orders therefore shows in the results.
	auto tracking = std::make_unique<TrackingSequence>();
	for (int i = 0; i < 10; ++i)
		tracking->add(Talvoren::Test::pose(3.0 * i, 1.0, 2.0 * i, 2.0 * i, 5, 0));
	// Calibration and registration are set before the sequence is moved into the sweep, because
	// the local pointer is empty afterwards. The tests then reach the sequence through
	// tracking(-1).
	tracking->setCalibration(Talvoren::US::Test::kCalibration);
	tracking->setRegistration(Talvoren::US::Test::kRegistration);
	sweep->addTracking(std::move(tracking));
	sweep->setUseTracking(0);
	auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	// The fan is described in pixels, and 40 is half of the 80-pixel width.
	fan->setOffset(Eigen::Vector2d(40.0, 4.0));
	fan->setShortRadius(20.0);
	fan->setLongRadius(70.0);
	fan->setOpeningAngle(30.0);
	// The frames must already be in the sweep here, since the fan takes its image description from
	// frame 0.
	fan->setImgDesc(sweep->get(0)->descriptor());
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

// Converted afresh from the sweep's present geometry on each call, so after a change of image size
// it gives the new tip, not the old one.
Eigen::Matrix4d probeTip(const UltrasoundSweep& sweep) { return sweep.frameGeometry().convertTo(CoordinateSystem::Image)->transformation(); }

// The top three entries of the last column, which is where the matrix takes the point zero.
Eigen::Vector3d origin(const Eigen::Matrix4d& m) { return m.block<3, 1>(0, 3); }

}    // namespace

// A vector of zeros in every group gives the reference state back exactly,
// bit for bit (the middle-frame option is on, as every reference leaves it).
TEST(SweepOptimization, ZeroVectorsReproduceTheReferenceState)
{
	auto sweep = convexSweep();
	// The deformation gets its parameters before the optimizer exists, so the reference holds 3.0
	// and 0.7 and not the values it was created with.
	auto stretch = GlSweepStretchDeformation::createAndApply(*sweep, 10.0, nullptr);
	stretch->setParameters({3.0, 0.7});
	SweepMotion motion(*sweep);
	motion.setSweepMotion(2.0, 1.0, false);
	SweepOptimization opt(sweep.get());
	// The constructor ran without knowing the motion. Only the second defineReferenceState() can
	// pick up the motion's parameters.
	opt.setMotion(&motion);
	opt.defineReferenceState();
	opt.setOptRelativeToProbeTip(true);
	// Without this guard an empty parameter list would make the later comparison of motion
	// parameters succeed without testing anything.
	ASSERT_FALSE(opt.referenceMotionParameters().empty());
	ASSERT_EQ(opt.referenceDeformationParameters(), (std::vector<double>{3.0, 0.7}));

	TrackingSequence& tracking = *sweep->tracking(-1);
	// An offset other than zero shows that zeros lead back to the reference and not to zero. It is
	// set after the reference was taken, hence the new defineReferenceState().
	tracking.setTemporalOffset(0.25);
	opt.defineReferenceState();
	// Brings the frame poses in line with the new temporal offset before they are recorded as the
	// expected result.
	motion.compute();
	const auto frames = Talvoren::US::Test::framePoses(*sweep);
	const Eigen::Matrix4d calibration = tracking.calibration();
	const Eigen::Matrix4d registration = tracking.registration();
	const double offset = tracking.temporalOffset();
	const double sx = sweep->sizeX(), sy = sweep->sizeY();
	std::vector<double> motionParameters;
	motion.parameters(motionParameters);

	// Move everything away first, so that the zeros have to restore it.
	const std::array<double, 6> some{1, 2, 3, 4, 5, 6};
	// The first three values are scale offsets and the last three shear offsets, the order in
	// which the registration test below builds its own matrices.
	const std::array<double, 6> scaleShear{0.1, 0.2, 0.3, 0.01, 0.02, 0.03};
	ASSERT_TRUE(opt.applyCalibrationPars(some.data()));
	ASSERT_TRUE(opt.applyTemporalOffsetPar(some.data(), 0.1));
	// The offsets times the factor 1.0 are added to the reference size, so 40 by 30 mm becomes 41
	// by 32 mm.
	ASSERT_TRUE(opt.applyImageSizePars(some.data(), 1.0));
	ASSERT_TRUE(opt.applyRegistrationPars(some.data(), scaleShear.data()));
	const std::vector<double> moved(motionParameters.size(), 0.5);
	ASSERT_TRUE(opt.applyMotionPars(int(moved.size()), moved.data()));
	// Just the first two of the six values are used: the count passed has to equal the number of
	// reference parameters, here two.
	ASSERT_TRUE(opt.applyDeformationPars(2, some.data()));

	const std::array<double, 6> zeros{};
	const std::vector<double> motionZeros(motionParameters.size(), 0.0);
	ASSERT_TRUE(opt.applyCalibrationPars(zeros.data()));
	ASSERT_TRUE(opt.applyTemporalOffsetPar(zeros.data(), 0.1));
	ASSERT_TRUE(opt.applyImageSizePars(zeros.data(), 1.0));
	ASSERT_TRUE(opt.applyRegistrationPars(zeros.data(), zeros.data()));
	ASSERT_TRUE(opt.applyMotionPars(int(motionZeros.size()), motionZeros.data()));
	ASSERT_TRUE(opt.applyDeformationPars(2, zeros.data()));

	// Compared with == and no tolerance, because the promise is a bitwise return. Rebuilding the
	// matrix through a product with an inverse could already miss it by a rounding error. On
	// failure the largest deviation is printed.
	EXPECT_TRUE(tracking.calibration() == calibration) << (tracking.calibration() - calibration).cwiseAbs().maxCoeff();
	EXPECT_EQ(tracking.temporalOffset(), offset);
	EXPECT_EQ(sweep->sizeX(), sx);
	EXPECT_EQ(sweep->sizeY(), sy);
	EXPECT_TRUE(sweep->tracking(-1)->registration() == registration) << (sweep->tracking(-1)->registration() - registration).cwiseAbs().maxCoeff();
	EXPECT_TRUE(Talvoren::US::Test::framePoses(*sweep) == frames);
	std::vector<double> after;
	motion.parameters(after);
	EXPECT_EQ(after, motionParameters);
	std::vector<double> deformation;
	stretch->parameters(deformation);
	EXPECT_EQ(deformation, (std::vector<double>{3.0, 0.7}));

	// A moving volume comes back to its pose the same way.
	SharedImageSet volume;
	volume.add(Talvoren::US::Test::makeFrame(4, 4));
	const Eigen::Matrix4d volumePose = Talvoren::Test::pose(-4, 7, 11, 15, -25, 5);
	volume.setMatrix(volumePose);
	// From here on registration offsets go to the volume and not to the sweep. The reference must
	// be taken again so that it includes the volume's pose.
	opt.setMovingVolume(&volume);
	opt.defineReferenceState();
	ASSERT_TRUE(opt.applyRegistrationPars(some.data(), scaleShear.data()));
	ASSERT_TRUE(opt.applyRegistrationPars(zeros.data(), zeros.data()));
	EXPECT_TRUE(volume.matrix() == volumePose) << (volume.matrix() - volumePose).cwiseAbs().maxCoeff();
}

// With the probe-tip option the offsets move and turn the tip's frame; without
// it the image origin's.
TEST(SweepOptimization, CalibrationOffsetsActAtTheProbeTipOrAtTheImageOrigin)
{
	auto sweep = convexSweep();
	// One tip matrix serves both rounds, since calibration offsets change where the image lies in
	// space but not the geometry within the image.
	const Eigen::Matrix4d T = probeTip(*sweep);
	ASSERT_GT(origin(T).norm(), 1.0) << "the tip must lie away from the image origin for this to tell anything";
	for (const bool atTip : {true, false})
	{
		SCOPED_TRACE(atTip ? "probe tip" : "image origin");
		// Each round starts from the calibration that the previous one put back with its zeros,
		// and the new optimizer takes that as its reference.
		SweepOptimization opt(sweep.get());
		opt.setOptRelativeToProbeTip(atTip);
		const Eigen::Matrix4d reference = opt.referenceCalibration();
		const Eigen::Matrix4d pivot = atTip ? T : Eigen::Matrix4d::Identity();

		const std::array<double, 6> shift{0, 10, 0, 0, 0, 0};
		ASSERT_TRUE(opt.applyCalibrationPars(shift.data()));
		const Eigen::Matrix4d C = sweep->tracking(-1)->calibration();
		// The pivot has to move by exactly (0, 10, 0) along the axes of the space the calibration
		// maps into, not along the axes of the tip.
		EXPECT_LT((origin(C * pivot) - origin(reference * pivot) - Eigen::Vector3d(0, 10, 0)).norm(), 1e-9);

		// A turn keeps the pivot where it was.
		const std::array<double, 6> turn{0, 0, 0, 0, 0, 20};
		// Offsets count from the reference and do not add up. If the earlier shift of 10 were
		// still in force, the pivot would be 10 away and the next check would fail.
		ASSERT_TRUE(opt.applyCalibrationPars(turn.data()));
		const Eigen::Matrix4d R = sweep->tracking(-1)->calibration();
		EXPECT_LT((origin(R * pivot) - origin(reference * pivot)).norm(), 1e-9);
		// The point that is not the pivot has to move under the same turn. Otherwise both settings
		// of the option could behave alike and the test would still pass.
		const Eigen::Matrix4d other = atTip ? Eigen::Matrix4d::Identity() : T;
		EXPECT_GT((origin(R * other) - origin(reference * other)).norm(), 0.1);

		const std::array<double, 6> zeros{};
		ASSERT_TRUE(opt.applyCalibrationPars(zeros.data()));
		EXPECT_LT((sweep->tracking(-1)->calibration() - reference).cwiseAbs().maxCoeff(), 1e-9);
	}
}

// A new image size moves the tip within the image. With the probe-tip option the calibration is
// corrected to make up for it, so the tip's position in the world stays the same.
TEST(SweepOptimization, WiderFramesKeepTheProbeTipInPlaceInTheWorld)
{
	auto sweep = convexSweep();
	SweepOptimization opt(sweep.get());
	opt.setOptRelativeToProbeTip(true);
	// Reads the frame matrix and the tip again on each call, so it sees both the resized image and
	// the corrected calibration.
	auto tipInWorld = [&](int frame) { return origin(sweep->matrix(frame) * probeTip(*sweep)); };
	const Eigen::Vector3d before = tipInWorld(3);
	const std::array<double, 2> wider{5, 0};
	ASSERT_TRUE(opt.applyImageSizePars(wider.data(), 1.0));
	EXPECT_DOUBLE_EQ(sweep->sizeX(), 45.0);
	EXPECT_DOUBLE_EQ(sweep->sizeY(), 30.0);
	EXPECT_LT((tipInWorld(3) - before).norm(), 1e-9);
	// Without the option the calibration stays and the tip moves with the resized pixels.
	SweepOptimization plain(sweep.get());
	// The second optimizer has the widened sweep as its reference, so its offsets start at 45 by
	// 30 mm and the next call makes it 45 by 20 mm.
	const Eigen::Vector3d wide = tipInWorld(3);
	const std::array<double, 2> shallower{0, -10};
	ASSERT_TRUE(plain.applyImageSizePars(shallower.data(), 1.0));
	EXPECT_GT((tipInWorld(3) - wide).norm(), 0.5);
}

TEST(SweepOptimization, RegistrationMultipliesAMovingVolumeOnTheRightAndTheSweepOnTheLeft)
{
	auto sweep = convexSweep();
	SharedImageSet volume;
	volume.add(Talvoren::US::Test::makeFrame(4, 4));
	const Eigen::Matrix4d volumePose = Talvoren::Test::pose(10, 20, 30, 0, 45, 0);
	volume.setMatrix(volumePose);
	// Three translations followed by three angles, the same split as in the two vectors given to
	// eulerToMat() below.
	const std::array<double, 6> rigid{1, 2, 3, 10, 0, 0};
	const std::array<double, 6> scaleShear{0.1, 0, 0, 0, 0.2, 0};
	const Eigen::Matrix4d E = Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 0, 0));
	// The value 0.1 is the first scale offset and 0.2, the fifth entry, the second shear offset.
	// The shear stands left of the scale, and the rigid part E goes left of both.
	const Eigen::Matrix4d A = Pose::shearMat(Eigen::Vector3d(0, 0.2, 0)) * Pose::scaleMat(Eigen::Vector3d(0.1, 0, 0), false);

	struct Case
	{
		const char* name;
		bool moving;
		// A null pointer leaves that group out, so the expected matrix M is then just the other
		// factor.
		const double* rigid;
		const double* scaleShear;
		Eigen::Matrix4d M;
	};
	const Case cases[] = {
	    {"sweep, rigid and affine", false, rigid.data(), scaleShear.data(), E * A},
	    {"sweep, rigid only", false, rigid.data(), nullptr, E},
	    {"sweep, scale and shear only", false, nullptr, scaleShear.data(), A},
	    {"volume, rigid and affine", true, rigid.data(), scaleShear.data(), E * A},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The previous case moved one of the two, so both go back to their start before the new
		// optimizer records them as its reference.
		sweep->setRegistration(Talvoren::US::Test::kRegistration);
		volume.setMatrix(volumePose);
		SweepOptimization opt(sweep.get());
		if (c.moving)
			opt.setMovingVolume(&volume);
		opt.defineReferenceState();
		// Must follow defineReferenceState(), which switches this option on again. With it on, the
		// offsets would act about the middle frame and M would not be the plain factor.
		opt.setUseReferenceCoordinateSystem(false);
		ASSERT_TRUE(opt.applyRegistrationPars(c.rigid, c.scaleShear));
		if (c.moving)
		{
			// On the right, M acts in the volume's own coordinates. The sweep's registration has
			// to stay untouched in this case.
			EXPECT_LT((volume.matrix() - volumePose * c.M).cwiseAbs().maxCoeff(), 1e-9);
			EXPECT_LT((sweep->tracking(-1)->registration() - Talvoren::US::Test::kRegistration).cwiseAbs().maxCoeff(), 1e-12);
		}
		else
		{
			// On the left, M acts in world coordinates, after the registration.
			EXPECT_LT((sweep->tracking(-1)->registration() - c.M * Talvoren::US::Test::kRegistration).cwiseAbs().maxCoeff(), 1e-9);
		}
	}

	// In the middle frame's coordinates a turn keeps that frame's origin in place.
	sweep->setRegistration(Talvoren::US::Test::kRegistration);
	SweepOptimization opt(sweep.get());
	// Frame 5 is the middle one of ten frames, the frame whose coordinates the optimizer uses
	// while the option is on, as it is after construction.
	const Eigen::Vector3d middle = origin(sweep->matrix(5));
	const std::array<double, 6> turn{0, 0, 0, 0, 30, 0};
	ASSERT_TRUE(opt.applyRegistrationPars(turn.data(), nullptr));
	EXPECT_LT((origin(sweep->matrix(5)) - middle).norm(), 1e-9);

	// A moving volume turns about the same point in world: the offsets move
	// it as they would move the world about the sweep's middle, wherever the
	// volume lies.
	sweep->setRegistration(Talvoren::US::Test::kRegistration);
	volume.setMatrix(volumePose);
	SweepOptimization volumeOpt(sweep.get());
	volumeOpt.setMovingVolume(&volume);
	volumeOpt.defineReferenceState();
	ASSERT_TRUE(volumeOpt.useReferenceCoordinateSystem());
	ASSERT_TRUE(volumeOpt.applyRegistrationPars(rigid.data(), nullptr));
	const Eigen::Matrix4d C = sweep->matrix(5);
	// Read from the right: the volume's pose leads to world, the inverse of C into the middle
	// frame, E applies the offsets there and C leads back to world. C is the same before and
	// after, since the volume moves and the sweep does not.
	EXPECT_LT((volume.matrix() - C * E * C.inverse() * volumePose).cwiseAbs().maxCoeff(), 1e-9);
	volume.setMatrix(volumePose);
	ASSERT_TRUE(volumeOpt.applyRegistrationPars(turn.data(), nullptr));
	// The spot inside the volume that coincides with the sweep's middle before the turn. If the
	// turn is about that middle, the same spot still lands there afterwards.
	const Eigen::Vector3d middleInVolume = (volumePose.inverse() * middle.homogeneous()).head<3>();
	EXPECT_LT(((volume.matrix() * middleInVolume.homogeneous()).head<3>() - middle).norm(), 1e-9);
	EXPECT_LT((sweep->tracking(-1)->registration() - Talvoren::US::Test::kRegistration).cwiseAbs().maxCoeff(), 1e-12);
}

// Callers who want the option off have to switch it off after each new reference, not before.
TEST(SweepOptimization, DefineReferenceStateSwitchesTheMiddleFrameOptionOnAgain)
{
	auto sweep = convexSweep();
	SweepOptimization opt(sweep.get());
	EXPECT_TRUE(opt.useReferenceCoordinateSystem());
	opt.setUseReferenceCoordinateSystem(false);
	opt.defineReferenceState();
	EXPECT_TRUE(opt.useReferenceCoordinateSystem());
	EXPECT_TRUE(opt.centralFrameMatrix().isApprox(sweep->matrix(5)));
}

TEST(SweepOptimization, MotionReferenceSurvivesAMotionWithoutModelAndRefusesAWrongCount)
{
	auto sweep = trackedSweep(12);
	SweepMotion motion(*sweep);
	motion.setSweepMotion(1.5, 0.5, false);
	SweepOptimization opt(sweep.get());
	opt.setMotion(&motion);
	opt.defineReferenceState();
	const std::vector<double> reference = opt.referenceMotionParameters();
	ASSERT_FALSE(reference.empty());

	Log::CaptureSink log;
	// One value more than the reference holds. The call must refuse it before touching the motion,
	// so the parameters read back afterwards equal the reference.
	const std::vector<double> tooLong(reference.size() + 1, 1.0);
	EXPECT_FALSE(opt.applyMotionPars(int(tooLong.size()), tooLong.data()));
	EXPECT_TRUE(log.contains(Log::Error, "Number of parameters doesn't match number of initial motion parameters."));
	std::vector<double> now;
	motion.parameters(now);
	EXPECT_EQ(now, reference);

	// Without a model there are no parameters to read, and the new reference keeps the earlier
	// ones instead of replacing them with an empty list.
	motion.setMotionModel(nullptr);
	opt.defineReferenceState();
	EXPECT_EQ(opt.referenceMotionParameters(), reference);
}

// Every refusal: false, one level-4 message of its own, nothing changed.
TEST(SweepOptimization, EveryMissingPreconditionIsRefusedWithItsMessage)
{
	auto sweep = convexSweep();
	auto untracked = std::make_unique<UltrasoundSweep>();
	untracked->add(Talvoren::US::Test::makeFrame(8, 6));
	const std::array<double, 6> p{1, 1, 1, 1, 1, 1};
	// Taking 40 off the 40 mm width leaves exactly 0, the limit case of a size that is not
	// positive.
	const std::array<double, 2> shrink{-40, 0};

	struct Case
	{
		const char* name;
		UltrasoundSweep* sweep;
		bool atTip;
		std::function<bool(SweepOptimization&)> call;
		// Compared by searching within the logged text, so a fragment such as "must be positive"
		// is enough.
		const char* message;
	};
	const char* noSweep = "No sweep is defined.";
	const char* noTracking = "Ultrasound sweep or tracking sequence not available.";
	// The rows without a sweep expect the sweep message even where tracking is needed too, so the
	// sweep is checked first. The size row with an untracked sweep turns on the probe-tip option,
	// which needs a calibration to correct.
	const Case cases[] = {
	    {"calibration, no sweep", nullptr, false, [&](SweepOptimization& o) { return o.applyCalibrationPars(p.data()); }, noSweep},
	    {"temporal, no sweep", nullptr, false, [&](SweepOptimization& o) { return o.applyTemporalOffsetPar(p.data(), 1); }, noSweep},
	    {"size, no sweep", nullptr, false, [&](SweepOptimization& o) { return o.applyImageSizePars(p.data(), 1); }, noSweep},
	    {"registration, no sweep", nullptr, false, [&](SweepOptimization& o) { return o.applyRegistrationPars(p.data(), nullptr); }, noSweep},
	    {"motion, no sweep", nullptr, false, [&](SweepOptimization& o) { return o.applyMotionPars(1, p.data()); }, noSweep},
	    {"deformation, no sweep", nullptr, false, [&](SweepOptimization& o) { return o.applyDeformationPars(1, p.data()); }, noSweep},
	    {"calibration, no tracking", untracked.get(), false, [&](SweepOptimization& o) { return o.applyCalibrationPars(p.data()); }, noTracking},
	    {"temporal, no tracking", untracked.get(), false, [&](SweepOptimization& o) { return o.applyTemporalOffsetPar(p.data(), 1); }, noTracking},
	    {"probe-tip size, no tracking", untracked.get(), true, [&](SweepOptimization& o) { return o.applyImageSizePars(p.data(), 1); }, noTracking},
	    {"size not positive", sweep.get(), false, [&](SweepOptimization& o) { return o.applyImageSizePars(shrink.data(), 1); }, "must be positive"},
	    {"motion without motion", sweep.get(), false, [&](SweepOptimization& o) { return o.applyMotionPars(1, p.data()); },
	     "Sweep motion or initial motion parameters not available."},
	    {"deformation without deformation", sweep.get(), false, [&](SweepOptimization& o) { return o.applyDeformationPars(2, p.data()); },
	     "Parametric deformation or initial deformation parameters not available."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// Built before the log is captured, because the constructor itself logs an error for an
		// untracked sweep, which would spoil the count of one.
		SweepOptimization opt(c.sweep);
		opt.setOptRelativeToProbeTip(c.atTip);
		const double width = c.sweep ? c.sweep->sizeX() : 0.0;
		const Eigen::Matrix4d calibration = c.sweep && c.sweep->tracking(-1) ? c.sweep->tracking(-1)->calibration() : Eigen::Matrix4d::Identity();
		Log::CaptureSink log;
		EXPECT_FALSE(c.call(opt));
		const auto errors = log.entries(Log::Error, kCategory);
		// Has to stop the test on a wrong count, as the next line reads the first entry.
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_NE(errors[0].message.find(c.message), std::string::npos) << errors[0].message;
		if (c.sweep)
		{
			EXPECT_EQ(c.sweep->sizeX(), width);
		}
		if (c.sweep && c.sweep->tracking(-1))
		{
			EXPECT_EQ(c.sweep->tracking(-1)->calibration(), calibration);
		}
	}

	// The deformation's count must match its reference.
	GlSweepStretchDeformation::createAndApply(*sweep, 5.0, nullptr);
	SweepOptimization opt(sweep.get());
	Log::CaptureSink log;
	EXPECT_FALSE(opt.applyDeformationPars(3, p.data()));
	EXPECT_TRUE(log.contains(Log::Error, "Number of parameters doesn't match number of initial deformation parameters."));
	// A reference state without tracking is refused and changes nothing.
	SweepOptimization none(untracked.get());
	EXPECT_TRUE(log.contains(Log::Error, "Ultrasound sweep or tracking sequence not available."));
	// Had the constructor gone through with the reference, this option would be on.
	EXPECT_FALSE(none.useReferenceCoordinateSystem());
	EXPECT_EQ(none.motionPenalty(), 0.0);
}
