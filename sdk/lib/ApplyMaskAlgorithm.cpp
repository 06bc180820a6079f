/*
 * Masks frames one by one, either in the caller's set or in a clone of it. `compute` checks the
 * mask once and then each frame's size, and leaves the pixel work to maskImage, which relies on
 * those checks for its indices. The clone is kept until `takeOutput` moves it out, so `compute`
 * has to run first.
 */
#include "sdk/lib/ApplyMaskAlgorithm.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"

#include <cstring>

namespace Talvoren {

namespace {

// Zeroes the masked pixels of one image, whatever its value type: a value of
// every supported type is all zero bytes when it is 0.
void maskImage(MemImage& image, const MemImage& mask, bool invert, bool allChannels, bool keptAtLeastOne)
{
	const std::size_t valueBytes = image.typeSize();
	const std::size_t channels = static_cast<std::size_t>(image.channels());
	// Number of bytes cleared per pixel: with 2-byte values and 3 channels, 6 for all channels or
	// 2 for the first alone.
	const std::size_t bytes = allChannels ? valueBytes * channels : valueBytes;
	auto* data = static_cast<std::uint8_t*>(image.data());
	for (int z = 0; z < image.slices(); ++z)
	{
		// A mask with one slice applies to every slice of the image; otherwise the slice counts
		// are equal and slices pair up.
		const int mz = mask.slices() == image.slices() ? z : 0;
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x)
			{
				// Without `invert` a mask value of 0 clears the pixel and 5 keeps it; with
				// `invert` 0 keeps it and 5 clears it.
				const bool outside = (mask.valueAsDouble(x, y, mz) == 0.0) != invert;
				if (outside)
					std::memset(data + image.index(x, y, z) * valueBytes, 0, bytes);
				else if (keptAtLeastOne)
					for (int c = 0; c < image.channels(); ++c)
						if (image.valueAsDouble(x, y, z, c) < 1.0)
							image.setValueFromDouble(1.0, x, y, z, c);
			}
	}
}

}    // namespace

ApplyMaskAlgorithm::ApplyMaskAlgorithm(SharedImageSet& images, const MemImage& mask)
	: m_images(images)
	, m_mask(mask)
{
}

ApplyMaskAlgorithm::~ApplyMaskAlgorithm() = default;

void ApplyMaskAlgorithm::compute()
{
	// Drops the result of an earlier run, so that a refused mask leaves nothing old to hand out.
	m_output.reset();
	if (m_mask.channels() != 1)
	{
		setStatus(IncompleteInput, "the mask has " + std::to_string(m_mask.channels()) + " channels; a mask has one");
		return;
	}
	// The whole set is cloned, so frames skipped below are still in the output, with their pixels
	// unmasked.
	std::unique_ptr<SharedImageSet> copy = createNewImages ? m_images.clone() : nullptr;
	SharedImageSet& target = copy ? *copy : m_images;
	bool skipped = false;
	for (int i = 0; i < target.size(); ++i)
	{
		SharedImage* frame = target.get(i);
		// A frame that is null or gives no memory image counts as skipped, like one of the wrong
		// size.
		MemImage* image = frame ? frame->mem() : nullptr;
		if (!image || image->width() != m_mask.width() || image->height() != m_mask.height() ||
			(m_mask.slices() != 1 && m_mask.slices() != image->slices()))
		{
			skipped = true;
			continue;
		}
		maskImage(*image, m_mask, invertMask, applyToAllChannels, keptPixelsAtLeastOne);
		frame->setDirtyMem();
	}
	// This is null after a run in place, and `takeOutput` then returns an empty list.
	m_output = std::move(copy);
	setStatus(skipped ? InvalidInput : Success);
}

OwningDataList ApplyMaskAlgorithm::takeOutput()
{
	OwningDataList list;
	// The set is moved out, so a second call without a new run returns an empty list.
	if (m_output)
		list.add(std::move(m_output));
	return list;
}

}    // namespace Talvoren
