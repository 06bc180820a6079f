#pragma once

#include <chrono>
#include <string>

namespace Talvoren {

/// Measures elapsed wall-clock time from its construction or last reset.
class Timer
{
public:
	/// With `logOnDestruction` the elapsed time is logged (level 1, category
	/// "Core.Timer") as "<label>: <time>" when the timer is destroyed.
	explicit Timer(bool logOnDestruction = false, std::string label = "Elapsed");
	~Timer();

	void reset();
	double passedMs() const;
	double passedSeconds() const { return passedMs() / 1000.0; }
	double getPassedMsAndReset();

	/// "850.2 ms", "12.35 s", "3 min 4.1 s".
	std::string formatPassed() const;
	std::string formatPassedAndReset();

	/// The text form used by formatPassed, for a duration in milliseconds.
	static std::string format(double milliseconds);

private:
	using Clock = std::chrono::steady_clock;
	Clock::time_point m_start;
	bool m_logOnDestruction;
	std::string m_label;
};

}    // namespace Talvoren
