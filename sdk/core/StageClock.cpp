#include "sdk/core/StageClock.h"

#include "sdk/core/Log.h"

#include <time.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace Talvoren {

namespace {

double stageClockMs(clockid_t clock)
{
	timespec t{};
	clock_gettime(clock, &t);
	return static_cast<double>(t.tv_sec) * 1000.0 + static_cast<double>(t.tv_nsec) / 1.0e6;
}

// When the process started, on the boot-time clock: field 22 of
// /proc/self/stat, in clock ticks. The second field (the program's name in
// parentheses) may hold spaces, so the count starts after its closing one.
double stageClockProcessStartMs()
{
	std::ifstream stream("/proc/self/stat");
	std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
	const size_t close = text.rfind(')');
	if (close == std::string::npos)
		return stageClockMs(CLOCK_BOOTTIME);
	std::istringstream fields(text.substr(close + 1));
	std::string field;
	for (int i = 3; i <= 22 && fields >> field; ++i)
		if (i == 22)
			return std::stod(field) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
	return stageClockMs(CLOCK_BOOTTIME);
}

}    // namespace

StageClock::StageClock(std::string category, Origin origin)
	: m_category(std::move(category))
	, m_active(Log::isAccepted(Log::Diagnostic, m_category))
{
	if (!m_active)
		return;
	m_wall = origin == Origin::ProcessStart ? stageClockProcessStartMs() : stageClockMs(CLOCK_BOOTTIME);
	m_cpu = origin == Origin::ProcessStart ? 0.0 : stageClockMs(CLOCK_PROCESS_CPUTIME_ID);
}

void StageClock::lap(std::string_view stage)
{
	if (!m_active)
		return;
	const double wall = stageClockMs(CLOCK_BOOTTIME);
	const double cpu = stageClockMs(CLOCK_PROCESS_CPUTIME_ID);
	const Memory memory = processMemory();
	constexpr double mib = 1024.0 * 1024.0;
	Log::logf(Log::Diagnostic, m_category, "stage {}: {:.1f} ms wall, {:.1f} ms CPU, {:.1f} MiB resident, {:.1f} MiB peak", stage, wall - m_wall,
	          cpu - m_cpu, memory.resident / mib, memory.peak / mib);
	// The line itself is not the next stage's work.
	m_wall = stageClockMs(CLOCK_BOOTTIME);
	m_cpu = stageClockMs(CLOCK_PROCESS_CPUTIME_ID);
}

StageClock::Memory StageClock::processMemory()
{
	Memory memory;
	std::ifstream stream("/proc/self/status");
	std::string line;
	while (std::getline(stream, line))
	{
		const bool resident = line.rfind("VmRSS:", 0) == 0;
		const bool peak = line.rfind("VmHWM:", 0) == 0;
		if (!resident && !peak)
			continue;
		std::istringstream value(line.substr(6));
		double kib = 0.0;
		value >> kib;
		(resident ? memory.resident : memory.peak) = kib * 1024.0;
	}
	return memory;
}

}    // namespace Talvoren
