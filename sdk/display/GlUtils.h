#pragma once

#include <Eigen/Core>

namespace Talvoren {
class ImageDescriptor;
}

namespace Talvoren::GlUtils {

/// What the GPU reads for a stored value of the descriptor's pixel type is
/// stored / this: 255, 127, 65535 or 32767 for the normalised 8- and 16-bit
/// types, 1 for floats and 32-bit integers (read as they are).
double normalizationFactor(const ImageDescriptor& descriptor);

/// A window and level in the data's original values (after the descriptor's
/// shift and scale) as window and level of the values a shader reads from
/// the GPU image: (window, level).
Eigen::Vector2d windowLevelOriginalToNormalized(const ImageDescriptor& descriptor, double window, double level);

/// The inverse of windowLevelOriginalToNormalized.
Eigen::Vector2d windowLevelNormalizedToOriginal(const ImageDescriptor& descriptor, double window, double level);

}    // namespace Talvoren::GlUtils
