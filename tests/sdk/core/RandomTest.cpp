/*
 * Checks that seeded random generators repeat their sequences, and that the distributions and the
 * weighted sampler have the right statistics. The seeds are fixed, so the statistical tests do not
 * depend on chance from run to run. Their tolerances are several standard errors wide.
 */
#include "sdk/core/Multinomial.h"
#include "sdk/core/RandomGenerator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace Talvoren;

TEST(Random, Pcg64EngineMatchesTheGeneratorsPublishedOutput)
{
	// The permuted congruential generator's demonstration run: state 42, stream 54.
	Random::Pcg64Engine engine;
	// State comes first, stream second. Fixed expected words catch a changed algorithm, which two
	// equal engines compared with each other would not.
	engine.seed(__uint128_t(42), __uint128_t(54));
	const uint64_t expected[] = {0x86b1da1d72062b68ULL, 0x1304aa46c9853d39ULL, 0xa3670e9e0dd50358ULL,
								 0xf9090e529a7dae00ULL, 0xc85b9fd837996f2cULL, 0x606121f8e3919196ULL};
	for (uint64_t value : expected)
		EXPECT_EQ(engine(), value);
}

TEST(Random, SameSeedSameNumbers)
{
	Random::Generator a(1234), b(1234), c(1235);
	bool differs = false;
	for (int i = 0; i < 100; ++i)
	{
		double x = a.getUniformReal(-100.0, 100.0);
		EXPECT_EQ(x, b.getUniformReal(-100.0, 100.0));
		// One differing draw in a hundred is enough, since a single coincidence between two seeds
		// would prove nothing.
		differs |= x != c.getUniformReal(-100.0, 100.0);
	}
	EXPECT_TRUE(differs);
	EXPECT_EQ(a.pcg64Engine(), b.pcg64Engine());
	// By now this generator has made 100 draws; seeding again must wipe that history completely.
	a.seed(1234);
	Random::Generator fresh(1234);
	EXPECT_EQ(a.next(), fresh.next());
}

TEST(Random, DistributionsHaveTheirShape)
{
	Random::Generator g(99);
	const int n = 200000;

	// The starting extremes lie far outside [2, 6), so the first draw replaces both.
	double sum = 0, sumSq = 0, lowest = 1e9, highest = -1e9;
	for (int i = 0; i < n; ++i)
	{
		double x = g.getUniformReal(2.0, 6.0);
		sum += x;
		sumSq += x * x;
		lowest = std::min(lowest, x);
		highest = std::max(highest, x);
	}
	double mean = sum / n;
	EXPECT_NEAR(mean, 4.0, 0.02);
	// A uniform range of width w has variance w²/12, here 4²/12 = 1.33. It is computed as the mean
	// square minus the squared mean.
	EXPECT_NEAR(sumSq / n - mean * mean, 16.0 / 12.0, 0.02);
	EXPECT_GE(lowest, 2.0);
	EXPECT_LT(highest, 6.0);
	float f = g.getUniformReal<float>(0.0f, 1.0f);
	EXPECT_TRUE(f >= 0.0f && f < 1.0f);

	// Both ends of an integer range come up, each value about equally often.
	std::vector<int> counts(7, 0);
	// Seven values share 70000 draws, so 10000 each. Adding 3 maps -3..3 to the indices 0..6.
	for (int i = 0; i < 70000; ++i)
		counts[g.getUniformInt(-3, 3) + 3]++;
	for (int c : counts)
		EXPECT_NEAR(c, 10000, 500);
	EXPECT_EQ(g.getUniformInt(5, 5), 5);
	// A reversed range gives its first argument back.
	EXPECT_EQ(g.getUniformInt(5, 1), 5);
	// The range holds 2^64 values, a count that uint64_t cannot represent. Any result is valid, so
	// the call only has to return.
	uint64_t big = g.getUniformInt<uint64_t>(0, std::numeric_limits<uint64_t>::max());
	(void)big;

	sum = sumSq = 0;
	for (int i = 0; i < n; ++i)
	{
		double x = g.getNormal(10.0, 2.0);
		sum += x;
		sumSq += x * x;
	}
	mean = sum / n;
	EXPECT_NEAR(mean, 10.0, 0.02);
	EXPECT_NEAR(std::sqrt(sumSq / n - mean * mean), 2.0, 0.02);

	int heads = 0;
	for (int i = 0; i < 10000; ++i)
		heads += g.getBernoulli(0.25);
	// The standard deviation of this count is sqrt(10000 * 0.25 * 0.75), about 43, so 200 is a
	// wide margin.
	EXPECT_NEAR(heads, 2500, 200);
	EXPECT_FALSE(g.getBernoulli(0.0));
	EXPECT_TRUE(g.getBernoulli(1.0));
}

TEST(Multinomial, DrawsInProportionAndWithoutRepetition)
{
	// Weights need not add up to one: 1, 0 and 3 mean probabilities of 0.25, 0 and 0.75.
	Multinomial m({1.0, 0.0, 3.0}, 7);
	std::vector<int> counts(3, 0);
	for (int i = 0; i < 40000; ++i)
		counts[m.sample()]++;
	EXPECT_EQ(counts[1], 0);
	EXPECT_NEAR(counts[2] / double(counts[0]), 3.0, 0.15);

	Multinomial weights({5, 1, 1, 1, 1, 0, 2}, 3);
	for (int round = 0; round < 200; ++round)
	{
		std::vector<int> sample = weights.multisample(4, true);
		ASSERT_EQ(sample.size(), 4u);
		EXPECT_EQ(std::set<int>(sample.begin(), sample.end()).size(), 4u);
		EXPECT_EQ(std::count(sample.begin(), sample.end(), 5), 0);
	}
	// Only six of the seven weights are positive, so seven distinct draws are impossible. With
	// repetition, ten draws are fine.
	EXPECT_THROW(weights.multisample(7, true), std::invalid_argument);
	EXPECT_EQ(weights.multisample(10, false).size(), 10u);

	// A seed fixes the sample.
	weights.setSeed(11);
	std::vector<int> first = weights.multisample(3, true);
	weights.setSeed(11);
	EXPECT_EQ(weights.multisample(3, true), first);

	// The weights are checked on construction. NaN needs attention of its own, because it compares
	// false with everything and would pass a plain test for negative values.
	EXPECT_THROW(Multinomial({0.0, 0.0}), std::invalid_argument);
	EXPECT_THROW(Multinomial({1.0, -1.0}), std::invalid_argument);
	EXPECT_THROW(Multinomial({1.0, std::nan("")}), std::invalid_argument);
}
