/*
 * Makes cropped, reduced, gray, turned and float copies of memory images, and copies boxes or
 * mirrors pixels within existing ones. The functions keep no state between calls; the
 * size-and-origin crop ends in the corner crop. Cropping, copying, flipping and turning move raw
 * bytes and so need no knowledge of the pixel type, while reduction and gray conversion compute in
 * double. The byte offsets multiply index() by the size of one value, not of one pixel, because
 * the index already counts channels.
 */
#include "sdk/lib/ImageProcessing.h"

#include "sdk/lib/PixelType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>
#include <stdexcept>
#include <vector>

namespace Talvoren::ImageProcessing {

namespace {

// Allocates an output of the image's pixel type that keeps its metric flag, shift and scale.
// Spacing is a parameter because reduction changes it.
std::unique_ptr<MemImage> createLike(const MemImage& image, const Eigen::Vector3i& dims, int channels, const Eigen::Vector3d& spacing)
{
	ImageDescriptor d(image.type(), dims, channels);
	d.setSpacing(spacing, image.isMetric());
	d.setShiftScale(image.descriptor().shift(), image.descriptor().scale());
	return MemImage::create(d);
}

}    // namespace

std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper)
{
	const Eigen::Vector3i dims = image.dimensions();
	// Only the lower corner is raised to 0 and only the upper one lowered to the last pixel. On an
	// axis of 10, the box -3 to 20 becomes 0 to 9, while 12 to 15 becomes 12 to 9, and that
	// reversed order is how a miss shows.
	const Eigen::Vector3i lo = lower.cwiseMax(0);
	const Eigen::Vector3i hi = upper.cwiseMin(dims - Eigen::Vector3i::Ones());
	if ((hi.array() < lo.array()).any())
		throw std::invalid_argument("createCropped: the crop box does not overlap the image.");
	// Both corners are inclusive, so 2 to 5 is 4 pixels.
	const Eigen::Vector3i size = hi - lo + Eigen::Vector3i::Ones();
	auto out = createLike(image, size, image.channels(), image.spacing());
	const std::size_t pixel = image.descriptor().pixelSize();
	const auto* src = static_cast<const std::uint8_t*>(image.data());
	auto* dst = static_cast<std::uint8_t*>(out->data());
	// A cropped row is contiguous in both images, but consecutive rows are not in the source,
	// hence one copy per row.
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			std::memcpy(dst + out->index(0, y, z) * image.typeSize(), src + image.index(lo[0], lo[1] + y, lo[2] + z) * image.typeSize(),
						std::size_t(size[0]) * pixel);
	return out;
}

// Unlike the corner form, this one does not clamp: a box that sticks out gives null.
std::unique_ptr<MemImage> createCropped(const MemImage& image, const CropSize& cropSize, const Eigen::Vector3i& cropOrigin)
{
	const Eigen::Vector3i dims = image.dimensions();
	Eigen::Vector3i size = cropSize.size;
	Eigen::Vector3i origin = cropOrigin;
	// -1 in both size and origin keeps the whole axis (all slices of a frame).
	for (int a = 0; a < 3; ++a)
		if (size[a] == -1 && origin[a] == -1)
		{
			size[a] = dims[a];
			origin[a] = 0;
		}
	// The sum is taken in 64 bits, since origin plus size could overflow an int and pass as small.
	// What passes here lies inside the image, so the corner form neither clamps it nor throws.
	if ((size.array() < 1).any() || (origin.array() < 0).any() || ((origin.cast<long long>() + size.cast<long long>()).array() > dims.cast<long long>().array()).any())
		return nullptr;
	// Origin 2 with size 4 gives the inclusive corners 2 and 5.
	return createCropped(image, origin, origin + size - Eigen::Vector3i::Ones());
}

