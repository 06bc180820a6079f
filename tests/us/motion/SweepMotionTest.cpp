/*
 * Checks SweepMotion on small synthetic sweeps whose poses are known exactly. Constructing one
 * prepares the sweep: it picks or adds the tracking sequence that receives the output and attaches
 * a simple model. Settings then arrive through setters or configure(), and the resulting poses are
 * read back from the sweep and compared with matrix products worked out in the test. Since the
 * sweep is shared and modified, the tests copy the poses they need beforehand. Refused input is
 * checked from two sides: the log or status names it, and poses and parameters stay as they were.
 */
#include "us/motion/SweepMotion.h"

#include "tests/us/motion/SweepMotionTestSupport.h"
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackerID.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/GatingMotionModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;


// Varying tracking gets a separate output sequence and starts with replace 0, so the tracked poses
// stand. Identical or single samples get no new sequence: the model writes into the tracked one,
// with replace 1.
TEST(SweepMotion, ConstructionPreparesTheSweep)
{
	struct Case
	{
		const char* what;
		int frames;
		bool still;
		int addedSequences;
		double replace;
	};
	for (const Case& c : {Case{"varying tracking", 10, false, 1, 0.0}, Case{"identical samples", 10, true, 0, 1.0},
						  Case{"a single sample", 1, true, 0, 1.0}})
	{
		SCOPED_TRACE(c.what);
		auto sweep = trackedSweep(c.frames, c.still);
		// trackedSweep() makes at least two samples even for one frame, so the second is removed
		// to leave a true single sample.
		if (c.frames == 1)
			sweep->tracking(0)->remove(1);
		const int before = sweep->numTracking();
		const auto posesBefore = framePoses(*sweep);
		SweepMotion motion(*sweep);
		EXPECT_EQ(sweep->numTracking(), before + c.addedSequences);
		// The output is the last sequence in both cases: with varying tracking 1 + 1 = 2 sequences
		// and index 1 in use, with still tracking 1 sequence and index 0.
		EXPECT_EQ(sweep->trackingUsed(), sweep->numTracking() - 1);
		EXPECT_EQ(motion.outputTracking(), sweep->tracking(-1));
		EXPECT_EQ(motion.replace(), c.replace);
		EXPECT_EQ(motion.trackedMatrices().size(), c.still ? 0u : size_t(c.frames));
		EXPECT_EQ(modelName(motion), "SimpleMotion");
		EXPECT_FALSE(sweep->useTimestamps());

		// Default settings keep every frame where it was tracked; a sweep
		// that stood still keeps its one pose instead of jumping.
		motion.compute();
		EXPECT_EQ(motion.status(), Algorithm::Success);
		for (int i = 0; i < sweep->size(); ++i)
		{
			EXPECT_TRUE(posesNear(sweep->matrix(i), posesBefore[size_t(i)], 1e-6)) << "frame " << i;
		}
		// A still sweep keeps no tracked matrices, so there is nothing to measure an error
		// against.
		EXPECT_EQ(motion.hasError(), !c.still);

		// Modelled poses act from the tracked place, whatever is set later.
		motion.setReplace(1.0);
		motion.setRigidMotion(false);
		motion.setParameters({0, 0, 12, 0, 0, 0});
		const auto p = motion.motionModel()->defineMotion();
		if (c.still)
		{
			for (int i = 0; i < sweep->size(); ++i)
			{
				// A frame matrix is registration * sample * calibration. Multiplying by the
				// inverse calibration peels off the last factor, the motion goes in at that place,
				// and the calibration is put back behind it.
				EXPECT_TRUE(posesNear(sweep->matrix(i), posesBefore[0] * kCalibration.inverse() * p[size_t(i)] * kCalibration, 1e-6));
			}
		}
	}

	// A second algorithm on the same sweep adds another sequence once the
	// first wrote its poses.
	auto sweep = trackedSweep(6);
	SweepMotion first(*sweep);
	first.compute();
	SweepMotion second(*sweep);
	// One tracked sequence, the output of the first algorithm and the output of the second make 3,
	// so the second writes to index 2.
	EXPECT_EQ(sweep->numTracking(), 3);
	EXPECT_EQ(second.outputTracking(), sweep->tracking(2));
}

