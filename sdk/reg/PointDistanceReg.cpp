/*
 * Averages an image's values at a set of world points, as a cost for an optimiser. Each evaluation
 * maps the points afresh through the initial matrix and the shift, so the stored points stay
 * unchanged.
 */
#include "sdk/reg/PointDistanceReg.h"

#include "sdk/lib/MemImage.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <limits>

namespace Talvoren {

PointDistanceReg::PointDistanceReg(const MemImage* image, const Eigen::Vector3d& offset)
	: m_image(image)
	, m_offset(offset)
{
}

double PointDistanceReg::evaluate(int n, const double* x, double* /*gradient*/)
{
	if (!m_image || m_points.empty())
		return 0.0;
	Eigen::Vector3d shift = m_offset;
	if (n >= 3 && x)
		shift += Eigen::Vector3d(x[0], x[1], x[2]);
	const ImageDescriptor& d = m_image->descriptor();
	const Eigen::Vector3d last = (d.dimensions() - Eigen::Vector3i::Ones()).cast<double>();
	double sum = 0.0;
	for (const Eigen::Vector3d& world : m_points)
	{
		const Eigen::Vector3d image = (m_initial * world.homogeneous()).head<3>() + shift;
		const Eigen::Vector3d pixel = d.imageToPixel(image);
		// One position that is not finite makes the whole cost NaN, before it can reach the clamp
		// and the interpolation.
		if (!pixel.allFinite())
			return std::numeric_limits<double>::quiet_NaN();
		const Eigen::Vector3d onGrid = pixel.cwiseMax(Eigen::Vector3d::Zero()).cwiseMin(last);
		// Beyond the grid the value grows by the way to it, in mm.
		const double beyond = (d.pixelToImage(pixel) - d.pixelToImage(onGrid)).norm();
		const double value = m_image->interpolatedValue(onGrid) + beyond;
		// The cap includes the way beyond the grid: a border value of 1 read from 3 mm outside
		// gives 4, and a cap of 2 makes it 2.
		sum += m_cap > 0.0 ? std::min(value, m_cap) : value;
	}
	return sum / double(m_points.size());
}

}    // namespace Talvoren
