#pragma once

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace Talvoren {

/// The platform log: numbered levels, a category per class or area, and sinks
/// that each accept messages from a level of their own on.
///
/// Messages are built only when some sink accepts their level, so callers may
/// write expensive messages behind `Log::isAccepted` or the stream macros.
namespace Log {

enum Level : int
{
	Diagnostic = 1,
	Info = 2,
	Warning = 3,
	Error = 4,
	Fatal = 5
};

struct Entry
{
	int level = Info;
	std::string category;
	std::string message;
};

using SinkFunction = std::function<void(const Entry&)>;

/// True when at least one sink takes messages of this level (and category).
bool isAccepted(int level, std::string_view category = {});

/// Hands a finished message to every sink that accepts it.
void log(int level, std::string_view category, std::string_view message);

/// Brace-placeholder formatting; the text is formatted only when accepted.
template <typename... Args>
void logf(int level, std::string_view category, fmt::format_string<Args...> format, Args&&... args)
{
	if (!isAccepted(level, category))
		return;
	log(level, category, fmt::format(format, std::forward<Args>(args)...));
}

/// Adds a sink that receives every message of at least `minimumLevel`; returns its handle.
int addSink(SinkFunction sink, int minimumLevel);
void removeSink(int handle);

/// The level from which messages go to standard error (3 unless TALVOREN_LOG_LEVEL says otherwise).
void setConsoleLevel(int level);
int consoleLevel();

/// Stream-style message builder used by the TALVOREN_LOG macro.
class Stream
{
public:
	Stream(int level, std::string_view category);
	~Stream();
	Stream(const Stream&) = delete;
	Stream& operator=(const Stream&) = delete;

	template <typename T>
	Stream& operator<<(const T& value)
	{
		m_stream << value;
		return *this;
	}

private:
	int m_level;
	std::string m_category;
	std::ostringstream m_stream;
};

/// Turns a finished TALVOREN_LOG stream into void, the type of the macro's
/// other branch (`&` binds more loosely than the `<<` chain before it).
struct Discard
{
	void operator&(const Stream&) const {}
};

/// Records every message while it lives; for tests that assert exact messages.
class CaptureSink
{
public:
	explicit CaptureSink(int minimumLevel = Diagnostic);
	~CaptureSink();
	CaptureSink(const CaptureSink&) = delete;
	CaptureSink& operator=(const CaptureSink&) = delete;

	std::vector<Entry> entries() const;
	/// Entries of exactly this level (and category, when one is given).
	std::vector<Entry> entries(int level, std::optional<std::string_view> category = std::nullopt) const;
	/// True when a message of this level contains the text.
	bool contains(int level, std::string_view text) const;
	size_t count(int level) const;
	void clear();

private:
	struct State;
	std::shared_ptr<State> m_state;
	int m_handle;
};

}    // namespace Log
}    // namespace Talvoren

/// TALVOREN_LOG(3, "Category") << "text " << value;  builds the text only when accepted.
/// An expression, not an if/else, so that it sits safely in an unbraced if.
#define TALVOREN_LOG(level, category)                                  \
	!::Talvoren::Log::isAccepted((level), (category)) ? static_cast<void>(0) \
	                                                  : ::Talvoren::Log::Discard() & ::Talvoren::Log::Stream((level), (category))
