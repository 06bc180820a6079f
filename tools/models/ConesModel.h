#pragma once

// The cone-phantom segmentation model ("Models/ConesCalibration.yaml"): a
// three-level U-Net that labels every frame of a sweep over the cone phantom
// with 0 background, 1 the plate's surface and 2 cones, at 0.5 mm pixels
// (the description's resampling, which the calibration scales with the
// phantom).

#include "tools/models/ModelTrainer.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::Tools::Models {

extern const ModelTrainer conesModelTrainer;

/// The model's pixel size at phantom scale 1, in millimetres.
inline constexpr double conesModelSpacing = 0.5;

/// One training example at the model's pixel size: a frame and its label map.
struct ConesExample
{
	std::vector<float> image;    ///< grey values / 255, row by row
	std::vector<std::int64_t> labels;
	int width = 0;
	int height = 0;
};

/// Renders example `index` of a training set drawn from `seed`: a random
/// layout of cones on a plate, a random convex probe, pose, gain, depth
/// attenuation and speckle, resampled to the model's pixel size as the
/// model's description resamples sweeps.
ConesExample renderConesExample(std::uint64_t seed, int index);

}    // namespace Talvoren::Tools::Models
