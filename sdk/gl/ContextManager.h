#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace Talvoren::GL {

/// Hands every thread that asks an OpenGL 4.5 core context of its own.
///
/// The contexts are headless (EGL on the surfaceless platform, no window
/// system) and all share one share group, so textures, buffers and programs
/// made on one thread are visible on every other; vertex arrays and framebuffers,
/// which it does not cover, belong to the thread that made them. A thread's context
/// ends with the thread, except the first one made (the group's root), kept till exit.
class ContextManager
{
public:
	/// The process-wide manager; it lives until the process ends.
	static ContextManager& get();

	/// Makes a context current on the calling thread, creating it on first use.
	/// False when no context can be had; lastError() then says why.
	bool makeCurrent();

	/// As makeCurrent, for code that has no caller to report to (a panel's
	/// slot): a failure is logged at error level under `source`.
	bool makeCurrentOrLog(const std::string& source);

	/// Whether the calling thread can have a context (creates it on first use).
	bool isAvailable() { return makeCurrent(); }

	/// Why the last attempt to get a display or context failed (empty when none did).
	std::string lastError() const;

	/// True when some context is current on the calling thread.
	static bool hasCurrentContext();

	/// Makes sure some context is current before GL objects are released: the
	/// thread's own when none is. False when no context can be had; the caller
	/// then leaves the object to the driver instead of calling into OpenGL
	/// without a context.
	static bool ensureCurrentForRelease();

	/// Runs the task with a context current on the calling thread. With
	/// `finish` the GPU work the task queued has completed on return.
	/// Throws std::runtime_error when no context can be had.
	static void runWithOpenGL(const std::function<void()>& task, bool finish = false);

	/// Releases the calling thread's context, if any (destroyed unless the root).
	void releaseCurrentThread();

	/// Makes a context on the calling thread without making it current, for
	/// the next thread that asks for one and has none: the first context of a
	/// process loads and starts the driver, which then runs beside work that
	/// needs no OpenGL (ContextPreparation does so on a thread of its own).
	/// Nothing is made while a prepared context waits. False when no context
	/// can be had; lastError() then says why, and the thread that asks next
	/// gets the same answer.
	bool prepareContext();
	/// Destroys a prepared context that no thread has taken.
	void discardPreparedContext();
	/// Whether a prepared context waits for a thread to take it.
	bool hasPreparedContext() const;
	/// True when the calling thread has a context of its own from this
	/// manager (current or not); asks nothing of EGL.
	static bool threadHasOwnContext();

	ContextManager(const ContextManager&) = delete;
	ContextManager& operator=(const ContextManager&) = delete;

private:
	ContextManager() = default;
	bool initializeDisplay();    // with m_mutex held
	void* createContext();       // with m_mutex held

	mutable std::mutex m_mutex;
	void* m_display = nullptr;
	void* m_config = nullptr;
	void* m_shareContext = nullptr;
	void* m_prepared = nullptr;    // made by prepareContext, not yet taken
	bool m_displayTried = false;
	std::string m_error;
};

}    // namespace Talvoren::GL
