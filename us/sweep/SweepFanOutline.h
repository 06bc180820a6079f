#pragma once

#include "sdk/lib/FrameOutlineRegistry.h"

#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

/// The fan of a sweep's frame, or of any image set carrying a
/// `FrameGeometryMetadata`, as outlines for hosts that show frames without a
/// display of their own (`FrameOutlineRegistry`).
class SweepFanOutline
{
public:
	/// The fan's edges in pixel coordinates of the frame; nothing for sets
	/// without a geometry or frames outside the set.
	static std::vector<FrameOutlineRegistry::Outline> outlines(const SharedImageSet& set, int frame);
};

}    // namespace Talvoren::US
