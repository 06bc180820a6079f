#pragma once

#include "sdk/lib/TalvorenLibPlugin.h"

#include <memory>

#include <string>
#include <vector>

namespace Talvoren {
class Repository_TalvorenUS;
class Repository_TalvorenUSModels;
}    // namespace Talvoren

namespace Talvoren::US {

/// The ultrasound plug-in as the host sees it: its identity, the plug-ins it
/// needs first, and `init`, the one place where it registers itself with the
/// platform. Creating the object registers nothing.
class USPlugin : public TalvorenLibPlugin
{
public:
	USPlugin();
	~USPlugin() override;

	std::string author() const override;
	std::string description() const override;
	std::vector<std::string> dependencies() const override;

	/// "Talvoren.US", usable before any plug-in object exists.
	static const char* id();

protected:
	/// Registers, in this order: the controller and algorithm factories
	/// (whose construction registers the algorithms and the sweep block of
	/// the native data file), the migration of older settings and the
	/// "Ultrasound" settings page, the resource repositories (GPU program
	/// sources, then models), the data components of sweeps, and the
	/// outline of a sweep frame's fan for hosts without views.
	Status init() override;

private:
	// Kept for the plug-in's life; withdrawn from the resource layer before
	// they are deleted, models first.
	std::unique_ptr<Repository_TalvorenUS> m_shaderRepository;
	std::unique_ptr<Repository_TalvorenUSModels> m_modelsRepository;
	int m_fanOutlineHandle = 0;    // in the FrameOutlineRegistry; 0: none
	bool m_displayRegistered = false;    // the sweep display handler and slice renderer
};

}    // namespace Talvoren::US
