/*
 * Describes a rectangle posed in the world by a 4x4 matrix; its normal and corners are worked out
 * from the matrix and sizes on each call, so they follow any change without an update step.
 */
#include "sdk/lib/Slice.h"

#include <cmath>

namespace Talvoren {

Slice::Slice(AnatomicalPlane plane)
    : m_matrix(planeMatrix(plane))
{
}

// Half extents come in but full sizes are stored: a halfWidth of 50 or -50 gives a width of 100.
Slice::Slice(const Eigen::Matrix4d& pose, double halfWidth, double halfHeight, double thickness)
    : m_matrix(pose)
    , m_width(2.0 * std::abs(halfWidth))
    , m_height(2.0 * std::abs(halfHeight))
    , m_thickness(std::abs(thickness))
{
}

Eigen::Matrix4d Slice::planeMatrix(AnatomicalPlane plane)
{
	// Columns: the slice's x (across), y (down) and normal in the world.
	// Sagittal and coronal pictures show the head (+z) at the top, so their
	// y axis runs along -z.
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	switch (plane)
	{
		// The normal is across times down, here (0, 1, 0) x (0, 0, -1) = (-1, 0, 0); flipping one
		// column alone would turn the rotation into a mirroring.
		case Sagittal:
			m.block<3, 1>(0, 0) = Eigen::Vector3d(0, 1, 0);
			m.block<3, 1>(0, 1) = Eigen::Vector3d(0, 0, -1);
			m.block<3, 1>(0, 2) = Eigen::Vector3d(-1, 0, 0);
			break;
		case Coronal:
			m.block<3, 1>(0, 0) = Eigen::Vector3d(1, 0, 0);
			m.block<3, 1>(0, 1) = Eigen::Vector3d(0, 0, -1);
			m.block<3, 1>(0, 2) = Eigen::Vector3d(0, 1, 0);
			break;
		case Axial:
		default: break;
	}
	return m;
}

void Slice::setWidth(double width) { m_width = std::abs(width); }
void Slice::setHeight(double height) { m_height = std::abs(height); }
void Slice::setThickness(double thickness) { m_thickness = std::abs(thickness); }

Eigen::Vector3d Slice::normal() const
{
	const Eigen::Vector3d n = m_matrix.block<3, 1>(0, 2);
	const double length = n.norm();
	return length > 0.0 ? Eigen::Vector3d(n / length) : Eigen::Vector3d::Zero();
}

Eigen::Vector3d Slice::corner(int i) const
{
	static constexpr double signs[4][2] = {{-1, -1}, {1, -1}, {1, 1}, {-1, 1}};
	// A negative index leaves a negative remainder in C++, so 4 is added before the second one: -1
	// gives 3, and 5 gives 1.
	const int k = ((i % 4) + 4) % 4;
	const Eigen::Vector4d local(signs[k][0] * 0.5 * m_width, signs[k][1] * 0.5 * m_height, 0.0, 1.0);
	return (m_matrix * local).head<3>();
}

bool Slice::operator==(const Slice& other) const
{
	return m_matrix == other.m_matrix && m_width == other.m_width && m_height == other.m_height && m_thickness == other.m_thickness;
}

}    // namespace Talvoren
