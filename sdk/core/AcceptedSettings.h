#pragma once

#include "sdk/core/Configurable.h"
#include "sdk/core/Properties.h"

namespace Talvoren {

/// For a Configurable whose `configuration` leaves out settings that its
/// `configure` reads (settings used only in some mode, or written only when
/// set): it names them, so that help texts and the check for mistyped keys
/// list every setting the object takes. Derive from it beside Configurable.
class AcceptedSettings
{
public:
	virtual ~AcceptedSettings() = default;

	/// Adds the settings `configure` reads that `settings` (the
	/// configuration) lacks, with their current values.
	virtual void addSettingsBeyondConfiguration(Properties& settings) const = 0;

	/// Every setting `configure` of `object` reads, with its current value:
	/// the configuration and, when the object says so, the settings beyond it.
	static Properties of(const Configurable& object)
	{
		Properties settings = object.configurationProperties();
		if (const auto* more = dynamic_cast<const AcceptedSettings*>(&object))
			more->addSettingsBeyondConfiguration(settings);
		return settings;
	}
};

}    // namespace Talvoren
