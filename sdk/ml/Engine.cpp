/*
 * Holds the process-wide list of inference engines and answers lookups by name. Each static
 * function fetches the one registry, locks its mutex and then searches or changes the list.
 * Lookups hand out shared pointers, so an engine that is unregistered or replaced lives on while
 * someone still holds it.
 */
#include "sdk/ml/Engine.h"

#include "sdk/core/StringUtils.h"
#include "sdk/ml/OnnxEngine.h"
#include "sdk/ml/TorchEngine.h"

#include <algorithm>
#include <mutex>

namespace Talvoren::ML {

namespace {

struct Registry
{
	std::mutex mutex;
	std::vector<std::shared_ptr<Engine>> engines;    // in order of registration

	Registry()
	{
		engines.push_back(std::make_shared<TorchEngine>());
		engines.push_back(std::make_shared<OnnxEngine>());
	}

	// The caller must hold the mutex, and may use the iterator only while it does. Since name()
	// runs under this lock, an engine's name() must not call back into the registry.
	auto findLocked(std::string_view name)
	{
		return std::find_if(engines.begin(), engines.end(), [&](const auto& e) { return e->name() == name; });
	}
};

Registry& registry()
{
	static Registry* r = new Registry;    // never destroyed: models may be released at exit
	return *r;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b)
{
	return String::toLowerCopy(a) == String::toLowerCopy(b);
}

}    // namespace

Engine::~Engine() = default;

bool Engine::supportsDevice(ComputingDevice device) const
{
	return device != ComputingDevice::GPU;
}

bool Engine::registerEngine(std::shared_ptr<Engine> engine, bool replace)
{
	if (!engine)
		return false;
	auto& r = registry();
	std::lock_guard lock(r.mutex);
	auto it = r.findLocked(engine->name());
	if (it != r.engines.end())
	{
		if (!replace)
			return false;
		*it = std::move(engine);
		return true;
	}
	r.engines.push_back(std::move(engine));
	return true;
}

bool Engine::unregisterEngine(std::string_view name)
{
	auto& r = registry();
	std::lock_guard lock(r.mutex);
	auto it = r.findLocked(name);
	if (it == r.engines.end())
		return false;
	r.engines.erase(it);
	return true;
}

bool Engine::isRegistered(std::string_view name, bool caseSensitive, int device)
{
	// Checked before the cast to the enum: -1 or 3 gives false, while 0 to 2 pass.
	if (device < 0 || device > static_cast<int>(ComputingDevice::GPUIfAvailable))
		return false;
	auto& r = registry();
	std::lock_guard lock(r.mutex);
	// Scans all engines instead of using findLocked, because without case several names can match,
	// and one of them running on the device is enough.
	return std::any_of(r.engines.begin(), r.engines.end(), [&](const auto& e) {
		const std::string n = e->name();
		const bool sameName = caseSensitive ? n == name : equalsIgnoringCase(n, name);
		return sameName && e->supportsDevice(static_cast<ComputingDevice>(device));
	});
}

std::shared_ptr<Engine> Engine::find(std::string_view name)
{
	auto& r = registry();
	std::lock_guard lock(r.mutex);
	auto it = r.findLocked(name);
	return it == r.engines.end() ? nullptr : *it;
}

std::vector<std::string> Engine::registeredNames()
{
	auto& r = registry();
	std::lock_guard lock(r.mutex);
	std::vector<std::string> names;
	for (const auto& e : r.engines)
		names.push_back(e->name());
	return names;
}

}    // namespace Talvoren::ML
