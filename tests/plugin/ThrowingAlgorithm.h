#pragma once

#include "sdk/lib/Algorithm.h"

#include <stdexcept>

namespace Talvoren::Test {

/// Passes the compatibility test but throws when asked to create itself.
class ThrowingAlgorithm : public Algorithm
{
public:
	static bool createCompatible(const DataList&, Algorithm** out)
	{
		if (out)
			throw std::runtime_error("the test plug-in refuses to create this algorithm");
		return true;
	}

	void compute() override { setStatus(Success); }
};

}    // namespace Talvoren::Test
