#pragma once

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <memory>

namespace Talvoren::Test {

/// Puts each image of `set` behind a reader that makes its pixels only when
/// first asked for, as the window leaves a file's frames in the file until a
/// view takes them (or as a volume compounded in the window lies on the GPU
/// alone): the layouts and poses stay. The count grows at each read.
inline std::shared_ptr<int> leavePixelsUnread(SharedImageSet& set)
{
	auto reads = std::make_shared<int>(0);
	for (int i = 0; i < set.size(); ++i)
	{
		std::shared_ptr<const MemImage> pixels(set.mem(i)->clone());
		auto image = std::make_shared<SharedImage>(pixels->descriptor(), [pixels, reads] {
			++*reads;
			return pixels->clone();
		});
		image->setMatrix(set.get(i)->matrix());
		set.replace(i, image);
	}
	return reads;
}

}    // namespace Talvoren::Test
