#pragma once

#include <string>

namespace Talvoren::ModuleLoader {

/// Opens the module `name` (a file name such as "libTalvorenVideo.so") from
/// the folder of the library that holds `anchor`, else wherever the dynamic
/// loader finds it, and returns its exported `symbol`. A module stays loaded
/// for the life of the process. Null when either step fails, with `reason`
/// saying which ("libX.so cannot be loaded (…)" or "libX.so lacks SYMBOL").
void* symbol(const void* anchor, const char* name, const char* symbol, std::string& reason);

}    // namespace Talvoren::ModuleLoader
