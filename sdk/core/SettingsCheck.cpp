#include "sdk/core/SettingsCheck.h"

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Configurable.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesDetail.h"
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

/// Why a value did not convert: a whole number of too many digits is one,
/// only out of range.
std::string readProblemReason(const Properties::ReadProblem& problem)
{
	if (problem.expected.empty())
		return "it is not a finite number";
	// A matrix or a list of numbers: the count given, or the one part that
	// is no number, says what to mend.
	if (unsigned wanted = 0; problem.expected.ends_with(" numbers") && std::sscanf(problem.expected.c_str(), "%u numbers", &wanted) == 1)
	{
		const std::vector<std::string_view> parts = PropertiesDetail::splitList(problem.text);
		if (parts.size() != wanted)
			return fmt::format("it holds {} value{}; it must be {}", parts.size(), parts.size() == 1 ? "" : "s", problem.expected);
		for (const std::string_view part : parts)
			if (double v = 0.0; !PropertiesDetail::Converter<double>::fromText(part, v) || !std::isfinite(v))
				return fmt::format("it holds \"{}\", which is not a finite number; it must be {}", part, problem.expected);
	}
	const std::string& text = problem.expected.starts_with("a whole number") ? problem.text : std::string();
	size_t first = text.find_first_not_of(' ');
	if (first != std::string::npos && (text[first] == '-' || text[first] == '+'))
		++first;
	const size_t last = text.find_last_not_of(' ');
	if (first != std::string::npos && last != std::string::npos && first <= last &&
		std::all_of(text.begin() + std::ptrdiff_t(first), text.begin() + std::ptrdiff_t(last + 1), [](char c) { return c >= '0' && c <= '9'; }))
		return "it is a whole number out of the range this setting can hold";
	return "it is not " + problem.expected;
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
