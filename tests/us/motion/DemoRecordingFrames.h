#pragma once
// The demo recording's frames at their true poses, for the tests and the
// benchmark of image-based motion estimation.
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tools/phantom/FreehandRecording.h"

#include <cstring>
#include <memory>
#include <vector>

namespace Talvoren::Test {

inline std::unique_ptr<SharedImageSet> demoRecordingFrames(const Tools::FreehandRecording& recording)
{
	auto set = std::make_unique<SharedImageSet>();
	const int width = recording.probe().width(), height = recording.probe().height();
	const double spacing = recording.probe().pixelSpacing();
	std::vector<std::vector<std::uint8_t>> pixels(static_cast<size_t>(recording.frames()));
	// Rendering the phantom is most of the time here.
#pragma omp parallel for schedule(dynamic)
	for (int i = 0; i < recording.frames(); ++i)
		pixels[size_t(i)] = recording.renderFrame(i);
	for (int i = 0; i < recording.frames(); ++i)
	{
		ImageDescriptor desc(5121, width, height, 1, 1);
		desc.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		std::memcpy(image->pointer(), pixels[size_t(i)].data(), pixels[size_t(i)].size());
		set->add(std::static_pointer_cast<MemImage>(image));
		set->setMatrix(recording.imageToWorld(i), i);
	}
	return set;
}

}    // namespace Talvoren::Test
