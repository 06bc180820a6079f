#pragma once

#include "sdk/lib/MemImage.h"
#include "us/sweep/FrameGeometry.h"

#include <memory>

namespace Talvoren::US {

/// One frame out of per-frame processing, owned by the caller.
struct ProcessedFrame
{
	/// The processed frame.
	std::unique_ptr<MemImage> image;
	/// The fan as it lies in that frame.
	std::unique_ptr<FrameGeometry> frameGeometry;
};

}    // namespace Talvoren::US
