#pragma once

#include "sdk/lib/FactoryRegistry.h"
#include "us/plugin/USAlgorithmControllerFactory.h"

#include <memory>

namespace Talvoren::US::Test {

/// The plug-in's panels offered through the platform's registry while it
/// lives, as in the application once the plug-in is loaded.
class RegisteredPanels
{
public:
	RegisteredPanels()
	{
		auto factory = std::make_unique<USAlgorithmControllerFactory>();
		m_factory = factory.get();
		FactoryRegistry::get().registerFactories(nullptr, std::move(factory));
	}
	~RegisteredPanels() { FactoryRegistry::get().removeAlgorithmControllerFactory(m_factory); }
	RegisteredPanels(const RegisteredPanels&) = delete;
	RegisteredPanels& operator=(const RegisteredPanels&) = delete;

private:
	const AlgorithmControllerFactory* m_factory = nullptr;
};

}    // namespace Talvoren::US::Test
