#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "us/settings/Sweep3dRenderMode.h"

#include <string>

namespace Talvoren::US {

/// The plug-in's global display settings, shown on the "Ultrasound" page of
/// the host's settings dialog and read by the sweep display. The plug-in owns
/// them (it adds the page and runs the migration); they live below the
/// subsystems so that the display code reads them without knowing the plug-in.
///
/// Short-lived by design: construction loads the stored values, destruction
/// stores. Only what this instance changed, and values not stored yet, are
/// written back, so an instance that merely read the settings never undoes a
/// change another instance stored meanwhile.
class USPluginSettings : public Configurable
{
public:
	USPluginSettings();
	USPluginSettings(const USPluginSettings& other) = default;
	USPluginSettings& operator=(const USPluginSettings& other) = default;
	~USPluginSettings() override;

	/// Writes the four settings and labels the block "Ultrasound"; a null block does nothing.
	void configuration(Properties* properties) const override;

	/// The key the settings are stored under: the class's qualified name.
	static std::string settingsGroupName();

	Parameter<Sweep3dRenderMode> sweep3dRenderMode{"sweep3dRenderMode", Sweep3dRenderMode::Simple, this};
	/// 0 centred on the sweep, 1 centred on the anatomical plane.
	Parameter<int> mprLinkMode{"mprLinkMode", 0, this};
	Parameter<bool> enableScanlineScrolling{"enableScanlineScrolling", true, this};
	Parameter<bool> rulerOnRightSide{"rulerOnRightSide", false, this};

private:
	void store() const;

	/// The values as loaded (or copied), to tell what this instance changed.
	Properties m_loaded;
};

/// Brings the settings of older versions over, once per settings store: the
/// older pair of 3D render mode and zero-pixel masking becomes the one render
/// mode. Later runs find the recorded version and do nothing.
void migrateLegacySettings();

}    // namespace Talvoren::US
