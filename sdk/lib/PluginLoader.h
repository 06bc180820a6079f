#pragma once

#include "sdk/lib/PluginDescriptor.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

class PluginBase;

/// Opens plug-in libraries and brings their plug-in objects to life.
///
/// For each library: its exported descriptor is checked against this host
/// before anything of it runs beyond its static initialisers, its id is read
/// before any plug-in object exists, then `talvorenCreatePlugin` creates the
/// object and `init` runs, dependencies first. Libraries stay loaded for the
/// life of the process, since the registries keep code and objects of them;
/// the plug-in objects are deleted with the loader.
class PluginLoader
{
public:
	struct Plugin
	{
		std::filesystem::path path;
		std::string id;
		PluginDescriptor descriptor;
		std::unique_ptr<PluginBase> object;
		/// False when `init` failed; the object is kept since registrations
		/// made before the failure may still refer to it.
		bool initialized = false;
	};

	/// Names of the entry points a plug-in library exports.
	static constexpr const char* descriptorSymbol = "talvorenPluginDescriptor";
	static constexpr const char* idSymbol = "talvorenPluginId";
	static constexpr const char* creatorSymbol = "talvorenCreatePlugin";

	PluginLoader();
	~PluginLoader();
	PluginLoader(const PluginLoader&) = delete;
	PluginLoader& operator=(const PluginLoader&) = delete;

	/// Loads and initialises the libraries, each plug-in after those it
	/// depends on. Returns one full sentence per library that could not be
	/// loaded (also logged as errors); the others are loaded regardless. With
	/// `skipTakenIds`, a library whose id is already loaded is passed over
	/// without an error (a plug-in given explicitly wins over an installed one).
	std::vector<std::string> load(const std::vector<std::filesystem::path>& paths, bool skipTakenIds = false);

	/// Loads one library; throws std::runtime_error with the reason when it fails.
	const Plugin& loadOne(const std::filesystem::path& path);

	/// The libraries of a folder ("lib*.so") that export the plug-in entry
	/// points, in name order. Other files are not opened as libraries.
	static std::vector<std::filesystem::path> findPlugins(const std::filesystem::path& folder);

	/// The folder in which an installed host looks for plug-ins: ../lib beside
	/// the folder of the running executable.
	static std::filesystem::path defaultPluginFolder();

	const std::vector<std::unique_ptr<Plugin>>& plugins() const { return m_plugins; }
	const Plugin* plugin(const std::string& id) const;

private:
	struct Pending;
	bool open(const std::filesystem::path& path, bool skipTakenIds, std::vector<Pending>& pending, std::vector<std::string>& errors);
	void initialize(std::vector<Pending>& pending, std::vector<std::string>& errors);

	std::vector<std::unique_ptr<Plugin>> m_plugins;
};

}    // namespace Talvoren
