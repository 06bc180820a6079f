/*
 * Fills the masked-out pixels of an image with the mean of known pixels around them, one slice at
 * a time. compute checks the mask against the image, picks either the image's own memory or a
 * clone as target, turns the mask into a byte map per slice and hands both to fillSlice. That
 * helper repeats passes over the remaining holes, growing the known area inwards from the rim.
 * takeResult then hands out the clone, if there is one.
 */
#include "sdk/lib/ImageInpaintingAlgorithm.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImage.h"

#include <algorithm>
#include <vector>

namespace Talvoren {

namespace {

// Fills one slice; `known` marks the pixels whose values may be read.
void fillSlice(MemImage& image, int z, std::vector<std::uint8_t>& known, int radius)
{
	// Radius 1 on a row known, hole, hole, hole, known takes two passes: the outer holes fill
	// first, the middle one from them.
	const int w = image.width(), h = image.height(), channels = image.channels();
	std::vector<double> sums(static_cast<std::size_t>(channels));
	std::vector<std::pair<int, int>> holes;
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			if (!known[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)])
				holes.emplace_back(x, y);
	std::vector<std::pair<int, int>> filled;
	while (!holes.empty())
	{
		std::vector<std::pair<int, int>> remaining;
		filled.clear();
		for (const auto& [x, y] : holes)
		{
			std::fill(sums.begin(), sums.end(), 0.0);
			int count = 0;
			// The window is clipped at the image border: radius 4 at x = 2 in a wide image reads
			// columns 0 to 6. Dividing by count rather than by the window area keeps the mean
			// right there.
			for (int v = std::max(0, y - radius); v <= std::min(h - 1, y + radius); ++v)
				for (int u = std::max(0, x - radius); u <= std::min(w - 1, x + radius); ++u)
				{
					if (!known[static_cast<std::size_t>(v) * static_cast<std::size_t>(w) + static_cast<std::size_t>(u)])
						continue;
					++count;
					for (int c = 0; c < channels; ++c)
						sums[static_cast<std::size_t>(c)] += image.valueAsDouble(u, v, z, c);
				}
			if (count == 0)
			{
				remaining.emplace_back(x, y);
				continue;
			}
			for (int c = 0; c < channels; ++c)
				image.setValueFromDouble(sums[static_cast<std::size_t>(c)] / count, x, y, z, c);
			filled.emplace_back(x, y);
		}
		// A pass that fills nothing finds an image without known pixels.
		if (filled.empty())
			return;
		// Pixels filled in this pass serve the next one, not this one, so the
		// result does not depend on the order of the holes.
		for (const auto& [x, y] : filled)
			known[static_cast<std::size_t>(y) * static_cast<std::size_t>(w) + static_cast<std::size_t>(x)] = 1;
		// Every pass that gets here filled at least one hole, so the list shrinks and the loop
		// ends.
		holes = std::move(remaining);
	}
}

}    // namespace

ImageInpaintingAlgorithm::ImageInpaintingAlgorithm(SharedImage& image, const MemImage& mask)
	: m_image(image)
	, m_mask(mask)
{
}

ImageInpaintingAlgorithm::~ImageInpaintingAlgorithm() = default;

void ImageInpaintingAlgorithm::setKernelSize(int size)
{
	// An odd size centres the window on the pixel: 8 becomes 9, radius 4. The minimum of 3 keeps
	// the radius at 1 or more, without which a hole would see only itself.
	m_kernelSize = std::max(3, size % 2 == 0 ? size + 1 : size);
}

void ImageInpaintingAlgorithm::compute()
{
	// Dropped first, so a run that fails leaves no result of an earlier one behind.
	m_result.reset();
	MemImage* source = m_image.mem();
	if (!source)
	{
		setStatus(IncompleteInput, "the image has no pixels in memory to fill");
		return;
	}
	if (m_mask.channels() != 1 || m_mask.width() != source->width() || m_mask.height() != source->height() ||
		(m_mask.slices() != 1 && m_mask.slices() != source->slices()))
	{
		setStatus(InvalidInput, "the mask must have one channel and the image's width and height (and one slice or as many as the image)");
		return;
	}
	// A null copy means in place; it also leaves m_result null at the end.
	std::unique_ptr<MemImage> copy = m_inPlace ? nullptr : source->clone();
	MemImage& target = copy ? *copy : *source;
	const std::size_t pixels = static_cast<std::size_t>(target.width()) * static_cast<std::size_t>(target.height());
	// One buffer serves all slices; fillSlice sets entries to 1, so it is rewritten from the mask
	// for each slice.
	std::vector<std::uint8_t> known(pixels);
	for (int z = 0; z < target.slices(); ++z)
	{
		// A one-slice mask applies to each slice of the image.
		const int mz = m_mask.slices() == 1 ? 0 : z;
		for (int y = 0; y < target.height(); ++y)
			for (int x = 0; x < target.width(); ++x)
				known[static_cast<std::size_t>(y) * static_cast<std::size_t>(target.width()) + static_cast<std::size_t>(x)] =
					m_mask.valueAsDouble(x, y, mz) != 0.0 ? 1 : 0;
		fillSlice(target, z, known, m_kernelSize / 2);
	}
	if (m_inPlace)
		m_image.setDirtyMem();
	m_result = std::move(copy);
	setStatus(Success);
}

std::unique_ptr<MemImage> ImageInpaintingAlgorithm::takeResult()
{
	// The move leaves m_result null, so a second call without a new run returns null.
	return std::move(m_result);
}

}    // namespace Talvoren
