#pragma once

#include "us/processing/ConversionParameters.h"

#include <memory>
#include <optional>

namespace Talvoren {
class GlImage;
class GlMask;
class Mask;
class MemImage;
class SharedImage;
namespace GL {
class Program;
}
}    // namespace Talvoren

namespace Talvoren::US {

// The per-frame conversions behind `ScanConversion3D`: the CPU loops and the
// GPU passes, all reading one `ConversionParameters` record. Each returns
// null when its output cannot be made.

std::unique_ptr<MemImage> convertFrameForwardCPU(const MemImage& image, const Mask* mask, const ConversionParameters& params);
std::unique_ptr<MemImage> convertFrameInverseCPU(const MemImage& image, const Mask* mask, const ConversionParameters& params);

/// The point of the probe frame that scanline voxel (s, l, e) samples; none
/// where the convex geometry has no solution.
std::optional<Eigen::Vector3d> scanlineToProbe(const ConversionParameters& params, int s, int l, int e);

/// Work groups of 8 x 8 x 8 covering a volume of `size` voxels.
Eigen::Vector3i workGroups(const Eigen::Vector3i& size);
/// The largest 3D texture of the current context per axis; 0 without one.
int largest3DTextureSize();
/// Null (logged) when the program cannot be made.
std::unique_ptr<GL::Program> createComputeProgram(bool inverse);
std::unique_ptr<GL::Program> createFragmentProgram(bool inverse);
/// The mask's GPU form when it works on volumes by position, else null.
GlMask* volumeGlMask(Mask& mask);
/// The frame as a 3D texture (also a volume of one slice); null when it cannot be made.
std::shared_ptr<GlImage> volumeTexture(SharedImage& image);

std::unique_ptr<GlImage> convertFrameComputeForward(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params);
std::unique_ptr<GlImage> convertFrameFragmentForward(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params);
std::unique_ptr<GlImage> convertFrameComputeInverse(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params);
std::unique_ptr<GlImage> convertFrameFragmentInverse(GL::Program* program, GlImage& input, GlMask* mask, const ConversionParameters& params);

}    // namespace Talvoren::US