TEST(SweepMotion, ZeroTimestampsAreRepairedOnce)
{
	// The values lie on both sides of the tolerance: 0 and 1e-7 still count as zero, while 2e-6
	// counts as a real time and stops the repair.
	for (double odd : {0.0, 1e-7, 2e-6})
	{
		SCOPED_TRACE(odd);
		auto sweep = trackedSweep(5);
		auto* s = sweep->tracking(0);
		for (int i = 0; i < 5; ++i)
		{
			s->setTimestamp(i, i == 3 ? odd : 0.0);
			sweep->setTimestamp(0.0, i);
		}
		// The repair happens in the constructor, so the sink has to listen before the SweepMotion
		// is built.
		Log::CaptureSink log;
		SweepMotion motion(*sweep);
		const bool repaired = odd <= 1e-6;
		// A single warning covers both the tracking samples and the frames, although the
		// timestamps of both are rewritten to 0, 1, 2, 3, 4.
		EXPECT_EQ(log.entries(Log::Warning, "").size(), repaired ? 1u : 0u);
		EXPECT_EQ(log.contains(Log::Warning, "Detected that all timestamps were zero, set them to frame indices."), repaired);
		for (int i = 0; i < 5; ++i)
		{
			// The frame times were all zero in each case, yet they stay zero when one tracking
			// sample has a usable time.
			EXPECT_EQ(sweep->timestamp(i), repaired ? double(i) : 0.0);
			EXPECT_EQ(s->timestamp(i), repaired ? double(i) : (i == 3 ? odd : 0.0));
		}
	}
}

TEST(SweepMotion, ErrorsFollowTheErrorParameterWhileMaxAndMeanStayTranslational)
{
	auto sweep = trackedSweep(8);
	SweepMotion motion(*sweep);
	motion.setReplace(1.0);
	motion.setRigidMotion(false);
	motion.setParameters({1, 2, 3, 4, 5, 30});
	// Kept as a copy to measure against, since each compute() below rewrites the output sequence.
	const auto tracked = motion.trackedMatrices();
	for (int parameter : {0, 2, 3, 5, 6, 7, 8, 10, 11, 40})
	{
		SCOPED_TRACE(parameter);
		motion.setErrorParameter(parameter);
		motion.compute();
		ASSERT_TRUE(motion.hasError());
		ASSERT_EQ(motion.error().size(), 8u);
		double maxD = 0, meanD = 0;
		for (int i = 0; i < 8; ++i)
		{
			const Eigen::Matrix4d a = tracked[size_t(i)], b = motion.outputTracking()->matrix(i);
			double t = 0, r = 0;
			std::vector<double> p;
			Pose::distance(a, b, t, r, &p, false);
			const Eigen::Vector3d diff = a.block<3, 1>(0, 3) - b.block<3, 1>(0, 3);
			// Parameters 0 to 5 pick an entry of the pose difference, 6 the translational and 7
			// the rotational distance, 8 to 10 a signed component of the origin offset. From 11 on
			// it is the length of that offset, so 11 and 40 give the same result.
			const double expected = parameter <= 5 ? p[size_t(parameter)] : parameter == 6 ? t : parameter == 7 ? r : parameter <= 10 ? diff[parameter - 8] : diff.norm();
			EXPECT_NEAR(motion.error()[size_t(i)], expected, 1e-9);
			maxD = std::max(maxD, diff.norm());
			meanD += diff.norm() / 8;
		}
		// Maximum and mean are built from the origin offset for each parameter, even when the
		// per-frame errors are angles.
		EXPECT_NEAR(motion.maxError(), maxD, 1e-9);
		EXPECT_NEAR(motion.meanError(), meanD, 1e-9);
		EXPECT_GT(motion.maxError(), 0.5);
	}

	Log::CaptureSink log;
	motion.setErrorParameter(-1);
	// 40 is the value from the last pass of the loop: a negative parameter is refused with one
	// warning and the previous one stays.
	EXPECT_EQ(motion.errorParameter(), 40);
	EXPECT_EQ(log.count(Log::Warning), 1u);
}

TEST(SweepMotion, TheFirstStreamAsErrorReference)
{
	auto sweep = trackedSweep(6, false, 2);
	sweep->setUseTracking(1);
	SweepMotion motion(*sweep);
	// Sequence 1 was in use before construction and is remembered as the reference, although the
	// sweep has switched to the new output sequence.
	ASSERT_EQ(motion.referenceTrackingUsed(), 1);
	motion.setErrorParameter(11);
	// The second argument makes sequence 0 the error reference, while the poses still come from
	// sequence 1.
	motion.setUseTracking(1, true);
	motion.compute();
	// Stream 1 lies 1 mm beside stream 0 in sensor coordinates: the default
	// poses follow stream 1, so they are measured 1 mm off stream 0.
	ASSERT_TRUE(motion.hasError());
	EXPECT_NEAR(motion.meanError(), 1.0, 1e-9);

	// With the first stream as the reference anyway, the tracked poses serve.
	auto sweep0 = trackedSweep(6, false, 2);
	SweepMotion motion0(*sweep0);
	motion0.setUseTracking(0, true);
	motion0.compute();
	EXPECT_NEAR(motion0.meanError(), 0.0, 1e-9);
}