bool copyPixelData(const MemImage& source, const Eigen::Vector3i& sourceOrigin, MemImage& target, const Eigen::Vector3i& targetOrigin,
				   const Eigen::Vector3i& extent)
{
	if (source.type() != target.type() || source.channels() != target.channels())
		return false;
	// Adds in 64 bits so that a huge extent cannot wrap around and seem to fit.
	const auto inside = [&](const MemImage& image, const Eigen::Vector3i& origin) {
		return (origin.array() >= 0).all() &&
			   ((origin.cast<long long>() + extent.cast<long long>()).array() <= image.dimensions().cast<long long>().array()).all();
	};
	// All checks come before the first write, so a false return leaves the target untouched.
	if ((extent.array() < 1).any() || !inside(source, sourceOrigin) || !inside(target, targetOrigin))
		return false;
	const std::size_t rowBytes = std::size_t(extent[0]) * source.descriptor().pixelSize();
	const auto* src = static_cast<const std::uint8_t*>(source.data());
	auto* dst = static_cast<std::uint8_t*>(target.data());
	for (int z = 0; z < extent[2]; ++z)
		for (int y = 0; y < extent[1]; ++y)
			std::memmove(dst + target.index(targetOrigin[0], targetOrigin[1] + y, targetOrigin[2] + z) * target.typeSize(),
						 src + source.index(sourceOrigin[0], sourceOrigin[1] + y, sourceOrigin[2] + z) * source.typeSize(), rowBytes);
	return true;
}

std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int fx, int fy, int fz, bool roundUp, int reduction)
{
	if (fx < 1 || fy < 1 || fz < 1)
		throw std::invalid_argument("createDownsampled: the factors must be at least 1.");
	const Eigen::Vector3i f(fx, fy, fz);
	const Eigen::Vector3i dims = image.dimensions();
	Eigen::Vector3i size;
	// With 10 pixels and factor 4 the size is 2, or 3 with roundUp, as (10 + 3) / 4 = 3. An axis
	// shorter than its factor still gives one pixel.
	for (int a = 0; a < 3; ++a)
		size[a] = std::max(1, roundUp ? (dims[a] + f[a] - 1) / f[a] : dims[a] / f[a]);
	// Larger pixels keep the physical scale: 0.5 mm at factor 4 becomes 2 mm.
	const Eigen::Vector3d spacing = image.spacing().cwiseProduct(f.cast<double>());
	auto out = createLike(image, size, image.channels(), spacing);
	const int channels = image.channels();
	for (int z = 0; z < size[2]; ++z)
		for (int y = 0; y < size[1]; ++y)
			for (int x = 0; x < size[0]; ++x)
				for (int c = 0; c < channels; ++c)
				{
					// Any reduction value other than PickFirst averages.
					if (reduction == PickFirst)
					{
						out->setValueFromDouble(image.valueAsDouble(x * fx, y * fy, z * fz, c), x, y, z, c);
						continue;
					}
					double sum = 0.0;
					int count = 0;
					// Blocks are clipped at the image's end and divided by the pixels really
					// summed. For 10 pixels, factor 4 and roundUp, the last block averages only
					// pixels 8 and 9; without roundUp those two are not used.
					for (int k = z * fz; k < std::min((z + 1) * fz, dims[2]); ++k)
						for (int j = y * fy; j < std::min((y + 1) * fy, dims[1]); ++j)
							for (int i = x * fx; i < std::min((x + 1) * fx, dims[0]); ++i)
							{
								sum += image.valueAsDouble(i, j, k, c);
								++count;
							}
					out->setValueFromDouble(count ? sum / count : 0.0, x, y, z, c);
				}
	return out;
}

std::unique_ptr<MemImage> createGrayscale(const MemImage& image, int channel, int weighting)
{
	const int channels = image.channels();
	if (channel >= channels || channel < -1)
		throw std::invalid_argument("createGrayscale: the image has no channel " + std::to_string(channel) + ".");
	// Comes after the channel check, so a bad channel number throws for one-channel images too.
	// The weighting has no effect here.
	if (channels == 1)
		return image.clone();
	auto out = createLike(image, image.dimensions(), 1, image.spacing());
	// Limits the mean to three channels, which leaves out alpha; a two-channel image averages
	// both.
	const int colours = std::min(channels, 3);
	const double luminance[3] = {0.299, 0.587, 0.114};
	const Eigen::Vector3i dims = image.dimensions();
	for (int z = 0; z < dims[2]; ++z)
		for (int y = 0; y < dims[1]; ++y)
			for (int x = 0; x < dims[0]; ++x)
			{
				// An explicit channel wins over the weighting. Luminance needs three colours, so a
				// two-channel image falls back to the mean even with weighting 1. The luminance
				// weights add up to 1, which keeps equal channels at their value.
				double v = 0.0;
				if (channel >= 0)
					v = image.valueAsDouble(x, y, z, channel);
				else if (weighting == 1 && colours == 3)
					for (int c = 0; c < 3; ++c)
						v += luminance[c] * image.valueAsDouble(x, y, z, c);
				else
				{
					for (int c = 0; c < colours; ++c)
						v += image.valueAsDouble(x, y, z, c);
					v /= colours;
				}
				out->setValueFromDouble(v, x, y, z, 0);
			}
	return out;
}

