/*
 * Keeps the process's DICOM hooks in one function-local object and guards its lists with a single
 * mutex. Registering takes the lock and appends, except that an extension replaces one of its own
 * name and a writer is refused for it. Readers get copies, clones or newly made objects, so a load
 * keeps working on its snapshot while other threads register more.
 */
#include "sdk/dicom/IOD_Registry.h"

#include "sdk/core/Log.h"

#include <algorithm>
#include <mutex>

namespace Talvoren::Dicom {

namespace {

// One mutex covers all five lists, so code that touches any of them must hold it.
struct Registry
{
	std::mutex mutex;
	std::vector<IOD_Registry::LoaderIOD> loaders;
	std::vector<IOD_Registry::ContainerFactory> containers;
	std::vector<std::unique_ptr<Extension>> extensions;
	std::vector<IOD_Registry::WriterIodFactory> writers;
	std::vector<IOD_Registry::DatasetHandlerCreator> handlers;
};

Registry& registry()
{
	// Built on first use, so a registration made during static initialisation in another source
	// file already finds the lists; C++ makes this initialisation thread-safe.
	static Registry r;
	return r;
}

}    // namespace

void IOD_Registry::registerDefaultDatasetHandler(DatasetHandlerCreator creator)
{
	if (!creator)
		return;
	std::lock_guard lock(registry().mutex);
	registry().handlers.push_back(std::move(creator));
}

std::vector<std::unique_ptr<DatasetHandler>> IOD_Registry::createDatasetHandlers()
{
	std::vector<DatasetHandlerCreator> creators;
	{
		std::lock_guard lock(registry().mutex);
		creators = registry().handlers;
	}
	// Creators run outside the lock: a handler's constructor may ask the registry.
	std::vector<std::unique_ptr<DatasetHandler>> handlers;
	for (const auto& creator : creators)
		if (auto handler = creator())
			handlers.push_back(std::move(handler));
	return handlers;
}

void IOD_Registry::registerLoaderIOD(LoaderIOD test)
{
	if (!test)
		return;
	std::lock_guard lock(registry().mutex);
	registry().loaders.push_back(std::move(test));
}

void IOD_Registry::registerContainerFactory(ContainerFactory factory)
{
	if (!factory)
		return;
	std::lock_guard lock(registry().mutex);
	registry().containers.push_back(std::move(factory));
}

void IOD_Registry::registerDefaultExtension(std::unique_ptr<Extension> extension)
{
	if (!extension)
		return;
	std::lock_guard lock(registry().mutex);
	auto& list = registry().extensions;
	const std::string name = extension->name();
	// Replacing in place keeps the position: with A, B and C registered, a new B still runs
	// second.
	auto same = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e->name() == name; });
	if (same != list.end())
	{
		Log::logf(Log::Diagnostic, "Dicom", "The DICOM extension '{}' was registered again; the new one replaces it.", name);
		*same = std::move(extension);
		return;
	}
	list.push_back(std::move(extension));
}

bool IOD_Registry::registerWriter(WriterIodFactory writer)
{
	// Without its functions a writer would only fail when a user saves.
	if (!writer.sopClass || !writer.create)
	{
		Log::logf(Log::Error, "DICOM", "The DICOM writer '{}' has no {} and is not registered.", writer.name,
			writer.sopClass ? "IOD creator" : "SOP-class function");
		return false;
	}
	std::lock_guard lock(registry().mutex);
	auto& list = registry().writers;
	// The name check and the append share one lock, so two threads offering the same name cannot
	// both pass.
	if (std::any_of(list.begin(), list.end(), [&](const WriterIodFactory& w) { return w.name == writer.name; }))
	{
		Log::log(Log::Error, "DICOM", "There is already a writer with that name: " + writer.name);
		return false;
	}
	list.push_back(std::move(writer));
	return true;
}

std::vector<IOD_Registry::LoaderIOD> IOD_Registry::loaderIODs()
{
	// The caller gets a copy and runs the tests without the lock, so a test may itself use the
	// registry.
	std::lock_guard lock(registry().mutex);
	return registry().loaders;
}

std::vector<IOD_Registry::ContainerFactory> IOD_Registry::containerFactories()
{
	std::lock_guard lock(registry().mutex);
	return registry().containers;
}

std::vector<std::unique_ptr<Extension>> IOD_Registry::cloneDefaultExtensions()
{
	// `clone` runs with the lock held, so an extension's `clone` must not call back into the
	// registry: the mutex is not recursive.
	std::lock_guard lock(registry().mutex);
	std::vector<std::unique_ptr<Extension>> clones;
	for (const auto& e : registry().extensions)
		clones.push_back(e->clone());
	return clones;
}

std::vector<std::string> IOD_Registry::defaultExtensionNames()
{
	std::lock_guard lock(registry().mutex);
	std::vector<std::string> names;
	for (const auto& e : registry().extensions)
		names.push_back(e->name());
	return names;
}

std::vector<IOD_Registry::WriterIodFactory> IOD_Registry::writers()
{
	std::lock_guard lock(registry().mutex);
	return registry().writers;
}

// Copies and clones handed out earlier stay valid, since they share no storage with these lists.
void IOD_Registry::clear()
{
	std::lock_guard lock(registry().mutex);
	registry().loaders.clear();
	registry().containers.clear();
	registry().extensions.clear();
	registry().writers.clear();
	registry().handlers.clear();
}

}    // namespace Talvoren::Dicom
