#include "us/io/FreehandFrameOptions.h"

#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"

#include <string>

#include <algorithm>

namespace Talvoren::US::FreehandFrameOptions
{

void configure(const Properties& p, int& skip, bool& downsample, bool& flip, bool& crop)
{
	p.param("skip", skip);
	p.param("downsample", downsample);
	p.param("flip", flip);
	p.param("crop", crop);
	// A negative count is taken as 0, and said so.
	if (skip < 0)
	{
		SettingRefusals::clamp("US.FreehandUS", "skip", std::to_string(skip), "0", "it must be at least 0");
		skip = 0;
	}
}

void describe(Properties& p, int skip, bool downsample, bool flip, bool crop)
{
	p.setParam("skip", skip, 0);
	p.setParamType("skip", 3);
	p.setParamAttributes("skip", "label: 'Number of Frames to skip', useroption: r, min: 0, max: 999");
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
