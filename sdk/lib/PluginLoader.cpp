/*
 * Loading has two phases: each library is opened, checked and queued in a `Pending`, then the
 * queued plug-ins are created and initialised in dependency order, so a plug-in may be listed
 * before one it needs. Failures are gathered as sentences and do not stop the other libraries. A
 * rejected library is closed again, while one that reaches `m_plugins` stays open, its handle
 * being dropped without a dlclose. `m_plugins` thus grows in order of initialisation, which the
 * destructor uses in reverse.
 */
#include "sdk/lib/PluginLoader.h"

#include "sdk/core/Log.h"
#include "sdk/lib/PluginBase.h"
#include "sdk/lib/SharedLibraryInspector.h"

#include <dlfcn.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <stdexcept>

namespace Talvoren {

namespace {

constexpr const char* logCategory = "PluginLoader";
// A descriptor is a short line; anything longer is not one of ours.
constexpr size_t maxDescriptorLength = 4096;

using CreateFunction = PluginBase* (*)();
using IdFunction = const char* (*)();

// dlerror clears the error as it returns it and may return null, so it is called once and its
// result tested.
std::string dlopenError()
{
	const char* text = dlerror();
	return text ? text : "unknown reason";
}

}    // namespace

// A library between `open` and `initialize`. `plugin` turns null once it has moved to `m_plugins`;
// `failed` marks an entry whose object could not be made or whose dependency broke. Nothing closes
// `handle` automatically, so `initialize` must do it for the entries left behind.
struct PluginLoader::Pending
{
	std::unique_ptr<Plugin> plugin;
	void* handle = nullptr;
	CreateFunction create = nullptr;
	bool failed = false;
};

PluginLoader::PluginLoader() = default;

PluginLoader::~PluginLoader()
{
	// Newest first, so that a plug-in never outlives one it depends on.
	while (!m_plugins.empty())
		m_plugins.pop_back();
}

const PluginLoader::Plugin* PluginLoader::plugin(const std::string& id) const
{
	for (const auto& p : m_plugins)
		if (p->id == id)
			return p.get();
	return nullptr;
}

bool PluginLoader::open(const std::filesystem::path& givenPath, bool skipTakenIds, std::vector<Pending>& pending, std::vector<std::string>& errors)
{
	std::error_code ec;
	if (!std::filesystem::is_regular_file(givenPath, ec))
	{
		errors.push_back(fmt::format("The plug-in library {} does not exist.", givenPath.string()));
		return false;
	}
	// Canonical paths make a symbolic link and its target count as one library; asking again for a
	// loaded or queued one succeeds without a second entry.
	const std::filesystem::path path = std::filesystem::canonical(givenPath, ec);
	for (const auto& p : m_plugins)
		if (p->path == path)
			return true;
	for (const auto& p : pending)
		if (p.plugin->path == path)
			return true;

	auto fail = [&](const std::string& why) {
		errors.push_back(fmt::format("Cannot load the plug-in {}: {}", path.string(), why));
		return false;
	};

	// dlopen already runs static initialisers, so the three entry points are looked for before it.
	try
	{
		SharedLibraryInspector inspector(path);
		for (const char* symbol : {descriptorSymbol, idSymbol, creatorSymbol})
			if (!inspector.definesSymbol(symbol))
				return fail(fmt::format("it exports no {}, so it is no plug-in.", symbol));
	}
	catch (const std::runtime_error& e)
	{
		errors.push_back(std::string(e.what()) + " It cannot be loaded as a plug-in.");
		return false;
	}

	// Drops any earlier error, so that the text reported below belongs to this dlopen. RTLD_NOW
	// makes an unresolved function fail here instead of at its first call, and RTLD_LOCAL keeps
	// the equally named entry points of different plug-ins apart.
	dlerror();
	void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
	if (!handle)
		return fail(dlopenError() + ".");
	auto closeAndFail = [&](const std::string& why) {
		dlclose(handle);
		return fail(why);
	};

	// This symbol is a variable holding a pointer, so dlsym yields the address of that pointer and
	// the text is one step further; the other two symbols are functions.
	auto* descriptorSlot = static_cast<const char* const*>(dlsym(handle, descriptorSymbol));
	auto idFunction = reinterpret_cast<IdFunction>(dlsym(handle, idSymbol));
	auto create = reinterpret_cast<CreateFunction>(dlsym(handle, creatorSymbol));
	if (!descriptorSlot || !idFunction || !create)
		return closeAndFail("its entry points cannot be resolved.");
	if (!*descriptorSlot)
		return closeAndFail("its descriptor is empty.");
	// Looking one byte past the limit tells a text of exactly 4096 characters, which is accepted,
	// from a longer one, which measures 4097 and is refused.
	std::string_view text(*descriptorSlot, strnlen(*descriptorSlot, maxDescriptorLength + 1));
	if (text.size() > maxDescriptorLength)
		return closeAndFail("its descriptor is not a plug-in descriptor of this host.");
	auto descriptor = PluginDescriptor::parse(text);
	if (!descriptor)
		return closeAndFail("its descriptor is not a plug-in descriptor of this host.");
	if (std::string why = descriptor->incompatibility(PluginDescriptor::host()); !why.empty())
		return closeAndFail("it does not fit this host. " + why);

	// The first call into the plug-in's own entry points comes only after the descriptor, read as
	// plain data, has matched the host.
	const char* idText = idFunction();
	if (!idText || !*idText)
		return closeAndFail("it reports an empty plug-in id.");
	std::string id(idText, strnlen(idText, maxDescriptorLength));
	// Both outcomes close the library and return false; only the one without `skipTakenIds` adds
	// an error.
	auto taken = [&](const std::filesystem::path& other) {
		if (skipTakenIds)
		{
			Log::logf(Log::Info, logCategory, "The plug-in {} from {} is already loaded from {}.", id, path.string(), other.string());
			dlclose(handle);
			return false;
		}
		return closeAndFail(fmt::format("its id \"{}\" is already taken by the plug-in {}.", id, other.string()));
	};
	for (const auto& p : m_plugins)
		if (p->id == id)
			return taken(p->path);
	for (const auto& p : pending)
		if (p.plugin->id == id)
			return taken(p.plugin->path);

	Pending entry;
	entry.plugin = std::make_unique<Plugin>();
	entry.plugin->path = path;
	entry.plugin->id = std::move(id);
	entry.plugin->descriptor = std::move(*descriptor);
	entry.handle = handle;
	entry.create = create;
	pending.push_back(std::move(entry));
	return true;
}

void PluginLoader::initialize(std::vector<Pending>& pending, std::vector<std::string>& errors)
{
	// All objects exist before the first `init`, because the ordering below asks each object for
	// its dependencies.
	for (Pending& p : pending)
	{
		try
		{
			p.plugin->object.reset(p.create());
			if (!p.plugin->object)
				throw std::runtime_error("its creator returned no object");
		}
		catch (const std::exception& e)
		{
			errors.push_back(fmt::format("Cannot create the plug-in {} from {}: {}.", p.plugin->id, p.plugin->path.string(), e.what()));
			p.failed = true;
		}
	}

	// Entries already moved to `m_plugins` have a null `plugin` and so no longer hold anyone back.
	auto isPending = [&](const std::string& id) {
		return std::any_of(pending.begin(), pending.end(), [&](const Pending& p) { return p.plugin && !p.failed && p.plugin->id == id; });
	};

	// Dependencies first; among independent plug-ins the given order holds.
	bool progress = true;
	// Each round handles the plug-ins with no dependency still waiting. If A needs B and the order
	// is A, B, round one skips A and initialises B, and round two initialises A. A cycle makes a
	// round without progress, which ends the loop.
	while (progress)
	{
		progress = false;
		for (Pending& p : pending)
		{
			if (!p.plugin || p.failed)
				continue;
			const std::vector<std::string> dependencies = p.plugin->object->dependencies();
			bool ready = true;
			std::string brokenDependency;
			// A dependency is broken if it failed in this call or was loaded earlier without
			// initialising. One that is found nowhere does not block; it is only logged below.
			for (const std::string& dependency : dependencies)
			{
				if (isPending(dependency))
					ready = false;
				else if (std::any_of(pending.begin(), pending.end(), [&](const Pending& o) { return o.plugin && o.failed && o.plugin->id == dependency; }))
					brokenDependency = dependency;
				else if (const Plugin* loaded = plugin(dependency); loaded && !loaded->initialized)
					brokenDependency = dependency;
			}
			if (!ready)
				continue;
			progress = true;
			if (!brokenDependency.empty())
			{
				errors.push_back(fmt::format("The plug-in {} was not initialised: it needs {}, which failed to initialise.", p.plugin->id, brokenDependency));
				p.failed = true;
				continue;
			}
			for (const std::string& dependency : dependencies)
				if (!plugin(dependency))
					Log::logf(Log::Info, logCategory, "The plug-in {} names {} as a dependency, which is not loaded as a plug-in.", p.plugin->id, dependency);

			Plugin& loaded = *p.plugin;
			try
			{
				const PluginBase::Status status = loaded.object->init();
				loaded.initialized = status == PluginBase::Success;
				if (!loaded.initialized)
					errors.push_back(fmt::format("The plug-in {} failed to initialise (status {}).", loaded.id, int(status)));
			}
			catch (const std::exception& e)
			{
				errors.push_back(fmt::format("The plug-in {} failed to initialise: {}", loaded.id, e.what()));
			}
			if (loaded.initialized)
				Log::logf(Log::Info, logCategory, "Loaded the plug-in {} from {}.", loaded.id, loaded.path.string());
			// Moved even when `init` failed. From here on the entry's `plugin` is null, so the
			// closing loop leaves this library open.
			m_plugins.push_back(std::move(p.plugin));
		}
	}

	for (Pending& p : pending)
	{
		if (p.plugin && !p.failed)
			errors.push_back(fmt::format("The plug-in {} was not initialised: its dependencies form a cycle.", p.plugin->id));
		// A library none of whose objects were handed to a registry can go again.
		if (p.plugin && p.handle)
		{
			// The object goes before its library, since its destructor is code inside that
			// library.
			p.plugin->object.reset();
			dlclose(p.handle);
		}
	}
}

std::vector<std::string> PluginLoader::load(const std::vector<std::filesystem::path>& paths, bool skipTakenIds)
{
	std::vector<Pending> pending;
	std::vector<std::string> errors;
	for (const auto& path : paths)
		open(path, skipTakenIds, pending, errors);
	initialize(pending, errors);
	for (const std::string& e : errors)
		Log::log(Log::Error, logCategory, e);
	return errors;
}

const PluginLoader::Plugin& PluginLoader::loadOne(const std::filesystem::path& path)
{
	std::vector<std::string> errors = load({path});
	if (!errors.empty())
		throw std::runtime_error(errors.front());
	// A library loaded by an earlier call gives no error and is found here too; stored paths are
	// canonical, so the search must use the same form.
	std::error_code ec;
	const auto canonical = std::filesystem::canonical(path, ec);
	for (const auto& p : m_plugins)
		if (p->path == canonical)
			return *p;
	throw std::runtime_error(fmt::format("The plug-in {} was not loaded.", path.string()));
}

std::vector<std::filesystem::path> PluginLoader::findPlugins(const std::filesystem::path& folder)
{
	std::vector<std::filesystem::path> result;
	std::error_code ec;
	for (const auto& entry : std::filesystem::directory_iterator(folder, ec))
	{
		const std::string name = entry.path().filename().string();
		if (!name.starts_with("lib") || !name.ends_with(".so") || !entry.is_regular_file(ec))
			continue;
		try
		{
			SharedLibraryInspector inspector(entry.path());
			if (inspector.definesSymbol(descriptorSymbol) && inspector.definesSymbol(idSymbol) && inspector.definesSymbol(creatorSymbol))
				result.push_back(entry.path());
		}
		catch (const std::runtime_error& e)
		{
			Log::log(Log::Diagnostic, logCategory, e.what());
		}
	}
	// The directory iterator promises no order, so sorting makes the load order repeatable.
	std::sort(result.begin(), result.end());
	return result;
}

std::filesystem::path PluginLoader::defaultPluginFolder()
{
	std::error_code ec;
	const auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
	if (ec)
		return {};
	// An executable /opt/app/bin/host gives /opt/app/lib; an unreadable link gives an empty path.
	return executable.parent_path().parent_path() / "lib";
}

}    // namespace Talvoren
