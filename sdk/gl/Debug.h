#pragma once

#include <string>
#include <string_view>

namespace Talvoren::GL::Debug {

/// The symbolic name of an OpenGL error code ("GL_INVALID_OPERATION").
std::string errorName(unsigned code);

/// Collects every pending OpenGL error and throws std::runtime_error naming
/// them and `where` when there was one; returns quietly otherwise.
void checkAndThrow(std::string_view where);

/// Collects and clears every pending OpenGL error; returns their names,
/// comma separated, or an empty text.
std::string takeErrors();

}    // namespace Talvoren::GL::Debug
