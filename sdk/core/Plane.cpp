/*
 * Builds lines and planes from points, normals or coefficients and computes where they meet. The
 * factories scale every normal to unit length before the private constructor sees it, and the
 * distance and intersection formulas rely on that. Degenerate input throws, whereas parallel
 * geometry is an ordinary result.
 */
#include "sdk/core/Plane.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <string>
#include <stdexcept>

namespace Talvoren::Geometry {

namespace {

constexpr double tolerance = 1e-9;

Eigen::Vector3d unitOrThrow(const Eigen::Vector3d& v, const char* what)
{
	double length = v.norm();
	// The finiteness test also catches NaN, which would slip past the comparison with zero.
	if (!std::isfinite(length) || length <= 0.0)
		throw std::invalid_argument(std::string("The ") + what + " must be a finite vector of non-zero length.");
	return v / length;
}

}    // namespace

LineBase::LineBase(const Eigen::Vector3d& point, const Eigen::Vector3d& direction)
	: m_point(point)
	, m_direction(unitOrThrow(direction, "direction of a line"))
{
}

Line Line::throughPoints(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	if ((b - a).norm() <= 0.0)
		throw std::invalid_argument("A line needs two distinct points.");
	return Line(a, b - a);
}

Plane Plane::fromPointAndNormal(const Eigen::Vector3d& point, const Eigen::Vector3d& normal)
{
	Eigen::Vector3d n = unitOrThrow(normal, "normal of a plane");
	// The offset makes the signed distance of the point zero: (0, 0, 5) with normal (0, 0, 2)
	// gives n = (0, 0, 1) and d = -5.
	return Plane(n, -n.dot(point));
}

Plane Plane::fromComputerVisionNormalForm(const Eigen::Vector4d& coefficients)
{
	double length = coefficients.head<3>().norm();
	if (!std::isfinite(length) || length <= 0.0 || !std::isfinite(coefficients[3]))
		throw std::invalid_argument("The normal form of a plane needs a finite normal of non-zero length.");
	return Plane(coefficients.head<3>() / length, coefficients[3] / length);
}

Plane Plane::fromPoints(const Eigen::Vector3d& a, const Eigen::Vector3d& b, const Eigen::Vector3d& c)
{
	Eigen::Vector3d n = (b - a).cross(c - a);
	// The cross product grows with the square of the edge lengths, so the bound does too: edges of
	// 1000 raise it to 1e-3. The floor of 1.0 also refuses tiny triangles, such as perpendicular
	// edges of 1e-5.
	if (n.norm() <= tolerance * std::max({1.0, (b - a).squaredNorm(), (c - a).squaredNorm()}))
		throw std::invalid_argument("A plane needs three points that do not lie on one line.");
	return fromPointAndNormal(a, n);
}

double Plane::distance(const Eigen::Vector3d& p) const
{
	return std::abs(signedDistance(p));
}

std::optional<Eigen::Vector3d> Plane::intersection(const LineBase& line) const
{
	double along = m_normal.dot(line.direction());
	if (std::abs(along) < tolerance)
		return std::nullopt;
	// Moving by t changes the signed distance by t * along; for z = 5 and a line rising from the
	// origin, t = 5 / 1.
	return line.pointAt(-signedDistance(line.point()) / along);
}

std::variant<std::monostate, Plane, Line> intersection(const Plane& a, const Plane& b)
{
	Eigen::Vector3d direction = a.normal().cross(b.normal());
	if (direction.norm() < tolerance)
	{
		// Parallel: the same plane when b's points lie on a.
		if (a.distance(b.point()) < tolerance)
			return a;
		return std::monostate{};
	}
	// The line's point nearest to the origin is a combination of both normals.
	double k = a.normal().dot(b.normal());
	double ha = -a.offset();
	double hb = -b.offset();
	// Solves ca + k * cb = ha and k * ca + cb = hb, so that the point lies on both planes. For x =
	// 2 and y = 3, k is 0 and the point is (2, 3, 0).
	double det = 1.0 - k * k;
	double ca = (ha - k * hb) / det;
	double cb = (hb - k * ha) / det;
	return Line(ca * a.normal() + cb * b.normal(), direction);
}

}    // namespace Talvoren::Geometry
