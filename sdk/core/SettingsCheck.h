#pragma once

#include "sdk/core/Log.h"

#include <string>
#include <vector>

namespace Talvoren {

class Configurable;
class Properties;

/// Configures an object from a settings tree and tells, setting by setting,
/// what it did not take: keys it does not know, values that do not convert
/// or that it refused or clamped, and other complaints it logged. The one
/// check behind the command line's `--config`/`--set` and a panel's "Load
/// settings...", so that a file is refused alike wherever it is given.
///
/// Keys the object reads without listing them (older names) count as known.
class SettingsCheck
{
public:
	struct Refused
	{
		std::string path;      ///< "key" or "block/key"
		std::string value;     ///< the text given
		std::string reason;    ///< why, as a clause: "it is not a finite number"
	};

	/// Clears the tree's read marks and runs `object.configure(&settings)`
	/// while collecting. `anyDataOnly` (an object made on stand-ins of its
	/// data): only refusals that hold whatever the data count, and other
	/// complaints are left out, as they may be about the stand-ins.
	SettingsCheck(Configurable& object, Properties& settings, bool anyDataOnly = false);

	/// What `configure` threw, or empty.
	const std::string& thrown() const { return m_thrown; }
	/// The paths ("key", "block/key") the object neither read nor lists.
	const std::vector<std::string>& unknownKeys() const { return m_unknown; }
	/// Every path the object takes, for a message that lists them.
	const std::vector<std::string>& knownKeys() const { return m_known; }
	/// The values not taken as given, one per path.
	const std::vector<Refused>& refused() const { return m_refused; }
	/// Other warnings and errors logged while configuring, one line each, each once.
	const std::vector<std::string>& problems() const { return m_problems; }
	/// Warnings that refuse nothing (an older key name was used).
	const std::vector<Log::Entry>& notices() const { return m_notices; }
	/// Everything was taken as given.
	bool clean() const { return m_thrown.empty() && m_unknown.empty() && m_refused.empty() && m_problems.empty(); }

	/// The unknown keys quoted and joined: "\"a\", \"b/c\"".
	std::string quotedUnknownKeys() const;

	/// A log message as a clause of one line: runs of blanks and line breaks
	/// become one space, and the closing full stop goes.
	static std::string oneLine(const std::string& message);

private:
	std::string m_thrown;
	std::vector<std::string> m_unknown;
	std::vector<std::string> m_known;
	std::vector<Refused> m_refused;
	std::vector<std::string> m_problems;
	std::vector<Log::Entry> m_notices;
};

}    // namespace Talvoren
