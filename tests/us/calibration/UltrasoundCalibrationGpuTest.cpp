#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/reg/SimilarityMeasureWrapper.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/calibration/CrossingSweeps.h"
#include "tests/us/sweep/PluginShaderSources.h"

#include <gtest/gtest.h>
#include <omp.h>

#include <vector>

namespace Talvoren::US {
namespace {

using Talvoren::Test::pose;
using Test::acrossPass;
using Test::alongPass;
using Test::crossingSweep;

const Eigen::Matrix4d kTrueCalibration = pose(12.0, -31.5, 7.25, 80.0, -4.0, 171.0);
constexpr int kFrames = 16;

class UltrasoundCalibrationGpuTest : public Talvoren::Test::GlTest
{
protected:
	std::unique_ptr<UltrasoundSweep> along(const US::Test::Content& content = US::Test::crossingField)
	{
		return crossingSweep(kFrames, [](int i) { return alongPass(i, kFrames); }, kTrueCalibration, 48, 0.6, content);
	}
	std::unique_ptr<UltrasoundSweep> across(const US::Test::Content& content = US::Test::crossingField)
	{
		return crossingSweep(kFrames, [](int i) { return acrossPass(i, kFrames); }, kTrueCalibration, 48, 0.6, content);
	}

	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(UltrasoundCalibrationGpuTest, TheTrueCalibrationScoresBestInEveryImageMode)
{
	auto a = along(), b = across();
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.setOptimizer(calibration.createDefaultOptimizer());
	struct Offset
	{
		const char* name;
		double x[9];
	};
	const Offset offsets[] = {
	    {"2 mm along the image x axis", {2, 0, 0, 0, 0, 0, 0, 0, 0}},
	    {"2 mm along the beam", {0, 2, 0, 0, 0, 0, 0, 0, 0}},
	    {"3 degrees about the beam", {0, 0, 0, 0, 3, 0, 0, 0, 0}},
	};
	for (const int mode : {-1, 0, 1})
	{
		SCOPED_TRACE(mode);
		calibration.setMode(mode);
		const double zero[9] = {};
		const double best = calibration.evaluate(9, zero, nullptr);
		EXPECT_EQ(calibration.frameCount(), mode == -1 ? 2 * kFrames : kFrames);
		EXPECT_GT(calibration.overlap(), 0.2);
		EXPECT_LE(calibration.overlap(), 1.0);
		EXPECT_GT(best, 0.85);
		for (const Offset& o : offsets)
			EXPECT_LT(calibration.evaluate(9, o.x, nullptr), best - 0.02) << o.name;
		calibration.evaluate(9, zero, nullptr);
		EXPECT_TRUE(Talvoren::Test::posesNear(b->tracking(-1)->calibration(), kTrueCalibration, 1e-9));
	}
}

TEST_F(UltrasoundCalibrationGpuTest, FourSweepsArePairedAsTheMultiModeSays)
{
	// Sweep 3 shows the anatomy inverted: only a comparison with it correlates negatively.
	auto inverted = [](const Eigen::Vector3d& p) { return 255.0 - US::Test::crossingField(p); };
	auto s0 = along(), s1 = across(), s2 = along(), s3 = across(inverted);
	UltrasoundCalibration calibration({s0.get(), s1.get(), s2.get(), s3.get()});
	struct Case
	{
		const char* name;
		int multiMode;
		int mode;
		bool positive;
	};
	for (const Case c : {Case{"Concatenate: sweep 2 against sweeps 0 and 1", 0, 2, true}, Case{"Successive Pairs: sweep 2 against sweep 3", 1, 2, false},
	                     Case{"Concatenate: sweep 0 against sweeps 2 and 3 (3 inverted)", 0, 0, false}, Case{"Successive Pairs: sweep 0 against sweep 1", 1, 0, true},
	                     Case{"Successive Pairs: sweep 3 against sweep 2", 1, 3, false}})
	{
		SCOPED_TRACE(c.name);
		calibration.setMultiMode(c.multiMode);
		calibration.setMode(c.mode);
		const double value = calibration.evaluate(0, nullptr, nullptr);
		EXPECT_EQ(value > 0.3, c.positive) << value;
		EXPECT_EQ(value < -0.3, !c.positive) << value;
		EXPECT_EQ(calibration.frameCount(), kFrames);
	}
}

TEST_F(UltrasoundCalibrationGpuTest, PreviewReslicesTheFirstSweepAtTheFocusedFrameOfTheSecond)
{
	auto a = along(), b = across();
	Selection focus = Selection::fromAll(b->size());
	focus.setFocus(7);
	b->setSelection(focus);
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.setMode(-1);
	calibration.evaluate(0, nullptr, nullptr);
	const int frames = calibration.frameCount();
	ASSERT_GT(calibration.overlap(), 0.0);

	SharedImage* preview = calibration.previewImage(1);
	ASSERT_NE(preview, nullptr);
	EXPECT_EQ(calibration.mode(), -1);
	EXPECT_EQ(calibration.frameCount(), frames);
	EXPECT_EQ(calibration.overlap(), 0.0);

	SimilarityMeasureWrapper ncc(b->get(7), preview, 2);
	int count = 0;
	EXPECT_GT(ncc.compute(nullptr, &count), 0.9);
	EXPECT_GT(count, 48 * 48 / 5);
}

TEST_F(UltrasoundCalibrationGpuTest, TheZeroMaskSettingReachesEveryResliceOfABatch)
{
	// Sixteen frames per sweep render into sixteen targets at once; what the
	// reslices leave black counts only when no target masks value 0.
	auto a = along(), b = across();
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.evaluate(0, nullptr, nullptr);
	const double masked = calibration.overlap();
	ASSERT_LT(masked, 0.9);

	calibration.setZeroMask(false);
	calibration.evaluate(0, nullptr, nullptr);
	EXPECT_DOUBLE_EQ(calibration.overlap(), 1.0);

	Properties settings;
	settings.setParam("zeroMask", true);
	calibration.configure(&settings);
	calibration.evaluate(0, nullptr, nullptr);
	EXPECT_DOUBLE_EQ(calibration.overlap(), masked);
}

// The reslices of a batch are compared on the CPU's cores: the cost, the
// overlap and the frames counted are the same bit for bit on any number of
// threads, in every measure the calibration offers.
TEST_F(UltrasoundCalibrationGpuTest, AnyNumberOfThreadsGivesTheSameCostBitForBit)
{
	const double offsets[][9] = {{}, {2, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 1.5, 0, 0, 3, 0, 0, 0, 0}};
	struct Run
	{
		std::vector<double> costs, overlaps;
		std::vector<int> frames;
	};
	const int threads = omp_get_max_threads();
	for (const int measure : {2, 3, 4})
	{
		SCOPED_TRACE(::testing::Message() << "measure " << measure);
		std::vector<Run> runs;
		for (const int n : {1, 3, 8})
		{
			omp_set_num_threads(n);
			auto a = along(), b = across();
			UltrasoundCalibration calibration(a.get(), b.get());
			calibration.setOptimizer(calibration.createDefaultOptimizer());
			calibration.setSimilarityMeasure(measure, 5);
			calibration.setMode(-1);
			Run run;
			for (const auto& x : offsets)
			{
				run.costs.push_back(calibration.evaluate(9, x, nullptr));
				run.overlaps.push_back(calibration.overlap());
				run.frames.push_back(calibration.frameCount());
			}
			runs.push_back(run);
		}
		omp_set_num_threads(threads);
		ASSERT_EQ(runs.front().frames, std::vector<int>(3, 2 * kFrames));
		EXPECT_NE(runs.front().costs[0], runs.front().costs[1]);
		for (size_t r = 1; r < runs.size(); ++r)
		{
			EXPECT_EQ(runs[r].costs, runs.front().costs) << r;
			EXPECT_EQ(runs[r].overlaps, runs.front().overlaps) << r;
			EXPECT_EQ(runs[r].frames, runs.front().frames) << r;
		}
	}
}

TEST_F(UltrasoundCalibrationGpuTest, ResetAfterTwoRunsRestoresCalibrationsOffsetsSizesAndRegistrations)
{
	auto a = along(), b = across();
	b->tracking(-1)->setTemporalOffset(3.0);
	const Eigen::Matrix4d registrationB = pose(1, 2, 3, 4, 5, 6);
	b->setRegistration(registrationB);
	const double sizeA = a->sizeX(), sizeB = b->sizeY();
	UltrasoundCalibration calibration(a.get(), b.get());
	auto optimizer = calibration.createDefaultOptimizer();
	optimizer->setSelection(std::vector<bool>(9, true));
	optimizer->setMaxEvaluations(60);
	calibration.setOptimizer(optimizer);
	// The geometric mode moves calibration, offset and size, and centres the registrations.
	calibration.setMode(-2);
	calibration.compute();
	EXPECT_EQ(calibration.status(), Algorithm::Success);
	calibration.compute();
	ASSERT_FALSE(Talvoren::Test::posesNear(a->tracking(-1)->calibration(), kTrueCalibration, 1e-3));
	ASSERT_FALSE(Talvoren::Test::posesNear(b->tracking(-1)->registration(), registrationB, 1e-3));

	calibration.resetToOriginalState();
	for (const UltrasoundSweep* s : {a.get(), b.get()})
		EXPECT_TRUE(Talvoren::Test::posesNear(s->tracking(-1)->calibration(), kTrueCalibration, 1e-12));
	EXPECT_EQ(a->tracking(-1)->temporalOffset(), 0.0);
	EXPECT_EQ(b->tracking(-1)->temporalOffset(), 3.0);
	EXPECT_DOUBLE_EQ(a->sizeX(), sizeA);
	EXPECT_DOUBLE_EQ(b->sizeY(), sizeB);
	EXPECT_TRUE(Talvoren::Test::posesNear(a->tracking(-1)->registration(), Eigen::Matrix4d::Identity(), 0.0));
	EXPECT_TRUE(Talvoren::Test::posesNear(b->tracking(-1)->registration(), registrationB, 0.0));
}

TEST_F(UltrasoundCalibrationGpuTest, AShortRunRecoversAnOffsetCalibration)
{
	auto a = along(), b = across();
	const Eigen::Matrix4d start = kTrueCalibration * pose(1.5, -1.0, 1.0, 1.5, -1.0, 1.0);
	for (UltrasoundSweep* s : {a.get(), b.get()})
		s->tracking(-1)->setCalibration(start);
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.setMaxFrames(8);
	calibration.compute();
	EXPECT_EQ(calibration.status(), Algorithm::Success);
	const Eigen::Matrix4d found = a->tracking(-1)->calibration();
	// Where the fan's corners land in the sensor's frame, before and after.
	double worst = 0.0;
	for (const double x : {-14.4, 14.4})
		for (const double y : {-14.4, 14.4})
			worst = std::max(worst, ((found - kTrueCalibration) * Eigen::Vector4d(x, y, 0, 1)).norm());
	EXPECT_LT(worst, 1.0);
	EXPECT_TRUE(Talvoren::Test::posesNear(b->tracking(-1)->calibration(), found, 1e-9));
	// The sweeps carry the best parameters found, not those the optimiser tried last.
	EXPECT_NEAR(calibration.evaluate(0, nullptr, nullptr), calibration.optimizer()->bestCost(), 1e-9);
}

// A run that follows one whose last optimiser run found nothing better than
// its start repeats that run from the same state and ends where it began, to
// the last digit (the cone calibration leaves such a second refinement out),
// and the costs kept within a run are those the reslices give when drawn.
TEST_F(UltrasoundCalibrationGpuTest, ARunAfterOneThatKeptItsStartEndsWhereItBegan)
{
	auto a = along(), b = across();
	const Eigen::Matrix4d start = kTrueCalibration * pose(1.5, -1.0, 1.0, 1.5, -1.0, 1.0);
	for (UltrasoundSweep* s : {a.get(), b.get()})
		s->tracking(-1)->setCalibration(start);
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.setMaxFrames(8);
	for (int run = 0; run < 4 && !calibration.lastRunKeptItsStart(); ++run)
		calibration.compute();
	ASSERT_TRUE(calibration.lastRunKeptItsStart());
	const Eigen::Matrix4d ended = a->tracking(-1)->calibration(), endedB = b->tracking(-1)->calibration();
	const double offset = a->tracking(-1)->temporalOffset();
	const double best = calibration.optimizer()->bestCost();
	EXPECT_EQ(calibration.evaluate(0, nullptr, nullptr), best);

	calibration.compute();
	EXPECT_TRUE(calibration.lastRunKeptItsStart());
	EXPECT_EQ(calibration.optimizer()->bestCost(), best);
	EXPECT_TRUE(a->tracking(-1)->calibration() == ended);
	EXPECT_TRUE(b->tracking(-1)->calibration() == endedB);
	EXPECT_EQ(a->tracking(-1)->temporalOffset(), offset);
	EXPECT_EQ(calibration.evaluate(0, nullptr, nullptr), best);
}

/// Cancels the run once its task reaches a step, as a user pressing "Cancel" would.
class CalibrationCancelAtStep : public Progress
{
public:
	explicit CalibrationCancelAtStep(int step)
	    : m_step(step)
	{
	}

protected:
	void onTaskProgress(const Task& task) override
	{
		if (task.currentStep() >= m_step)
			cancel();
	}

private:
	int m_step;
};

// A run that does not end on its own (its method cannot work with the cost,
// or it is cancelled part way) ends as a failure that says why, and leaves
// every sweep as it was: the best point so far is no calibration, and a
// caller told of the failure would not look for one on the sweeps.
TEST_F(UltrasoundCalibrationGpuTest, ARunThatDoesNotEndOnItsOwnFailsAndLeavesTheSweepsAsTheyWere)
{
	struct Case
	{
		const char* name;
		int method;
		int cancelAt;    // 0: never
		const char* said;
	};
	for (const Case& c : {Case{"a method that needs gradients", 11, 0, "the optimisation ended without a result (The optimization method"},
	                      Case{"cancelled part way", OptimizerNL::Bobyqa, 12, "the optimisation was cancelled after "}})
	{
		SCOPED_TRACE(c.name);
		auto a = along(), b = across();
		const Eigen::Matrix4d start = kTrueCalibration * pose(1.5, -1.0, 1.0, 1.5, -1.0, 1.0);
		for (UltrasoundSweep* s : {a.get(), b.get()})
			s->tracking(-1)->setCalibration(start);
		b->tracking(-1)->setTemporalOffset(0.25);
		const Eigen::Matrix4d registrationB = pose(1, 2, 3, 4, 5, 6);
		b->setRegistration(registrationB);
		const double sizeA = a->sizeX();
		UltrasoundCalibration calibration(a.get(), b.get());
		calibration.setMaxFrames(8);
		auto optimizer = std::static_pointer_cast<OptimizerNL>(calibration.createDefaultOptimizer());
		optimizer->setType(c.method);
		// The temporal offset and the frame size move too.
		optimizer->setSelection(std::vector<bool>(9, true));
		calibration.setOptimizer(optimizer);
		CalibrationCancelAtStep progress(c.cancelAt > 0 ? c.cancelAt : 1 << 30);
		calibration.setProgress(&progress);
		calibration.compute();
		calibration.setProgress(nullptr);
		EXPECT_EQ(calibration.status(), Algorithm::Error);
		EXPECT_NE(calibration.statusMeaning().find(c.said), std::string::npos) << calibration.statusMeaning();
		EXPECT_NE(calibration.statusMeaning().find("the calibrations are as they were before the run"), std::string::npos);
		if (c.cancelAt > 0)
			EXPECT_GE(calibration.evaluations(), c.cancelAt);
		for (const UltrasoundSweep* s : {a.get(), b.get()})
			EXPECT_TRUE(s->tracking(-1)->calibration() == start);
		EXPECT_EQ(a->tracking(-1)->temporalOffset(), 0.0);
		EXPECT_EQ(b->tracking(-1)->temporalOffset(), 0.25);
		EXPECT_EQ(a->sizeX(), sizeA);
		EXPECT_TRUE(b->tracking(-1)->registration() == registrationB);
		EXPECT_TRUE(a->tracking(-1)->registration() == Eigen::Matrix4d::Identity());
	}
}

// A budget of a few evaluations keeps the best point found, which can be the
// start itself: the run succeeds, and says that its budget, not the method,
// ended it. A run that converges says nothing of the kind.
TEST_F(UltrasoundCalibrationGpuTest, ARunStoppedByItsBudgetSaysSo)
{
	for (const int budget : {3, 0})
	{
		SCOPED_TRACE(budget);
		auto a = along(), b = across();
		for (UltrasoundSweep* s : {a.get(), b.get()})
			s->tracking(-1)->setCalibration(kTrueCalibration * pose(1.5, -1.0, 1.0, 1.5, -1.0, 1.0));
		UltrasoundCalibration calibration(a.get(), b.get());
		calibration.setMaxFrames(8);
		auto optimizer = std::static_pointer_cast<OptimizerNL>(calibration.createDefaultOptimizer());
		if (budget > 0)
			optimizer->setMaxEvaluations(budget);
		calibration.setOptimizer(optimizer);
		Log::CaptureSink log(Log::Info);
		calibration.compute();
		EXPECT_EQ(calibration.status(), Algorithm::Success) << calibration.statusMeaning();
		EXPECT_EQ(log.contains(Log::Warning, "The optimisation stopped at its budget"), budget > 0);
	}
}

}    // namespace
}    // namespace Talvoren::US
