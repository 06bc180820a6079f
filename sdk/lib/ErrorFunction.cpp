/*
 * Multiplies one Gaussian-like factor per exceeded range into a common penalty.
 */
#include "sdk/lib/ErrorFunction.h"

#include <algorithm>
#include <cmath>

namespace Talvoren {

double ErrorFunction::errorsToMultPenalty(const std::vector<double>& errors, const std::vector<double>& ranges)
{
	double factor = 1.0;
	const size_t n = std::min(errors.size(), ranges.size());
	for (size_t i = 0; i < n; ++i)
	{
		const double range = ranges[i];
		// Written as a negation so that a NaN range is skipped too.
		if (!(range > 0.0))
			continue;
		const double error = std::abs(errors[i]);
		if (std::isnan(error))
			return 0.0;
		// An error of 3 with a range of 2 gives 0.5, hence a factor of exp(-0.25), about 0.78.
		const double beyond = error / range - 1.0;
		if (beyond > 0.0)
			factor *= std::exp(-beyond * beyond);
	}
	return std::clamp(factor, 0.0, 1.0);
}

}    // namespace Talvoren
