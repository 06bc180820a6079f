/*
 * Loads a shared library from the folder of the one containing a given address, falling back to
 * the loader's own search, and looks up one symbol in it.
 */
#include "sdk/core/ModuleLoader.h"

#include <dlfcn.h>

#include <filesystem>

namespace Talvoren::ModuleLoader {

void* symbol(const void* anchor, const char* name, const char* symbol, std::string& reason)
{
	void* handle = nullptr;
	Dl_info info{};
	if (dladdr(anchor, &info) && info.dli_fname)
	{
		const std::filesystem::path beside = std::filesystem::path(info.dli_fname).parent_path() / name;
		handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL);
	}
	if (!handle)
		handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
	if (!handle)
	{
		// dlerror describes the latest failure, so the reason tells of the second attempt, not the
		// one beside the anchor.
		const char* why = dlerror();
		reason = std::string(name) + " cannot be loaded" + (why ? std::string(" (") + why + ")" : std::string());
		return nullptr;
	}
	void* address = dlsym(handle, symbol);
	if (!address)
		reason = std::string(name) + " lacks " + symbol;
	return address;
}

}    // namespace Talvoren::ModuleLoader
