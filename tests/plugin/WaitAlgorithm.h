#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

#include <string>

namespace Talvoren::Test {

/// A long computation that can be stopped: waits `seconds` in steps of 10 ms
/// on a progress task and ends early, with status 1, when the task is
/// cancelled. It first creates the file `marker` (when given), so that a test
/// knows the computation runs. With `hearsNoCancel` it waits its time out
/// whatever happens, as a step that asks for no cancellation does.
class WaitAlgorithm : public Algorithm
{
public:
	Parameter<double> seconds{"seconds", 1.0, this};
	Parameter<std::string> marker{"marker", std::string(), this};
	Parameter<bool> hearsNoCancel{"hearsNoCancel", false, this};

	/// No input.
	static bool createCompatible(const DataList& data, Algorithm** out);

	void compute() override;
};

}    // namespace Talvoren::Test
