#pragma once

#include <cstddef>
#include <deque>

namespace Talvoren::GL {

/// Bounds how much work a loop of draws may queue ahead of the GPU.
///
/// A driver takes draws faster than it carries them out and holds the
/// memory each queued one needs (the software rasteriser its binned
/// triangles) until it is done: a loop of hundreds of heavy passes, when the
/// GPU falls behind (a busy machine, fewer rasteriser threads), holds
/// hundreds of megabytes more than one pass needs, and a different amount on
/// every run. After each pass `passDone()` marks the queue; once more than
/// `passes` are pending it waits for the oldest.
///
/// Belongs to the context current when it is made; use and end it there.
class WorkInFlight
{
public:
	explicit WorkInFlight(std::size_t passes);
	~WorkInFlight();
	WorkInFlight(const WorkInFlight&) = delete;
	WorkInFlight& operator=(const WorkInFlight&) = delete;

	/// Marks the end of a pass; waits while more than the limit are pending.
	void passDone();
	/// Passes marked and not known to be done.
	std::size_t pending() const { return m_fences.size(); }

private:
	std::size_t m_limit;
	std::deque<void*> m_fences;    // GLsync
};

}    // namespace Talvoren::GL
