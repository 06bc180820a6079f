#pragma once

// The bone-surface model ("Models/BoneSegmentation-Torch.yaml"): a U-Net of
// one output that gives, for every pixel of a B-mode frame, the probability
// that it lies on the bright echo line of a bone surface. Trained on frames
// of the phantom tool's freehand recordings over randomised phantoms (convex
// and linear probes) and their label maps.

#include "tools/models/ModelTrainer.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Talvoren::Tools::Models {

extern const ModelTrainer boneModelTrainer;

/// The model's pixel size in millimetres (the description resamples to it).
inline constexpr double boneModelSpacing = 0.6;

/// One training example at the model's pixel size.
struct BoneExample
{
	std::vector<float> image;     ///< grey values / 255, row by row
	std::vector<float> target;    ///< 1 on the bone's echo line and the pixel above and below it, else 0
	/// How much each pixel's cross-entropy counts (empty: 1 everywhere).
	/// The bone model's examples weigh the bright structures that are not
	/// bone (skin, fascia, the bright inclusion) above the rest.
	std::vector<float> weight;
	int width = 0;
	int height = 0;
};

/// Renders `frames` examples drawn from `seed`: recordings of differing bone
/// depth and slope, fat layer, speckle, tilt, gain and probe (convex or
/// linear), some with no bone in reach, a few frames of each. With
/// `echogenicInterfaces` the target is 1 on every bright interface (skin,
/// fascia, the bright inclusion and the bone surface), not on bone alone.
std::vector<BoneExample> renderBoneExamples(std::uint64_t seed, int frames, bool echogenicInterfaces = false);

/// The first `frames` training examples of the bone model, and of the
/// weighting model, as their trainers draw them from their seeds.
std::vector<BoneExample> boneTrainingExamples(int frames);
std::vector<BoneExample> weightingTrainingExamples(int frames);

/// How many of a model's first training examples its fingerprint covers.
inline constexpr int boneFingerprintFrames = 8;

/// Sixteen hex digits that change whenever the examples' pixels, targets or
/// weights do (the grey values as the 8-bit levels they are, the targets as
/// 0 or 1, the weights rounded).
std::string boneExamplesFingerprint(const std::vector<BoneExample>& examples);

/// The comment line the bone and weighting trainers put first in their
/// model descriptions: the fingerprint of the model's first
/// `boneFingerprintFrames` training examples. A model whose line no longer
/// matches the frames the phantom renders was trained on frames that are
/// gone, and `make models` would give another one.
std::string boneFingerprintLine(const std::vector<BoneExample>& examples);
/// The fingerprint a description's comment line gives, or "" without one.
std::string boneFingerprintOf(const std::string& description);

}    // namespace Talvoren::Tools::Models
