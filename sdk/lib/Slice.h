#pragma once

#include <Eigen/Core>

namespace Talvoren {

/// A rectangle in the world that views cut data along: its pose (the
/// slice-to-world matrix; the slice's x axis runs across, y down, z along
/// the normal), its width and height in millimetres, centred on the pose's
/// origin, and a thickness (0: a plane).
class Slice
{
public:
	/// The three planes of the body a view starts on (docs/conventions.md
	/// gives their world directions).
	enum AnatomicalPlane : int
	{
		Axial = 0,
		Sagittal = 1,
		Coronal = 2,
	};

	/// The identity pose, no extent.
	Slice() = default;
	/// The plane's rotation at the world origin, no extent.
	explicit Slice(AnatomicalPlane plane);
	/// A rectangle reaching `halfWidth` along the pose's x axis and
	/// `halfHeight` along its y axis to either side of the pose's origin.
	Slice(const Eigen::Matrix4d& pose, double halfWidth, double halfHeight, double thickness = 0.0);

	/// The rotation (no translation) of an anatomical plane; out-of-range values give the axial one.
	static Eigen::Matrix4d planeMatrix(AnatomicalPlane plane);

	const Eigen::Matrix4d& matrix() const { return m_matrix; }
	void setMatrix(const Eigen::Matrix4d& matrix) { m_matrix = matrix; }
	double width() const { return m_width; }
	double height() const { return m_height; }
	double halfWidth() const { return m_width / 2.0; }
	double halfHeight() const { return m_height / 2.0; }
	double thickness() const { return m_thickness; }
	/// Negative sizes are taken as their magnitude.
	void setWidth(double width);
	void setHeight(double height);
	void setThickness(double thickness);

	/// The centre in world coordinates.
	Eigen::Vector3d position() const { return m_matrix.block<3, 1>(0, 3); }
	void setPosition(const Eigen::Vector3d& position) { m_matrix.block<3, 1>(0, 3) = position; }
	/// The unit normal (the pose's z axis); zero for a degenerate pose.
	Eigen::Vector3d normal() const;
	/// Corner i (0 to 3) in world coordinates, at (-w, -h), (w, -h), (w, h)
	/// and (-w, h) of the slice's own coordinates (w, h the half extents), so
	/// that corner 0 to corner 3 runs down the y axis. Other indices wrap.
	Eigen::Vector3d corner(int i) const;

	bool operator==(const Slice& other) const;
	bool operator!=(const Slice& other) const { return !(*this == other); }

private:
	Eigen::Matrix4d m_matrix = Eigen::Matrix4d::Identity();
	double m_width = 0.0;
	double m_height = 0.0;
	double m_thickness = 0.0;
};

}    // namespace Talvoren
