// Calibration from a tracked needle: the tip marked on frames against the
// tip the needle's tracking reports relative to the probe's sensor.
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/NeedleSweepCalibrationAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/Selection.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <limits>
#include <stdexcept>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;
using Talvoren::Test::pose;
using Talvoren::Test::posesNear;

namespace {

/// The algorithm with the needle lookup in reach of the tests.
class NeedleCalibrationProbe : public NeedleSweepCalibrationAlgorithm
{
public:
	using NeedleSweepCalibrationAlgorithm::hasNeedleMatrixForFrame;
	using NeedleSweepCalibrationAlgorithm::NeedleSweepCalibrationAlgorithm;
};

/// Where the needle tip is marked on each frame (image mm), spread over the fan.
Eigen::Vector3d needleTip(int frame)
{
	return {-18.0 + 7.5 * (frame % 6), -25.0 + 9.0 * ((frame * 5) % 7), 0.0};
}

/// A tracked sweep of `frames` frames (probe on a hand-held path with the
/// clamp's calibration) and a needle stream whose tip lies, at each of its
/// samples, on the image point `needleTip(frame)` under `truth`. Stream
/// `used` is the probe's; the needle is the other of two streams (or the
/// extra streams come after). With `timestamps`, frames and samples carry times.
struct NeedleSweep
{
	std::unique_ptr<UltrasoundSweep> sweep;
	Eigen::Matrix4d truth = clampCalibration(6.0);
	Eigen::Matrix4d start = clampCalibration();

	explicit NeedleSweep(int frames = 8, int used = 0, int streams = 2, bool timestamps = false, int needleSamples = -1)
	{
		sweep = std::make_unique<UltrasoundSweep>();
		const auto path = Talvoren::Test::wavyPath(frames);
		auto probe = std::make_unique<TrackingSequence>("probe");
		auto needle = std::make_unique<TrackingSequence>("needle");
		for (int f = 0; f < frames; ++f)
		{
			const double time = 100.0 + 0.04 * f;
			timestamps ? sweep->add(makeFrame(8, 8, uint32_t(f)), time) : sweep->add(makeFrame(8, 8, uint32_t(f)));
			timestamps ? probe->add(path[size_t(f)], time) : probe->add(path[size_t(f)]);
		}
		const int samples = needleSamples < 0 ? frames : needleSamples;
		for (int f = 0; f < samples; ++f)
		{
			Eigen::Matrix4d tip = pose(0, 0, 0, 20.0 * f, -35.0, 10.0 * f);
			tip.block<3, 1>(0, 3) = needleTip(f);
			const Eigen::Matrix4d n = path[size_t(f)] * truth * tip;
			timestamps ? needle->add(n, 100.0 + 0.04 * f) : needle->add(n);
		}
		probe->setCalibration(start);
		std::vector<std::unique_ptr<TrackingSequence>> all;
		for (int s = 0; s < streams; ++s)
			all.push_back(s == used ? std::move(probe) : (needle ? std::move(needle) : std::make_unique<TrackingSequence>("spare")));
		for (auto& s : all)
			sweep->addTracking(std::move(s));
		sweep->setUseTracking(used);
		sweep->setUseTimestamps(timestamps);
	}

	TrackingSequence& used() { return *sweep->tracking(-1); }

	void mark(NeedleSweepCalibrationAlgorithm& algorithm, const std::vector<int>& frames) const
	{
		for (int f : frames)
			algorithm.points().addImagePoint(needleTip(f), f);
	}
};

}    // namespace

TEST(NeedleSweepCalibration, TheNeedleIsTheFirstStreamBesideTheOneInUse)
{
	struct Case
	{
		int streams, used;
		bool compatible;
	};
	for (const Case c : {Case{2, 1, true}, Case{2, 0, true}, Case{3, 2, true}, Case{1, 0, false}})
	{
		SCOPED_TRACE(testing::Message() << c.streams << " streams, " << c.used << " in use");
		// The needle's samples are put where the other streams of the sweep go; stream 0 first.
		NeedleSweep data(6, c.used, c.streams);
		DataList list;
		list.add(data.sweep.get());
		Algorithm* made = nullptr;
		EXPECT_EQ(NeedleSweepCalibrationAlgorithm::createCompatible(list, &made), c.compatible);
		std::unique_ptr<Algorithm> owned(made);
		if (!c.compatible)
		{
			EXPECT_EQ(made, nullptr);
			try
			{
				NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
				ADD_FAILURE() << "constructed without a needle stream";
			}
			catch (const std::runtime_error& e)
			{
				EXPECT_STREQ(e.what(), "TrackingSequence is nullptr");
			}
			continue;
		}
		const int expectedNeedle = c.used == 0 ? 1 : 0;
		NeedleCalibrationProbe algorithm(*data.sweep);
		const auto n = algorithm.hasNeedleMatrixForFrame(3);
		ASSERT_TRUE(n);
		EXPECT_TRUE(posesNear(*n, data.sweep->tracking(expectedNeedle)->matrix(3)));
	}
	DataList two;
	NeedleSweep a, b;
	two.add(a.sweep.get());
	two.add(b.sweep.get());
	EXPECT_FALSE(NeedleSweepCalibrationAlgorithm::createCompatible(two));
}

