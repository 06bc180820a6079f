/*
 * Keeps the inference runtime behind a backend interface that comes from a separate shared
 * library. The first request for the backend loads that library and stores the outcome; loading a
 * model and setting the thread count then only forward to it.
 */
#include "sdk/ml/OnnxEngine.h"

#include "sdk/core/ModuleLoader.h"
#include "sdk/ml/OnnxBackend.h"

#include <mutex>

namespace Talvoren::ML {

const OnnxBackend* onnxBackend(std::string& error)
{
	// Loaded once and kept for the life of the process: protobuf's registries
	// and OpenCV's threads do not survive unloading.
	static std::once_flag once;
	static const OnnxBackend* backend = nullptr;
	static std::string loadError;
	// A failed load is remembered too: later callers get the same stored reason, with no second
	// attempt.
	std::call_once(once, [] {
		std::string reason;
		using Entry = const OnnxBackend* (*)();
		auto entry = reinterpret_cast<Entry>(
			ModuleLoader::symbol(reinterpret_cast<const void*>(&onnxBackend), "libTalvorenOnnx.so", onnxBackendSymbol, reason));
		backend = entry ? entry() : nullptr;
		if (!backend)
			loadError = "the onnx engine's module " + (entry ? std::string("libTalvorenOnnx.so gives no engine") : reason);
	});
	if (!backend)
		error = loadError;
	return backend;
}

std::unique_ptr<Engine::Model> OnnxEngine::load(ByteBufferView bytes, std::string& error) const
{
	const OnnxBackend* backend = onnxBackend(error);
	return backend ? backend->load(bytes, error) : nullptr;
}

void OnnxEngine::setThreadCount(int threads) const
{
	// This call cannot report failure, so the reason is dropped and the thread count goes nowhere.
	std::string error;
	if (const OnnxBackend* backend = onnxBackend(error))
		backend->setThreadCount(threads);
}

}    // namespace Talvoren::ML
