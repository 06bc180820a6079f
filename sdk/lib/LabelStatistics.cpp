/*
 * Gathers count, sum, sum of squares, minimum and maximum of the intensities under each label
 * value, then turns them into statistics. checkInputs must accept the images first, because the
 * loops index by label byte and pixel position without further tests. Each slice fills its own
 * partial sums in parallel and reduce adds them in slice order, so the result does not depend on
 * the number of threads.
 */
#include "sdk/lib/LabelStatistics.h"

#include "sdk/core/Log.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>

namespace Talvoren {

namespace {

constexpr const char* kCategory = "LabelStatistics";

}    // namespace

namespace LabelStatisticsDetail {

bool checkInputs(const SharedImageSet* intensities, const std::vector<const SharedImageSet*>& labelMaps, const MemImage*& values,
                 std::vector<const MemImage*>& labels)
{
	values = intensities && !intensities->empty() ? intensities->mem(-1) : nullptr;
	if (!values)
	{
		Log::log(Log::Warning, kCategory, "No intensity image to compute label statistics on.");
		return false;
	}
	labels.clear();
	for (size_t i = 0; i < labelMaps.size(); ++i)
	{
		const MemImage* map = labelMaps[i] && !labelMaps[i]->empty() ? labelMaps[i]->mem(-1) : nullptr;
		// Unsigned bytes keep each label within 0 to 255, which is what the 256 rows per slice can
		// hold. One map that does not fit rejects the whole call.
		if (!map || map->type() != UByte || map->channels() != 1 || map->dimensions() != values->dimensions())
		{
			TALVOREN_LOG(Log::Warning, kCategory) << "Label map " << i
			                                      << " is no one-channel 8-bit image of the intensity image's dimensions; no label statistics computed.";
			return false;
		}
		labels.push_back(map);
	}
	return true;
}

LabelStatistics reduce(const std::vector<double>& partials, int slices)
{
	LabelStatistics result;
	for (int label = 0; label < kLabels; ++label)
	{
		double count = 0.0, sum = 0.0, squares = 0.0, min = 0.0, max = 0.0;
		for (int z = 0; z < slices; ++z)
		{
			// Slice 2, label 3 starts at (2 * 256 + 3) * 5 = 2575.
			const double* p = &partials[(static_cast<size_t>(z) * kLabels + static_cast<size_t>(label)) * kFields];
			// Minimum and maximum of an empty partial are still 0 and would distort the result.
			if (p[0] == 0.0)
				continue;
			min = count == 0.0 ? p[3] : std::min(min, p[3]);
			max = count == 0.0 ? p[4] : std::max(max, p[4]);
			count += p[0];
			sum += p[1];
			squares += p[2];
		}
		if (count == 0.0)
			continue;
		Statistics& s = result[label];
		s.count = static_cast<std::uint64_t>(count);
		s.min = min;
		s.max = max;
		s.mean = sum / count;
		// Population form: values 1 and 3 give sum 4, squares 10, mean 2 and sd sqrt(10 / 2 - 4) =
		// 1. Rounding can push the difference slightly below zero, where the root would be NaN.
		s.sd = std::sqrt(std::max(0.0, squares / count - s.mean * s.mean));
	}
	return result;
}

}    // namespace LabelStatisticsDetail

std::vector<LabelStatistics> computeLabelStatistics(const SharedImageSet* intensities, const std::vector<const SharedImageSet*>& labelMaps, Progress*)
{
	using namespace LabelStatisticsDetail;
	const MemImage* values = nullptr;
	std::vector<const MemImage*> labels;
	if (!checkInputs(intensities, labelMaps, values, labels))
		return {};
	const Eigen::Vector3i dims = values->dimensions();
	const size_t sliceSize = static_cast<size_t>(dims.x()) * static_cast<size_t>(dims.y());
	const size_t channels = static_cast<size_t>(values->channels());
	std::vector<LabelStatistics> result;
	for (const MemImage* map : labels)
	{
		std::vector<double> partials(static_cast<size_t>(dims.z()) * kLabels * kFields, 0.0);
		const auto* l = static_cast<const std::uint8_t*>(map->data());
		dispatchPixelType(values->type(), [&](auto zero) {
			using T = decltype(zero);
			const auto* v = static_cast<const T*>(values->data());
#pragma omp parallel for schedule(static)
			for (int z = 0; z < dims.z(); ++z)
			{
				double* slice = &partials[static_cast<size_t>(z) * kLabels * kFields];
				for (size_t i = static_cast<size_t>(z) * sliceSize, end = i + sliceSize; i < end; ++i)
				{
					// The GPU reads single-precision values; so does this form.
					const double value = static_cast<float>(v[i * channels]);
					double* p = slice + static_cast<size_t>(l[i]) * kFields;
					// The count does not include this pixel yet: 0 means a first value, which
					// replaces the zero fill. Raising p[0] earlier would leave the minimum at 0
					// for positive values.
					p[3] = p[0] == 0.0 ? value : std::min(p[3], value);
					p[4] = p[0] == 0.0 ? value : std::max(p[4], value);
					p[0] += 1.0;
					p[1] += value;
					p[2] += value * value;
				}
			}
		});
		result.push_back(reduce(partials, dims.z()));
	}
	return result;
}

}    // namespace Talvoren
