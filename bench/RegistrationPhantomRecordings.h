#pragma once

// The phantom recordings the registration benchmarks share, each made once
// per process.

#include "tools/phantom/FreehandRecording.h"

#include <cstdint>
#include <map>
#include <memory>
#include <tuple>

namespace Talvoren::Bench {

/// The recording of `frames` frames `width` pixels wide (0: the probe's own
/// 0.3 mm pixels) of the phantom with a bone relief `relief` mm high (0: the
/// plane bone of the tool's default phantom), made once.
inline const Tools::FreehandRecording& recording(int frames = 20, int width = 128, int relief = 0)
{
	static std::map<std::tuple<int, int, int>, std::unique_ptr<Tools::FreehandRecording>> made;
	std::unique_ptr<Tools::FreehandRecording>& r = made[{frames, width, relief}];
	if (!r)
	{
		Tools::FreehandRecording::Settings settings;
		settings.frames = frames;
		settings.frameWidth = width;
		settings.phantom.boneRelief = double(relief);
		r = std::make_unique<Tools::FreehandRecording>(settings);
	}
	return *r;
}

// The recording the tilt, initialisation and learned-start cases share:
// 40 frames 128 pixels wide of the phantom drawn with `seed`.
inline Tools::FreehandRecording::Settings fortyFrameRecording(std::int64_t seed)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 40;
	settings.frameWidth = 128;
	settings.seed = std::uint64_t(seed);
	return settings;
}

}    // namespace Talvoren::Bench
