#pragma once

#include "sdk/lib/LabelStatistics.h"

#include <cstddef>
#include <vector>

namespace Talvoren {

/// `computeLabelStatistics` on the GPU (a compute program; needs a current
/// OpenGL context). The same inputs, checks and result: counts, minima and
/// maxima equal the CPU form's, means and deviations agree to rounding.
/// Values travel to the GPU as single-precision floats (exact for 8- and
/// 16-bit images), large volumes in slabs of slices. Empty, with a warning,
/// without a context or when the program cannot run.
std::vector<LabelStatistics> computeLabelStatisticsGPU(const SharedImageSet* intensities, const std::vector<const SharedImageSet*>& labelMaps,
                                                       Progress* progress = nullptr);

namespace LabelStatisticsDetail {

/// `computeLabelStatisticsGPU` uploading at most `slabVoxels` voxels at a
/// time (at least one slice): lets a small volume take the path of a large one.
std::vector<LabelStatistics> computeLabelStatisticsGPUInSlabs(const SharedImageSet* intensities, const std::vector<const SharedImageSet*>& labelMaps,
                                                              std::size_t slabVoxels);

}    // namespace LabelStatisticsDetail

}    // namespace Talvoren
