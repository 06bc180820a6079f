#include "sdk/core/StageClock.h"

#include "sdk/core/Log.h"

#include <sys/resource.h>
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

// Pages the process has had to be given (minor and major faults): a count
// that the machine's load leaves alone, and on a virtual machine each one
// costs several microseconds.
double stageClockFaults()
{
	rusage usage{};
	getrusage(RUSAGE_SELF, &usage);
	return static_cast<double>(usage.ru_minflt + usage.ru_majflt);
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
	m_faults = origin == Origin::ProcessStart ? 0.0 : stageClockFaults();
}

void StageClock::lap(std::string_view stage)
{
	if (!m_active)
		return;
	const double wall = stageClockMs(CLOCK_BOOTTIME);
	const double cpu = stageClockMs(CLOCK_PROCESS_CPUTIME_ID);
	const double faults = stageClockFaults();
	const Memory memory = processMemory();
	constexpr double mib = 1024.0 * 1024.0;
	Log::logf(Log::Diagnostic, m_category,
	          "stage {}: {:.1f} ms wall, {:.1f} ms CPU, {:.1f} MiB resident, {:.1f} MiB peak ({:.1f} anonymous, {:.1f} file), {:.0f} page faults", stage,
	          wall - m_wall, cpu - m_cpu, memory.resident / mib, memory.peak / mib, memory.anonymous / mib, memory.file / mib, faults - m_faults);
	// The line itself is not the next stage's work.
	m_wall = stageClockMs(CLOCK_BOOTTIME);
	m_cpu = stageClockMs(CLOCK_PROCESS_CPUTIME_ID);
	m_faults = stageClockFaults();
}

StageClock::Memory StageClock::processMemory()
{
	Memory memory;
	std::ifstream stream("/proc/self/status");
	std::string line;
	while (std::getline(stream, line))
	{
		double* target = nullptr;
		if (line.rfind("VmRSS:", 0) == 0)
			target = &memory.resident;
		else if (line.rfind("VmHWM:", 0) == 0)
			target = &memory.peak;
		else if (line.rfind("RssAnon:", 0) == 0)
			target = &memory.anonymous;
		else if (line.rfind("RssFile:", 0) == 0)
			target = &memory.file;
		if (!target)
			continue;
		std::istringstream value(line.substr(line.find(':') + 1));
		double kib = 0.0;
		value >> kib;
		*target = kib * 1024.0;
	}
	return memory;
}

}    // namespace Talvoren
