#include "sdk/gl/ContextManager.h"

#include "sdk/core/Log.h"
#include "sdk/core/StageClock.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <utility>

namespace Talvoren::GL {

namespace {

constexpr const char* kCategory = "GL";

/// The calling thread's own context; destroyed when the thread ends, which
/// for the main thread happens before static objects (and EGL) go away. The
/// share group's root, which every later context shares with, is only let go
/// while the process goes on.
struct ThreadContext
{
	EGLDisplay display = EGL_NO_DISPLAY;
	EGLContext context = EGL_NO_CONTEXT;
	bool shareRoot = false;

	void release(bool destroyRoot = false)
	{
		if (context == EGL_NO_CONTEXT)
			return;
		if (eglGetCurrentContext() == context)
			eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
		if (!shareRoot || destroyRoot)
			eglDestroyContext(display, context);
		eglReleaseThread();
		context = EGL_NO_CONTEXT;
		shareRoot = false;
	}

	// The main thread ends with the process: its context goes whatever it
	// is, so the driver frees what it holds for it (the leak check of
	// sanitizer builds sees what a context left undestroyed keeps).
	~ThreadContext() { release(getpid() == static_cast<pid_t>(syscall(SYS_gettid))); }
};

thread_local ThreadContext t_context;

/// A context promised to the calling thread and not yet made
/// (makeCurrentOnFirstUse), and what to log if it cannot be.
struct DeferredContext
{
	bool pending = false;
	std::string source;
	std::string failureNote;
};

thread_local DeferredContext t_deferred;

bool hasExtension(const char* list, const char* name)
{
	if (!list)
		return false;
	const size_t n = std::strlen(name);
	for (const char* p = std::strstr(list, name); p; p = std::strstr(p + n, name))
	{
		const bool startOk = p == list || p[-1] == ' ';
		const bool endOk = p[n] == '\0' || p[n] == ' ';
		if (startOk && endOk)
			return true;
	}
	return false;
}

std::string eglErrorText(EGLint code)
{
	return fmt::format("EGL error 0x{:04X}", static_cast<unsigned>(code));
}

}    // namespace

ContextManager& ContextManager::get()
{
	// Never destroyed: EGL tears itself down at exit, and a destructor of ours
	// running after that would call into a finished library.
	static ContextManager* instance = new ContextManager();
	return *instance;
}

bool ContextManager::makeCurrentOrLog(const std::string& source)
{
	if (makeCurrent())
		return true;
	Log::log(Log::Error, source, "No OpenGL context: " + lastError());
	return false;
}

std::string ContextManager::lastError() const
{
	std::lock_guard lock(m_mutex);
	return m_error;
}

bool ContextManager::hasCurrentContext()
{
	provideDeferred();
	return eglGetCurrentContext() != EGL_NO_CONTEXT;
}

void ContextManager::makeCurrentOnFirstUse(const std::string& source, const std::string& failureNote)
{
	if (t_context.context != EGL_NO_CONTEXT)
	{
		makeCurrent();
		return;
	}
	t_deferred = {true, source, failureNote};
}

void ContextManager::provideDeferred()
{
	if (!t_deferred.pending)
		return;
	const DeferredContext deferred = std::exchange(t_deferred, DeferredContext());
	// With diagnostics on, the context's cost shows as a stage of its own
	// inside whatever work asked for it first.
	StageClock clock(kCategory);
	if (!get().makeCurrentNow() && !deferred.failureNote.empty())
		Log::log(Log::Info, deferred.source, deferred.failureNote);
	clock.lap("OpenGL context");
}

bool ContextManager::ensureCurrentForRelease()
{
	return hasCurrentContext() || get().makeCurrent();
}

bool ContextManager::initializeDisplay()
{
	if (m_displayTried)
		return m_display != nullptr;
	m_displayTried = true;

	const char* clientExtensions = eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
	if (!hasExtension(clientExtensions, "EGL_EXT_platform_base") || !hasExtension(clientExtensions, "EGL_MESA_platform_surfaceless"))
	{
		m_error = "The EGL library offers no surfaceless platform (EGL_MESA_platform_surfaceless), so no headless OpenGL context can be made.";
		return false;
	}
	// The extension's entry point: the loader cannot know the EGL version before a display exists.
	EGLDisplay display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
	if (display == EGL_NO_DISPLAY)
	{
		m_error = "Cannot open the surfaceless EGL display (" + eglErrorText(eglGetError()) + ").";
		return false;
	}
	EGLint major = 0, minor = 0;
	if (!eglInitialize(display, &major, &minor))
	{
		m_error = "Cannot initialise the surfaceless EGL display (" + eglErrorText(eglGetError()) + ").";
		return false;
	}
	if (!eglBindAPI(EGL_OPENGL_API))
	{
		m_error = "The EGL display does not offer desktop OpenGL.";
		eglTerminate(display);
		return false;
	}
	const char* extensions = eglQueryString(display, EGL_EXTENSIONS);
	if (!hasExtension(extensions, "EGL_KHR_surfaceless_context"))
	{
		m_error = "The EGL display cannot make a context current without a surface (EGL_KHR_surfaceless_context).";
		eglTerminate(display);
		return false;
	}
	const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT, EGL_NONE};
	EGLConfig config = nullptr;
	EGLint count = 0;
	if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count < 1)
	{
		if (!hasExtension(extensions, "EGL_KHR_no_config_context"))
		{
			m_error = "The EGL display has no configuration for desktop OpenGL.";
			eglTerminate(display);
			return false;
		}
		config = EGL_NO_CONFIG_KHR;
	}
	m_display = display;
	m_config = config;
	Log::logf(Log::Diagnostic, kCategory, "Surfaceless EGL {}.{} display opened.", major, minor);
	return true;
}

