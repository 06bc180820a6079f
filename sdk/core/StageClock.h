#pragma once

#include <string>
#include <string_view>

namespace Talvoren {

/// Where one job's time and memory go, stage by stage, for whoever runs it
/// with diagnostics on (TALVOREN_LOG_LEVEL=1): every `lap` logs, at level 1
/// in the clock's category, one line
///
///     stage NAME: W ms wall, C ms CPU, R MiB resident, P MiB peak (A anonymous, F file), N page faults
///
/// with the wall and CPU time (all threads of the process) and the pages
/// the system had to map in since the previous lap (a figure the machine's
/// load leaves alone), and the process's resident and peak memory at the lap; the
/// resident memory split into anonymous pages (what the process allocated)
/// and pages of files (its libraries' code and data, mapped inputs), which
/// the system can drop and read again.
/// Nothing is measured while the log takes no diagnostics.
class StageClock
{
public:
	/// Laps counted from now, or from the start of the process (its loading
	/// and start-up then fall into the first stage).
	enum class Origin
	{
		Now,
		ProcessStart
	};

	explicit StageClock(std::string category, Origin origin = Origin::Now);

	/// Whether laps are logged. Callers whose work runs on after their calls
	/// return (a GPU's queue) wait for it before a lap only then.
	bool isActive() const { return m_active; }
	void lap(std::string_view stage);

	/// The process's memory from /proc/self/status, in bytes: resident now
	/// (of it, anonymous and file-backed pages) and the peak so far. Zeros
	/// where unknown.
	struct Memory
	{
		double resident = 0.0;
		double peak = 0.0;
		double anonymous = 0.0;
		double file = 0.0;
	};
	static Memory processMemory();

private:
	std::string m_category;
	bool m_active = false;
	double m_wall = 0.0;    // ms since the epoch of CLOCK_BOOTTIME
	double m_cpu = 0.0;     // ms of process CPU time
	double m_faults = 0.0;  // page faults of the process
};

}    // namespace Talvoren
