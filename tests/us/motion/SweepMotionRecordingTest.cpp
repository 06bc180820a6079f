/*
 * Runs SweepMotion on sweeps imported from recorded sample files, so that its results are checked
 * on real tracking with pixel size and shear in the matrices. One helper turns a file into a
 * sweep, which each test then owns and hands to a SweepMotion that writes new frame poses into it.
 * The tests compare those poses with the tracked ones, either directly or through the errors that
 * compute() leaves behind.
 */
#include "tests/us/motion/SweepMotionTestSupport.h"
#include "tests/support/TestSupport.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

std::unique_ptr<UltrasoundSweep> importRecording(const std::string& name)
{
	FreehandUSFileIoAlgorithm import;
	import.setLocation(Talvoren::Test::sampleFile("tracked-us/" + name + ".igs.mha").string());
	import.compute();
	// A failed import yields null, which the callers catch with ASSERT_TRUE before they touch the
	// sweep.
	if (import.status() != Algorithm::Success)
		return nullptr;
	return import.takeOutput().extractFirst<UltrasoundSweep>();
}

double originDistance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b)
{
	// Compares the translation columns alone, so a pure turn about the image origin counts as
	// zero.
	return (a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3)).norm();
}

}    // namespace

TEST(SweepMotionRecordingSampleData, DefaultsKeepTheTrackedPosesAndModelsFollowThem)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha", "tracked-us/NwirePhantomFreehand.igs.mha");
	for (const std::string name : {"SpinePhantomFreehand", "NwirePhantomFreehand"})
	{
		SCOPED_TRACE(name);
		auto sweep = importRecording(name);
		ASSERT_TRUE(sweep);
		// Copied before SweepMotion exists, because its compute() writes to the same sweep.
		const auto tracked = framePoses(*sweep);
		SweepMotion motion(*sweep);
		motion.compute();
		double worst = 0.0;
		for (int i = 0; i < sweep->size(); ++i)
			worst = std::max(worst, originDistance(sweep->matrix(i), tracked[size_t(i)]));
		EXPECT_LT(worst, 1e-6);

		// Each model replacing the tracked poses, as far as it can follow them.
		motion.setReplace(1.0);
		motion.setErrorParameter(11);
		struct Model
		{
			const char* label;
			std::function<void(SweepMotion&)> attach;
			double meanError = 0.0;
		};
		// The order matters: the comparisons after the loop pick the models by index.
		std::vector<Model> models = {
			{"rigid", [](SweepMotion& m) { m.setRigidMotion(true); }},
			{"parametric (8 points)", [](SweepMotion& m) { m.setParametricMotionModel(8, false); }},
			{"every frame", [](SweepMotion& m) { m.setEveryFrameModel(0, 1); }},
		};
		for (Model& model : models)
		{
			// Each model takes the place of the previous one on the same SweepMotion, so replace
			// and the error parameter carry over.
			model.attach(motion);
			motion.compute();
			ASSERT_TRUE(motion.hasError());
			model.meanError = motion.meanError();
			std::printf("%s, %s: mean %.3f mm, max %.3f mm; per frame:", name.c_str(), model.label, motion.meanError(), motion.maxError());
			for (double e : motion.error())
				std::printf(" %.2f", e);
			std::printf("\n");
		}
		EXPECT_LT(models[1].meanError, models[0].meanError);
		EXPECT_LT(models[2].meanError, 1e-6);
	}
}

// The recording's frame matrices carry its pixel size and a slightly
// sheared calibration; with the default settings no frame moves, so no
// frame may seem to have turned either.
TEST(SweepMotionRecordingSampleData, FramesThatStayShowNoTurnWhateverTheirScaleAndShear)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/NwirePhantomFreehand.igs.mha");
	auto sweep = importRecording("NwirePhantomFreehand");
	ASSERT_TRUE(sweep);
	SweepMotion motion(*sweep);
	for (int parameter : {3, 4, 5, 6, 7})    // RX, RY, RZ, Tr. RMS, R. RMS
	{
		SCOPED_TRACE(parameter);
		motion.setErrorParameter(parameter);
		motion.compute();
		ASSERT_TRUE(motion.hasError());
		// Without this check an empty error list would let the loop below pass untested.
		ASSERT_EQ(motion.error().size(), size_t(sweep->size()));
		for (double e : motion.error())
		{
			EXPECT_LT(std::abs(e), 1e-6);
		}
	}
}