TEST(NeedleSweepCalibration, RecoversTheCalibrationAndUndoGoesBackToTheFirstOne)
{
	for (const bool timestamps : {false, true})
	{
		SCOPED_TRACE(timestamps ? "frames and needle timed" : "by index");
		NeedleSweep data(8, 1, 2, timestamps);
		NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
		data.mark(algorithm, {0, 1, 2, 3});
		EXPECT_GT(algorithm.residualError(), 1.0) << "the starting calibration is off";
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 0);
		EXPECT_TRUE(posesNear(data.used().calibration(), data.truth, 1e-9));
		EXPECT_LT(algorithm.residualError(), 1e-9);

		// The needle seen from the focused frame sits on its marked point.
		Selection focus = data.sweep->selection();
		focus.setFocus(2);
		data.sweep->setSelection(focus);
		const auto seen = algorithm.hasNeedle();
		ASSERT_TRUE(seen);
		EXPECT_LT((seen->block<3, 1>(0, 3) - needleTip(2)).norm(), 1e-9);

		data.mark(algorithm, {4, 5, 6, 7});
		data.used().setCalibration(pose(1, 2, 3, 4, 5, 6));
		algorithm.compute();
		EXPECT_TRUE(posesNear(data.used().calibration(), data.truth, 1e-9));
		algorithm.undo();
		EXPECT_EQ(data.used().calibration(), data.start);
	}
}

TEST(NeedleSweepCalibration, RefusesTooFewOrCollinearPointsAndKeepsTheCalibration)
{
	struct Case
	{
		const char* name;
		std::vector<std::pair<Eigen::Vector3d, int>> points;
		size_t ignored;    // level-3 messages
		const char* refusal;
	};
	const auto marked = [](std::vector<int> frames) {
		std::vector<std::pair<Eigen::Vector3d, int>> p;
		for (int f : frames)
			p.emplace_back(needleTip(f), f);
		return p;
	};
	std::vector<std::pair<Eigen::Vector3d, int>> line;
	for (int f = 0; f < 6; ++f)
		line.emplace_back(Eigen::Vector3d(-10.0 + 4.0 * f, 5.0 + 2.0 * f + (f % 2 ? 0.2 : -0.2), 0.0), f);
	const Case cases[] = {
	    // The needle stream has samples for frames 0 to 5 only.
	    {"three with a pose, two without", marked({0, 1, 2, 6, 7}), 2, "Cannot calibrate with less than 4 points!"},
	    {"none", {}, 0, "Cannot calibrate with less than 4 points!"},
	    {"six on one line", line, 0, "Cannot calibrate with needle points on one line"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		NeedleSweep data(8, 0, 2, false, 6);
		NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
		for (const auto& [p, f] : c.points)
			algorithm.points().addImagePoint(p, f);
		const Eigen::Matrix4d before = pose(-3, 5, 60, 10, 80, -30);
		data.used().setCalibration(before);
		Log::CaptureSink log(0);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 3);
		EXPECT_TRUE(data.used().calibration() == before);
		EXPECT_EQ(countContaining(log, 3, "Ignoring fiducial for frame "), c.ignored);
		EXPECT_EQ(countContaining(log, 4, c.refusal), 1u);
		EXPECT_EQ(log.count(2), 0u);
	}
}

// A needle sample that is no number (a glitch of the tracker) leaves the fit
// without one: no calibration at all is better than one that turns every
// pose of the sweep into nothing, and the run says it failed.
TEST(NeedleSweepCalibration, AFitThatIsNotFiniteKeepsTheCalibrationAndFails)
{
	NeedleSweep data(8);
	Eigen::Matrix4d glitch = data.sweep->tracking(1)->rawMatrix(2);
	glitch.block<3, 1>(0, 3).setConstant(std::numeric_limits<double>::infinity());
	data.sweep->tracking(1)->setRawMatrix(2, glitch);
	NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
	data.mark(algorithm, {0, 1, 2, 3, 4, 5});
	const Eigen::Matrix4d before = data.used().calibration();
	Log::CaptureSink log(0);
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), 1);
	EXPECT_TRUE(data.used().calibration() == before);
	EXPECT_TRUE(data.used().calibration().allFinite());
	EXPECT_EQ(countContaining(log, 4, "The fit of the needle points gave no finite calibration"), 1u);
}

