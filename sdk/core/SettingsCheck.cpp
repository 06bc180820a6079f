#include "sdk/core/SettingsCheck.h"

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Configurable.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/core/ReadProblemReason.h"
#include "sdk/core/SettingRefusals.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace Talvoren {

namespace {

/// The text under a settings path ("a/b" for b in block a), or nothing.
std::optional<std::string> textAt(const Properties& settings, const std::string& path)
{
	const Properties* block = &settings;
	size_t start = 0;
	for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
		if (!(block = block->subProperties(path.substr(start, slash - start))))
			return std::nullopt;
	return block->paramText(path.substr(start));
}

}    // namespace

SettingsCheck::SettingsCheck(Configurable& object, Properties& settings, bool anyDataOnly)
{
	SettingRefusals::Collector collector;
	settings.clearReadMarks();
	try
	{
		object.configure(&settings);
	}
	catch (const std::exception& e)
	{
		m_thrown = e.what();
	}
	// A mistyped key would otherwise be ignored without a word, and a run
	// with a default in its place looks like the run asked for. Asked before
	// the refusals are matched to paths: that lookup reads every key.
	m_unknown = AcceptedSettings::unusedKeys(object, settings);
	m_known = AcceptedSettings::paths(AcceptedSettings::of(object));

	auto known = [this](const std::string& path) {
		return std::any_of(m_refused.begin(), m_refused.end(), [&](const Refused& r) { return r.path == path; });
	};
	for (const Properties::ReadProblem& problem : settings.readProblems())
		m_refused.push_back({problem.path, problem.text, readProblemReason(problem)});
	// Only looked up when something was refused: the lookups count as reads.
	const std::vector<std::string> paths = collector.refusals().empty() ? std::vector<std::string>() : AcceptedSettings::paths(settings);
	for (const SettingRefusals::Refusal& r : collector.refusals())
	{
		if (anyDataOnly && r.scope != SettingRefusals::AnyData)
			continue;
		// Readers name their own key; the user gave a path, perhaps into a block.
		std::string path = r.key;
		for (const std::string& p : paths)
			if ((p == r.key || p.ends_with("/" + r.key)) && textAt(settings, p) == r.value)
				path = p;
		if (known(path))
			continue;
		// The object keeps its old value, which the log may say; whoever
		// configured it goes on without the value, and says that instead.
		std::string reason = r.reason;
		if (const size_t keeping = reason.rfind("; keeping "); keeping != std::string::npos)
			reason.erase(keeping);
		m_refused.push_back({path, r.value, r.clampedTo ? fmt::format("{} (it would be taken as {})", reason, *r.clampedTo) : reason});
	}
	// One refusal may be logged several times over, from the reader up to
	// whoever gave up on it: each message once.
	if (!anyDataOnly)
		for (const Log::Entry& entry : collector.otherProblems())
			if (std::string message = oneLine(entry.message);
				!message.empty() && std::find(m_problems.begin(), m_problems.end(), message) == m_problems.end())
				m_problems.push_back(std::move(message));
	m_notices = collector.notices();
}

std::string SettingsCheck::quotedUnknownKeys() const
{
	std::vector<std::string> quoted;
	for (const std::string& key : m_unknown)
		quoted.push_back(fmt::format("\"{}\"", key));
	return fmt::format("{}", fmt::join(quoted, ", "));
}

std::string SettingsCheck::oneLine(const std::string& message)
{
	std::string out;
	for (const char c : message)
	{
		const bool blank = c == ' ' || c == '\n' || c == '\t' || c == '\r';
		if (blank && (out.empty() || out.back() == ' '))
			continue;
		out += blank ? ' ' : c;
	}
	while (!out.empty() && (out.back() == ' ' || out.back() == '.'))
		out.pop_back();
	return out;
}

}    // namespace Talvoren
