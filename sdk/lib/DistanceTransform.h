#pragma once

#include "sdk/lib/TypedImage.h"

#include <cstdint>
#include <memory>

namespace Talvoren {

/// Distance maps of binary images, by two raster passes over the 3 × 3 (× 3)
/// neighbourhood whose steps are weighed with their true lengths (a chamfer
/// transform): exact along the axes and diagonals, at most about 8 % long
/// elsewhere.
class DistanceTransform
{
public:
	/// How the outside of the image counts.
	enum BorderMode : int
	{
		OutsideIsBackground = 0,    ///< beyond the image lies background: distances fall to the border
		IgnoreOutside = 1           ///< the image border is no boundary
	};

	/// For every pixel of the one-channel mask: with `inside`, the distance of
	/// each non-zero pixel to the nearest zero pixel (zero pixels get 0);
	/// otherwise the distance of each zero pixel to the nearest non-zero pixel
	/// (the border mode then has no effect).
	/// Distances are in millimetres from the mask's spacing with `metric`, in
	/// pixels otherwise; a pixel that reaches no boundary at all gets the
	/// largest float. 2D masks use the 8-neighbourhood, 3D masks the
	/// 26-neighbourhood. A mask of more than one channel throws
	/// std::invalid_argument.
	static std::unique_ptr<TypedImage<float>> computeChamfer(const TypedImage<uint8_t>& mask, bool inside, bool metric,
	                                                         int borderMode = OutsideIsBackground);

	/// The signed distance of every pixel to the region of pixels equal to
	/// `value`: negative inside the region (minus the distance to the nearest
	/// pixel outside it), positive outside (the distance to the nearest pixel
	/// inside it), times `scale`. No pixel is 0: the boundary runs between the
	/// last pixel of one side and the first of the other. The image border is
	/// no boundary. Millimetres with `metric`, pixels otherwise. Nothing when
	/// no pixel or every pixel has the value, since then no distance is finite.
	/// A mask of more than one channel throws std::invalid_argument.
	static std::unique_ptr<TypedImage<float>> computeChamferSigned(const TypedImage<uint8_t>& image, bool metric, uint8_t value,
	                                                               double scale = 1.0);
};

}    // namespace Talvoren
