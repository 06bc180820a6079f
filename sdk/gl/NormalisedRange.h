#pragma once

namespace Talvoren::GL {

/// The intensity that a shader reads as 1.0 from a normalised texture of the
/// pixel type (255 for 8-bit unsigned, 32767 for 16-bit signed, ...); 0 for
/// types a shader reads as they are (floats, 32-bit integers). A value in the
/// image's intensities divided by it is what the GPU stores.
double normalisedMaximum(unsigned pixelType);

/// The intensity read as the lowest value: -normalisedMaximum for signed
/// types, else 0.
double normalisedMinimum(unsigned pixelType);

/// An intensity as a normalised texture of the pixel type stores it; types
/// read as they are keep it.
double toNormalised(unsigned pixelType, double intensity);

}    // namespace Talvoren::GL
