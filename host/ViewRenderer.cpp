#include "host/ViewRenderer.h"

#include "sdk/lib/AutoWindow.h"
#include "sdk/lib/FrameOutlineRegistry.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace Talvoren::Host {

namespace {

/// One slice through a memory image: which image axes run across and down,
/// and where the slice cuts the third axis.
struct SliceSpec
{
	int across;
	int down;
	int fixedAxis;
	int fixedIndex;
};

struct ValueMapping
{
	bool identity = true;
	double low = 0.0;
	double high = 255.0;

	uint8_t operator()(double v) const
	{
		if (!identity)
			v = high > low ? (v - low) / (high - low) * 255.0 : 0.0;
		return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
	}
};

Picture renderSlice(const MemImage& image, const SliceSpec& spec, const ValueMapping& mapping, int channels)
{
	const Eigen::Vector3i dims = image.descriptor().dimensions();
	const Eigen::Vector3d spacing = image.descriptor().spacing();
	// Square pixels in millimetres: the finer of the two spacings sets the size.
	const double step = std::max(std::min(spacing[spec.across], spacing[spec.down]), 1e-9);
	double across = dims[spec.across] * spacing[spec.across] / step;
	double down = dims[spec.down] * spacing[spec.down] / step;
	const double shrink = std::max({1.0, across / ViewRenderer::maxSide, down / ViewRenderer::maxSide});
	Picture picture;
	picture.width = std::max(1, int(std::lround(across / shrink)));
	picture.height = std::max(1, int(std::lround(down / shrink)));
	picture.channels = channels;
	picture.pixels.assign(size_t(picture.width) * size_t(picture.height) * size_t(channels), 0);

	for (int y = 0; y < picture.height; ++y)
		for (int x = 0; x < picture.width; ++x)
		{
			int index[3];
			index[spec.fixedAxis] = spec.fixedIndex;
			index[spec.across] = std::min(dims[spec.across] - 1, int((x + 0.5) * dims[spec.across] / picture.width));
			index[spec.down] = std::min(dims[spec.down] - 1, int((y + 0.5) * dims[spec.down] / picture.height));
			for (int c = 0; c < channels; ++c)
				picture.at(x, y, c) = mapping(image.valueAsDouble(index[0], index[1], index[2], c));
		}
	return picture;
}

ValueMapping mappingFor(const MemImage& image, bool colour)
{
	ValueMapping mapping;
	if (image.descriptor().pixelType() == UByte)
		return mapping;
	mapping.identity = false;
	mapping.low = std::numeric_limits<double>::infinity();
	mapping.high = -mapping.low;
	const int channels = colour ? 3 : 1;
	for (int z = 0; z < image.slices(); ++z)
		for (int y = 0; y < image.height(); ++y)
			for (int x = 0; x < image.width(); ++x)
				for (int c = 0; c < channels; ++c)
				{
					const double v = image.valueAsDouble(x, y, z, c);
					if (std::isfinite(v))
					{
						mapping.low = std::min(mapping.low, v);
						mapping.high = std::max(mapping.high, v);
					}
				}
	return mapping;
}

Picture toColour(const Picture& grey)
{
	if (grey.channels == 3)
		return grey;
	Picture colour;
	colour.width = grey.width;
	colour.height = grey.height;
	colour.channels = 3;
	colour.pixels.resize(grey.pixels.size() * 3);
	for (size_t i = 0; i < grey.pixels.size(); ++i)
		std::fill_n(&colour.pixels[i * 3], 3, grey.pixels[i]);
	return colour;
}

/// Draws outlines given in the frame's pixel coordinates onto a picture of
/// the whole frame, whatever its scale.
void drawOutlines(Picture& picture, const std::vector<FrameOutlineRegistry::Outline>& outlines, const Eigen::Vector3i& dims)
{
	const double sx = double(picture.width) / dims[0];
	const double sy = double(picture.height) / dims[1];
	auto toPicture = [&](const Eigen::Vector2d& p) { return Eigen::Vector2d((p.x() + 0.5) * sx - 0.5, (p.y() + 0.5) * sy - 0.5); };
	auto plot = [&](const Eigen::Vector2d& p) {
		const long x = std::lround(p.x()), y = std::lround(p.y());
		if (x < 0 || y < 0 || x >= picture.width || y >= picture.height)
			return;
		picture.at(int(x), int(y), 0) = ViewRenderer::outlineColour[0];
		picture.at(int(x), int(y), 1) = ViewRenderer::outlineColour[1];
		picture.at(int(x), int(y), 2) = ViewRenderer::outlineColour[2];
	};
	for (const auto& outline : outlines)
	{
		const size_t n = outline.points.size();
		if (n == 1)
			plot(toPicture(outline.points.front()));
		const size_t segments = outline.closed && n > 2 ? n : (n > 0 ? n - 1 : 0);
		for (size_t i = 0; i < segments; ++i)
		{
			const Eigen::Vector2d a = toPicture(outline.points[i]);
			const Eigen::Vector2d b = toPicture(outline.points[(i + 1) % n]);
			if (!a.allFinite() || !b.allFinite())
				continue;
			// Half-pixel steps leave no gaps; the cap keeps absurd coordinates cheap.
			const double length = (b - a).norm();
			const int steps = int(std::min(2.0 * length, 4.0 * (picture.width + picture.height))) + 1;
			for (int k = 0; k <= steps; ++k)
				plot(a + (b - a) * (double(k) / steps));
		}
	}
}

}    // namespace

Picture ViewRenderer::render(const SharedImageSet& set)
{
	if (set.empty())
		throw std::invalid_argument("The image set has no frames to show.");
	const MemImage* image = set.mem(-1);
	if (!image)
		throw std::invalid_argument("The image set's focus frame has no pixels in memory.");
	const bool colour = image->descriptor().pixelType() == UByte && image->channels() >= 3;
	const int channels = colour ? 3 : 1;
	ValueMapping mapping = mappingFor(*image, colour);
	// A window chosen for the data (in original values) beats the full range.
	if (const auto window = Utils::window(set); window && !mapping.identity)
	{
		mapping.low = image->descriptor().originalToStorage((*window)[0]);
		mapping.high = image->descriptor().originalToStorage((*window)[1]);
	}
	const Eigen::Vector3i dims = image->descriptor().dimensions();

	if (dims[2] <= 1)
	{
		Picture picture = renderSlice(*image, {0, 1, 2, 0}, mapping, channels);
		const auto outlines = FrameOutlineRegistry::get().outlines(set, set.focus());
		if (outlines.empty())
			return picture;
		picture = toColour(picture);
		drawOutlines(picture, outlines, dims);
		return picture;
	}

	const Picture slices[] = {
		renderSlice(*image, {0, 1, 2, dims[2] / 2}, mapping, channels),
		renderSlice(*image, {0, 2, 1, dims[1] / 2}, mapping, channels),
		renderSlice(*image, {1, 2, 0, dims[0] / 2}, mapping, channels),
	};
	Picture picture;
	picture.channels = channels;
	for (const Picture& s : slices)
	{
		picture.width += s.width;
		picture.height = std::max(picture.height, s.height);
	}
	picture.width += 2 * gap;
	picture.pixels.assign(size_t(picture.width) * size_t(picture.height) * size_t(channels), 0);
	int left = 0;
	for (const Picture& s : slices)
	{
		for (int y = 0; y < s.height; ++y)
			std::copy_n(&s.pixels[size_t(y) * size_t(s.width) * size_t(channels)], size_t(s.width) * size_t(channels),
				&picture.at(left, y));
		left += s.width + gap;
	}
	return picture;
}

}    // namespace Talvoren::Host
