#include "sdk/core/MathUtils.h"

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>

namespace Talvoren::Math {

double angleBetweenVectors(const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
	if (a.squaredNorm() == 0.0 || b.squaredNorm() == 0.0)
		return 0.0;
	// atan2 of cross and dot stays accurate for nearly parallel vectors, where acos loses digits.
	double cross = a.x() * b.y() - a.y() * b.x();
	return std::atan2(cross, a.dot(b));
}

double angleBetweenVectors(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	if (a.squaredNorm() == 0.0 || b.squaredNorm() == 0.0)
		return 0.0;
	return std::atan2(a.cross(b).norm(), a.dot(b));
}

Eigen::Vector3d transformPointAffine(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& p)
{
	return matrix.topLeftCorner<3, 3>() * p + matrix.topRightCorner<3, 1>();
}

Eigen::Vector3d transformVectorAffine(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& v)
{
	return matrix.topLeftCorner<3, 3>() * v;
}

Eigen::Matrix4d rotationMatrix(const Eigen::Vector3d& axis, double angle)
{
	double length = axis.norm();
	if (!std::isfinite(length) || length <= 0.0)
		throw std::invalid_argument("A rotation needs a finite axis of non-zero length.");
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis / length).toRotationMatrix();
	return m;
}

}    // namespace Talvoren::Math
