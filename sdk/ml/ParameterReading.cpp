/*
 * Turns a setting of one to three numbers into a vector, setting the fallback first so that every
 * failed read leaves it in place.
 */
#include "sdk/ml/ParameterReading.h"

#include "sdk/core/Properties.h"

#include <cmath>
#include <vector>

namespace Talvoren::ML::detail {

bool readVec3OrVec2OrScalar(const Properties& properties, const std::string& key, Eigen::Vector3d& out, const Eigen::Vector3d& fallback)
{
	out = fallback;
	std::vector<double> values;
	if (!properties.param(key, values))
		return false;
	for (double v : values)
		if (!std::isfinite(v))
			return false;
	// With a fallback z of 5, the values 2 and 3 give (2, 3, 5).
	switch (values.size())
	{
		case 1: out.setConstant(values[0]); return true;
		case 2: out = Eigen::Vector3d(values[0], values[1], fallback.z()); return true;
		case 3: out = Eigen::Vector3d(values[0], values[1], values[2]); return true;
		default: return false;
	}
}

}    // namespace Talvoren::ML::detail
