/*
 * Takes world points to viewport pixels and back through projection times modelView, by way of
 * normalised device coordinates. Window y runs down and device y up, so both directions flip it.
 * Pixels count from the viewport's corner, whose x and y are not used, and sizes below 1 count as
 * 1 to avoid dividing by zero.
 */
#include "sdk/gl/ViewState.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>

#include <stdexcept>

namespace Talvoren::GL {

Eigen::Matrix4d createOrtho(double left, double right, double bottom, double top, double nearPlane, double farPlane)
{
	if (right == left || top == bottom || farPlane == nearPlane)
		throw std::invalid_argument("An orthographic projection needs planes that differ pairwise.");
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 0) = 2.0 / (right - left);
	m(1, 1) = 2.0 / (top - bottom);
	// Negative because eye space looks down -z: with planes 1 and 3, z = -1 gives 1 - 2 = -1 and z
	// = -3 gives 3 - 2 = 1.
	m(2, 2) = -2.0 / (farPlane - nearPlane);
	m(0, 3) = -(right + left) / (right - left);
	m(1, 3) = -(top + bottom) / (top - bottom);
	m(2, 3) = -(farPlane + nearPlane) / (farPlane - nearPlane);
	return m;
}

std::array<Eigen::Vector3d, 3> ViewState::unprojectPixelIncrementOrtho() const
{
	const Eigen::Matrix4d inverse = (projection * modelView).inverse();
	// One pixel spans 2 / size of normalised device coordinates.
	const Eigen::Vector4d dx(2.0 / std::max(viewport[2], 1), 0.0, 0.0, 0.0);
	// Positive dy points up the view, against the downward y that unproject takes.
	const Eigen::Vector4d dy(0.0, 2.0 / std::max(viewport[3], 1), 0.0, 0.0);
	// A w of 0 marks a direction, so the inverse's translation drops out.
	const Eigen::Vector4d dz(0.0, 0.0, 1.0, 0.0);
	Eigen::Vector3d depth = (inverse * dz).head<3>();
	if (depth.norm() > 0.0)
		depth.normalize();
	return {(inverse * dx).head<3>(), (inverse * dy).head<3>(), depth};
}

Eigen::Vector3d ViewState::unproject(const Eigen::Vector3d& window) const
{
	const double w = std::max(viewport[2], 1), h = std::max(viewport[3], 1);
	const Eigen::Vector4d ndc(2.0 * window.x() / w - 1.0, 1.0 - 2.0 * window.y() / h, 2.0 * window.z() - 1.0, 1.0);
	const Eigen::Vector4d world = (projection * modelView).inverse() * ndc;
	return world.head<3>() / world.w();
}

Eigen::Vector3d ViewState::project(const Eigen::Vector3d& world) const
{
	const Eigen::Vector4d clip = projection * modelView * world.homogeneous();
	const Eigen::Vector3d ndc = clip.head<3>() / clip.w();
	const double w = std::max(viewport[2], 1), h = std::max(viewport[3], 1);
	return {(ndc.x() + 1.0) * 0.5 * w, (1.0 - ndc.y()) * 0.5 * h, (ndc.z() + 1.0) * 0.5};
}

}    // namespace Talvoren::GL
