/*
 * Condenses what the collector has gathered into one line of text, sorting log entries and refused
 * settings into errors and warnings and using the warnings only when there is no error.
 */
#include "sdk/core/LoggedProblems.h"

#include "sdk/core/SettingsCheck.h"

#include <algorithm>
#include <vector>

namespace Talvoren {

std::string LoggedProblems::reason() const
{
	std::vector<std::string> errors, warnings;
	auto keep = [](std::vector<std::string>& lines, const std::string& message) {
		// Compares the lines after `oneLine`, so messages that differ only in what it removes
		// count once.
		if (std::string line = SettingsCheck::oneLine(message); !line.empty() && std::find(lines.begin(), lines.end(), line) == lines.end())
			lines.push_back(std::move(line));
	};
	for (const Log::Entry& entry : m_collector.otherProblems())
		keep(entry.level >= Log::Error ? errors : warnings, entry.message);
	for (const SettingRefusals::Refusal& refusal : m_collector.refusals())
		keep(warnings, "The value '" + refusal.value + "' of '" + refusal.key + "' was not taken: " + refusal.reason);
	const std::vector<std::string>& said = errors.empty() ? warnings : errors;
	std::string out;
	// The lines "A" and "B" become "A. B."; without lines the result stays empty.
	for (const std::string& line : said)
		out += (out.empty() ? "" : " ") + line + ".";
	return out;
}

}    // namespace Talvoren
