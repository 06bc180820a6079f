#pragma once

#include <Eigen/Core>

namespace Talvoren::Seg {

/// A shape that points are measured against: `shapeCoordinates` expresses a
/// point (pixel or millimetre coordinates, as the shape was built) in the
/// shape's own coordinates. What each coordinate means is the derived
/// shape's (see docs/conventions.md, "Reference shapes").
class ReferenceShape
{
public:
	virtual ~ReferenceShape() = default;
	virtual Eigen::Vector3d shapeCoordinates(const Eigen::Vector3d& point) const = 0;
};

}    // namespace Talvoren::Seg
