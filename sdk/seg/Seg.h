#pragma once

#include <memory>

namespace Talvoren {

class SharedImageSet;

/// The segmentation library: label maps and what works on them.
namespace Seg {

/// An empty label map (all zeros, one 8-bit unsigned channel, modality
/// Label) with a frame for each frame of the image set, of the same size,
/// spacing and pose, and the set's focus frame. The name is left empty for
/// the caller to choose. Null for an empty set.
std::unique_ptr<SharedImageSet> createCompatibleLabelMap(const SharedImageSet& image);

}    // namespace Seg
}    // namespace Talvoren
