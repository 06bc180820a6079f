#pragma once

// The learned-feature registration's networks ("Models/DISA/…"): one 3D
// network turns a compounded ultrasound volume into dense features, another
// a CT volume, trained so that the dot product of the two at a voxel
// approximates the LC2 of the patch around it, with the CT at random offsets;
// and the weighting network the registration runs on the sweep's frames, the
// probability that a pixel lies on an echogenic interface. All are trained on
// volumes and frames of randomised phantoms.

#include "tools/models/ModelTrainer.h"

#include <array>
#include <cstdint>
#include <vector>

namespace Talvoren::Tools::Models {

extern const ModelTrainer featuresModelTrainer;
extern const ModelTrainer weightingModelTrainer;

/// The feature volumes' grid spacing the networks are trained at (mm): the
/// registration's default spacing.
inline constexpr double featuresSpacing = 1.0;
/// The LC2 patch the dot product stands in for: (2 · radius + 1)³ voxels.
inline constexpr int featuresPatchRadius = 3;
/// The values the CT's Hounsfield units are mapped from onto 0 and 1.
inline constexpr double featuresCtLow = -100.0;
inline constexpr double featuresCtHigh = 300.0;

/// A cube of a randomised phantom seen by both modalities on one grid, the CT
/// sampled at an offset, and the LC2 of every voxel's patch between the two.
struct FeaturesExample
{
	int side = 0;                       ///< voxels along each axis
	std::vector<float> ultrasound;      ///< grey values / 255 of a compounded sweep, x fastest
	std::vector<float> ct;              ///< Hounsfield units mapped as the description maps them
	std::vector<float> lc2;             ///< each voxel's patch LC2
	std::array<double, 3> offset{0.0, 0.0, 0.0};    ///< where the CT was sampled from, relative to the ultrasound (mm)
};

/// Renders `count` examples (rounded up to pairs) of `side`³ voxels at
/// `featuresSpacing` drawn from `seed`: phantoms of differing bone depth,
/// slope and fat layer, cubes at random places and turns, speckle of
/// differing strength and gain. They come in pairs of one ultrasound cube:
/// examples 2k and 2k + 1 share it, the first with the CT sampled near the
/// truth (none, or up to 2 mm off), the second 2 mm to `maximumOffset` away,
/// so that a training can tell what the CT's place adds.
std::vector<FeaturesExample> renderFeaturesExamples(std::uint64_t seed, int count, int side, double maximumOffset = 20.0);

/// The same from what the registration really sees: recordings of 40 frames
/// of randomised phantoms (bone, fat, speckle, path and tilt drawn from
/// `seed`), rendered, masked outside the fan and compounded at
/// `featuresSpacing` on the GPU; `cubesPerRecording` cubes of each at random
/// places within the swept region and random turns, the CT sampled from the
/// phantom itself, in pairs as above. Needs an OpenGL context (made current
/// here); throws std::runtime_error without one.
std::vector<FeaturesExample> renderCompoundedFeaturesExamples(std::uint64_t seed, int count, int side, int cubesPerRecording = 50,
                                                              double maximumOffset = 20.0);

}    // namespace Talvoren::Tools::Models
