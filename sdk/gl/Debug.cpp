/*
 * Turns the error flags pending on the current OpenGL context into text. takeErrors drains them
 * and names each through errorName; checkAndThrow raises what was drained as one exception.
 * Draining clears the flags, so a later check reports only errors raised since.
 */
#include "sdk/gl/Debug.h"

#include <epoxy/gl.h>
#include <fmt/format.h>

#include <stdexcept>

namespace Talvoren::GL::Debug {

std::string errorName(unsigned code)
{
	switch (code)
	{
		case GL_NO_ERROR: return "GL_NO_ERROR";
		case GL_INVALID_ENUM: return "GL_INVALID_ENUM";
		case GL_INVALID_VALUE: return "GL_INVALID_VALUE";
		case GL_INVALID_OPERATION: return "GL_INVALID_OPERATION";
		case GL_INVALID_FRAMEBUFFER_OPERATION: return "GL_INVALID_FRAMEBUFFER_OPERATION";
		case GL_OUT_OF_MEMORY: return "GL_OUT_OF_MEMORY";
		case GL_STACK_UNDERFLOW: return "GL_STACK_UNDERFLOW";
		case GL_STACK_OVERFLOW: return "GL_STACK_OVERFLOW";
		case GL_CONTEXT_LOST: return "GL_CONTEXT_LOST";
		default: return fmt::format("OpenGL error 0x{:04X}", code);
	}
}

std::string takeErrors()
{
	std::string names;
	// A lost context reports its error forever; the cap keeps that from looping.
	for (int i = 0; i < 16; ++i)
	{
		// Each call hands back one recorded error and clears it: with GL_INVALID_ENUM and
		// GL_OUT_OF_MEMORY pending, the third call returns GL_NO_ERROR and ends the loop.
		const GLenum code = glGetError();
		if (code == GL_NO_ERROR)
			break;
		if (!names.empty())
			names += ", ";
		names += errorName(code);
	}
	return names;
}

void checkAndThrow(std::string_view where)
{
	const std::string errors = takeErrors();
	if (errors.empty())
		return;
	throw std::runtime_error(fmt::format("OpenGL reported {} in {}.", errors, where));
}

}    // namespace Talvoren::GL::Debug
