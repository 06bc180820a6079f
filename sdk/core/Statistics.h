#pragma once

#include <cstdint>
#include <vector>

namespace Talvoren {

/// Summary figures of a set of values.
///
/// `sd` is the population standard deviation (divided by the count, not by
/// count − 1): the figures describe the values at hand, not a sample of more.
/// An empty set has the count 0 and every figure 0.
struct Statistics
{
	std::uint64_t count = 0;
	double min = 0.0;
	double max = 0.0;
	double mean = 0.0;
	double sd = 0.0;
};

/// Minimum, maximum, mean and standard deviation of `values`. NaN values take
/// part like any other (they make the mean and sd NaN and are skipped by min
/// and max), so a caller sees that something was not a number.
Statistics calculateStatistics(const std::vector<double>& values);

}    // namespace Talvoren
