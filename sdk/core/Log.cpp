/*
 * Routes messages to standard error and to registered sinks. A single registry holds the sinks and
 * levels; each change to them recomputes, under the mutex, the lowest accepted level, which
 * `isAccepted` reads without locking. `log` picks the matching sinks under the mutex but calls
 * them after releasing it. `Stream` gathers text and logs it on destruction, and `CaptureSink` is
 * a sink that stores what it receives.
 */
#include "sdk/core/Log.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace Talvoren::Log {

namespace {

struct Sink
{
	int handle;
	int minimumLevel;
	SinkFunction function;
};

struct Registry
{
	std::mutex mutex;
	std::vector<Sink> sinks;
	int nextHandle = 1;
	// Atomic because `log` and `isAccepted` read these two levels without holding the mutex.
	std::atomic<int> consoleLevel{Warning};
	std::atomic<int> lowestAccepted{Warning};

	Registry()
	{
		if (const char* env = std::getenv("TALVOREN_LOG_LEVEL"))
		{
			int level = std::atoi(env);
			// Accepts 1 to 6, where 6 lies above Fatal and so silences the console for all named
			// levels. Text that is no number becomes 0 in `atoi` and leaves the default.
			if (level >= Diagnostic && level <= Fatal + 1)
				consoleLevel = level;
		}
		updateLowest();
	}

	// Needs the mutex held, except in the constructor, where no other thread can see the object
	// yet. With the console at 3, a sink of level 1 lowers the result to 1, and removing that sink
	// brings it back to 3.
	void updateLowest()
	{
		int lowest = consoleLevel.load();
		for (const Sink& s : sinks)
			lowest = std::min(lowest, s.minimumLevel);
		lowestAccepted = lowest;
	}
};

Registry& registry()
{
	static Registry* r = new Registry();    // never destroyed: logging from static destructors stays safe
	return *r;
}

const char* levelName(int level)
{
	switch (level)
	{
		case Diagnostic: return "DEBUG";
		case Info: return "INFO";
		case Warning: return "WARNING";
		case Error: return "ERROR";
		default: return "FATAL";
	}
}

}    // namespace

bool isAccepted(int level, std::string_view)
{
	// The category plays no part in the decision. Relaxed order is enough for a lone threshold: a
	// call racing with a change may see the old value, but `log` compares each level again.
	return level >= registry().lowestAccepted.load(std::memory_order_relaxed);
}

void log(int level, std::string_view category, std::string_view message)
{
	Registry& r = registry();
	Entry entry{level, std::string(category), std::string(message)};
	// The functions are copied so that they run without the mutex; otherwise a sink that logs or
	// adds a sink would deadlock. In return, a sink removed meanwhile may still get this message.
	std::vector<SinkFunction> targets;
	{
		std::lock_guard lock(r.mutex);
		for (const Sink& s : r.sinks)
			if (level >= s.minimumLevel)
				targets.push_back(s.function);
	}
	if (level >= r.consoleLevel.load())
	{
		if (entry.category.empty())
			std::fprintf(stderr, "[%s] %s\n", levelName(level), entry.message.c_str());
		else
			std::fprintf(stderr, "[%s] %s: %s\n", levelName(level), entry.category.c_str(), entry.message.c_str());
	}
	for (auto& f : targets)
		f(entry);
}

int addSink(SinkFunction sink, int minimumLevel)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	// Handles count up and are not reused, so removing a stale one affects no other sink.
	int handle = r.nextHandle++;
	r.sinks.push_back({handle, minimumLevel, std::move(sink)});
	r.updateLowest();
	return handle;
}

void removeSink(int handle)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	std::erase_if(r.sinks, [&](const Sink& s) { return s.handle == handle; });
	r.updateLowest();
}

void setConsoleLevel(int level)
{
	Registry& r = registry();
	std::lock_guard lock(r.mutex);
	r.consoleLevel = level;
	r.updateLowest();
}

int consoleLevel() { return registry().consoleLevel.load(); }

Stream::Stream(int level, std::string_view category)
	: m_level(level)
	, m_category(category)
{
}

// The macro's temporary dies at the end of the full expression, when the whole `<<` chain has been
// gathered.
Stream::~Stream() { log(m_level, m_category, m_stream.str()); }

struct CaptureSink::State
{
	mutable std::mutex mutex;
	std::vector<Entry> entries;
};

CaptureSink::CaptureSink(int minimumLevel)
	: m_state(std::make_shared<State>())
{
	// `log` may call its copy of this function after the capture has been destroyed. The weak
	// pointer then fails to lock and the entry is dropped.
	std::weak_ptr<State> weak = m_state;
	m_handle = addSink(
		[weak](const Entry& e) {
			if (auto s = weak.lock())
			{
				std::lock_guard lock(s->mutex);
				s->entries.push_back(e);
			}
		},
		minimumLevel);
}

CaptureSink::~CaptureSink() { removeSink(m_handle); }

std::vector<Entry> CaptureSink::entries() const
{
	std::lock_guard lock(m_state->mutex);
	return m_state->entries;
}

std::vector<Entry> CaptureSink::entries(int level, std::optional<std::string_view> category) const
{
	std::vector<Entry> result;
	// Loops over a copy made under the lock, so messages arriving meanwhile neither disturb the
	// loop nor appear in it.
	for (const Entry& e : entries())
		if (e.level == level && (!category || e.category == *category))
			result.push_back(e);
	return result;
}

bool CaptureSink::contains(int level, std::string_view text) const
{
	for (const Entry& e : entries())
		if (e.level == level && e.message.find(text) != std::string::npos)
			return true;
	return false;
}

size_t CaptureSink::count(int level) const { return entries(level).size(); }

void CaptureSink::clear()
{
	std::lock_guard lock(m_state->mutex);
	m_state->entries.clear();
}

}    // namespace Talvoren::Log