void computeFlipped(MemImage& image, int axis)
{
	if (axis < 0 || axis > 2)
		throw std::invalid_argument("computeFlipped: the axis must be 0, 1 or 2.");
	const Eigen::Vector3i dims = image.dimensions();
	const std::size_t pixel = image.descriptor().pixelSize();
	auto* data = static_cast<std::uint8_t*>(image.data());
	const std::size_t type = image.typeSize();
	if (axis == 0)
	{
		// Whole pixels are swapped, so the channel order inside each stays. Stopping at half the
		// width avoids swapping back; with width 5, columns 0 and 4 and then 1 and 3 trade places
		// and column 2 stays.
		std::vector<std::uint8_t> tmp(pixel);
		for (int z = 0; z < dims[2]; ++z)
			for (int y = 0; y < dims[1]; ++y)
				for (int x = 0; x < dims[0] / 2; ++x)
				{
					std::uint8_t* a = data + image.index(x, y, z) * type;
					std::uint8_t* b = data + image.index(dims[0] - 1 - x, y, z) * type;
					std::memcpy(tmp.data(), a, pixel);
					std::memcpy(a, b, pixel);
					std::memcpy(b, tmp.data(), pixel);
				}
		return;
	}
	// Rows (axis 1) or slices (axis 2) are contiguous runs that swap whole.
	const std::size_t run = axis == 1 ? std::size_t(dims[0]) * pixel : std::size_t(dims[0]) * std::size_t(dims[1]) * pixel;
	std::vector<std::uint8_t> tmp(run);
	// Rows are mirrored within each slice, so axis 1 repeats for every slice; for axis 2 one round
	// over the slices is enough.
	const int outer = axis == 1 ? dims[2] : 1;
	const int n = dims[axis];
	for (int o = 0; o < outer; ++o)
		for (int k = 0; k < n / 2; ++k)
		{
			std::uint8_t* a = data + (axis == 1 ? image.index(0, k, o) : image.index(0, 0, k)) * type;
			std::uint8_t* b = data + (axis == 1 ? image.index(0, n - 1 - k, o) : image.index(0, 0, n - 1 - k)) * type;
			std::memcpy(tmp.data(), a, run);
			std::memcpy(a, b, run);
			std::memcpy(b, tmp.data(), run);
		}
}

std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, int angle, int interpolation)
{
	if (axis < 0 || axis > 2)
		throw std::invalid_argument("createRotated: the axis must be 0, 1 or 2.");
	if (interpolation != 0)
		throw std::invalid_argument("createRotated: only nearest-neighbour interpolation (0) exists.");
	if (angle % 90 != 0)
		throw std::invalid_argument("createRotated: only quarter turns (multiples of 90 degrees) are supported.");
	// Brings any multiple of 90 into 0 to 3. The added 4 is needed because % keeps the sign: -90
	// gives -1, then 3; 450 gives 5, then 1.
	const int turns = ((angle / 90) % 4 + 4) % 4;
	// The two axes of the plane that turns, in the order (u, v) for which a
	// quarter turn maps (u, v) to (V - 1 - v, u).
	const int u = (axis + 1) % 3;
	const int v = (axis + 2) % 3;
	const Eigen::Vector3i dims = image.dimensions();
	Eigen::Vector3i outDims = dims;
	Eigen::Vector3d spacing = image.descriptor().spacing();
	// An odd number of turns exchanges the plane's axes, and spacing must move with size: 64 x 48
	// pixels at 0.5 x 1 mm become 48 x 64 at 1 x 0.5 mm.
	if (turns % 2 == 1)
	{
		std::swap(outDims[u], outDims[v]);
		std::swap(spacing[u], spacing[v]);
	}
	// Starting from the whole descriptor carries the pixel type, channels, shift and scale over.
	ImageDescriptor desc = image.descriptor();
	desc.setDimensions(outDims);
	desc.setSpacing(spacing, image.descriptor().isMetric());
	auto out = MemImage::create(desc);
	const std::size_t pixel = image.descriptor().pixelSize();
	const std::size_t type = image.typeSize();
	const auto* src = static_cast<const std::uint8_t*>(image.data());
	auto* dst = static_cast<std::uint8_t*>(out->data());
	const int U = dims[u], V = dims[v];
	if (axis == 2 && turns == 1)
	{
		// The common case (raw scanlines turned upright) without per-pixel
		// index arithmetic: source row y becomes destination column H - 1 - y.
		const std::size_t outRow = std::size_t(outDims[0]) * pixel;
		// Holds for source and output alike, as a turn in the slice plane keeps the pixel count.
		const std::size_t slice = std::size_t(dims[0]) * std::size_t(dims[1]) * pixel;
		for (int z = 0; z < dims[2]; ++z)
			for (int y = 0; y < dims[1]; ++y)
			{
				const std::uint8_t* in = src + std::size_t(z) * slice + std::size_t(y) * std::size_t(dims[0]) * pixel;
				// Starts in the first output row; each step in x then moves down one output row.
				// For a 3 x 2 image, source row 0 fills column 1 from top to bottom and row 1
				// fills column 0.
				std::uint8_t* to = dst + std::size_t(z) * slice + std::size_t(dims[1] - 1 - y) * pixel;
				for (int x = 0; x < dims[0]; ++x, in += pixel, to += outRow)
					std::memcpy(to, in, pixel);
			}
		return out;
	}
	for (int z = 0; z < dims[2]; ++z)
		for (int y = 0; y < dims[1]; ++y)
			for (int x = 0; x < dims[0]; ++x)
			{
				Eigen::Vector3i p(x, y, z);
				Eigen::Vector3i q = p;
				const int pu = p[u], pv = p[v];
				// With U = 4 and V = 3, pixel (1, 0) goes to (2, 1) after one turn, (2, 2) after
				// two and (0, 2) after three. Zero turns keep q equal to p, a plain copy.
				switch (turns)
				{
					case 1: q[u] = V - 1 - pv; q[v] = pu; break;
					case 2: q[u] = U - 1 - pu; q[v] = V - 1 - pv; break;
					case 3: q[u] = pv; q[v] = U - 1 - pu; break;
					default: break;
				}
				std::memcpy(dst + out->index(q[0], q[1], q[2]) * type, src + image.index(x, y, z) * type, pixel);
			}
	return out;
}

