/*
 * Sleeps in short steps under a progress task and checks for cancellation before each step, so a
 * cancel takes effect within about one step.
 */
#include "tests/plugin/WaitAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"

#include <chrono>
#include <fstream>
#include <thread>

namespace Talvoren::Test {

bool WaitAlgorithm::createCompatible(const DataList& data, Algorithm** out)
{
	if (!data.empty())
		return false;
	if (out)
		*out = new WaitAlgorithm();
	return true;
}

void WaitAlgorithm::compute()
{
	// 100 steps make a second: 0.255 s gives 25 steps, and zero or a negative time still gives
	// one.
	const int steps = std::max(1, int(seconds.value() * 100.0));
	Progress::Task task(progress(), steps, "Waiting");
	// The temporary stream closes at the end of this statement, so the file is written before the
	// waiting starts.
	if (!marker.value().empty())
		std::ofstream(marker.value()) << "running";
	for (int i = 0; i < steps; ++i)
	{
		if (!hearsNoCancel.value() && task.wasCanceled())
		{
			Log::log(Log::Warning, "Test.Wait", "The wait was cancelled.");
			setStatus(Error);
			return;
		}
		std::this_thread::sleep_for(std::chrono::milliseconds(10));
		task.setCurrentStep(i + 1);
	}
	setStatus(Success);
}

}    // namespace Talvoren::Test
