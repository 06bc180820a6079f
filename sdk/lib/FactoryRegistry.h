#pragma once

#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/DataAnnotationFactory.h"

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {

/// The process-wide registry of the factories every library hands over. It
/// owns them for the rest of the process and answers the host's questions
/// across all of them: which algorithms exist, which fit the selected data,
/// and new algorithms and panels.
///
/// Factories are searched in registration order, except that a factory whose
/// `addAlgorithmFactoryToFront` is true goes before those already present.
class FactoryRegistry
{
public:
	static FactoryRegistry& get();

	FactoryRegistry();
	~FactoryRegistry();
	FactoryRegistry(const FactoryRegistry&) = delete;
	FactoryRegistry& operator=(const FactoryRegistry&) = delete;

	/// Takes over the factories of one library; any of them may be null.
	void registerFactories(std::unique_ptr<AlgorithmFactory> algorithms, std::unique_ptr<AlgorithmControllerFactory> controllers,
		std::unique_ptr<DataAnnotationFactory> annotations = nullptr);

	/// Removes a factory and hands it back (null when it is not registered).
	std::unique_ptr<AlgorithmFactory> removeAlgorithmFactory(const AlgorithmFactory* factory);
	std::unique_ptr<AlgorithmControllerFactory> removeAlgorithmControllerFactory(const AlgorithmControllerFactory* factory);

	std::vector<AlgorithmFactory*> getAlgorithmFactories() const;
	std::vector<AlgorithmControllerFactory*> getAlgorithmControllerFactories() const;
	std::vector<DataAnnotationFactory*> getDataAnnotationFactories() const;

	/// A new algorithm of the id from the first factory that knows it, or null.
	std::unique_ptr<Algorithm> instantiateAlgorithm(const std::string& id, const DataList& data) const;
	std::unique_ptr<IoAlgorithm> instantiateIoAlgorithm(const std::string& id, const DataList& data) const;

	/// The descriptor of an id from the first factory that knows it.
	std::optional<AlgorithmFactory::Descriptor> algorithmDescriptor(const std::string& id) const;
	/// The descriptors of every factory, factory by factory in registry order.
	std::vector<AlgorithmFactory::Descriptor> algorithmDescriptors() const;
	std::vector<AlgorithmFactory::Descriptor> compatibleDescriptors(const DataList& data) const;
	std::vector<AlgorithmFactory::Descriptor> compatibleIoDescriptors(const std::filesystem::path& location) const;

	/// A panel for the algorithm from the first controller factory that has one, or null.
	std::unique_ptr<AlgorithmController> createAlgorithmController(Algorithm* algorithm) const;

private:
	mutable std::recursive_mutex m_mutex;
	std::vector<std::unique_ptr<AlgorithmFactory>> m_algorithmFactories;
	std::vector<std::unique_ptr<AlgorithmControllerFactory>> m_controllerFactories;
	std::vector<std::unique_ptr<DataAnnotationFactory>> m_annotationFactories;
};

}    // namespace Talvoren
