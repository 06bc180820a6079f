// The registration's slice-based mode: its passes run the slice-to-volume
// registration on the sweep's frames, each with its own optimiser.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/OptimizerNL.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/registration/SliceToVolumeRegistrationAlgorithm.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/simulation/GlUltrasoundSimulation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Registration = UltrasoundRegistrationAlgorithm;

// Steps through the passes by hand, with prepareData() and then prepareRegAlgorithm(pass) instead
// of compute(), so the optimiser can be inspected as each pass sets it up, before a run has
// changed it.
TEST_F(RegistrationGlTest, EachSliceBasedPassGetsItsOwnOptimizer)
{
	auto sweep = makeSweep(20);
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	// Only the translation of the sweep's pose is taken over: the CT sits at the first frame's
	// position but keeps an unturned grid.
	pose.block<3, 1>(0, 3) = turnedPose().block<3, 1>(0, 3);
	// A ramp that differs along each axis: a step in x, y or z adds 1, 2 or 3, from 0 at the first
	// voxel to 47 + 94 + 141 = 282 at the last.
	auto ct = makeVolume<float>({48, 48, 48}, Eigen::Vector3d::Ones(), Data::CT, pose, [](int x, int y, int z) { return double(x + 2 * y + 3 * z); });
	struct Case
	{
		int pass;
		int selected;
		int type;
		std::vector<int> selectedEntries;
	};
	// The selection grows from pass to pass: 3 translations, then the 6 rigid entries, then all 12
	// affine ones. Only the first pass uses Direct.
	const Case cases[] = {
	    {0, 3, OptimizerNL::Direct, {0, 1, 2}},
	    {1, 6, OptimizerNL::Bobyqa, {0, 1, 2, 3, 4, 5}},
	    {2, 12, OptimizerNL::Bobyqa, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}},
	};
	Registration r(*sweep, *ct, nullptr);
	r.setSliceBased(true);
	// 7 sets the three lowest mode bits, whereas prepareRegAlgorithm() below takes the pass's
	// index, 0 to 2, not its bit.
	r.setMode(Flags<Registration::RegistrationMode>(7));
	ASSERT_TRUE(r.prepareData());
	Algorithm* first = nullptr;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.pass);
		Algorithm* made = r.prepareRegAlgorithm(c.pass);
		auto* slices = dynamic_cast<SliceToVolumeRegistrationAlgorithm*>(made);
		ASSERT_NE(slices, nullptr);
		if (!first)
			first = made;
		EXPECT_EQ(made, first);    // one object for the run
		// Fetched again in each round, since the type and selection expected here belong to the
		// pass just prepared.
		auto* o = dynamic_cast<OptimizerNL*>(r.optimizer());
		ASSERT_NE(o, nullptr);
		EXPECT_EQ(o, slices->optimizer());
		// The dimension is the whole parameter vector, not the selected part: 12 affine, 9
		// calibration and 3 trailing entries make 24, with no sweep motion entries between them.
		EXPECT_EQ(o->dimension(), 24);
		EXPECT_EQ(o->type(), c.type);
		// The count and the loop below work together: as the listed entries are distinct, finding
		// all of them selected and the total equal means that no other entry is selected.
		EXPECT_EQ(o->numberOfSelected(), c.selected);
		for (int i : c.selectedEntries)
			EXPECT_TRUE(o->selection()[size_t(i)]) << i;
		// The pass's frame settings.
		EXPECT_FALSE(slices->singleFrame());
		EXPECT_EQ(slices->downsampling(), 2);
		EXPECT_EQ(slices->LC2PatchSize(), 9);
		EXPECT_EQ(slices->maxFrames(), 50);
		EXPECT_TRUE(slices->moveVolume());    // the CT moves unless the ultrasound does
	}

	// Probe compression and gating: the local passes add the entries of the
	// slice-to-volume layout (21 deformation, 22 compression, 23 gating).
	struct Extra
	{
		bool compression, gating;
		std::vector<int> entries;
	};
	for (const Extra& e : {Extra{true, false, {21, 22}}, Extra{false, true, {23}}, Extra{true, true, {21, 22, 23}}})
	{
		SCOPED_TRACE(::testing::Message() << "compression " << e.compression << ", gating " << e.gating);
		Registration local(*sweep, *ct, nullptr);
		local.setSliceBased(true);
		local.setMode(Registration::LocalRigid);
		local.setProbeCompression(e.compression);
		local.setOptimizeGatingOffset(e.gating);
		ASSERT_TRUE(local.prepareData());
		ASSERT_NE(local.prepareRegAlgorithm(1), nullptr);
		const Optimizer* o = local.optimizer();
		ASSERT_NE(o, nullptr);
		// The six rigid entries stay selected and the extras come on top: compression alone gives
		// 6 + 2 = 8, gating alone 7, both 9.
		EXPECT_EQ(o->numberOfSelected(), 6 + int(e.entries.size()));
		for (int i : e.entries)
			EXPECT_TRUE(o->selection()[size_t(i)]) << i;
		// The same options must not reach the translation pass, which keeps its 3 entries. It can
		// be prepared by index although the mode is LocalRigid.
		ASSERT_NE(local.prepareRegAlgorithm(0), nullptr);
		EXPECT_EQ(local.optimizer()->numberOfSelected(), 3);
	}
}

