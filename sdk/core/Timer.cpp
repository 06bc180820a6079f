/*
 * Takes times from a steady clock, so changes to the system time do not disturb them, and turns
 * them into text with a unit chosen by size.
 */
#include "sdk/core/Timer.h"

#include "sdk/core/Log.h"

#include <cmath>

namespace Talvoren {

Timer::Timer(bool logOnDestruction, std::string label)
	: m_start(Clock::now())
	, m_logOnDestruction(logOnDestruction)
	, m_label(std::move(label))
{
}

Timer::~Timer()
{
	if (m_logOnDestruction && Log::isAccepted(Log::Diagnostic, "Core.Timer"))
		Log::log(Log::Diagnostic, "Core.Timer", m_label + ": " + formatPassed());
}

void Timer::reset()
{
	m_start = Clock::now();
}

double Timer::passedMs() const
{
	return std::chrono::duration<double, std::milli>(Clock::now() - m_start).count();
}

double Timer::getPassedMsAndReset()
{
	// One clock reading ends this interval and starts the next, so consecutive intervals add up
	// without gaps.
	Clock::time_point now = Clock::now();
	double ms = std::chrono::duration<double, std::milli>(now - m_start).count();
	m_start = now;
	return ms;
}

std::string Timer::formatPassed() const
{
	return format(passedMs());
}

std::string Timer::formatPassedAndReset()
{
	return format(getPassedMsAndReset());
}

std::string Timer::format(double ms)
{
	if (ms < 1000.0)
		return fmt::format("{:.1f} ms", ms);
	if (ms < 60000.0)
		return fmt::format("{:.2f} s", ms / 1000.0);
	// For 184100 ms this gives floor(3.068) = 3 minutes and leaves 4100 ms, shown as "3 min 4.1
	// s".
	double minutes = std::floor(ms / 60000.0);
	return fmt::format("{} min {:.1f} s", static_cast<long long>(minutes), (ms - minutes * 60000.0) / 1000.0);
}

}    // namespace Talvoren
