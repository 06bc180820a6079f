#include "sdk/core/RANSAC.h"

#include <gtest/gtest.h>

#include <cstring>

namespace Talvoren {
namespace {

/// Numbers around a value, some of them wild: the model is one number, an
/// item an inlier when it lies within epsilon of it.
struct RansacTestValues
{
	std::vector<double> values;
	size_t size() const { return values.size(); }
};

struct RansacTestModel
{
	double value = 0.0;
	int made = -1;    ///< which fit made it (0 for the first)
};

/// A RANSAC whose fit is the mean of the sample, counting its fits and residual calls.
struct RansacTestRig
{
	RansacTestValues data;
	int fits = 0;
	int residualCalls = 0;
	RANSAC<RansacTestValues, RansacTestModel> ransac;

	explicit RansacTestRig(std::vector<double> values)
		: data{std::move(values)}
		, ransac(
			  data,
			  [this](const RansacTestValues& d, const std::vector<int>& sample, RansacTestModel& model) {
				  model.value = 0.0;
				  for (int i : sample)
					  model.value += d.values[static_cast<size_t>(i)];
				  model.value /= static_cast<double>(sample.size());
				  model.made = fits++;
				  return true;
			  },
			  [this](const RansacTestValues& d, int i, const RansacTestModel& model, double epsilon) {
				  ++residualCalls;
				  return std::abs(d.values[static_cast<size_t>(i)] - model.value) <= epsilon ? 1.0 : 0.0;
			  })
	{
	}
};

TEST(RANSACTest, RefusesUnusableRunsWithTheirMessages)
{
	struct Case
	{
		int sampleSize;
		int keepBest;
		size_t items;
		const char* message;
	};
	for (const Case& c : {Case{0, 3, 10, "sampleSize must be greater than zero, got 0"}, Case{-2, 3, 10, "sampleSize must be greater than zero, got -2"},
	                      Case{2, 0, 10, "keepBest must be greater than zero, got 0"}, Case{4, 2, 3, "Got dataset size 3 < sample size 4"}})
	{
		SCOPED_TRACE(c.message);
		RansacTestRig rig(std::vector<double>(c.items, 1.0));
		Log::CaptureSink log;
		EXPECT_FALSE(rig.ransac.run(c.sampleSize, c.keepBest));
		ASSERT_EQ(log.entries(Log::Error, "RANSAC").size(), 1u);
		EXPECT_EQ(log.entries(Log::Error, "RANSAC")[0].message, c.message);
		EXPECT_TRUE(rig.ransac.results().empty());
		EXPECT_EQ(rig.fits, 0);
	}
}

TEST(RANSACTest, FindsTheValueOfTheMajorityAndSortsTheKeptResults)
{
	std::vector<double> values;
	for (int i = 0; i < 30; ++i)
		values.push_back(i % 10 < 7 ? 5.0 + 0.01 * (i % 3) : 100.0 * i);
	RansacTestRig rig(values);
	rig.ransac.setIterations(200);
	ASSERT_TRUE(rig.ransac.run(2, 4));
	const auto& results = rig.ransac.results();
	ASSERT_EQ(results.size(), 4u);
	EXPECT_NEAR(results[0].model.value, 5.01, 0.011);
	EXPECT_EQ(results[0].score, 21.0);
	for (size_t i = 1; i < results.size(); ++i)
		EXPECT_GE(results[i - 1].score, results[i].score);
	// Refitting on the inliers of each keeps the best one on the majority.
	rig.ransac.refineInliers(0.5);
	EXPECT_EQ(rig.ransac.results()[0].score, 21.0);
	EXPECT_NEAR(rig.ransac.results()[0].model.value, 5.01, 1e-9);
	EXPECT_EQ(rig.ransac.countInliers(0.5, 0), 21);
}

TEST(RANSACTest, EqualScoresNeverReplaceAKeptResult)
{
	// Every candidate explains every item; the score to stop at is never reached.
	RansacTestRig rig(std::vector<double>(8, 2.0));
	rig.ransac.setMinimumScore(100.0);
	rig.ransac.setIterations(25);
	ASSERT_TRUE(rig.ransac.run(2, 3));
	EXPECT_EQ(rig.fits, 25);
	ASSERT_EQ(rig.ransac.results().size(), 3u);
	std::vector<int> made;
	for (const auto& r : rig.ransac.results())
		made.push_back(r.model.made);
	std::sort(made.begin(), made.end());
	EXPECT_EQ(made, (std::vector<int>{0, 1, 2}));
}

TEST(RANSACTest, ACandidateThatExplainsEverythingEndsTheSampling)
{
	RansacTestRig rig(std::vector<double>(8, 2.0));
	rig.ransac.setIterations(1000);
	ASSERT_TRUE(rig.ransac.run(2, 3));
	EXPECT_EQ(rig.fits, 1);
	EXPECT_EQ(rig.ransac.results()[0].score, 8.0);
}

TEST(RANSACTest, EarlyDiscardStopsScoringCandidatesThatCannotEnterTheFullList)
{
	// Items 0 ... 49 agree (value 1), items 50 ... 59 are all different. The
	// first fit gives the agreeing value (score 50), every later one a value
	// no item has. With one result kept, a later candidate is scored until
	// its score plus the items left falls below 50: after 11 items.
	RansacTestValues data;
	data.values.assign(50, 1.0);
	for (int i = 0; i < 10; ++i)
		data.values.push_back(1000.0 + 10.0 * i);
	struct Case
	{
		bool earlyDiscard;
		int residualCalls;
	};
	for (const Case c : {Case{true, 60 + 39 * 11}, Case{false, 40 * 60}})
	{
		SCOPED_TRACE(c.earlyDiscard);
		int fits = 0, calls = 0;
		RANSAC<RansacTestValues, RansacTestModel> ransac(
			data,
			[&](const RansacTestValues&, const std::vector<int>&, RansacTestModel& model) {
				model.value = fits == 0 ? 1.0 : 5000.0;
				model.made = fits++;
				return true;
			},
			[&](const RansacTestValues& d, int i, const RansacTestModel& model, double epsilon) {
				++calls;
				return std::abs(d.values[static_cast<size_t>(i)] - model.value) <= epsilon ? 1.0 : 0.0;
			});
		ransac.setEarlyDiscard(c.earlyDiscard);
		ransac.setIterations(40);
		ransac.setMinimumScore(1000.0);
		ASSERT_TRUE(ransac.run(1, 1));
		EXPECT_EQ(fits, 40);
		EXPECT_EQ(calls, c.residualCalls);
		ASSERT_EQ(ransac.results().size(), 1u);
		EXPECT_EQ(ransac.results()[0].model.made, 0);
		EXPECT_EQ(ransac.results()[0].score, 50.0);
		EXPECT_EQ(ransac.results()[0].residuals.size(), 60u);
	}
}

TEST(RANSACTest, TheSameSeedGivesTheSameCandidatesBitForBit)
{
	std::vector<double> values;
	for (int i = 0; i < 40; ++i)
		values.push_back(std::sin(1.7 * i) * 3.0);
	auto run = [&](uint32_t seed) {
		RansacTestRig rig(values);
		rig.ransac.setSeed(seed);
		rig.ransac.setEpsilon(0.8);
		rig.ransac.setIterations(60);
		rig.ransac.setMaximumEvaluatedItems(25);
		EXPECT_TRUE(rig.ransac.run(3, 5));
		std::vector<double> out;
		for (const auto& r : rig.ransac.results())
		{
			out.push_back(r.model.value);
			out.push_back(r.score);
		}
		return out;
	};
	const std::vector<double> a = run(42), b = run(42), c = run(7);
	ASSERT_EQ(a.size(), b.size());
	EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(double)), 0);
	EXPECT_NE(a, c);
}

TEST(RANSACTest, ResidualsAreCompletedForARangeCountedFromTheEnd)
{
	RansacTestRig rig({1.0, 1.0, 1.0, 9.0, 9.0, 30.0});
	rig.ransac.setMaximumEvaluatedItems(4);
	rig.ransac.setEarlyDiscard(false);
	rig.ransac.setIterations(30);
	rig.ransac.setMinimumScore(100.0);
	ASSERT_TRUE(rig.ransac.run(1, 3));
	ASSERT_EQ(rig.ransac.results().size(), 3u);
	for (const auto& r : rig.ransac.results())
		EXPECT_EQ(r.residuals.size(), 4u);
	rig.ransac.computeResiduals(1, -1);
	EXPECT_EQ(rig.ransac.results()[0].residuals.size(), 4u);
	EXPECT_EQ(rig.ransac.results()[1].residuals.size(), 6u);
	EXPECT_EQ(rig.ransac.results()[2].residuals.size(), 6u);
}

}    // namespace
}    // namespace Talvoren
