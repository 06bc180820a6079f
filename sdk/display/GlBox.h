#pragma once

#include "sdk/display/GlAnnotation.h"

#include <Eigen/Core>

namespace Talvoren {

/// A box drawn as its twelve edges, in the object's own coordinates (placed
/// in the world by `matrix()`): a centre, a size along each of its axes and
/// an orientation of those axes about the centre. A box of size 0 along one
/// axis is a rectangle, which is how 2D views show crop rectangles.
class GlBox : public GlAnnotation
{
public:
	GlBox();

	/// The box between these opposite corners (in either order), then turned
	/// about its centre by `orientation`.
	void createMesh(const Eigen::Vector3d& corner, const Eigen::Vector3d& oppositeCorner,
	                const Eigen::Matrix3d& orientation = Eigen::Matrix3d::Identity());

	const Eigen::Vector3d& centre() const { return m_centre; }
	/// Never negative.
	const Eigen::Vector3d& size() const { return m_size; }
	const Eigen::Matrix3d& orientation() const { return m_orientation; }
	void setCentre(const Eigen::Vector3d& centre);
	/// Negative values are taken as their magnitude.
	void setSize(const Eigen::Vector3d& size);

	/// A point of the object's coordinates in the box's axes, relative to its centre.
	Eigen::Vector3d toBox(const Eigen::Vector3d& point) const;

	std::string typeName() const override { return "GlBox"; }

protected:
	unsigned primitive() const override;

private:
	void rebuild();

	Eigen::Vector3d m_centre = Eigen::Vector3d::Zero();
	Eigen::Vector3d m_size = Eigen::Vector3d::Zero();
	Eigen::Matrix3d m_orientation = Eigen::Matrix3d::Identity();
};

}    // namespace Talvoren