TEST(SweepMotion, ConfigureChoosesTheModelBySubBlock)
{
	// Adds one phase per frame, 0.0 to 0.9 for ten frames. It has to run before the SweepMotion is
	// built, as gating is a property of the sweep that the algorithm finds there.
	auto gated = [](UltrasoundSweep& sweep) {
		std::vector<double> phases;
		for (int i = 0; i < sweep.size(); ++i)
			phases.push_back(0.1 * i);
		sweep.components().add(std::make_unique<GatingMetadata>(phases));
	};
	struct Case
	{
		const char* what;
		std::vector<std::string> blocks;
		bool gating;
		std::string model;
		size_t warnings;
	};
	// With several blocks present, EveryFrame wins over SimpleMotion, and GatingMotion wins over
	// EveryFrame if the sweep has gating data. Without such data the gating block costs a warning
	// and the simple model remains; the EveryFrame block beside it is not used as a substitute.
	for (const Case& c : {
			 Case{"simple and every-frame", {"SimpleMotion", "EveryFrame"}, false, "EveryFrame", 0},
			 Case{"parametric alone", {"ParametricMotion"}, false, "ParametricMotion", 0},
			 Case{"gating beside others", {"EveryFrame", "GatingMotion"}, true, "GatingMotion", 0},
			 Case{"gating without gating data", {"EveryFrame", "GatingMotion"}, false, "SimpleMotion", 1},
		 })
	{
		SCOPED_TRACE(c.what);
		auto sweep = trackedSweep(10);
		if (c.gating)
			gated(*sweep);
		SweepMotion motion(*sweep);
		Properties p;
		// Each block's parameters fit its model: the simple drift takes 6.
		for (const auto& b : c.blocks)
			p.addSubProperties(b)->setParam("parameters", std::vector<double>(b == "SimpleMotion" ? 6 : 60, 0.5));
		Log::CaptureSink log(Log::Warning);
		motion.configure(&p);
		EXPECT_EQ(modelName(motion), c.model);
		EXPECT_EQ(log.count(Log::Warning), c.warnings);
		// These are the numbers mode() reports for the attached model; the "mode" key in the
		// settings counts differently, see the next test.
		EXPECT_EQ(motion.mode(), c.model == "EveryFrame" ? 2 : c.model == "ParametricMotion" ? 1 : c.model == "GatingMotion" ? 6 : 0);
	}

	// Six gating values never land in an every-frame model.
	auto sweep = trackedSweep(10);
	SweepMotion motion(*sweep);
	motion.setEveryFrameModel(0, 1);
	std::vector<double> before;
	// Read before configure() so that any value written by the gating block would show up as a
	// difference.
	motion.parameters(before);
	Properties p;
	p.addSubProperties("GatingMotion")->setParam("parameters", std::vector<double>{1, 2, 3, 4, 5, 6});
	motion.configure(&p);
	std::vector<double> after;
	motion.parameters(after);
	EXPECT_EQ(after, before);
}

