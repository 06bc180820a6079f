#include "us/compounding/CompoundingVolumeLayout.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

double CompoundingVolumeLayout::automaticSpacing(double smallestPixelSize)
{
	double s = 1.5 * smallestPixelSize;
	if (s > 0.008)
		s = std::ceil(100.0 * s) / 100.0;
	return s;
}

CompoundingVolumeLayout CompoundingVolumeLayout::compute(const Eigen::Vector3d& extent, double spacing, int memoryLimitMiB,
                                                         double smallestPixelSize, int bytesPerVoxel, int maxTextureSize)
{
	CompoundingVolumeLayout layout;
	double s = spacing;
	int limit = memoryLimitMiB;
	if (!(s > 0.0))
	{
		s = automaticSpacing(smallestPixelSize);
		if (limit <= 0)
			limit = 512;
	}
	if (!(s > 0.0) || !std::isfinite(s))
		return layout;

	// One step towards the budget: the estimate is not checked again, the
	// one per cent margin absorbs the rounding up of the dimensions.
	limit = static_cast<int>(0.99 * limit);
	const double mebibytes = (extent.x() / s) * (extent.y() / s) * (extent.z() / s) * bytesPerVoxel / 1024.0 / 1024.0;
	if (limit > 0 && mebibytes > limit)
		s *= std::cbrt(mebibytes / limit);

	auto dimensionsFor = [&](double sp, int cap) {
		Eigen::Vector3i d;
		for (int a = 0; a < 3; ++a)
		{
			const double n = std::ceil(extent[a] / sp);
			// Extents are bounded by the tracked space; the cast is guarded anyway.
			d[a] = n > 1e9 ? 1000000000 : static_cast<int>(n);
			if (cap > 0)
				d[a] = std::min(d[a], cap);
		}
		return d;
	};
	layout.dimensions = dimensionsFor(s, 0);
	// The coarsening follows the true voxel count along the longest axis, not
	// the guarded integer one: a spacing far below a micrometre would otherwise
	// end on a volume covering a sliver of the box.
	double largest = 0.0;
	for (int a = 0; a < 3; ++a)
		largest = std::max(largest, std::ceil(extent[a] / s));
	if (maxTextureSize > 0 && largest > maxTextureSize)
	{
		s = s * largest / maxTextureSize;
		layout.dimensions = dimensionsFor(s, maxTextureSize);
		layout.clampedToTextureSize = true;
	}
	layout.spacing = s;
	return layout;
}

}    // namespace Talvoren::US
