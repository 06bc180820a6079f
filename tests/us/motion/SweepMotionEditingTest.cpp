/*
 * Drives the editing calls of SweepMotion on small synthetic sweeps and checks what each leaves
 * behind: the motion model, the number of fits, the tracking streams and the selection. The motion
 * works on the sweep it was built from, so results are read from both objects. Fits are counted
 * from the log, which means a capture sink must be opened after the setup and before the call
 * under test. The table-driven tests build a new sweep and motion for each row, so no row depends
 * on an earlier one.
 */
#include "tests/us/motion/SweepMotionTestSupport.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackerID.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/PiecewiseMotionModel.h"

#include <gtest/gtest.h>

#include <functional>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;

// Each row runs one operation on a motion that still has its default model. Fits are counted over
// the whole row: setRigidMotion(true) twice gives 1, because the repeat changes nothing, while
// true followed by false gives 2.
TEST(SweepMotionEditing, EachOperationLeavesItsModelAndFitsWhenItShould)
{
	struct Case
	{
		const char* what;
		std::function<void(SweepMotion&)> op;
		std::string model;    // "" when dropped; "kept" when the default model stays
		// Fits logged while op runs; those made by the constructor are not included.
		size_t fits;
	};
	const std::vector<Case> cases = {
		{"setRigidMotion", [](SweepMotion& m) { m.setRigidMotion(true); }, "SimpleMotion", 1},
		{"setRigidMotion twice", [](SweepMotion& m) { m.setRigidMotion(true); m.setRigidMotion(true); }, "SimpleMotion", 1},
		{"setRigidMotion, then other symmetry", [](SweepMotion& m) { m.setRigidMotion(true); m.setRigidMotion(false); }, "SimpleMotion", 2},
		{"setParametricMotionModel", [](SweepMotion& m) { m.setParametricMotionModel(3, false); }, "ParametricMotion", 1},
		{"setParametricMotionModel twice", [](SweepMotion& m) { m.setParametricMotionModel(3, false); m.setParametricMotionModel(3, false); }, "ParametricMotion", 1},
		{"setPiecewiseModel(5)", [](SweepMotion& m) { m.setPiecewiseModel(5); }, "PiecewiseMotion", 1},
		{"setPiecewiseModel(5) again", [](SweepMotion& m) { m.setPiecewiseModel(5); m.setPiecewiseModel(7); }, "PiecewiseMotion", 1},
		{"setPiecewiseModel(1)", [](SweepMotion& m) { m.setPiecewiseModel(1); }, "EveryFrame", 1},
		{"setEveryFrameModel", [](SweepMotion& m) { m.setEveryFrameModel(2, 3); }, "EveryFrame", 1},
		{"clearPiecewiseModelControlPoints on a simple model", [](SweepMotion& m) { m.clearPiecewiseModelControlPoints(); }, "kept", 0},
		{"clearPiecewiseModelControlPoints on a piecewise model", [](SweepMotion& m) { m.setPiecewiseModel(5); m.clearPiecewiseModelControlPoints(); }, "", 1},
		{"setAddMotion", [](SweepMotion& m) { m.setAddMotion(true); }, "", 0},
		{"setOtherMotion(0)", [](SweepMotion& m) { m.setOtherMotion(0); }, "kept", 0},
		{"setOtherMotion(0), then none", [](SweepMotion& m) { m.setOtherMotion(0); m.setOtherMotion(-1); }, "", 0},
		{"setTopShift", [](SweepMotion& m) { m.setTopShift(false); }, "", 0},
		{"setTopShift unchanged", [](SweepMotion& m) { m.setTopShift(true); }, "kept", 0},
		{"setUseTracking, same stream", [](SweepMotion& m) { m.setUseTracking(0, true); }, "kept", 0},
		{"setUseTracking, other stream", [](SweepMotion& m) { m.setUseTracking(1, false); }, "", 0},
		{"acceptMotionAndAddNew", [](SweepMotion& m) { m.acceptMotionAndAddNew(); }, "", 0},
		{"addNewPiece", [](SweepMotion& m) { m.addNewPiece(m.sweep().selection(), 1); }, "kept", 0},
		{"registerFocus", [](SweepMotion& m) { m.registerFocus(); }, "kept", 0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweep = trackedSweep(12);
		sweep->setSelection(Selection({2, 3, 4, 5, 6, 7}, 4));
		SweepMotion motion(*sweep);
		// The comparison below is by pointer, so "kept" means the very same model object, not a
		// new one of the same kind.
		const auto defaultModel = motion.motionModel();
		// Opened after the constructor and before the operation, so that the count belongs to the
		// operation alone.
		Log::CaptureSink log;
		c.op(motion);
		if (c.model == "kept")
		{
			EXPECT_EQ(motion.motionModel(), defaultModel);
		}
		else
		{
			EXPECT_EQ(modelName(motion), c.model);
		}
		EXPECT_EQ(fits(log), c.fits);
		// Must succeed for the rows that dropped the model too, so no operation may leave the
		// motion unable to compute.
		motion.compute();
		EXPECT_EQ(motion.status(), Algorithm::Success);
	}
}

TEST(SweepMotionEditing, ModelDetails)
{
	auto sweep = trackedSweep(12);
	sweep->setSelection(Selection({2, 3, 4, 5, 6, 7}, 4));
	SweepMotion motion(*sweep);

	// setPiecewiseModel(1) means one pose per frame.
	motion.setPiecewiseModel(1);
	// Borrowed pointer into the current model. The checks through ef below hold only while
	// setEveryFrameModel and addNewPiece change this model in place instead of replacing it.
	auto* ef = dynamic_cast<EveryFrameModel*>(motion.motionModel().get());
	ASSERT_NE(ef, nullptr);
	EXPECT_EQ(ef->coordinateMode(), EveryFrameModel::World);
	EXPECT_EQ(ef->averageInterval(), 1);
	// The focus comes from the sweep's selection, whose focus is frame 4.
	EXPECT_EQ(ef->focus(), 4);

	// In mode 0 another interval keeps the values and does not fit ...
	ef->setParameters({1, 2, 3, 4, 5, 6});
	// Opened after the fit of setPiecewiseModel(1). The counts from here on add up: 0 after the
	// interval change in mode 0, 1 after the new mode, still 1 after the identical call, 2 after
	// the new interval.
	Log::CaptureSink log;
	motion.setEveryFrameModel(0, 4);
	std::vector<double> p;
	motion.parameters(p);
	EXPECT_EQ(p, (std::vector<double>{1, 2, 3, 4, 5, 6}));
	EXPECT_EQ(fits(log), 0u);
	EXPECT_EQ(ef->averageInterval(), 4);
	// ... a new mode, or in mode 2 a new interval, zeroes them and fits.
	motion.setEveryFrameModel(2, 4);
	EXPECT_EQ(fits(log), 1u);
	// Non-zero values again, so that the zeroing by the interval change from 4 to 2 can be seen.
	ef->setParameters({1, 2, 3, 4, 5, 6});
	motion.setEveryFrameModel(2, 4);
	EXPECT_EQ(fits(log), 1u);
	motion.setEveryFrameModel(2, 2);
	EXPECT_EQ(fits(log), 2u);
	motion.parameters(p);
	EXPECT_EQ(p, std::vector<double>(6, 0.0));

	// Stepping frame by frame stops at the selection's end.
	sweep->setSelection(Selection({2, 3, 4, 5, 6, 7}, 4));
	ef->setFocus(6);
	// One step from focus 6 gives 7, the last selected frame, and the sweep's selection shrinks to
	// that frame.
	EXPECT_TRUE(motion.addNewPiece(Selection({2, 3, 4, 5, 6, 7}, 4), 1));
	EXPECT_EQ(ef->focus(), 7);
	EXPECT_EQ(sweep->selection().focus(), 7);
	EXPECT_EQ(sweep->selection().size(), 1);
	// Frame 8 would lie past the end, so the call reports false and the focus stays at 7. The
	// range is passed in again because the sweep's own selection now holds only frame 7.
	EXPECT_FALSE(motion.addNewPiece(Selection({2, 3, 4, 5, 6, 7}, 4), 1));
	EXPECT_EQ(ef->focus(), 7);
	EXPECT_FALSE(motion.addNewPiece(Selection(), 1));

	// A piecewise model adds its piece and selects it.
	motion.setAddMotion(true);
	// Switching added motion on and off again drops the every-frame model, so the piecewise model
	// starts afresh. ef must not be used after this.
	motion.setAddMotion(false);
	sweep->setSelection(Selection({4, 5, 6}, 4));
	motion.setPiecewiseModel(5);
	const Selection outer({2, 3, 4, 5, 6, 7, 8, 9, 10}, 4);
	EXPECT_TRUE(motion.addNewPiece(outer, 3));
	// The piece begins at the old selection's start and reaches 3 frames past its end: 4 to 6
	// becomes 4 to 9, still inside outer, which ends at 10.
	EXPECT_EQ(sweep->selection().firstSelected(), 4);
	EXPECT_EQ(sweep->selection().lastSelected(), 9);

	// setAddMotion: the identity registration, once.
	motion.outputTracking()->setRegistration(pose(1, 2, 3, 0, 0, 0));
	motion.setAddMotion(true);
	EXPECT_TRUE(motion.outputTracking()->registration().isIdentity());
	// A registration other than the identity makes a second reset visible: added motion is already
	// on, so the repeated call must leave it alone.
	motion.outputTracking()->setRegistration(pose(1, 2, 3, 0, 0, 0));
	motion.setAddMotion(true);
	EXPECT_FALSE(motion.outputTracking()->registration().isIdentity());
}

// The tolerance of 0 demands a plain copy of stream 2. The identity registration matters as well,
// since the raw matrices must then hold the complete pose.
TEST(SweepMotionEditing, OtherMotionWritesThatStreamExactly)
{
	auto sweep = trackedSweep(8, false, 3);
	SweepMotion motion(*sweep);
	motion.setReplace(1.0);
	motion.setOtherMotion(2);
	motion.compute();
	EXPECT_TRUE(motion.outputTracking()->registration().isIdentity());
	for (int i = 0; i < 8; ++i)
	{
		EXPECT_TRUE(posesNear(motion.outputTracking()->rawMatrix(i), sweep->tracking(2)->matrix(i), 0.0)) << i;
	}
}

TEST(SweepMotionEditing, AcceptingFreezesTheMotionAsAStream)
{
	auto sweep = trackedSweep(8);
	SweepMotion motion(*sweep);
	motion.setReplace(1.0);
	motion.setRigidMotion(false);
	motion.setParameters({0, 0, 4, 0, 0, 0});
	// Taken after setParameters, so these poses include the motion that is about to be accepted.
	const auto accepted = framePoses(*sweep);
	Log::CaptureSink log;
	motion.acceptMotionAndAddNew();
	// Stream 0 is the recording, stream 1 the accepted motion and stream 2 the new output.
	ASSERT_EQ(sweep->numTracking(), 3);
	EXPECT_EQ(sweep->tracking(1)->trackerID().ID(), TrackerID("0", "Model", "SimpleMotion").ID());
	EXPECT_EQ(sweep->tracking(1)->trackerID().name(), "SimpleMotion");
	EXPECT_TRUE(log.contains(Log::Diagnostic, "Accepted TrackingSequence: SimpleMotion"));
	EXPECT_EQ(sweep->trackingUsed(), 2);
	EXPECT_EQ(motion.outputTracking(), sweep->tracking(2));
	EXPECT_TRUE(sweep->tracking(2)->registration().isIdentity());
	EXPECT_EQ(motion.motionModel(), nullptr);
	for (int i = 0; i < 8; ++i)
	{
		EXPECT_TRUE(posesNear(motion.trackedMatrices()[size_t(i)], accepted[size_t(i)], 1e-9));
	}

	// The next model goes on top of the accepted poses.
	motion.setRigidMotion(true);
	motion.setReplace(0.0);
	motion.compute();
	for (int i = 0; i < 8; ++i)
	{
		EXPECT_TRUE(posesNear(sweep->matrix(i), accepted[size_t(i)], 1e-6));
	}
}

TEST(SweepMotionEditing, RegisterFocusAlignsTheOtherStreams)
{
	// With one recorded stream there is nothing to align and every registration must stay; with
	// two, only stream 1 may change.
	for (int streams : {1, 2})
	{
		SCOPED_TRACE(streams);
		auto sweep = trackedSweep(8, false, streams);
		sweep->setSelection(Selection({5}, 5));
		SweepMotion motion(*sweep);    // adds the output stream
		motion.compute();
		std::vector<Eigen::Matrix4d> before;
		for (int k = 0; k < sweep->numTracking(); ++k)
			before.push_back(sweep->tracking(k)->registration());
		const int active = sweep->trackingUsed();
		motion.registerFocus();
		EXPECT_EQ(sweep->trackingUsed(), active);
		EXPECT_FALSE(sweep->useTimestamps());
		for (int k = 0; k < sweep->numTracking(); ++k)
			if (streams == 1 || k != 1)
			{
				EXPECT_TRUE(posesNear(sweep->tracking(k)->registration(), before[size_t(k)], 0.0)) << k;
			}
		if (streams == 2)
		{
			// Stream 1 now gives stream 0's pose at the focus frame, and the
			// model, fitted to stream 0 before, was dropped.
			EXPECT_TRUE(posesNear(sweep->tracking(1)->matrix(5), sweep->tracking(0)->matrix(5), 1e-9));
			EXPECT_EQ(motion.motionModel(), nullptr);
		}
	}
}

// Still tracking (one pose for every frame) is written into the sweep's own
// sequence; switching to added motion or to another stream must not take
// its recorded registration away.
TEST(SweepMotionEditing, StillTrackingKeepsItsRegistrationWhenMotionIsAddedOrTakenFromAnotherStream)
{
	struct Case
	{
		const char* what;
		std::function<void(SweepMotion&)> op;
		bool otherStream;    // the frames follow stream 1 instead of the model
	};
	const std::vector<Case> cases = {
		{"setAddMotion(true)", [](SweepMotion& m) { m.setAddMotion(true); }, false},
		{"\"addMotion\" configured", [](SweepMotion& m) { Properties p; p.setParam("addMotion", true); m.configure(&p); }, false},
		{"setOtherMotion(1)", [](SweepMotion& m) { m.setOtherMotion(1); }, true},
		{"setOtherMotion(1), then none", [](SweepMotion& m) { m.setOtherMotion(1); m.setOtherMotion(-1); }, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		auto sweep = trackedSweep(6, true, 2);
		// Read before the motion exists, so these are the recorded poses.
		const auto before = framePoses(*sweep);
		SweepMotion motion(*sweep);
		// Precondition of the test: the output is the recorded stream itself, so resetting the
		// output's registration would destroy recorded data.
		ASSERT_EQ(motion.outputTracking(), sweep->tracking(0));
		c.op(motion);
		EXPECT_TRUE(posesNear(sweep->tracking(0)->registration(), kRegistration, 0.0));
		// Some of the operations drop the model, and the steps below need one.
		if (!motion.motionModel())
			motion.setRigidMotion(false);
		motion.compute();
		ASSERT_EQ(motion.status(), Algorithm::Success);
		for (int i = 0; i < 6; ++i)
		{
			const Eigen::Matrix4d expected = c.otherStream ? sweep->tracking(1)->matrix(i) : before[size_t(i)];
			EXPECT_TRUE(posesNear(sweep->matrix(i), expected, 1e-9)) << "frame " << i;
		}
		if (c.otherStream)
			continue;
		// The motion goes on top of the recorded pose.
		ASSERT_TRUE(motion.setParameters({0, 0, 5, 0, 0, 0}));
		const auto p = motion.motionModel()->defineMotion();
		for (int i = 0; i < 6; ++i)
		{
			// The motion is applied between the calibration and the recorded pose. For an identity
			// motion the two calibrations cancel and before[0] remains, which serves for every
			// frame because the tracking is still.
			EXPECT_TRUE(posesNear(sweep->matrix(i), before[0] * kCalibration.inverse() * p[size_t(i)] * kCalibration, 1e-9)) << "frame " << i;
		}
	}
}
