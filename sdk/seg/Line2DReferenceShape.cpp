#include "sdk/seg/Line2DReferenceShape.h"

#include <Eigen/Eigenvalues>

namespace Talvoren::Seg {

Line2DReferenceShape::Line2DReferenceShape(const std::vector<Eigen::Vector2d>& points)
{
	if (points.empty())
		return;
	for (const Eigen::Vector2d& p : points)
		m_centroid += p;
	m_centroid /= static_cast<double>(points.size());
	Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
	for (const Eigen::Vector2d& p : points)
	{
		const Eigen::Vector2d d = p - m_centroid;
		scatter += d * d.transpose();
	}
	if (scatter.trace() <= 0.0)
		return;
	// The eigenvector of the largest eigenvalue (the solver sorts them ascending).
	Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(scatter);
	Eigen::Vector2d direction = solver.eigenvectors().col(1).normalized();
	if (direction.x() < 0.0 || (direction.x() == 0.0 && direction.y() < 0.0))
		direction = -direction;
	m_direction = direction;
	// Turning the direction a quarter towards +y: the normal's y is the direction's x.
	m_normal = Eigen::Vector2d(-direction.y(), direction.x());
	if (m_normal.y() == 0.0)
		m_normal = Eigen::Vector2d(1.0, 0.0);
}

Eigen::Vector3d Line2DReferenceShape::shapeCoordinates(const Eigen::Vector3d& point) const
{
	const Eigen::Vector2d d = point.head<2>() - m_centroid;
	return {m_direction.dot(d), m_normal.dot(d), point.z()};
}

}    // namespace Talvoren::Seg
