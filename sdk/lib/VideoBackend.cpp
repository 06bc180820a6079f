/*
 * Looks up the codec module's entry function once per process and hands each caller the same
 * backend pointer, or null with the reason.
 */
#include "sdk/lib/VideoBackend.h"

#include "sdk/core/ModuleLoader.h"

#include <mutex>

namespace Talvoren::FFmpegHelper {

const VideoBackend* videoBackend(std::string& error)
{
	// Loaded once and kept for the life of the process.
	static std::once_flag once;
	static const VideoBackend* backend = nullptr;
	static std::string loadError;
	std::call_once(once, [] {
		std::string reason;
		using Entry = const VideoBackend* (*)();
		auto entry = reinterpret_cast<Entry>(
			ModuleLoader::symbol(reinterpret_cast<const void*>(&videoBackend), "libTalvorenVideo.so", videoBackendSymbol, reason));
		backend = entry ? entry() : nullptr;
		if (!backend)
			loadError = "Videos cannot be read or written: the codec module " +
			            (entry ? std::string("libTalvorenVideo.so gives no codecs") : reason) + ".";
	});
	// A failure is remembered: once the block above has returned it does not run again, so later
	// callers get the same text.
	if (!backend)
		error = loadError;
	return backend;
}

}    // namespace Talvoren::FFmpegHelper
