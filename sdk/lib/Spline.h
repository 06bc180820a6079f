#pragma once

#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <vector>

namespace Talvoren {

/// A smooth curve through control points in world millimetres: a centripetal
/// Catmull-Rom spline (docs/conventions.md), so it passes through every point
/// and neither cusps nor self-intersects within a segment. Two points give the
/// straight segment between them.
///
/// The spline coordinate runs from 0 (first point) to 1 (last point); control
/// point i sits at coordinate i / (n - 1). A spline of one point stays there.
class Spline
{
public:
	Spline() = default;
	explicit Spline(std::vector<Eigen::Vector3d> points);
	/// Copies the points; whoever watches the original keeps watching it only.
	Spline(const Spline& other) : m_points(other.m_points) {}
	Spline& operator=(const Spline& other)
	{
		m_points = other.m_points;
		return *this;
	}
	~Spline();

	/// Fired from the destructor, so that users holding a pointer can drop it.
	mutable Signal<> aboutToBeDeleted;

	const std::vector<Eigen::Vector3d>& controlPoints() const { return m_points; }
	void setControlPoints(std::vector<Eigen::Vector3d> points) { m_points = std::move(points); }
	int numControlPoints() const { return static_cast<int>(m_points.size()); }

	/// The point at a coordinate (clamped to 0...1); the origin without points.
	Eigen::Vector3d evaluate(double coordinate) const;
	/// The unit tangent at a coordinate; false (tangent zero) where the curve
	/// has no direction (fewer than two distinct points).
	bool evaluateTangent(double coordinate, Eigen::Vector3d& tangent) const;
	/// The length of the curve between two coordinates (clamped, in either order).
	double getCurveLength(double from = 0.0, double to = 1.0) const;
	/// The coordinate at which the curve has run `arcLength` from its start
	/// (clamped to the curve's length), to within `tolerance` millimetres.
	double arcLengthToSplineCoord(double arcLength, double tolerance = 1e-10) const;
	/// `count` points evenly spaced along the curve by arc length, the first
	/// and last at the curve's ends; `points` is replaced.
	void getUniformSamples(int count, std::vector<Eigen::Vector3d>& points, double tolerance = 1e-10) const;

	bool operator==(const Spline& other) const { return m_points == other.m_points; }

private:
	/// The segment holding a coordinate and the position within it (0...1).
	int segmentOf(double coordinate, double& local) const;
	Eigen::Vector3d evaluateSegment(int segment, double local) const;
	double segmentLength(int segment, double from, double to) const;

	std::vector<Eigen::Vector3d> m_points;
};

}    // namespace Talvoren
