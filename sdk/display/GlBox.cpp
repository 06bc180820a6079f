/*
 * Turns a centre, a size and an orientation into pairs of edge end points, which the annotation
 * base class stores and draws as separate lines; each change of the geometry rebuilds all pairs
 * and so emits pointsChanged.
 */
#include "sdk/display/GlBox.h"

#include <epoxy/gl.h>

namespace Talvoren {

GlBox::GlBox() { setColor(Eigen::Vector3d(0.0, 1.0, 1.0)); }

void GlBox::createMesh(const Eigen::Vector3d& corner, const Eigen::Vector3d& oppositeCorner, const Eigen::Matrix3d& orientation)
{
	m_orientation = orientation;
	m_centre = 0.5 * (corner + oppositeCorner);
	m_size = (oppositeCorner - corner).cwiseAbs();
	rebuild();
}

void GlBox::setCentre(const Eigen::Vector3d& centre)
{
	m_centre = centre;
	rebuild();
}

void GlBox::setSize(const Eigen::Vector3d& size)
{
	m_size = size.cwiseAbs();
	rebuild();
}

// The transpose undoes the orientation only while that is a pure rotation.
Eigen::Vector3d GlBox::toBox(const Eigen::Vector3d& point) const { return m_orientation.transpose() * (point - m_centre); }

void GlBox::rebuild()
{
	const Eigen::Vector3d h = 0.5 * m_size;
	auto corner = [&](int i) {
		// Bits 0, 1 and 2 of the index choose the positive side in x, y and z: corner 5 is (+x,
		// -y, +z).
		const Eigen::Vector3d local((i & 1) ? h.x() : -h.x(), (i & 2) ? h.y() : -h.y(), (i & 4) ? h.z() : -h.z());
		return Eigen::Vector3d(m_centre + m_orientation * local);
	};
	std::vector<Eigen::Vector3d> lines;
	// Corners i and j are joined when their indices differ in one bit (one axis).
	for (int i = 0; i < 8; ++i)
		for (int bit = 1; bit < 8; bit <<= 1)
			if (!(i & bit))
			{
				if (bit == 4 && m_size.z() == 0.0)
					continue;    // a flat box is its rectangle, drawn once
				if (m_size.z() == 0.0 && (i & 4))
					continue;
				lines.push_back(corner(i));
				lines.push_back(corner(i | bit));
			}
	setPoints(lines);
}

unsigned GlBox::primitive() const { return GL_LINES; }

}    // namespace Talvoren
