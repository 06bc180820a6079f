#pragma once

#include "sdk/core/Statistics.h"

#include <cstdint>
#include <map>
#include <vector>

namespace Talvoren {

class MemImage;
class Progress;
class SharedImageSet;

/// The intensity statistics of every label value of a label map.
using LabelStatistics = std::map<int, Statistics>;

/// For each label map, the statistics of the intensity image's values under
/// each label value present (value → count, min, max, mean, sd), read from
/// the current image of each set and the intensity image's first channel as
/// stored (no value mapping). Every label map must be one channel of
/// unsigned bytes with the intensity image's dimensions; otherwise, or
/// without intensity image, the result is empty and a warning says why.
/// `progress` may be null.
///
/// The values are summed slice by slice and the slices' sums added in slice
/// order, the way `computeLabelStatisticsGPU` sums them, so both forms agree.
std::vector<LabelStatistics> computeLabelStatistics(const SharedImageSet* intensities, const std::vector<const SharedImageSet*>& labelMaps,
                                                    Progress* progress = nullptr);

/// What the CPU and the GPU forms share.
namespace LabelStatisticsDetail {

/// Per slice and label value, five sums: count, Σv, Σv², min, max.
constexpr int kLabels = 256;
constexpr int kFields = 5;

/// The current images of the inputs when they fit together (see
/// `computeLabelStatistics`); false, with a warning, when they do not.
bool checkInputs(const SharedImageSet* intensities, const std::vector<const SharedImageSet*>& labelMaps, const MemImage*& values,
                 std::vector<const MemImage*>& labels);

/// The statistics from slice partials laid out as (slice, label, field).
LabelStatistics reduce(const std::vector<double>& partials, int slices);

}    // namespace LabelStatisticsDetail

}    // namespace Talvoren
