#pragma once

#include "sdk/seg/ReferenceShape.h"

#include <vector>

namespace Talvoren::Seg {

/// The least-squares line through 2D points (x across, y down the rows, as
/// pixels are numbered), as a reference for measuring how far points lie
/// from it and on which side.
///
/// Shape coordinates of a point (x, y, z):
/// 0. the position along the line from the points' centroid, growing with x
///    (with y for a vertical line);
/// 1. the signed distance from the line, positive on the side of larger y
///    (deeper in an ultrasound frame, beyond a plate seen from above) and,
///    for a vertical line, of larger x;
/// 2. z unchanged.
/// Fewer than two distinct points give the horizontal line through their
/// centroid (through the origin without points).
class Line2DReferenceShape : public ReferenceShape
{
public:
	explicit Line2DReferenceShape(const std::vector<Eigen::Vector2d>& points);

	Eigen::Vector3d shapeCoordinates(const Eigen::Vector3d& point) const override;
	/// Coordinate 1 alone, for per-pixel loops.
	double offset(double x, double y) const { return m_normal.x() * (x - m_centroid.x()) + m_normal.y() * (y - m_centroid.y()); }

	const Eigen::Vector2d& centroid() const { return m_centroid; }
	/// Unit vector along the line (x component positive, or y for a vertical line).
	const Eigen::Vector2d& direction() const { return m_direction; }
	/// Unit normal towards positive offsets.
	const Eigen::Vector2d& normal() const { return m_normal; }

private:
	Eigen::Vector2d m_centroid = Eigen::Vector2d::Zero();
	Eigen::Vector2d m_direction = Eigen::Vector2d::UnitX();
	Eigen::Vector2d m_normal = Eigen::Vector2d::UnitY();
};

}    // namespace Talvoren::Seg
