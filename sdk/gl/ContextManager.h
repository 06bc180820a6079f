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

	/// Promises the calling thread a context without making one yet: it is
	/// made current the first time code on this thread asks for OpenGL (the
	/// calls of this class, or a texture, program, buffer, sampler or
	/// framebuffer being created), so a process that never draws never loads
	/// the driver. Where none can be made then, `failureNote` is logged at
	/// info level under `source`, as a caller that made it at once would.
	void makeCurrentOnFirstUse(const std::string& source, const std::string& failureNote);

	/// Makes the calling thread's promised context current now if it is still
	/// to be made (makeCurrentOnFirstUse); nothing otherwise. Called where
	/// OpenGL work starts without asking for a context first.
	static void provideDeferred();

	/// Why the last attempt to get a display or context failed (empty when none did).
	std::string lastError() const;

	/// True when some context is current on the calling thread (after making
	/// the thread's promised one current, if it has one still to be made).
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

	ContextManager(const ContextManager&) = delete;
	ContextManager& operator=(const ContextManager&) = delete;

private:
	ContextManager() = default;
	bool initializeDisplay();    // with m_mutex held
	void* createContext();       // with m_mutex held
	bool makeCurrentNow();

	mutable std::mutex m_mutex;
	void* m_display = nullptr;
	void* m_config = nullptr;
	void* m_shareContext = nullptr;
	bool m_displayTried = false;
	std::string m_error;
};

}    // namespace Talvoren::GL
