#include "us/calibration/UltrasoundCalibration.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/IntensityMask.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/us/calibration/CrossingSweeps.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Talvoren::US {
namespace {

using Talvoren::Test::pose;
using Test::acrossPass;
using Test::alongPass;
using Test::crossingSweep;

const Eigen::Matrix4d kCalibration = pose(12.0, -31.5, 7.25, 80.0, -4.0, 171.0);

// Small frames: these tests look at poses, settings and bookkeeping only.
std::unique_ptr<UltrasoundSweep> poseSweep(int frames, const Test::WorldPose& world, const Eigen::Matrix4d& calibration = kCalibration)
{
	return crossingSweep(frames, world, calibration, 8, 2.5, [](const Eigen::Vector3d&) { return 100.0; });
}

std::unique_ptr<UltrasoundSweep> alongSweep(int frames = 20, double tilt = 12.0)
{
	return poseSweep(frames, [=](int i) { return alongPass(i, frames, tilt); });
}

std::unique_ptr<UltrasoundSweep> acrossSweep(int frames = 20, double tilt = 12.0)
{
	return poseSweep(frames, [=](int i) { return acrossPass(i, frames, tilt); });
}

TEST(UltrasoundCalibration, BatchSizesOverlapWeightsAndSampleStepsFollowTheirRules)
{
	for (const auto& [maxFrames, batch] : std::vector<std::pair<int, int>>{{0, 20}, {1, 20}, {20, 20}, {21, 10}, {40, 20}, {41, 13}, {50, 16}, {100, 20}})
		EXPECT_EQ(UltrasoundCalibration::framesPerBatch(maxFrames), batch) << maxFrames;

	struct Weight
	{
		double overlap, minimum, range, expected;
	};
	for (const Weight w : {Weight{0.25, 0.3, 0.1, 0.5}, Weight{0.2, 0.3, 0.1, 0.0}, Weight{0.3, 0.3, 0.1, 1.0}, Weight{0.0, 0.05, 0.1, 0.0},
	                       Weight{0.025, 0.05, 0.1, 0.5}, Weight{0.05, 0.05, 0.1, 1.0}})
		EXPECT_NEAR(UltrasoundCalibration::overlapWeight(w.overlap, w.minimum, w.range), w.expected, 1e-12) << w.overlap << " " << w.minimum;

	struct Step
	{
		int frames, step, samples;
	};
	for (const Step s : {Step{100, 5, 20}, Step{39, 1, 39}, Step{40, 2, 20}, Step{10, 1, 10}})
	{
		EXPECT_EQ(UltrasoundCalibration::sampleStep(s.frames, 20), s.step) << s.frames;
		EXPECT_EQ((s.frames + s.step - 1) / s.step, s.samples) << s.frames;
	}
	auto a = alongSweep(100), b = acrossSweep(100);
	const UltrasoundCalibration calibration(a.get(), b.get());
	const Eigen::MatrixXd system = calibration.solvabilitySystem(20);
	EXPECT_EQ(system.rows(), 4800);
	EXPECT_EQ(system.cols(), 12);
}

// The rough start from the paths (mode -2) never looks at the images; on
// passes it was not made for it once ended 167 mm and 110 degrees off with
// exit status 0. The images under the start and under the result tell.
TEST(UltrasoundCalibration, ARoughStartIsDoubtedWhereTheImagesAgreeLessThanAtTheStart)
{
	struct Case
	{
		const char* name;
		double similarityBefore, overlapBefore, similarityAfter, overlapAfter;
		bool misled;
	};
	const Case cases[] = {
	    {"the sweeps no longer overlap", 0.61, 0.40, 0.0, 0.0, true},
	    {"a fraction of the overlap left", 0.61, 0.40, 0.70, 0.15, true},
	    {"they agree less", 0.61, 0.40, 0.52, 0.38, true},
	    {"they agree better", 0.41, 0.40, 0.55, 0.45, false},
	    {"as well, with less overlap", 0.61, 0.40, 0.61, 0.25, false},
	    {"a start under which nothing overlapped", 0.0, 0.0, 0.0, 0.0, false},
	    {"a start without a similarity", std::nan(""), 0.40, 0.1, 0.1, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		UltrasoundCalibration::ImageAgreement before, after;
		before.similarity = c.similarityBefore;
		before.overlap = c.overlapBefore;
		after.similarity = c.similarityAfter;
		after.overlap = c.overlapAfter;
		EXPECT_EQ(UltrasoundCalibration::pathsMisled(before, after), c.misled);
	}
}

TEST(UltrasoundCalibration, FramesToCompareThinWithinTheSelectionOnly)
{
	struct Case
	{
		const char* name;
		std::vector<int> selected;
		int maxFrames;
		std::vector<int> expected;
	};
	const Case cases[] = {
	    {"no limit", {2, 3, 4}, 0, {2, 3, 4}},
	    {"nothing selected means all", {}, 0, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
	    {"every second", {0, 1, 2, 3, 4, 5}, 3, {0, 2, 4}},
	    // The gap between the two selected runs is never filled.
	    {"two runs", {0, 1, 2, 7, 8, 9}, 4, {0, 2, 8}},
	    {"limit above the count", {1, 5}, 4, {1, 5}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(UltrasoundCalibration::framesToCompare(Selection(c.selected), 10, c.maxFrames), c.expected);
	}
}

TEST(UltrasoundCalibration, SettingsAreClampedStoredAndRefusedAsDocumented)
{
	auto a = alongSweep(), b = acrossSweep();
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.setMode(5);
	EXPECT_EQ(calibration.mode(), 1);
	calibration.setMode(-7);
	EXPECT_EQ(calibration.mode(), -2);

	// "multiMode" is written also when 0 (so that a listing of the settings
	// shows it), and a block without it keeps the present value.
	Properties written;
	calibration.configuration(&written);
	EXPECT_EQ(written.paramText("multiMode"), "0");
	calibration.setMultiMode(1);
	const Properties without;
	calibration.configure(&without);
	EXPECT_EQ(calibration.multiMode(), 1);
	Properties withMulti;
	calibration.configuration(&withMulti);
	EXPECT_EQ(withMulti.param<int>("multiMode", 0), 1);

	// The overlap is a percentage: a value outside 0 to 100 is refused and the
	// present one kept.
	for (const int overlap : {-5, 101, 500})
	{
		calibration.setMinOverlap(25);
		Properties p;
		p.setParam("minOverlap", overlap);
		calibration.configure(&p);
		EXPECT_EQ(calibration.minOverlap(), 25) << overlap;
	}
	Properties fullOverlap;
	fullOverlap.setParam("minOverlap", 100);
	calibration.configure(&fullOverlap);
	EXPECT_EQ(calibration.minOverlap(), 100);

	// Settings read from a block: a mode naming no sweep and a pairing that
	// does not exist are refused (the value kept), a mode below the geometric
	// one is clamped to it; each says so at level 3.
	struct Setting
	{
		const char* key;
		int value;
		int kept;
		const char* text;
	};
	for (const Setting c : {Setting{"mode", 5, -1, "The value '5' of 'mode' was refused: it names no sweep of the 2"},
	                        Setting{"mode", -9, -2, "The value '-9' of 'mode' was clamped to -2"},
	                        Setting{"multiMode", 5, 0, "The value '5' of 'multiMode' was refused"}})
	{
		SCOPED_TRACE(c.text);
		UltrasoundCalibration configured(a.get(), b.get());
		Properties p;
		p.setParam(c.key, c.value);
		Log::CaptureSink log;
		configured.configure(&p);
		EXPECT_EQ(std::string(c.key) == "mode" ? configured.mode() : configured.multiMode(), c.kept);
		EXPECT_TRUE(log.contains(Log::Warning, c.text));
	}

	// A negative frame limit is refused by the settings, whatever the
	// sweeps, and the limit before it stays; one set in code is refused
	// before anything is optimised.
	struct Refusal
	{
		const char* key;
		int value;
		const char* text;
	};
	for (const Refusal r : {Refusal{"maxFrames", -3, "is negative"}})
	{
		SCOPED_TRACE(r.key);
		UltrasoundCalibration refused(a.get(), b.get());
		refused.setMaxFrames(40);
		Properties p;
		p.setParam(r.key, r.value);
		{
			Log::CaptureSink log;
			refused.configure(&p);
			EXPECT_TRUE(log.contains(Log::Warning, "The value '-3' of 'maxFrames' was refused: it must be 0 (all frames) or more"));
			EXPECT_EQ(refused.maxFrames(), 40);
		}
		refused.setMaxFrames(r.value);
		const Eigen::Matrix4d before = a->tracking(-1)->calibration();
		Log::CaptureSink log;
		refused.compute();
		EXPECT_EQ(refused.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::Error, r.text));
		EXPECT_EQ(a->tracking(-1)->calibration(), before);
	}

	EXPECT_THROW(UltrasoundCalibration(std::vector<UltrasoundSweep*>{a.get()}), std::invalid_argument);
	EXPECT_THROW(UltrasoundCalibration(a.get(), nullptr), std::invalid_argument);
}

TEST(UltrasoundCalibration, CompatibleWithAnEvenNumberOfSweepsOnly)
{
	auto a = alongSweep(), b = acrossSweep(), c = alongSweep(), d = acrossSweep();
	SharedImageSet volume;
	struct Case
	{
		const char* name;
		DataList data;
		bool compatible;
	};
	const Case cases[] = {
	    {"two sweeps", DataList({a.get(), b.get()}), true},
	    {"four sweeps", DataList({a.get(), b.get(), c.get(), d.get()}), true},
	    {"three sweeps", DataList({a.get(), b.get(), c.get()}), false},
	    {"a sweep and a volume", DataList({a.get(), &volume}), false},
	    {"nothing", DataList(), false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Algorithm* created = nullptr;
		EXPECT_EQ(UltrasoundCalibration::createCompatible(c.data, &created), c.compatible);
		EXPECT_EQ(created != nullptr, c.compatible);
		delete created;
	}
}

// A sweep with a convex fan and no mask, as a curved probe records it.
std::unique_ptr<UltrasoundSweep> convexSweep(const Test::WorldPose& world)
{
	auto sweep = poseSweep(6, world);
	auto fan = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	fan->setOffset(Eigen::Vector2d(3.5, -2.0));
	fan->setShortRadius(4.0);
	fan->setLongRadius(10.0);
	fan->setOpeningAngle(60.0);
	sweep->setFrameGeometry(std::move(fan));
	return sweep;
}

TEST(UltrasoundCalibration, IntensityMasksAreAttachedOnlyWhereNeededAndTakenBackAfterwards)
{
	auto user = std::make_shared<IntensityMask>(5121, 7.0);
	struct Case
	{
		const char* name;
		bool secondLinear;
		bool secondHasMask;
		bool attached;
	};
	for (const Case c : {Case{"two convex sweeps", false, false, true}, Case{"one linear sweep", true, false, false},
	                     Case{"one sweep with a mask", false, true, false}})
	{
		SCOPED_TRACE(c.name);
		auto a = convexSweep([](int i) { return alongPass(i, 6); });
		auto b = c.secondLinear ? poseSweep(6, [](int i) { return acrossPass(i, 6); }) : convexSweep([](int i) { return acrossPass(i, 6); });
		if (c.secondHasMask)
			for (int f = 0; f < b->size(); ++f)
				b->setMask(user, f);
		{
			UltrasoundCalibration calibration(a.get(), b.get());
			int masked = 0;
			for (const UltrasoundSweep* s : {a.get(), b.get()})
				for (int f = 0; f < s->size(); ++f)
					masked += s->mask(f) && s->mask(f) != user ? 1 : 0;
			EXPECT_EQ(masked, c.attached ? 12 : 0);
			// The user sets a mask of their own on one frame meanwhile.
			a->setMask(user, 2);
		}
		for (int f = 0; f < a->size(); ++f)
			EXPECT_EQ(a->mask(f), f == 2 ? user : nullptr) << "frame " << f;
		for (int f = 0; f < b->size(); ++f)
			EXPECT_EQ(b->mask(f), c.secondHasMask ? user : nullptr) << "frame " << f;
	}
}

// Two sweeps rocking the probe about the top centre of the frame (the point
// b of the geometric cost), crossing at right angles in their middle frames,
// each centre path as long as the other sweep is wide: every term is 0.
std::pair<std::unique_ptr<UltrasoundSweep>, std::unique_ptr<UltrasoundSweep>> idealPair(double content)
{
	// Frames 20 mm wide and 40 mm deep (8 x 16 pixels of 2.5 mm); h = 20 mm,
	// rocking ±30° moves the centre 2 h sin 30° = 20 mm.
	const int frames = 11;
	auto rock = [](const Eigen::Matrix4d& middle, int i) {
		const double angle = (i - 5) * 6.0;
		Eigen::Matrix4d toTop = Eigen::Matrix4d::Identity(), back = Eigen::Matrix4d::Identity();
		toTop(1, 3) = -20.0;
		back(1, 3) = 20.0;
		return Eigen::Matrix4d(middle * toTop * pose(0, 0, 0, angle, 0, 0) * back);
	};
	const Eigen::Matrix4d middleS = pose(5, -3, 40, 0, 0, 10);
	const Eigen::Matrix4d middleT = middleS * pose(0, 0, 0, 0, 90, 0);
	auto sweep = [&](const Eigen::Matrix4d& middle) {
		auto s = std::make_unique<UltrasoundSweep>();
		auto tracking = std::make_unique<TrackingSequence>("probe");
		for (int i = 0; i < frames; ++i)
		{
			ImageDescriptor desc(5121, 8, 16, 1, 1);
			desc.setSpacing(Eigen::Vector3d(2.5, 2.5, 1.0), true);
			auto image = std::make_shared<TypedImage<uint8_t>>(desc);
			std::fill(image->pointer(), image->pointer() + 8 * 16, static_cast<uint8_t>(content + i));
			s->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
			tracking->add(rock(middle, i) * kCalibration.inverse());
		}
		tracking->setCalibration(kCalibration);
		s->addTracking(std::move(tracking));
		return s;
	};
	return {sweep(middleS), sweep(middleT)};
}

TEST(UltrasoundCalibration, GeometricModeDependsOnPosesOnlyAndVanishesForTheIdealPair)
{
	auto [s1, t1] = idealPair(50.0);
	auto [s2, t2] = idealPair(200.0);
	UltrasoundCalibration ideal(s1.get(), t1.get());
	ideal.setMode(-2);
	UltrasoundCalibration otherContent(s2.get(), t2.get());
	otherContent.setMode(-2);
	EXPECT_NEAR(ideal.evaluate(0, nullptr, nullptr), 0.0, 1e-9);
	EXPECT_DOUBLE_EQ(ideal.evaluate(0, nullptr, nullptr), otherContent.evaluate(0, nullptr, nullptr));

	// Moving the calibration by a few millimetres costs, equally for any content.
	for (UltrasoundCalibration* c : {&ideal, &otherContent})
		c->setOptimizer(c->createDefaultOptimizer());
	const double x[9] = {3.0, -2.0, 1.0, 0, 0, 0, 0, 0, 0};
	const double moved = ideal.evaluate(9, x, nullptr);
	EXPECT_GT(moved, 0.5);
	EXPECT_DOUBLE_EQ(moved, otherContent.evaluate(9, x, nullptr));
	EXPECT_EQ(ideal.frameCount(), 0);
	EXPECT_EQ(ideal.overlap(), 0.0);
}

TEST(UltrasoundCalibration, EvaluationSharesWhatTheOptimiserSelects)
{
	struct Case
	{
		const char* name;
		bool optimizer;
		std::vector<bool> selection;
		bool copiesTemporal, copiesSize;
	};
	const Case cases[] = {
	    {"default selection", true, {true, true, true, true, true, true, false, false, false}, false, false},
	    {"temporal offset selected", true, {true, true, true, true, true, true, true, false, false}, true, false},
	    {"image size selected", true, {true, true, true, true, true, true, false, true, false}, false, true},
	    {"no optimiser", false, {}, true, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto a = alongSweep(), b = acrossSweep();
		// The second sweep's probe tip lies elsewhere in its frames.
		auto tip = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		tip->setOffset(Eigen::Vector2d(2.5, -0.5));
		tip->setWidth(8);
		tip->setDepth(8);
		b->setFrameGeometry(std::move(tip));
		b->tracking(-1)->setTemporalOffset(-4.0);
		const Eigen::Vector2d sizeB(b->sizeX(), b->sizeY());
		UltrasoundCalibration calibration(a.get(), b.get());
		calibration.setMode(-2);
		if (c.optimizer)
		{
			calibration.setOptimizer(calibration.createDefaultOptimizer());
			calibration.optimizer()->setSelection(c.selection);
		}
		else
		{
			// Nothing is applied without an optimiser, so change the first sweep directly.
			a->tracking(-1)->setTemporalOffset(5.0);
			a->setSize(1.1 * a->sizeX(), 1.1 * a->sizeY(), false);
		}
		const double x[9] = {1.0, 0.5, -0.5, 2.0, 0.0, 1.0, 50.0, 2.0, 2.0};
		calibration.evaluate(c.optimizer ? 9 : 0, c.optimizer ? x : nullptr, nullptr);

		// Both sweeps share one probe-tip calibration.
		auto probeTip = [](const UltrasoundSweep& s) { return s.frameGeometry().convertTo(CoordinateSystem::Image)->transformation(); };
		EXPECT_TRUE(Talvoren::Test::posesNear(b->tracking(-1)->calibration() * probeTip(*b), a->tracking(-1)->calibration() * probeTip(*a), 1e-9));
		EXPECT_DOUBLE_EQ(b->tracking(-1)->temporalOffset(), c.copiesTemporal ? a->tracking(-1)->temporalOffset() : -4.0);
		// The first sweep grew from 20 to 22 mm; the second follows by the same factor.
		EXPECT_NEAR(b->sizeX(), (c.copiesSize ? 1.1 : 1.0) * sizeB.x(), 1e-9);
		EXPECT_NEAR(b->sizeY(), (c.copiesSize ? 1.1 : 1.0) * sizeB.y(), 1e-9);
	}
}

TEST(UltrasoundCalibration, SolvabilityTellsCrossingTiltedSweepsFromSweepsWithoutRotation)
{
	auto a = alongSweep(30), b = acrossSweep(30);
	const UltrasoundCalibration crossing(a.get(), b.get());
	EXPECT_EQ(crossing.solvability(0.12, 20), UltrasoundCalibration::WellPosed);

	auto straight = [](int axis) {
		return poseSweep(30, [axis](int i) {
			Eigen::Matrix4d m = pose(2, 3, 4, 10, 20, 30);
			m(axis, 3) += i;
			return m;
		});
	};
	auto c = straight(0), d = straight(2);
	const UltrasoundCalibration parallel(c.get(), d.get());
	Log::CaptureSink log;
	EXPECT_EQ(parallel.solvability(0.12, 20), UltrasoundCalibration::IllPosed);
	EXPECT_TRUE(log.contains(Log::Diagnostic, "Singular values: "));
}

TEST(UltrasoundCalibration, FlipIsRepeatableKeepsTheProbeTipSharedAndRefusesWithoutCrossings)
{
	auto a = alongSweep(30), b = acrossSweep(30);
	auto tip = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	tip->setOffset(Eigen::Vector2d(1.5, -0.5));
	tip->setWidth(6);
	tip->setDepth(8);
	b->setFrameGeometry(std::move(tip));
	UltrasoundCalibration calibration(a.get(), b.get());
	int pairs = 0;
	const Eigen::Matrix<double, 9, 2> first = calibration.computeFlipVector(20, &pairs);
	EXPECT_GE(pairs, 3);
	EXPECT_EQ(calibration.computeFlipVector(20), first);
	EXPECT_NEAR(first.col(0).norm(), 1.0, 1e-9);
	EXPECT_NEAR(first(0, 1), 1.0, 1e-12);

	ASSERT_TRUE(calibration.flip(20));
	auto probeTip = [](const UltrasoundSweep& s) { return s.frameGeometry().convertTo(CoordinateSystem::Image)->transformation(); };
	const Eigen::Matrix4d flipped = a->tracking(-1)->calibration();
	EXPECT_FALSE(Talvoren::Test::posesNear(flipped, kCalibration, 1e-3));
	EXPECT_TRUE(Talvoren::Test::posesNear(b->tracking(-1)->calibration() * probeTip(*b), flipped * probeTip(*a), 1e-9));

	// Sweeps whose frames are all parallel never cross: nothing to flip.
	auto c = poseSweep(10, [](int i) { return pose(0, 0, i, 5, 5, 5); });
	auto d = poseSweep(10, [](int i) { return pose(0, 0, 20 + i, 5, 5, 5); });
	UltrasoundCalibration parallel(c.get(), d.get());
	Log::CaptureSink log;
	EXPECT_FALSE(parallel.flip(20));
	EXPECT_TRUE(log.contains(Log::Warning, "was not flipped"));
	EXPECT_EQ(c->tracking(-1)->calibration(), kCalibration);
	EXPECT_EQ(d->tracking(-1)->calibration(), kCalibration);

	// Sensors that only ever turned about one axis cross often, but leave the
	// calibration's shift along that axis open: a direction without an image
	// axis in it, which has no mirror image.
	auto turning = [](double first, double along) {
		return poseSweep(12, [=](int i) {
			return Eigen::Matrix4d(pose(along * i, (1.0 - along) * i + 3.0 * std::sin(0.7 * i), 5.0 - i, 0, 0, first + 7.0 * i) * kCalibration);
		});
	};
	auto e = turning(-40.0, 1.0), f = turning(50.0, 0.0);
	UltrasoundCalibration oneAxis(e.get(), f.get());
	int crossings = 0;
	const Eigen::Matrix<double, 9, 1> direction = oneAxis.computeFlipVector(20, &crossings).col(0);
	ASSERT_GE(crossings, 3);
	ASSERT_LT(direction.head<6>().norm(), 1e-9) << direction.transpose();
	Log::CaptureSink noRotation;
	EXPECT_FALSE(oneAxis.flip(20));
	EXPECT_TRUE(noRotation.contains(Log::Warning, "moves no image axis"));
	EXPECT_EQ(e->tracking(-1)->calibration(), kCalibration);
	EXPECT_EQ(f->tracking(-1)->calibration(), kCalibration);
}

TEST(UltrasoundCalibration, MotionModeMovesRegistrationAndMotionAndSharesNothing)
{
	auto a = alongSweep(), b = acrossSweep();
	SweepMotion motion(*a);
	motion.compute();
	UltrasoundCalibration calibration(a.get(), b.get());
	calibration.setMotion(&motion);
	calibration.defineReferenceState();
	calibration.setOptimizer(calibration.createDefaultOptimizer());
	calibration.setMode(-2);
	const int k = calibration.numMotionPars(0);
	ASSERT_GT(k, 0);
	EXPECT_EQ(calibration.numMotionPars(1), 0);
	std::vector<double> before;
	motion.parameters(before);
	const Eigen::Matrix4d calibrationA = a->tracking(-1)->calibration(), calibrationB = b->tracking(-1)->calibration();
	const Eigen::Matrix4d registrationA = a->tracking(-1)->registration();
	std::vector<double> x(static_cast<size_t>(6 + k), 0.0);
	x[0] = 4.0;                      // registration: 4 mm along x
	x[6] = before.empty() ? 0.0 : 0.5;    // the first motion parameter
	calibration.evaluate(static_cast<int>(x.size()), x.data(), nullptr);

	// The registration moves by 4 mm (along the middle frame's x axis).
	const Eigen::Vector3d moved = (a->tracking(-1)->registration() - registrationA).topRightCorner<3, 1>();
	EXPECT_NEAR(moved.norm(), 4.0, 1e-6);
	std::vector<double> after;
	motion.parameters(after);
	ASSERT_EQ(after.size(), before.size());
	EXPECT_NEAR(after[0], before[0] + 0.5, 1e-9);
	// Nothing reaches the second sweep.
	EXPECT_EQ(b->tracking(-1)->calibration(), calibrationB);
	EXPECT_EQ(b->tracking(-1)->registration(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(a->tracking(-1)->calibration(), calibrationA);
}

}    // namespace
}    // namespace Talvoren::US
