#pragma once

#include "sdk/core/Log.h"
#include "sdk/lib/Algorithm.h"

namespace Talvoren::Test {

/// Accepts any data and always fails, with a message in the log, as a real
/// algorithm does when its input turns out unusable.
class FailingAlgorithm : public Algorithm
{
public:
	static constexpr const char* message = "The test algorithm failed on purpose.";

	static bool createCompatible(const DataList&, Algorithm** out)
	{
		if (out)
			*out = new FailingAlgorithm();
		return true;
	}

	void compute() override
	{
		Log::log(Log::Error, "Test.Fail", message);
		setStatus(Error);
	}
};

}    // namespace Talvoren::Test
