#pragma once

#include "sdk/lib/MemImage.h"

#include <Eigen/Core>

#include <memory>

namespace Talvoren {

/// Small operations on memory images that readers and converters share.
/// Every function works on any pixel type and keeps the value mapping; the
/// spacing follows the operation (a downsampled image has larger pixels).
/// Wrong arguments throw std::invalid_argument with a sentence saying which.
namespace ImageProcessing {

/// How `createDownsampled` combines the pixels of one block.
enum Reduction : int
{
	PickFirst = 0,    ///< the block's first pixel
	Average = 1       ///< the mean of the block, rounded for integer types
};

/// A copy of the box between the two corners, both inclusive, in pixels.
/// Corners are clamped into the image; a box that misses it throws.
std::unique_ptr<MemImage> createCropped(const MemImage& image, const Eigen::Vector3i& lower, const Eigen::Vector3i& upper);

/// The size of a crop box, which tells the size-and-origin form of
/// `createCropped` from the corner form.
struct CropSize
{
	Eigen::Vector3i size;
};

/// A copy of the box of `size` pixels from `origin` on; null when the box
/// is empty or does not lie wholly inside the image. An axis whose size and
/// origin are both -1 is kept whole (all slices of a 2D frame).
std::unique_ptr<MemImage> createCropped(const MemImage& image, const CropSize& size, const Eigen::Vector3i& origin);

/// Copies the box of `extent` pixels from `sourceOrigin` of one image to
/// `targetOrigin` of another of the same pixel type and channel count. False,
/// with nothing copied, when the types differ or the box leaves either image.
bool copyPixelData(const MemImage& source, const Eigen::Vector3i& sourceOrigin, MemImage& target, const Eigen::Vector3i& targetOrigin,
				   const Eigen::Vector3i& extent);

/// An image of size floor(dims / factors) (at least 1) whose pixels combine
/// each block of factors pixels. With `roundUp` a partial block at the end
/// of an axis gives one more pixel of its own.
std::unique_ptr<MemImage> createDownsampled(const MemImage& image, int factorX, int factorY, int factorZ, bool roundUp = false,
											int reduction = Average);

/// One channel of gray of the same pixel type. `channel` >= 0 takes that
/// channel; -1 combines the colour channels (the first three; a fourth,
/// alpha, is ignored): `weighting` 0 their mean, 1 the luminance
/// 0.299 R + 0.587 G + 0.114 B. A one-channel image gives a copy.
std::unique_ptr<MemImage> createGrayscale(const MemImage& image, int channel = -1, int weighting = 0);

/// Mirrors the image in place along an axis: 0 x (left-right), 1 y
/// (upside down), 2 z (slice order).
void computeFlipped(MemImage& image, int axis);

/// A copy turned by a whole number of quarter turns about an axis (0 x,
/// 1 y, 2 z). A positive quarter turn about z takes pixel (x, y) of a W × H
/// image to (H − 1 − y, x) of the H × W result: with rows running down the
/// screen it turns clockwise, so the first column becomes the first row.
/// About x it maps (y, z) to (D − 1 − z, y), about y (z, x) to (W − 1 − x, z).
/// `interpolation` is for angles between quarter turns; only 0 (nearest)
/// exists, and angles that are not multiples of 90 degrees throw. The
/// spacing follows the axes; the value mapping is kept.
std::unique_ptr<MemImage> createRotated(const MemImage& image, int axis, int angle, int interpolation = 0);

/// A 32-bit float copy of the same size, channels and spacing. `normalization`
/// 0 keeps the stored values (the tissue numbers of a label map stay 1, 2, …);
/// 1 divides integer values by their type's largest value (unsigned types
/// then lie in [0, 1], signed ones in [-1, 1]; floats stay as they are);
/// 2 maps the image into the unit range by its own values: the smallest
/// value over all pixels and channels becomes 0 and the largest 1 (an image
/// of one value becomes 0 everywhere), whatever the pixel type, so that
/// fixed thresholds on the result mean the same share of the image's range.
/// Other modes throw std::invalid_argument.
std::unique_ptr<MemImage> createFloat(const MemImage& image, int normalization = 0);

}    // namespace ImageProcessing
}    // namespace Talvoren