TEST(SweepMotion, OlderKeysAndTopShift)
{
	struct Case
	{
		const char* what;
		bool addMotion;
		int mode;
		bool withParameters;
		std::string model;
		double replace;
	};
	// The "mode" key takes effect only together with addMotion, which first drops the model and
	// raises replace to 1, whatever "replace" says. Key value 1 then gives a rigid SimpleMotion
	// and 2 a ParametricMotion, whereas mode() reports those models as 0 and 1.
	for (const Case& c : {
			 Case{"fresh: mode ignored", false, 2, false, "SimpleMotion", 0.5},
			 Case{"mode 1 after the model was dropped", true, 1, true, "SimpleMotion", 1.0},
			 Case{"mode 2 with model points", true, 2, false, "ParametricMotion", 1.0},
			 Case{"mode 5 attaches nothing", true, 5, true, "", 1.0},
		 })
	{
		SCOPED_TRACE(c.what);
		auto sweep = trackedSweep(10);
		SweepMotion motion(*sweep);
		Properties p;
		p.setParam("replace", 0.5);
		p.setParam("addMotion", c.addMotion);
		p.setParam("mode", c.mode);
		p.setParam("modelPoints", 3);
		if (c.withParameters)
			p.setParam("parameters", std::vector<double>{1, 2, 3, 4, 5, 6});
		motion.configure(&p);
		EXPECT_EQ(modelName(motion), c.model);
		// The settings ask for 0.5 each time, but the cases with addMotion end at 1.0.
		EXPECT_EQ(motion.replace(), c.replace);
		if (c.model == "SimpleMotion" && c.withParameters)
		{
			auto* simple = dynamic_cast<SimpleMotionModel*>(motion.motionModel().get());
			EXPECT_EQ(simple->motionType(), SimpleMotionModel::Rigid);
			EXPECT_EQ(simple->parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
		}
		if (c.model == "ParametricMotion")
		{
			EXPECT_EQ(dynamic_cast<ParametricMotionModel*>(motion.motionModel().get())->numberOfControlPoints(), 3);
		}
	}

	// "topShift" in the settings keeps the model, only its shift changes;
	// setTopShift drops it.
	auto sweep = trackedSweep(10);
	// Set before construction, so that the model attached by the constructor already carries the
	// shift of half of sizeY().
	sweep->properties().setParam("topDown", true);
	SweepMotion motion(*sweep);
	const auto model = motion.motionModel();
	EXPECT_NEAR(model->relativeShiftMatrix()(1, 3), 0.5 * sweep->sizeY(), 1e-12);
	Properties p;
	p.setParam("topShift", false);
	motion.configure(&p);
	// The same object must survive, because callers may hold the shared model while the settings
	// change.
	EXPECT_EQ(motion.motionModel(), model);
	EXPECT_TRUE(model->relativeShiftMatrix().isIdentity());
	SweepMotion other(*sweep);
	other.setTopShift(false);
	EXPECT_EQ(other.motionModel(), nullptr);

	// What configuration writes reads back.
	Properties written;
	motion.configuration(&written);
	// The comparison also fixes the order of the keys. The model's own settings go into a block
	// named after it, which is how configure() finds them again.
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"replace", "addMotion", "topShift"}));
	ASSERT_NE(written.subProperties("SimpleMotion"), nullptr);
}

TEST(SweepMotion, SetParametersWithoutAModelDoesNothing)
{
	auto sweep = trackedSweep(6);
	SweepMotion motion(*sweep);
	motion.compute();
	int changed = 0, tracking = 0;
	motion.parameterChanged.connect([&](ParameterBase*) { ++changed; });
	motion.outputTracking()->trackingChanged.connect([&] { ++tracking; });
	motion.setParameters({1, 2});
	EXPECT_EQ(changed, 1);
	EXPECT_EQ(tracking, 1);    // one emission for the whole write
	// Asking to add motion drops the current model until another one is attached, which gives the
	// state without a model.
	motion.setAddMotion(true);
	ASSERT_EQ(motion.motionModel(), nullptr);
	// Cleared here so that signals sent by setAddMotion() are not blamed on setParameters().
	changed = tracking = 0;
	motion.setParameters({1, 2});
	EXPECT_EQ(changed, 0);
	EXPECT_EQ(tracking, 0);
	EXPECT_EQ(motion.numberOfParameters(), 0);
	// Nothing to write is no failure.
	motion.compute();
	EXPECT_EQ(motion.status(), Algorithm::Success);
}

// A gating model moves the tracked pose from the world side, p * o, while a drift model acts on
// the image side, o * p. Swapping the factors would send the same parameters to other places.
TEST(SweepMotion, GatingModelsComposeOnTheLeft)
{
	for (bool gating : {false, true})
	{
		SCOPED_TRACE(gating);
		auto sweep = trackedSweep(10);
		if (gating)
		{
			std::vector<double> phases;
			for (int i = 0; i < 10; ++i)
				phases.push_back(0.1 * i);
			sweep->components().add(std::make_unique<GatingMetadata>(phases));
		}
		SweepMotion motion(*sweep);
		EXPECT_EQ(motion.gatingMode(), gating);
		motion.setReplace(1.0);
		// This drops the model from construction, so setRigidMotion() below attaches a fresh one,
		// and that is a gating model when the sweep has phases.
		motion.setAddMotion(true);
		motion.setRigidMotion(false);
		EXPECT_EQ(modelName(motion), gating ? "GatingMotion" : "SimpleMotion");
		// The 20 degree turn together with the shifts makes the two products differ, so a wrong
		// order cannot pass.
		motion.setParameters({2, 0, 5, 0, 20, 0});
		const auto p = motion.motionModel()->defineMotion();
		for (int i = 0; i < 10; ++i)
		{
			const Eigen::Matrix4d& o = motion.trackedMatrices()[size_t(i)];
			const Eigen::Matrix4d expected = gating ? Eigen::Matrix4d(p[size_t(i)] * o) : Eigen::Matrix4d(o * p[size_t(i)]);
			EXPECT_TRUE(posesNear(sweep->matrix(i), expected, 1e-9)) << "frame " << i;
		}
	}
}

