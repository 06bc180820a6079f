#pragma once

namespace Talvoren {

/// How an image is read between its pixel centres. Stored as its number in
/// property trees.
enum InterpolationMode : int
{
	Nearest = 0,    ///< the value of the nearest pixel
	Linear = 1      ///< bi- or trilinear blend of the neighbouring pixels
};

}    // namespace Talvoren
