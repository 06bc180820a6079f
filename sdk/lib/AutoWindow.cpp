/*
 * Picks a lower and an upper display bound as quantiles of an image set's pixel values and keeps
 * them as a property of the set. autoWindow samples the chosen frames at one common stride,
 * gathers the usable values and selects two ranks from them; window reads the stored pair back.
 */
#include "sdk/lib/AutoWindow.h"

#include "sdk/lib/SharedImageSet.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace Talvoren::Utils {

namespace {

constexpr uint64_t maximumSamples = 1u << 20;

}    // namespace

bool autoWindow(SharedImageSet& set, bool allFrames, bool ignoreZero, double lowerFraction, double upperFraction)
{
	if (set.empty())
		return false;
	std::vector<const MemImage*> images;
	if (allFrames)
		for (int i = 0; i < set.size(); ++i)
			images.push_back(set.mem(i));
	else
		images.push_back(set.mem(-1));

	uint64_t total = 0;
	for (const MemImage* image : images)
		total += image ? image->descriptor().numberOfPixels() : 0;
	// One stride for all images weights them by their pixel count; 4 * 2^20 pixels in total give
	// stride 4.
	const uint64_t stride = std::max<uint64_t>(1, total / maximumSamples);

	std::vector<double> values;
	values.reserve(static_cast<size_t>(std::min(total, maximumSamples + images.size())));
	for (const MemImage* image : images)
	{
		if (!image)
			continue;
		const uint64_t pixels = image->descriptor().numberOfPixels();
		const uint64_t perSlice = uint64_t(image->width()) * uint64_t(image->height());
		for (uint64_t p = 0; p < pixels; p += stride)
		{
			// With width 4 and height 3, p = 17 gives z 1, y 1, x 1.
			const int z = int(p / perSlice);
			const int y = int((p % perSlice) / uint64_t(image->width()));
			const int x = int(p % uint64_t(image->width()));
			const double v = image->descriptor().storageToOriginal(image->valueAsDouble(x, y, z, 0));
			if (!std::isfinite(v) || (ignoreZero && v == 0.0))
				continue;
			values.push_back(v);
		}
	}
	if (values.empty())
		return false;

	// Nearest rank: with 101 values, fraction 0.02 gives k = 2. nth_element reorders the values,
	// which does not change the rank a later call finds.
	auto at = [&values](double fraction) {
		const double f = std::clamp(fraction, 0.0, 1.0);
		const size_t k = std::min(values.size() - 1, static_cast<size_t>(f * double(values.size() - 1) + 0.5));
		std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k), values.end());
		return values[k];
	};
	const double lower = at(lowerFraction);
	double upper = at(1.0 - upperFraction);
	// Fractions adding up to more than 1 can cross the bounds; the window then shrinks to zero
	// width at lower.
	if (upper < lower)
		upper = lower;
	set.properties().setParam("window", Eigen::Vector2d(lower, upper));
	return true;
}

std::optional<Eigen::Vector2d> window(const SharedImageSet& set)
{
	Eigen::Vector2d w;
	if (!set.properties().param("window", w))
		return std::nullopt;
	return w;
}

}    // namespace Talvoren::Utils
