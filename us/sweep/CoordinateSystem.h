#pragma once

namespace Talvoren::US {

/// Unit system in which a frame geometry keeps its positions and lengths.
/// Persisted as its integer value.
enum class CoordinateSystem : int
{
	Pixel = 0,    ///< pixels of the geometry's scan-converted image descriptor
	Image = 1     ///< millimetres, in the image coordinates of that descriptor
};

/// Lateral side of the probe's orientation mark: the first (Left) or the last
/// (Right) point of the fan's first edge. Persisted as its integer value.
enum class OrientationIndicatorPosition : int
{
	Left = 0,
	Right = 1
};

}    // namespace Talvoren::US
