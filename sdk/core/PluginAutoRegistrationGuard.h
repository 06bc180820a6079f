#pragma once

#include <string>
#include <vector>

namespace Talvoren {

/// Announces a plug-in library to the platform while the library is loaded.
///
/// A plug-in library holds one guard as a static object, constructed with the
/// function that returns its plug-in id; the platform records the function
/// and learns which plug-ins are present without creating a plug-in object.
/// Destroying the guard (unloading the library) withdraws the entry, so no
/// function of an unloaded library is ever called.
class PluginAutoRegistrationGuard
{
public:
	using IdFunction = const char* (*)();

	/// Throws std::invalid_argument for a null function.
	explicit PluginAutoRegistrationGuard(IdFunction pluginId);
	~PluginAutoRegistrationGuard();
	PluginAutoRegistrationGuard(const PluginAutoRegistrationGuard&) = delete;
	PluginAutoRegistrationGuard& operator=(const PluginAutoRegistrationGuard&) = delete;

	/// The ids of the plug-ins whose guards are alive, in order of
	/// registration, each once.
	static std::vector<std::string> registeredPluginIds();
	/// True when a live guard reports this id.
	static bool isRegistered(const std::string& pluginId);
};

}    // namespace Talvoren
