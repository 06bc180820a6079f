#include "sdk/core/Statistics.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvoren {

Statistics calculateStatistics(const std::vector<double>& values)
{
	Statistics s;
	if (values.empty())
		return s;
	s.count = values.size();
	s.min = std::numeric_limits<double>::infinity();
	s.max = -std::numeric_limits<double>::infinity();
	// Two passes: the sum of squared deviations from the mean keeps its
	// precision where sum(x²) − n·mean² would cancel.
	double sum = 0.0;
	for (double v : values)
	{
		sum += v;
		s.min = std::min(s.min, v);
		s.max = std::max(s.max, v);
	}
	s.mean = sum / static_cast<double>(s.count);
	double squares = 0.0;
	for (double v : values)
		squares += (v - s.mean) * (v - s.mean);
	s.sd = std::sqrt(squares / static_cast<double>(s.count));
	if (!std::isfinite(s.min) && std::all_of(values.begin(), values.end(), [](double v) { return std::isnan(v); }))
		s.min = s.max = std::numeric_limits<double>::quiet_NaN();
	return s;
}

}    // namespace Talvoren
