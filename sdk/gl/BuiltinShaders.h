#pragma once

#include <string_view>

namespace Talvoren::GL {

/// The text of one of the GL library's own programs ("TalvorenGL/..."), or null.
const char* builtinShader(std::string_view name);

}    // namespace Talvoren::GL