// Frame by frame against the phantom's CT: the LC2 of frames simulated from
// the CT finds the pose from 5 mm and 5° off, with either side moving. The
// recording is exact, so the error is the registration's.
TEST_F(RegistrationGlTest, SliceBasedRegistrationFindsThePhantomsCtWithEitherSideMoving)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 60;
	settings.frameWidth = 128;
	const Tools::FreehandRecording recording(settings);
	const Eigen::Matrix4d truePose = Tools::FreehandRecording::phantomToReference();
	struct Case
	{
		Eigen::Vector3d translation;    // mm
		Eigen::Vector3d angles;         // degrees, about the sweep's middle
		bool usMoving;
	};
	const Case cases[] = {
	    {{3.0, -4.0, 0.0}, {0.0, 3.0, -4.0}, false},
	    {{0.0, 3.0, 4.0}, {-4.0, 0.0, 3.0}, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.usMoving ? "ultrasound moving" : "CT moving");
		auto sweep = recording.renderedSweep();
		// Taken before the run, because the sweep itself moves in the second case and the error
		// below is measured at the starting positions.
		const std::vector<Eigen::Vector3d> corners = RegistrationTest::phantomRegistrationCorners(*sweep);
		const Eigen::Matrix4d sweepStart = sweep->matrix(0);
		Eigen::Matrix4d middle = Eigen::Matrix4d::Identity();
		middle.block<3, 1>(0, 3) = sweep->matrix(sweep->size() / 2).block<3, 1>(0, 3);
		// Read from the right: shift the sweep's middle to the origin, turn, shift back, then
		// translate. The middle frame's origin thus moves by c.translation alone, 5 mm in both
		// cases, however far it lies from the world origin.
		const Eigen::Matrix4d offset =
		    Pose::eulerToMat(c.translation, Eigen::Vector3d::Zero()) * middle * Pose::eulerToMat(Eigen::Vector3d::Zero(), c.angles) * middle.inverse();
		auto ct = RegistrationTest::phantomCt(recording.phantom(), 1.0, offset * truePose, Tools::Phantom::ctGridShift());
		// The offset was applied on the left, so its inverse on the left gives the CT pose that
		// matches the unmoved sweep.
		const Eigen::Matrix4d ctTruth = offset.inverse() * ct->matrix(0);
		double t0 = 0.0, r0 = 0.0;
		Pose::distance(Eigen::Matrix4d::Identity(), offset, t0, r0);

		Registration registration(*sweep, *ct, nullptr);
		registration.setSliceBased(true);
		registration.setMode(Registration::LocalRigid);
		registration.setUltrasoundIsMoving(c.usMoving);
		const auto started = std::chrono::steady_clock::now();
		registration.compute();
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
		ASSERT_EQ(registration.status(), Algorithm::Success);

		const Eigen::Matrix4d usChange = sweep->matrix(0) * sweepStart.inverse();
		// One formula serves both cases. With the CT moving, usChange is the identity and the
		// error vanishes when the CT reaches ctTruth. With the ultrasound moving, the CT stays at
		// offset * ctTruth, which leaves usChange.inverse() * offset, the identity once the sweep
		// has followed the offset. It sees only the relative pose, so both sides drifting together
		// would go unnoticed; the checks on the still side at the end cover that.
		const Eigen::Matrix4d error = usChange.inverse() * ct->matrix(0) * ctTruth.inverse();
		double mean = 0.0;
		// Averages how far the remaining error displaces the corners, so a leftover rotation
		// counts by its effect at the image and not at the world origin.
		for (const Eigen::Vector3d& corner : corners)
			mean += ((error * corner.homogeneous()).head<3>() - corner).norm();
		mean /= double(corners.size());
		double t = 0.0, degrees = 0.0;
		Pose::distance(Eigen::Matrix4d::Identity(), error, t, degrees);
		const Optimizer* optimizer = registration.optimizer();
		std::printf("slice-based, %s moving, from %.2f mm / %.2f deg: %.3f mm mean at the fan corners, %.3f deg, %d evaluations, %.1f s\n",
		            c.usMoving ? "ultrasound" : "CT", t0, r0, mean, degrees, optimizer ? optimizer->numberOfEvaluations() : 0, seconds);
		EXPECT_LT(mean, 1.5);
		EXPECT_LT(degrees, 1.5);
		// The side that was not moving stays where it was.
		if (c.usMoving)
			EXPECT_TRUE(ct->matrix(0).isApprox(offset * ctTruth, 1e-12));
		else
			EXPECT_TRUE(sweep->matrix(0).isApprox(sweepStart, 1e-12));
	}
}
