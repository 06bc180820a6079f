/*
 * Builds a label map frame by frame from an image set, each frame keeping its image's descriptor
 * but for pixel type and channels.
 */
#include "sdk/seg/Seg.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"

namespace Talvoren::Seg {

std::unique_ptr<SharedImageSet> createCompatibleLabelMap(const SharedImageSet& image)
{
	if (image.empty())
		return nullptr;
	auto labels = std::make_unique<SharedImageSet>();
	for (int i = 0; i < image.size(); ++i)
	{
		ImageDescriptor descriptor = image.img(i)->descriptor();
		descriptor.setPixelType(5121);
		descriptor.setChannels(1);
		labels->add(std::shared_ptr<MemImage>(MemImage::create(descriptor)));
		labels->setMatrix(image.matrix(i), i);
		if (image.hasTimestamps())
			labels->setTimestamp(image.timestamp(i), i);
	}
	labels->setModality(Data::Label);
	// Done after the loop, when the frame that the focus index names already exists.
	Selection selection = labels->selection();
	selection.setFocus(image.focus());
	labels->setSelection(selection);
	return labels;
}

}    // namespace Talvoren::Seg
