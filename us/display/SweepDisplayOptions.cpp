/*
 * Builds, copies and compares the display parameters of one sweep. Construction works in layers:
 * the in-class defaults come first, then the plug-in setting for the 3D render mode, then the
 * flags found in the sweep's properties. Copying goes through the assignment operator, which
 * passes on plain values, so each parameter stays tied to its own component.
 */
#include "us/display/SweepDisplayOptions.h"

#include "us/settings/USPluginSettings.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

SweepDisplayOptions::SweepDisplayOptions()
{
	const USPluginSettings settings;
	renderMode3d = settings.sweep3dRenderMode.value();
}

SweepDisplayOptions::SweepDisplayOptions(const UltrasoundSweep& sweep) : SweepDisplayOptions()
{
	const Properties& flags = sweep.properties();
	bool value = false;
	if (flags.param("linkMPR", value))
		linkMPR = value;
	// One flag drives two switches, inverted: hide3D = true gives showInMPR = false and showIn3d =
	// false.
	if (flags.param("hide3D", value))
	{
		showInMPR = !value;
		showIn3d = !value;
	}
	if (flags.param("rulerVisible", value))
		rulerVisible = value;
}

SweepDisplayOptions::SweepDisplayOptions(const SweepDisplayOptions& other) : DataComponent<SweepDisplayOptions>()
{
	*this = other;
}

SweepDisplayOptions& SweepDisplayOptions::operator=(const SweepDisplayOptions& other)
{
	if (this == &other)
		return *this;
	linkMPR = other.linkMPR.value();
	showInMPR = other.showInMPR.value();
	showIn3d = other.showIn3d.value();
	renderMode3d = other.renderMode3d.value();
	rulerVisible = other.rulerVisible.value();
	return *this;
}

SweepDisplayOptions::~SweepDisplayOptions() = default;

bool SweepDisplayOptions::operator==(const SweepDisplayOptions& other) const
{
	return linkMPR.value() == other.linkMPR.value() && showInMPR.value() == other.showInMPR.value() &&
	       showIn3d.value() == other.showIn3d.value() && renderMode3d.value() == other.renderMode3d.value() &&
	       rulerVisible.value() == other.rulerVisible.value();
}

}    // namespace Talvoren::US
