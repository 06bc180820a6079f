/*
 * Loads the ultrasound display settings when an object is built and writes back, when it is
 * destroyed, what that object changed or what the store still lacks. A snapshot taken right after
 * loading decides what counts as a change. The migration relies on this lifetime: it assigns the
 * render mode to a short-lived object and leaves the storing to the destructor.
 */
#include "us/settings/USPluginSettings.h"

#include "sdk/core/GlobalSettings.h"
#include "sdk/core/Platform.h"
#include "sdk/core/PropertiesDetail.h"
#include "sdk/core/SettingsMigration.h"

#include <fstream>
#include <sstream>

namespace Talvoren::US {

USPluginSettings::USPluginSettings()
{
	sweep3dRenderMode.setLabel("Sweep Render Mode in 3D View");
	sweep3dRenderMode.setParamType(PropertiesDetail::Enumeration);
	// The positions in this list follow the numbers of Sweep3dRenderMode, so the two have to
	// change together.
	sweep3dRenderMode.setAttribute("values", "Simple, Mask Zero Pixels, Transfer Function");
	mprLinkMode.setLabel("Sweep MPR Link Mode");
	mprLinkMode.setParamType(PropertiesDetail::Enumeration);
	mprLinkMode.setAttribute("values", "US Sweep-Centered, Anatomical Plane-Centered");
	enableScanlineScrolling.setLabel("Enable Scan-line Scrolling");
	rulerOnRightSide.setLabel("Draw ruler on Right Side");

	GlobalSettings::load(settingsGroupName(), *this);
	// Taken after the load: a snapshot of the defaults would make a loaded value that differs from
	// them look like a change.
	Configurable::configuration(&m_loaded);
}

USPluginSettings::~USPluginSettings()
{
	store();
}

std::string USPluginSettings::settingsGroupName()
{
	std::string name = Platform::demangleTypeName(typeid(USPluginSettings));
	return name.empty() ? std::string(typeid(USPluginSettings).name()) : name;
}

void USPluginSettings::configuration(Properties* properties) const
{
	if (!properties)
		return;
	Configurable::configuration(properties);
	properties->setAttributes({{"label", "Ultrasound"}});
}

void USPluginSettings::store() const
{
	const std::string key = settingsGroupName();
	// Read afresh instead of reusing the loaded state. If another object has stored
	// rulerOnRightSide = true since and this one changed only mprLinkMode, just mprLinkMode is
	// overwritten and the ruler stays on the right.
	Properties stored = GlobalSettings::group(key).value_or(Properties(key));
	Properties now;
	Configurable::configuration(&now);
	bool changed = false;
	for (const ParameterBase* parameter : parameters())
	{
		const std::string& name = parameter->key();
		if (stored.hasParam(name) && now.paramText(name) == m_loaded.paramText(name))
			continue;
		parameter->configuration(&stored);
		changed = true;
	}
	if (changed)
		GlobalSettings::setGroup(key, stored);
}

namespace {

/// The older Qt settings group, read as the platform's migration reads it.
std::optional<std::map<std::string, std::string>> legacyGroup(const std::string& group)
{
	std::ifstream file(SettingsMigration::qtSettingsFile().str(), std::ios::binary);
	if (!file)
		return std::nullopt;
	std::ostringstream text;
	text << file.rdbuf();
	return SettingsMigration::readQtGroup(text.str(), group);
}

}    // namespace

void migrateLegacySettings()
{
	const std::string key = USPluginSettings::settingsGroupName();
	if (SettingsMigration::version(key) >= 1)
		return;

	Properties current;
	{
		// The inner scope makes this object store and go away before the migration starts.
		USPluginSettings settings;
		settings.configuration(&current);
	}
	if (!SettingsMigration::migrateQt("Ultrasound", key, current))
		return;

	const auto old = legacyGroup("Ultrasound");
	// Built after the migration so that it loads the values stored by then; its destructor saves
	// the mode assigned below.
	USPluginSettings settings;
	if (!old)
		return;
	auto mode = old->find("sweep3dRenderMode");
	auto mask = old->find("maskZeroPixels");
	if (mode == old->end() || mask == old->end())
		return;
	long long oldMode = 0;
	bool oldMask = false;
	// The old number cannot be carried over as it is: old mode 1 meant the transfer function,
	// which is 2 now, while 1 now means masking. Old mode 0 with the mask set becomes 1. Other old
	// numbers leave the loaded mode alone.
	if (!PropertiesDetail::parseInteger(mode->second, oldMode) || !PropertiesDetail::parseBool(mask->second, oldMask))
		return;
	// The older versions kept masking as a flag beside a two-valued mode.
	if (oldMode == 0)
		settings.sweep3dRenderMode = oldMask ? Sweep3dRenderMode::MaskZeroPixels : Sweep3dRenderMode::Simple;
	else if (oldMode == 1)
		settings.sweep3dRenderMode = Sweep3dRenderMode::TransferFunction;
}

}    // namespace Talvoren::US
