/*
 * Colours a list of scalars in two passes, one that may derive the range and one that maps each
 * value onto the ramp.
 */
#include "sdk/core/ScalarColors.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::Math {

std::vector<Eigen::Vector3d> convertScalarsToColors(const std::vector<double>& values, double minimum, double maximum)
{
	if (minimum == 0.0 && maximum == 0.0)
	{
		// Seeds both ends from the first finite value, so the initial zeros never widen the range.
		bool first = true;
		for (double v : values)
			if (std::isfinite(v))
			{
				minimum = first ? v : std::min(minimum, v);
				maximum = first ? v : std::max(maximum, v);
				first = false;
			}
	}
	std::vector<Eigen::Vector3d> colors;
	colors.reserve(values.size());
	for (double v : values)
	{
		if (!std::isfinite(v))
		{
			colors.emplace_back(0.5, 0.5, 0.5);
			continue;
		}
		// With a range of 0 to 10, the value 6 gives t = 0.6 and s = 2.4, hence (0.4, 1, 0).
		const double t = maximum > minimum ? std::clamp((v - minimum) / (maximum - minimum), 0.0, 1.0) : 0.0;
		// Four equal stretches: blue to cyan, cyan to green, green to yellow, yellow to red.
		const double s = 4.0 * t;
		if (s < 1.0)
			colors.emplace_back(0.0, s, 1.0);
		else if (s < 2.0)
			colors.emplace_back(0.0, 1.0, 2.0 - s);
		else if (s < 3.0)
			colors.emplace_back(s - 2.0, 1.0, 0.0);
		else
			colors.emplace_back(1.0, 4.0 - s, 0.0);
	}
	return colors;
}

}    // namespace Talvoren::Math