// A frame has a needle pose only where the needle stream saw one: never the
// clamped end pose, never a sample marked invalid.
TEST(NeedleSweepCalibration, AFrameHasANeedlePoseOnlyWhereTheNeedleWasTracked)
{
	struct Case
	{
		const char* name;
		bool timestamps;
		int needleSamples;
		int invalidSample;    // quality 0, -1 for none
		std::vector<bool> expected;    // per frame 0..5
	};
	const Case cases[] = {
	    {"by index, all samples", false, 6, -1, {true, true, true, true, true, true}},
	    {"by index, four samples", false, 4, -1, {true, true, true, true, false, false}},
	    {"by index, sample 2 invalid", false, 6, 2, {true, true, false, true, true, true}},
	    {"timed, needle stops early", true, 4, -1, {true, true, true, true, false, false}},
	    {"timed, sample 1 invalid", true, 6, 1, {true, false, true, true, true, true}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		NeedleSweep data(6, 0, 2, c.timestamps, c.needleSamples);
		if (c.invalidSample >= 0)
			data.sweep->tracking(1)->setQuality(c.invalidSample, 0.0);
		NeedleCalibrationProbe algorithm(*data.sweep);
		for (int f = 0; f < 6; ++f)
			EXPECT_EQ(algorithm.hasNeedleMatrixForFrame(f).has_value(), c.expected[size_t(f)]) << "frame " << f;
		EXPECT_FALSE(algorithm.hasNeedleMatrixForFrame(-1));
		EXPECT_FALSE(algorithm.hasNeedleMatrixForFrame(6));
	}
	NeedleSweep data(6);
	NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
	EXPECT_EQ(algorithm.residualError(), 0.0);
}

TEST(NeedleSweepCalibration, StoredPointsComeBackAndPointsOffTheSweepAreSkipped)
{
	NeedleSweep data(20);
	NeedleSweepCalibrationAlgorithm algorithm(*data.sweep);
	Properties legacy("NeedleSweepCalibration");
	Properties* points = legacy.addSubProperties("Points");
	points->setParam("Frame12", Eigen::Vector3d(1, 2, 0));
	points->setParam("Tip", Eigen::Vector3d(4, 5, 6));
	points->setParam("Frame -1", Eigen::Vector3d(1, 1, 0));
	points->setParam("Frame10000", Eigen::Vector3d(1, 1, 0));
	points->setParam("Frame99999999999", Eigen::Vector3d(1, 1, 0));
	points->setParam("Frame 3x", Eigen::Vector3d(7, 8, 0));
	points->setParam("Frame4", "not a point");
	{
		Log::CaptureSink log(0);
		algorithm.points().addImagePoint(Eigen::Vector3d::Zero(), 1);
		algorithm.configure(&legacy);
		ASSERT_EQ(algorithm.points().size(), 2);
		EXPECT_EQ(algorithm.points().imagePoint(0), std::make_pair(Eigen::Vector3d(1, 2, 0), 12));
		EXPECT_EQ(algorithm.points().imagePoint(1), std::make_pair(Eigen::Vector3d(7, 8, 0), 3));
		EXPECT_EQ(messages(log, 3), (std::vector<std::string>{"Could not add point Tip", "Could not add point Frame -1", "Could not add point Frame10000",
		                                                      "Could not add point Frame99999999999", "Could not add point Frame4"}));
	}

	// The current form round-trips; frames off the sweep in it are skipped too.
	Properties stored;
	algorithm.configuration(&stored);
	Properties* current = stored.subProperties("PointsOnImage");
	ASSERT_TRUE(current);
	NeedleSweepCalibrationAlgorithm again(*data.sweep);
	again.configure(&stored);
	EXPECT_TRUE(again.points().equals(algorithm.points()));
	current->setParam("positions", std::vector<Eigen::Vector3d>{{1, 1, 0}, {2, 2, 0}, {3, 3, 0}});
	current->setParam("frames", std::vector<int>{-1, 5, 10000});
	Log::CaptureSink log(0);
	again.configure(&stored);
	ASSERT_EQ(again.points().size(), 1);
	EXPECT_EQ(again.points().imagePoint(0), std::make_pair(Eigen::Vector3d(2, 2, 0), 5));
	EXPECT_EQ(countContaining(log, 3, "Could not add point "), 2u);

	// Neither block, or no settings at all, change nothing.
	again.configure(nullptr);
	Properties empty;
	again.configure(&empty);
	EXPECT_EQ(again.points().size(), 1);
}
