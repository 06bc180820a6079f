#pragma once

#include <Eigen/Dense>

namespace Talvoren::Geometry {

/// A point and a unit direction: what every straight line shares.
class LineBase
{
public:
	/// Throws std::invalid_argument for a zero or non-finite direction.
	LineBase(const Eigen::Vector3d& point, const Eigen::Vector3d& direction);

	const Eigen::Vector3d& point() const { return m_point; }
	/// Unit length.
	const Eigen::Vector3d& direction() const { return m_direction; }
	/// point() + t · direction().
	Eigen::Vector3d pointAt(double t) const { return m_point + t * m_direction; }

protected:
	Eigen::Vector3d m_point;
	Eigen::Vector3d m_direction;
};

/// An infinite straight line in 3D.
class Line : public LineBase
{
public:
	using LineBase::LineBase;

	/// The line through two distinct points, directed from `a` to `b`.
	static Line throughPoints(const Eigen::Vector3d& a, const Eigen::Vector3d& b);

	/// The parameter t of the point of the line nearest to `p`.
	double project(const Eigen::Vector3d& p) const { return (p - m_point).dot(m_direction); }
	Eigen::Vector3d closestPoint(const Eigen::Vector3d& p) const { return pointAt(project(p)); }
	double distance(const Eigen::Vector3d& p) const { return (p - closestPoint(p)).norm(); }
};

}    // namespace Talvoren::Geometry
