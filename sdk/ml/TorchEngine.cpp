#include "sdk/ml/TorchEngine.h"

#include "sdk/ml/TorchBackend.h"

#include <dlfcn.h>
#include <filesystem>
#include <mutex>

namespace Talvoren::ML {

namespace {

constexpr const char* moduleName = "libTalvorenTorch.so";

// The module beside this library, else wherever the loader finds it.
void* openModule(std::string& error)
{
	Dl_info info{};
	if (dladdr(reinterpret_cast<const void*>(&torchBackend), &info) && info.dli_fname)
	{
		const std::filesystem::path beside = std::filesystem::path(info.dli_fname).parent_path() / moduleName;
		if (void* handle = dlopen(beside.c_str(), RTLD_NOW | RTLD_LOCAL))
			return handle;
	}
	if (void* handle = dlopen(moduleName, RTLD_NOW | RTLD_LOCAL))
		return handle;
	const char* reason = dlerror();
	error = std::string("the torch engine's module ") + moduleName + " cannot be loaded" + (reason ? std::string(" (") + reason + ")" : std::string());
	return nullptr;
}

}    // namespace

const TorchBackend* torchBackend(std::string& error)
{
	// Loaded once and kept for the life of the process (libtorch cannot be unloaded).
	static std::once_flag once;
	static const TorchBackend* backend = nullptr;
	static std::string loadError;
	std::call_once(once, [] {
		void* handle = openModule(loadError);
		if (!handle)
			return;
		using Entry = const TorchBackend* (*)();
		auto entry = reinterpret_cast<Entry>(dlsym(handle, torchBackendSymbol));
		backend = entry ? entry() : nullptr;
		if (!backend)
			loadError = std::string("the torch engine's module lacks ") + torchBackendSymbol;
	});
	if (!backend)
		error = loadError;
	return backend;
}

std::unique_ptr<Engine::Model> TorchEngine::load(ByteBufferView bytes, std::string& error) const
{
	const TorchBackend* backend = torchBackend(error);
	return backend ? backend->load(bytes, error) : nullptr;
}

void TorchEngine::setThreadCount(int threads) const
{
	std::string error;
	if (const TorchBackend* backend = torchBackend(error))
		backend->setThreadCount(threads);
}

}    // namespace Talvoren::ML
