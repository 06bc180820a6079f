#pragma once

#include "sdk/core/ByteSize.h"

#include <string>
#include <string_view>
#include <typeinfo>

/// Questions about the machine and the running program.
namespace Talvoren::Platform {

/// The readable name of a type ("Talvoren::US::USPluginSettings"), or an empty
/// text when the compiler's name cannot be demangled.
std::string demangleTypeName(const std::type_info& type);
/// The same for a mangled name as `type_info::name` gives it.
std::string demangleTypeName(const char* mangledName);

template <typename T>
std::string demangleTypeName()
{
	return demangleTypeName(typeid(T));
}

/// System memory: what can still be used without swapping, and the total.
/// `available` comes first, as callers budget with it.
struct MemoryInfo
{
	ByteSize available;
	ByteSize total;
};

/// The machine's memory from /proc/meminfo, narrowed to the limit of the
/// process's control group when one is set (containers). Zeros when unknown.
MemoryInfo memoryInfo();

/// The figures of a /proc/meminfo text: "MemAvailable" (or, from kernels that
/// lack it, "MemFree" + "Buffers" + "Cached") and "MemTotal". Zeros for
/// whatever is missing or unreadable.
MemoryInfo parseMemoryInfo(std::string_view meminfo);

}    // namespace Talvoren::Platform
