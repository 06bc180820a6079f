#pragma once

#include <vector>

namespace Talvoren::ML {

/// One vector of numbers per frame (class scores, regression targets).
struct VectorSet
{
	std::vector<std::vector<double>> frames;
};

}    // namespace Talvoren::ML