TEST(SweepMotion, RefusedFitsKeepTheRegistration)
{
	// A piecewise model over nothing selected, and a sweep without frames.
	for (int frames : {10, 0})
	{
		SCOPED_TRACE(frames);
		auto sweep = trackedSweep(frames);
		SweepMotion motion(*sweep);
		const Eigen::Matrix4d base = pose(3, 2, 1, 0, 10, 0);
		// A registration other than identity, set before the model is attached, so that a fit
		// overwriting it would be noticed.
		motion.outputTracking()->setRegistration(base);
		Log::CaptureSink log;
		if (frames > 0)
		{
			// An empty selection leaves the piecewise model no frames to work on, although the
			// sweep itself has ten.
			sweep->setSelection(Selection());
			motion.setPiecewiseModel(5);
		}
		else
			motion.setRigidMotion(false);
		EXPECT_EQ(fits(log), 0u);
		EXPECT_GE(log.count(Log::Error), 1u);
		// The tolerance of 0.0 asks for the very same matrix, not one that was rebuilt from a fit.
		EXPECT_TRUE(posesNear(motion.outputTracking()->registration(), base, 0.0));
	}
}

TEST(SweepMotion, CreateCompatibleWantsOneTrackedSweep)
{
	auto tracked = trackedSweep(4);
	auto other = trackedSweep(4);
	auto untracked = std::make_unique<UltrasoundSweep>();
	untracked->add(US::Test::makeFrame(8, 6));
	// Images with tracking but of the base type, to show that tracking alone does not qualify; the
	// set has to be an UltrasoundSweep.
	TrackedSharedImageSet plain;
	plain.add(US::Test::makeFrame(8, 6));
	plain.addTracking(std::make_unique<TrackingSequence>());
	EXPECT_TRUE(SweepMotion::createCompatible(DataList{tracked.get()}));
	EXPECT_FALSE(SweepMotion::createCompatible(DataList{tracked.get(), other.get()}));
	EXPECT_FALSE(SweepMotion::createCompatible(DataList{untracked.get()}));
	EXPECT_FALSE(SweepMotion::createCompatible(DataList{&plain}));
	EXPECT_FALSE(SweepMotion::createCompatible(DataList()));
	Algorithm* created = nullptr;
	ASSERT_TRUE(SweepMotion::createCompatible(DataList{tracked.get()}, &created));
	// The caller owns the created algorithm. The owner is declared after the sweep and therefore
	// destroyed before it, which matters because the algorithm works on that sweep.
	std::unique_ptr<Algorithm> owner(created);
	EXPECT_EQ(tracked->numTracking(), 2);
	EXPECT_EQ(SweepMotion::supportedModels().front(), "SimpleMotion");
}

TEST(SweepMotion, TrackingChangesRewriteThePoses)
{
	auto sweep = trackedSweep(6);
	SweepMotion motion(*sweep);
	motion.compute();
	TrackingSequence* source = sweep->tracking(0);
	// No compute() follows: the changed source alone has to trigger the rewrite. With replace
	// still 0, the frames must land on the source's new matrices.
	source->setRegistration(pose(0, 0, 50, 0, 0, 0));
	for (int i = 0; i < 6; ++i)
	{
		EXPECT_TRUE(posesNear(sweep->matrix(i), source->matrix(i), 1e-6));
	}
}

