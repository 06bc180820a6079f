/*
 * Keeps the factories that libraries register and answers questions by asking them in list order.
 * Lookups by id stop at the first factory that answers, while the descriptor lists join the
 * answers of every factory. Query methods copy raw pointers under the lock and then call the
 * factories without taking it themselves. Such a copy does not keep a factory alive, so one that
 * was removed must not be destroyed while a query may still use it.
 */
#include "sdk/lib/FactoryRegistry.h"

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"

#include <algorithm>

namespace Talvoren {

FactoryRegistry& FactoryRegistry::get()
{
	// Built on the first call, which the language makes thread-safe, and destroyed at process exit
	// together with the factories it still owns.
	static FactoryRegistry registry;
	return registry;
}

FactoryRegistry::FactoryRegistry() = default;
FactoryRegistry::~FactoryRegistry() = default;

void FactoryRegistry::registerFactories(std::unique_ptr<AlgorithmFactory> algorithms, std::unique_ptr<AlgorithmControllerFactory> controllers,
	std::unique_ptr<DataAnnotationFactory> annotations)
{
	// The mutex has to be recursive: the duplicate check below reaches getAlgorithmFactories
	// through algorithmDescriptor, which locks it again on this thread.
	std::lock_guard lock(m_mutex);
	if (algorithms)
	{
		// This check must come before the insertion, since afterwards the new factory would find
		// its own ids. A duplicate is only logged; the factory is added either way.
		for (const std::string& id : algorithms->registeredIds())
			if (auto present = algorithmDescriptor(id))
				Log::logf(Log::Warning, "FactoryRegistry", "The algorithm id {} of the factory \"{}\" is already registered; the earlier one keeps it.",
					id, algorithms->name());
		// Of two factories that both ask for the front, the one registered later ends up first.
		if (algorithms->addAlgorithmFactoryToFront())
			m_algorithmFactories.insert(m_algorithmFactories.begin(), std::move(algorithms));
		else
			m_algorithmFactories.push_back(std::move(algorithms));
	}
	if (controllers)
		m_controllerFactories.push_back(std::move(controllers));
	if (annotations)
		m_annotationFactories.push_back(std::move(annotations));
}

namespace {

// Matches by address and passes ownership to the caller. A null item finds nothing, because
// registerFactories stores no null pointers.
template <typename T>
std::unique_ptr<T> removeFrom(std::vector<std::unique_ptr<T>>& list, const T* item)
{
	auto it = std::find_if(list.begin(), list.end(), [&](const auto& p) { return p.get() == item; });
	if (it == list.end())
		return nullptr;
	// The pointer is moved out first; erasing the entry while it still owned the factory would
	// destroy it.
	std::unique_ptr<T> removed = std::move(*it);
	list.erase(it);
	return removed;
}

// Keeps the list order, on which the first-match lookups depend. Ownership stays with the list.
template <typename T>
std::vector<T*> pointers(const std::vector<std::unique_ptr<T>>& list)
{
	std::vector<T*> result;
	for (const auto& p : list)
		result.push_back(p.get());
	return result;
}

}    // namespace

std::unique_ptr<AlgorithmFactory> FactoryRegistry::removeAlgorithmFactory(const AlgorithmFactory* factory)
{
	std::lock_guard lock(m_mutex);
	return removeFrom(m_algorithmFactories, factory);
}

std::unique_ptr<AlgorithmControllerFactory> FactoryRegistry::removeAlgorithmControllerFactory(const AlgorithmControllerFactory* factory)
{
	std::lock_guard lock(m_mutex);
	return removeFrom(m_controllerFactories, factory);
}

std::vector<AlgorithmFactory*> FactoryRegistry::getAlgorithmFactories() const
{
	std::lock_guard lock(m_mutex);
	return pointers(m_algorithmFactories);
}

std::vector<AlgorithmControllerFactory*> FactoryRegistry::getAlgorithmControllerFactories() const
{
	std::lock_guard lock(m_mutex);
	return pointers(m_controllerFactories);
}

std::vector<DataAnnotationFactory*> FactoryRegistry::getDataAnnotationFactories() const
{
	std::lock_guard lock(m_mutex);
	return pointers(m_annotationFactories);
}

std::optional<AlgorithmFactory::Descriptor> FactoryRegistry::algorithmDescriptor(const std::string& id) const
{
	for (const AlgorithmFactory* factory : getAlgorithmFactories())
		if (auto descriptor = factory->algorithmDescriptor(id))
			return descriptor;
	return std::nullopt;
}

std::unique_ptr<Algorithm> FactoryRegistry::instantiateAlgorithm(const std::string& id, const DataList& data) const
{
	// Creation runs plug-in code that may itself ask the registry, so no lock
	// is held while it runs.
	if (auto descriptor = algorithmDescriptor(id))
		return descriptor->create(data);
	return nullptr;
}

// The first factory that knows the id decides: if its creation yields null, no later factory is
// tried.
std::unique_ptr<IoAlgorithm> FactoryRegistry::instantiateIoAlgorithm(const std::string& id, const DataList& data) const
{
	for (const AlgorithmFactory* factory : getAlgorithmFactories())
		if (factory->algorithmDescriptor(id, true))
			return factory->instantiateIoAlgorithm(id, data);
	return nullptr;
}

std::vector<AlgorithmFactory::Descriptor> FactoryRegistry::algorithmDescriptors() const
{
	std::vector<AlgorithmFactory::Descriptor> result;
	// An id known to two factories appears twice here, although a lookup by id returns only the
	// first.
	for (const AlgorithmFactory* factory : getAlgorithmFactories())
		for (auto& d : factory->algorithmDescriptors())
			result.push_back(std::move(d));
	return result;
}

std::vector<AlgorithmFactory::Descriptor> FactoryRegistry::compatibleDescriptors(const DataList& data) const
{
	std::vector<AlgorithmFactory::Descriptor> result;
	for (const AlgorithmFactory* factory : getAlgorithmFactories())
		for (auto& d : factory->compatibleDescriptors(data))
			result.push_back(std::move(d));
	return result;
}

std::vector<AlgorithmFactory::Descriptor> FactoryRegistry::compatibleIoDescriptors(const std::filesystem::path& location) const
{
	std::vector<AlgorithmFactory::Descriptor> result;
	for (const AlgorithmFactory* factory : getAlgorithmFactories())
		for (auto& d : factory->compatibleIoDescriptors(location))
			result.push_back(std::move(d));
	return result;
}

std::unique_ptr<AlgorithmController> FactoryRegistry::createAlgorithmController(Algorithm* algorithm) const
{
	if (!algorithm)
		return nullptr;
	// Unlike the lookup by id, a null result here passes the question on to the next factory.
	for (const AlgorithmControllerFactory* factory : getAlgorithmControllerFactories())
		if (auto controller = factory->create(algorithm))
			return controller;
	return nullptr;
}

}    // namespace Talvoren
