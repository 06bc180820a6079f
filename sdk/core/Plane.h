#pragma once

#include "sdk/core/Line.h"

#include <Eigen/Dense>

#include <optional>
#include <variant>

namespace Talvoren::Geometry {

/// A plane n · x + d = 0 with a unit normal n.
///
/// The normal's direction gives the plane a front side: signed distances are
/// positive in front.
class Plane
{
public:
	/// The plane through `point` with the given normal (normalised here).
	/// Throws std::invalid_argument for a zero or non-finite normal.
	static Plane fromPointAndNormal(const Eigen::Vector3d& point, const Eigen::Vector3d& normal);
	/// The plane a·x + b·y + c·z + d = 0 of the four numbers (a, b, c, d),
	/// scaled so that (a, b, c) has unit length. Throws for a zero (a, b, c).
	static Plane fromComputerVisionNormalForm(const Eigen::Vector4d& coefficients);
	/// The plane through three points, its normal (b − a) × (c − a).
	/// Throws std::invalid_argument for collinear points.
	static Plane fromPoints(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c);

	const Eigen::Vector3d& normal() const { return m_normal; }
	/// d of n · x + d = 0: the signed distance of the origin from the plane.
	double offset() const { return m_offset; }
	/// (n, d).
	Eigen::Vector4d computerVisionNormalForm() const { return {m_normal.x(), m_normal.y(), m_normal.z(), m_offset}; }
	/// The point of the plane nearest to the origin.
	Eigen::Vector3d point() const { return -m_offset * m_normal; }

	/// Positive in front of the plane (on the normal's side).
	double signedDistance(const Eigen::Vector3d& p) const { return m_normal.dot(p) + m_offset; }
	double distance(const Eigen::Vector3d& p) const;
	/// The orthogonal projection of `p` onto the plane.
	Eigen::Vector3d project(const Eigen::Vector3d& p) const { return p - signedDistance(p) * m_normal; }

	/// Where the line crosses the plane; nothing when it runs parallel to the
	/// plane (also when it lies inside it).
	std::optional<Eigen::Vector3d> intersection(const LineBase& line) const;

	/// The same plane with the normal turned round.
	Plane flipped() const { return Plane(-m_normal, -m_offset); }

private:
	Plane(const Eigen::Vector3d& unitNormal, double offset)
		: m_normal(unitNormal)
		, m_offset(offset)
	{
	}

	Eigen::Vector3d m_normal;
	double m_offset;
};

/// Where two planes meet: nothing when they are parallel and apart, the plane
/// itself when they coincide (within 1e-9 in angle and distance), otherwise
/// the line along n1 × n2.
std::variant<std::monostate, Plane, Line> intersection(const Plane& a, const Plane& b);

}    // namespace Talvoren::Geometry
