#pragma once

#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/lib/Algorithm.h"

namespace Talvoren::Test {

/// Accepts any data and always fails, with a message in the log, as a real
/// algorithm does when its input turns out unusable. A `status` above 5 is a
/// value of its own, set with its meaning.
class FailingAlgorithm : public Algorithm
{
public:
	static constexpr const char* message = "The test algorithm failed on purpose.";
	static constexpr const char* ownMeaning = "the test algorithm's own kind of failure";

	Parameter<int> failure{"status", Error, this};

	static bool createCompatible(const DataList&, Algorithm** out)
	{
		if (out)
			*out = new FailingAlgorithm();
		return true;
	}

	void compute() override
	{
		Log::log(Log::Error, "Test.Fail", message);
		if (failure > OutOfMemoryGPU)
			setStatus(failure, ownMeaning);
		else
			setStatus(failure == Success ? Error : failure.value());
	}
};

}    // namespace Talvoren::Test
