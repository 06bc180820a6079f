/*
 * Reads four frame settings from a property set and writes them back with the labels and
 * attributes a panel shows. Both directions use `maxSkip`, so the limit shown is the limit
 * enforced.
 */
#include "us/io/FreehandFrameOptions.h"

#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"

#include <fmt/format.h>
#include <string>

#include <algorithm>

namespace Talvoren::US::FreehandFrameOptions
{

namespace
{
/// The most frames skipped between two kept ones that the panels offer.
constexpr int maxSkip = 999;
}

void configure(const Properties& p, int& skip, bool& downsample, bool& flip, bool& crop)
{
	// Read into a local, so that a refused value leaves the caller's `skip` as it was: -3 is
	// reported and becomes 0, 999 is taken, 1000 is refused.
	int frames = skip;
	if (p.param("skip", frames))
	{
		// A negative count is taken as 0, and said so; one beyond the
		// range offered is refused.
		if (frames < 0)
		{
			SettingRefusals::clamp("US.FreehandUS", "skip", std::to_string(frames), "0", "it must be at least 0", SettingRefusals::AnyData);
			frames = 0;
		}
		if (frames > maxSkip)
			SettingRefusals::refuse("US.FreehandUS", "skip", std::to_string(frames), fmt::format("it must lie between 0 and {}", maxSkip),
				SettingRefusals::AnyData);
		else
			skip = frames;
	}
	// The flags have no range to check, so they are read straight into the caller's variables.
	p.param("downsample", downsample);
	p.param("flip", flip);
	p.param("crop", crop);
}

void describe(Properties& p, int skip, bool downsample, bool flip, bool crop)
{
	p.setParam("skip", skip, 0);
	p.setParamType("skip", 3);
	p.setParamAttributes("skip", fmt::format("label: 'Number of Frames to skip', useroption: r, min: 0, max: {}", maxSkip));
	p.setParam("downsample", downsample, false);
	p.setParamType("downsample", 2);
	p.setParamAttributes("downsample", "label: 'Downsample images', useroption: r");
	p.setParam("flip", flip, true);
	p.setParamType("flip", 2);
	p.setParamAttributes("flip", "label: 'Flip images vertically', useroption: r");
	p.setParam("crop", crop, false);
	p.setParamType("crop", 2);
	p.setParamAttributes("crop", "label: 'Crop images', useroption: r");
}

}    // namespace Talvoren::US::FreehandFrameOptions
