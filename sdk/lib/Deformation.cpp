/*
 * Supplies the planar displacement by evaluating the 3D one at z = 0.
 */
#include "sdk/lib/Deformation.h"

namespace Talvoren {

Deformation::~Deformation() = default;

Eigen::Vector2d Deformation::displacement(const Eigen::Vector2d& point) const
{
	return displacement(Eigen::Vector3d(point.x(), point.y(), 0.0)).head<2>();
}

}    // namespace Talvoren
