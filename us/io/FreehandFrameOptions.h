#pragma once

namespace Talvoren
{
class Properties;
}

namespace Talvoren::US
{

/// The frame options that both freehand importers (files and recording
/// folders) offer under the same keys and labels: frames to skip,
/// downsampling, vertical flip and cropping.
namespace FreehandFrameOptions
{
	/// Reads the options present in `p`; a negative skip becomes 0 and one
	/// above 999 is refused, both said through `SettingRefusals`.
	void configure(const Properties& p, int& skip, bool& downsample, bool& flip, bool& crop);
	/// Writes the options with their types and panel attributes.
	void describe(Properties& p, int skip, bool downsample, bool flip, bool crop);
}

}    // namespace Talvoren::US