void* ContextManager::createContext()
{
	const EGLint attributes[] = {EGL_CONTEXT_MAJOR_VERSION,
	                             4,
	                             EGL_CONTEXT_MINOR_VERSION,
	                             5,
	                             EGL_CONTEXT_OPENGL_PROFILE_MASK,
	                             EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
	                             EGL_NONE};
	// The client API is a per-thread setting of EGL, so every creating thread sets it.
	if (!eglBindAPI(EGL_OPENGL_API))
	{
		m_error = "The EGL display does not offer desktop OpenGL.";
		return nullptr;
	}
	// The first context made is the share group's root and the first asking
	// thread's own: a context of its own that only anchored the group would
	// cost every process a second driver context (some 2.5 MB of memory
	// touched on a software renderer). Every later context shares with it,
	// so it outlives its thread.
	if (!m_shareContext)
	{
		EGLContext root = eglCreateContext(m_display, m_config, EGL_NO_CONTEXT, attributes);
		if (root == EGL_NO_CONTEXT)
		{
			m_error = "Cannot create an OpenGL 4.5 core context (" + eglErrorText(eglGetError()) + ").";
			return nullptr;
		}
		m_shareContext = root;
		return root;
	}
	EGLContext context = eglCreateContext(m_display, m_config, m_shareContext, attributes);
	if (context == EGL_NO_CONTEXT)
		m_error = "Cannot create an OpenGL 4.5 core context (" + eglErrorText(eglGetError()) + ").";
	return context;
}

bool ContextManager::makeCurrent()
{
	if (t_deferred.pending)
	{
		provideDeferred();
		return t_context.context != EGL_NO_CONTEXT && eglGetCurrentContext() == t_context.context;
	}
	return makeCurrentNow();
}

bool ContextManager::makeCurrentNow()
{
	if (t_context.context != EGL_NO_CONTEXT)
	{
		if (eglGetCurrentContext() == t_context.context)
			return true;
		return eglMakeCurrent(t_context.display, EGL_NO_SURFACE, EGL_NO_SURFACE, t_context.context) == EGL_TRUE;
	}

	EGLContext context = EGL_NO_CONTEXT;
	EGLDisplay display = EGL_NO_DISPLAY;
	bool shareRoot = false;
	{
		std::lock_guard lock(m_mutex);
		if (!initializeDisplay())
			return false;
		display = m_display;
		context = createContext();
		if (context == EGL_NO_CONTEXT)
			return false;
		shareRoot = context == m_shareContext;
	}
	if (!eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context))
	{
		const EGLint code = eglGetError();
		if (!shareRoot)
			eglDestroyContext(display, context);
		std::lock_guard lock(m_mutex);
		m_error = "Cannot make the OpenGL context current (" + eglErrorText(code) + ").";
		return false;
	}
	t_context.display = display;
	t_context.context = context;
	t_context.shareRoot = shareRoot;
	// Tightly packed pixel rows are what every caller of ours hands over.
	glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
	glPixelStorei(GL_PACK_ALIGNMENT, 1);
	return true;
}

void ContextManager::releaseCurrentThread()
{
	t_deferred = DeferredContext();
	t_context.release();
}

void ContextManager::runWithOpenGL(const std::function<void()>& task, bool finish)
{
	ContextManager& manager = get();
	if (!manager.makeCurrent())
		throw std::runtime_error("No OpenGL context is available: " + manager.lastError());
	task();
	if (finish)
		glFinish();
}

}    // namespace Talvoren::GL