std::unique_ptr<MemImage> createFloat(const MemImage& image, int normalization)
{
	if (normalization < 0 || normalization > 2)
		throw std::invalid_argument(
			"createFloat: the normalization must be 0 (stored values), 1 (integers over their largest value) or 2 (the image's range to [0, 1]).");
	ImageDescriptor d(Float, image.dimensions(), image.channels());
	d.setSpacing(image.spacing(), image.isMetric());
	auto out = MemImage::create(d);
	auto* dst = static_cast<float*>(out->data());
	const auto n = static_cast<std::int64_t>(image.descriptor().numberOfValues());
	// The argument serves only to carry the C++ type of the stored values, so the loops below work
	// on typed data.
	const bool known = dispatchPixelType(image.type(), [&](auto zero) {
		using T = decltype(zero);
		const auto* src = static_cast<const T*>(image.data());
		// These defaults leave values unchanged; mode 0 keeps them, as does mode 1 for
		// floating-point types.
		double scale = 1.0, offset = 0.0;
		if constexpr (std::is_integral_v<T>)
			if (normalization == 1)
				scale = 1.0 / static_cast<double>(std::numeric_limits<T>::max());
		if (normalization == 2 && n > 0)
		{
			// The range starts inverted so that the first finite value sets both ends. Infinities
			// and NaN are skipped, as one of them would spoil the range for all other pixels.
			double low = std::numeric_limits<double>::infinity(), high = -low;
			for (std::int64_t i = 0; i < n; ++i)
			{
				const double v = static_cast<double>(src[i]);
				if (std::isfinite(v))
				{
					low = std::min(low, v);
					high = std::max(high, v);
				}
			}
			// A range of 50 to 250 gives offset -50 and scale 1/200, so 150 becomes 0.5. With a
			// single value the scale of 0 avoids a division by zero and maps it to 0; without any
			// finite value the range is still inverted and the offset stays 0.
			scale = high > low ? 1.0 / (high - low) : 0.0;
			offset = high >= low ? -low : 0.0;
		}
#pragma omp parallel for schedule(static)
		// The offset is added before scaling, and each iteration writes only its own element, so
		// the threads need no locking.
		for (std::int64_t i = 0; i < n; ++i)
			dst[i] = static_cast<float>((static_cast<double>(src[i]) + offset) * scale);
	});
	if (!known)
		throw std::invalid_argument("createFloat: the image has an unknown pixel type.");
	return out;
}

}    // namespace Talvoren::ImageProcessing
