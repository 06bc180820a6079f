#include "sdk/lib/VideoBackend.h"

#include <dlfcn.h>

#include <filesystem>
#include <mutex>

namespace Talvoren::FFmpegHelper {

namespace {

constexpr const char* moduleName = "libTalvorenVideo.so";

// The module beside this library, else wherever the loader finds it.
void* openModule(std::string& error)
{
	Dl_info info{};
	if (dladdr(reinterpret_cast<const void*>(&videoBackend), &info) && info.dli_fname)
	{
		const std::filesystem::path beside = std::filesystem::path(info.dli_fname).parent_path() / moduleName;
		if (void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))
			return handle;
	}
	if (void* handle = dlopen(moduleName, RTLD_NOW | RTLD_LOCAL))
		return handle;
	const char* reason = dlerror();
	error = std::string("Videos cannot be read or written: the codec module ") + moduleName + " cannot be loaded" +
	        (reason ? std::string(" (") + reason + ")." : std::string("."));
	return nullptr;
}

}    // namespace

const VideoBackend* videoBackend(std::string& error)
{
	// Loaded once and kept for the life of the process.
	static std::once_flag once;
	static const VideoBackend* backend = nullptr;
	static std::string loadError;
	std::call_once(once, [] {
		void* handle = openModule(loadError);
		if (!handle)
			return;
		using Entry = const VideoBackend* (*)();
		auto entry = reinterpret_cast<Entry>(dlsym(handle, videoBackendSymbol));
		backend = entry ? entry() : nullptr;
		if (!backend)
			loadError = std::string("Videos cannot be read or written: the codec module lacks ") + videoBackendSymbol + ".";
	});
	if (!backend)
		error = loadError;
	return backend;
}

}    // namespace Talvoren::FFmpegHelper
