#include "sdk/core/SettingRefusals.h"

#include <fmt/format.h>

namespace Talvoren {

namespace {

thread_local SettingRefusals::Collector* t_collector = nullptr;
/// Set while this file logs its own lines, which the collector records
/// already and must not take a second time as other problems.
thread_local bool t_ownLine = false;

void logOwnLine(std::string_view category, const std::string& message)
{
	t_ownLine = true;
	Log::log(Log::Warning, category, message);
	t_ownLine = false;
}

}    // namespace

void SettingRefusals::refuse(std::string_view category, std::string key, std::string value, std::string reason, Scope scope)
{
	logOwnLine(category, fmt::format("The value '{}' of '{}' was refused: {}.", value, key, reason));
	if (t_collector)
		t_collector->m_state->refusals.push_back({std::move(key), std::move(value), std::move(reason), std::nullopt, scope});
}

void SettingRefusals::clamp(std::string_view category, std::string key, std::string value, std::string clampedTo, std::string reason, Scope scope)
{
	logOwnLine(category, fmt::format("The value '{}' of '{}' was clamped to {}: {}.", value, key, clampedTo, reason));
	if (t_collector)
		t_collector->m_state->refusals.push_back({std::move(key), std::move(value), std::move(reason), std::move(clampedTo), scope});
}

void SettingRefusals::notice(std::string_view category, std::string_view message)
{
	logOwnLine(category, std::string(message));
	if (t_collector)
		t_collector->m_state->notices.push_back({Log::Warning, std::string(category), std::string(message)});
}

SettingRefusals::Collector::Collector() : m_state(std::make_shared<State>()), m_outer(t_collector)
{
	m_state->thread = std::this_thread::get_id();
	t_collector = this;
	// Sinks hear every thread; only this thread's own lines belong here, and
	// only while this is the innermost collector. Only this thread writes the
	// state, so it needs no lock.
	m_sink = Log::addSink(
		[state = m_state, self = this](const Log::Entry& entry) {
			if (std::this_thread::get_id() != state->thread || t_collector != self || t_ownLine)
				return;
			state->otherProblems.push_back(entry);
		},
		Log::Warning);
}

SettingRefusals::Collector::~Collector()
{
	Log::removeSink(m_sink);
	t_collector = m_outer;
}

}    // namespace Talvoren
