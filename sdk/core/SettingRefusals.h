#pragma once

#include "sdk/core/Log.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace Talvoren {

/// How a `configure` says that it did not take a setting as given: a value
/// that is not finite, lies outside the setting's range, or that the reader
/// otherwise refuses keeps the old value (`refuse`), and a value that the
/// reader takes only within its range is taken clamped (`clamp`). Either is
/// logged as a warning (level 3) for whoever watches the log, and recorded
/// by the `Collector` of the calling thread, if one lives, for whoever
/// configured the object and must not go on as if the setting had been
/// applied (the command-line host stops there).
class SettingRefusals
{
public:
	/// What a refusal rests on: the value on the data at hand (a frame index
	/// past the sweep's last frame), or the value whatever the data (a
	/// negative spacing), which a caller may then refuse before it has the
	/// data, on an object made on stand-ins.
	enum Scope
	{
		ThisData,
		AnyData
	};

	struct Refusal
	{
		std::string key;       ///< the setting's key as its reader knows it; empty when only a log message told of it
		std::string value;     ///< the text that was given
		std::string reason;    ///< why, as a clause: "it is not a finite number"
		/// The value taken instead, when the setting was clamped rather than refused.
		std::optional<std::string> clampedTo;
		Scope scope = ThisData;
	};

	/// Logs "The value 'v' of 'key' was refused: reason." and records it.
	static void refuse(std::string_view category, std::string key, std::string value, std::string reason, Scope scope = ThisData);
	/// Logs "The value 'v' of 'key' was clamped to c: reason." and records it.
	static void clamp(std::string_view category, std::string key, std::string value, std::string clampedTo, std::string reason,
		Scope scope = ThisData);
	/// Logs a warning that is no refusal (an older key name was used, say),
	/// so that a collector does not count it as one.
	static void notice(std::string_view category, std::string_view message);

	/// While it lives, collects on the thread that made it every refusal and
	/// clamp, every notice, and every other warning or error logged on that
	/// thread: a `configure` that logs a warning of its own has refused
	/// something too, even where it did not say which key. Collectors nest;
	/// the innermost one collects.
	class Collector
	{
	public:
		Collector();
		~Collector();
		Collector(const Collector&) = delete;
		Collector& operator=(const Collector&) = delete;

		const std::vector<Refusal>& refusals() const { return m_state->refusals; }
		/// Warnings and errors logged on the thread that were neither refusals nor notices.
		const std::vector<Log::Entry>& otherProblems() const { return m_state->otherProblems; }
		const std::vector<Log::Entry>& notices() const { return m_state->notices; }
		/// Nothing refused, clamped or otherwise complained about.
		bool isClean() const { return refusals().empty() && otherProblems().empty(); }

	private:
		friend class SettingRefusals;
		/// Shared with the log sink, which a logging thread may still be
		/// calling while the collector goes away.
		struct State
		{
			std::thread::id thread;
			std::vector<Refusal> refusals;
			std::vector<Log::Entry> otherProblems;
			std::vector<Log::Entry> notices;
		};

		std::shared_ptr<State> m_state;
		Collector* m_outer = nullptr;
		int m_sink = 0;
	};
};

}    // namespace Talvoren
