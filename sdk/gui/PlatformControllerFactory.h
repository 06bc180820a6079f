#pragma once

#include "sdk/gui/ControllerBindings.h"
#include "sdk/lib/AlgorithmControllerFactory.h"

#include <vector>

namespace Talvoren {

/// The panels of the platform's own algorithms (a descriptor registration
/// gets a `DescriptorsRegistrationController`), offered to plug-in panels
/// that ask the registry for the panel of a platform algorithm they hold.
/// Built from matchers like the plug-ins' factories, tried in order.
/// Applications install it once with `install`; every main window does.
class PlatformControllerFactory
    : public AlgorithmControllerFactory
    , public ControllerBindings
{
public:
	PlatformControllerFactory();
	~PlatformControllerFactory() override;

	std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const override;

	/// Hands a factory to the registry the first time it is called in the process.
	static void install();

private:
	std::vector<Matcher> m_matchers;
};

}    // namespace Talvoren