// Blend weights outside [0, 1] and parameters that are not finite or absurdly
// large would move the frames anywhere (replace -5: 113 mm, 1e300: off the
// map); they are refused and the frames stay where they were.
TEST(SweepMotion, RefusesWeightsOutsideTheUnitRangeAndUnusableParameters)
{
	const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
	// Starts each case from accepted values that differ from the defaults, so that falling back to
	// a default is told apart from keeping the old value.
	auto prepared = [](UltrasoundSweep& sweep) {
		auto motion = std::make_unique<SweepMotion>(sweep);
		motion->setReplace(0.5);
		motion->setRigidMotion(false);
		EXPECT_TRUE(motion->setParameters({1, 2, 3, 4, 5, 6}));
		return motion;
	};

	// A rotation weight of -1 is what is stored when none is given, so the first four pairs fail
	// on replace alone and the last three on the rotation weight.
	for (auto [replace, rotation] : std::vector<std::pair<double, double>>{{-5, -1}, {nan, -1}, {1.5, -1}, {inf, -1}, {0.5, 2}, {0.5, nan}, {0.5, -0.5}})
	{
		SCOPED_TRACE(::testing::Message() << "replace " << replace << ", rotation " << rotation);
		auto sweep = trackedSweep(6);
		auto motion = prepared(*sweep);
		Log::CaptureSink log;
		EXPECT_FALSE(motion->setReplace(replace, rotation));
		EXPECT_EQ(motion->replace(), 0.5);
		EXPECT_EQ(motion->replaceRotation(), -1.0);
		EXPECT_EQ(log.entries(Log::Warning).size(), 1u);
	}
	{
		auto sweep = trackedSweep(6);
		auto motion = prepared(*sweep);
		// Both ends of the range, 0 and 1, are accepted.
		EXPECT_TRUE(motion->setReplace(1.0, 0.0));
		EXPECT_TRUE(motion->setReplace(0.0));
	}

	for (double bad : {nan, inf, -inf, 1e300, -2e6})
	{
		SCOPED_TRACE(bad);
		auto sweep = trackedSweep(6);
		auto motion = prepared(*sweep);
		const auto poses = framePoses(*sweep);
		int changed = 0;
		motion->parameterChanged.connect([&](ParameterBase*) { ++changed; });
		Log::CaptureSink log;
		EXPECT_FALSE(motion->setParameters({1, 2, bad, 4, 5, 6}));
		EXPECT_EQ(motion->motionModel()->parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
		EXPECT_EQ(changed, 0);
		EXPECT_EQ(framePoses(*sweep), poses);
		// Messages count parameters from 1, so the bad value at index 2 is named as parameter 3.
		EXPECT_TRUE(log.contains(Log::Warning, "Motion parameter 3"));
	}

	// Settings: refused, named by the next compute, which writes nothing.
	struct Setting
	{
		const char* what;
		const char* key;
		const char* value;
		const char* named;
	};
	// The values are given as text, as a settings file would hold them, so that "nan" and "1e300"
	// have to pass through the number parsing first.
	for (const Setting& s : {Setting{"replace below 0", "replace", "-5", "\"replace\""}, Setting{"replace not a number", "replace", "nan", "\"replace\""},
							 Setting{"parameters of 1e300", "SimpleMotion/parameters", "0 0 1e300 0 0 0", "Motion parameter 3"},
							 Setting{"parameters not a number", "SimpleMotion/parameters", "nan 0 0 0 0 0", "Motion parameter 1"}})
	{
		SCOPED_TRACE(s.what);
		auto sweep = trackedSweep(6);
		auto motion = prepared(*sweep);
		const auto model = motion->motionModel();
		const auto poses = framePoses(*sweep);
		Properties p;
		// Only "replace" sits at the top level; the other keys stand for the parameters inside the
		// model's block.
		if (std::string(s.key) == "replace")
			p.setParamText("replace", s.value);
		else
		{
			Properties* block = p.addSubProperties("SimpleMotion");
			block->setParamText("parameters", s.value);
		}
		Log::CaptureSink log;
		motion->configure(&p);
		EXPECT_EQ(motion->replace(), 0.5);
		EXPECT_EQ(motion->motionModel()->parameters(), (std::vector<double>{1, 2, 3, 4, 5, 6}));
		motion->compute();
		// configure() returns nothing, so the refusal is kept and the next compute() reports it as
		// InvalidInput, even though the values still in place are usable.
		EXPECT_EQ(motion->status(), Algorithm::InvalidInput);
		EXPECT_NE(motion->statusMeaning().find(s.named), std::string::npos) << motion->statusMeaning();
		EXPECT_EQ(framePoses(*sweep), poses);

		// A later configuration without the fault computes again.
		Properties good;
		good.setParam("replace", 1.0);
		// It sets only "replace", yet that also clears a refusal that came from the parameters
		// block.
		motion->configure(&good);
		motion->compute();
		EXPECT_EQ(motion->status(), Algorithm::Success);
	}
}
