/*
 * Finds the centre in two passes over the voxels: the first takes the smallest finite value, the
 * second weighs each voxel by its excess over that value. Both passes skip non-finite values.
 */
#include "sdk/reg/RegistrationInitAlgorithm.h"

#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/SharedImage.h"

#include <cmath>
#include <limits>

namespace Talvoren {

Eigen::Vector3d RegistrationInitAlgorithm::centerOfMass(const SharedImage& image)
{
	const MemImage* mem = image.mem();
	if (!mem)
		return Eigen::Vector3d::Zero();
	const ImageDescriptor& d = mem->descriptor();
	double lowest = std::numeric_limits<double>::infinity();
	for (int z = 0; z < d.slices(); ++z)
		for (int y = 0; y < d.height(); ++y)
			for (int x = 0; x < d.width(); ++x)
			{
				const double v = mem->valueAsDouble(x, y, z);
				if (std::isfinite(v) && v < lowest)
					lowest = v;
			}
	// Still infinite when no voxel was finite or the image has no voxels.
	if (!std::isfinite(lowest))
		return Eigen::Vector3d::Zero();

	// Sums per slice and row first, so that a large volume keeps its precision.
	Eigen::Vector3d weighted = Eigen::Vector3d::Zero();
	double total = 0.0;
	for (int z = 0; z < d.slices(); ++z)
		for (int y = 0; y < d.height(); ++y)
		{
			double row = 0.0, rowX = 0.0;
			for (int x = 0; x < d.width(); ++x)
			{
				const double v = mem->valueAsDouble(x, y, z);
				if (!std::isfinite(v))
					continue;
				row += v - lowest;
				rowX += (v - lowest) * x;
			}
			weighted += Eigen::Vector3d(rowX, row * y, row * z);
			total += row;
		}
	// A constant image has total 0, and dividing by it would give NaN.
	if (!(total > 0.0))
		return Eigen::Vector3d::Zero();
	const Eigen::Vector3d pixel = weighted / total;
	// Along an axis of 5 voxels at 0.5 mm spacing, index 3 gives (3 - 2) * 0.5 = 0.5 mm.
	return (pixel - (d.dimensions().cast<double>() - Eigen::Vector3d::Ones()) / 2.0).cwiseProduct(d.spacing());
}

}    // namespace Talvoren
