/*
 * Compares calculateStatistics with figures worked out by hand, including empty input, a single
 * value and NaN.
 */
#include "sdk/core/Statistics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvoren;

TEST(Statistics, FiguresOfValueSets)
{
	struct Case
	{
		const char* name;
		std::vector<double> values;
		// The figures stand in the order count, min, max, mean, sd. For -1, 7, 3, 1 the mean is
		// 2.5 and the squared deviations add up to 35, so sd is sqrt(35 / 4) = sqrt(8.75).
		Statistics expected;
	};
	const std::vector<Case> cases = {
	    {"none", {}, {0, 0.0, 0.0, 0.0, 0.0}},
	    {"one", {-3.5}, {1, -3.5, -3.5, -3.5, 0.0}},
	    // Population deviation: divided by 8, not 7.
	    {"textbook", {2, 4, 4, 4, 5, 5, 7, 9}, {8, 2, 9, 5, 2}},
	    {"skin distances", {-1, 7, 3, 1}, {4, -1, 7, 2.5, std::sqrt(8.75)}},
	    // A large offset does not swallow the spread.
	    {"offset", {1e9 + 1, 1e9 + 3}, {2, 1e9 + 1, 1e9 + 3, 1e9 + 2, 1.0}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Statistics s = calculateStatistics(c.values);
		EXPECT_EQ(s.count, c.expected.count);
		EXPECT_DOUBLE_EQ(s.min, c.expected.min);
		EXPECT_DOUBLE_EQ(s.max, c.expected.max);
		EXPECT_DOUBLE_EQ(s.mean, c.expected.mean);
		EXPECT_NEAR(s.sd, c.expected.sd, 1e-12);
	}
}

TEST(Statistics, ANotANumberShowsInTheMeanButNotInTheRange)
{
	const Statistics s = calculateStatistics({1.0, std::numeric_limits<double>::quiet_NaN(), 3.0});
	// NaN is counted and spoils the sums, but loses every comparison.
	EXPECT_EQ(s.count, 3u);
	EXPECT_TRUE(std::isnan(s.mean));
	EXPECT_TRUE(std::isnan(s.sd));
	EXPECT_EQ(s.min, 1.0);
	EXPECT_EQ(s.max, 3.0);
}
