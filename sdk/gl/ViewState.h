#pragma once

#include <Eigen/Core>

#include <array>

namespace Talvoren::GL {

/// What a view draws with: its viewport and the projection and model-view
/// matrices that take world coordinates to clip coordinates.
struct ViewState
{
	Eigen::Vector4i viewport{0, 0, 1, 1};    ///< x, y, width, height in pixels
	Eigen::Matrix4d projection = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d modelView = Eigen::Matrix4d::Identity();

	/// For an orthographic view: the world-space steps of one viewport pixel
	/// along the view's x and y axes, and the unit world direction into the screen.
	std::array<Eigen::Vector3d, 3> unprojectPixelIncrementOrtho() const;

	/// The world point under a window position: x to the right and y down
	/// from the viewport's top left corner in pixels (as a mouse reports
	/// them), depth 0 on the near and 1 on the far plane.
	Eigen::Vector3d unproject(const Eigen::Vector3d& window) const;
	/// The reverse of unproject.
	Eigen::Vector3d project(const Eigen::Vector3d& world) const;
};

/// The orthographic projection of the box [left, right] x [bottom, top] x
/// [-near, -far] of eye space onto the clip cube (as glOrtho defines it).
/// Throws std::invalid_argument when a pair of planes coincides.
Eigen::Matrix4d createOrtho(double left, double right, double bottom, double top, double nearPlane, double farPlane);

}    // namespace Talvoren::GL
