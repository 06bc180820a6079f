/*
 * Evaluates a curve through control points and measures it by arc length. A coordinate from 0 to 1
 * is split into a segment and a position within it, from which a point is computed out of the
 * segment's two ends and their neighbours. Tangents and speeds are differences of such points,
 * lengths are integrals of the speed, and evenly spaced samples come from inverting the length.
 * Nothing is cached, so new control points count from the next call on, at the price of measuring
 * again.
 */
#include "sdk/lib/Spline.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace Talvoren {

namespace {

// Knot spacing of the centripetal form: the square root of the chord length.
// Coincident points get a tiny spacing so the formula stays defined.
double knotStep(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	return std::max(std::sqrt((b - a).norm()), 1e-12);
}

// Nodes and weights of 8-point Gauss-Legendre quadrature on [-1, 1].
constexpr std::array<double, 8> gaussNodes = {-0.9602898564975363, -0.7966664774136267, -0.5255324099163290, -0.1834346424956498,
											  0.1834346424956498,  0.5255324099163290,  0.7966664774136267,  0.9602898564975363};
// Weight g belongs to node g. The weights add up to 2, the width of [-1, 1], which is why
// segmentLength scales them by half a piece.
constexpr std::array<double, 8> gaussWeights = {0.1012285362903763, 0.2223810344533745, 0.3137066458778873, 0.3626837833783620,
												0.3626837833783620, 0.3137066458778873, 0.2223810344533745, 0.1012285362903763};
constexpr int lengthPieces = 16;    // per segment, each integrated with 8 nodes

}    // namespace

Spline::Spline(std::vector<Eigen::Vector3d> points) : m_points(std::move(points)) {}

Spline::~Spline()
{
	// Emitted in the destructor's body, while m_points still exists, so a receiver can still read
	// the curve.
	aboutToBeDeleted.emitSignal();
}

// Needs at least two points, which the callers check first: with one, the segment would come out
// as -1. With five points, coordinate 0.6 scales to 2.4, which is segment 2 at local 0.4.
int Spline::segmentOf(double coordinate, double& local) const
{
	const int segments = static_cast<int>(m_points.size()) - 1;
	const double scaled = std::clamp(coordinate, 0.0, 1.0) * segments;
	// Coordinate 1 scales to the number of segments; the cap puts it at local 1 of the last one,
	// as evaluateSegment also reads the point after the segment's first.
	const int segment = std::min(static_cast<int>(std::floor(scaled)), segments - 1);
	local = scaled - segment;
	return segment;
}

Eigen::Vector3d Spline::evaluateSegment(int segment, double local) const
{
	const int n = static_cast<int>(m_points.size());
	const Eigen::Vector3d& p1 = m_points[static_cast<size_t>(segment)];
	const Eigen::Vector3d& p2 = m_points[static_cast<size_t>(segment + 1)];
	// The ends are continued by mirroring their neighbour, which keeps a
	// two-point spline on its straight segment.
	const Eigen::Vector3d p0 = segment > 0 ? m_points[static_cast<size_t>(segment - 1)] : Eigen::Vector3d(2.0 * p1 - p2);
	const Eigen::Vector3d p3 = segment + 2 < n ? m_points[static_cast<size_t>(segment + 2)] : Eigen::Vector3d(2.0 * p2 - p1);

	const double t0 = 0.0;
	const double t1 = t0 + knotStep(p0, p1);
	const double t2 = t1 + knotStep(p1, p2);
	const double t3 = t2 + knotStep(p2, p3);
	// Local 0 falls on t1 and local 1 on t2, where the pyramid yields p1 and p2, so neighbouring
	// segments meet at their shared point.
	const double t = t1 + local * (t2 - t1);
	// Barry and Goldman's pyramid.
	const Eigen::Vector3d a1 = (t1 - t) / (t1 - t0) * p0 + (t - t0) / (t1 - t0) * p1;
	const Eigen::Vector3d a2 = (t2 - t) / (t2 - t1) * p1 + (t - t1) / (t2 - t1) * p2;
	const Eigen::Vector3d a3 = (t3 - t) / (t3 - t2) * p2 + (t - t2) / (t3 - t2) * p3;
	const Eigen::Vector3d b1 = (t2 - t) / (t2 - t0) * a1 + (t - t0) / (t2 - t0) * a2;
	const Eigen::Vector3d b2 = (t3 - t) / (t3 - t1) * a2 + (t - t1) / (t3 - t1) * a3;
	return (t2 - t) / (t2 - t1) * b1 + (t - t1) / (t2 - t1) * b2;
}

Eigen::Vector3d Spline::evaluate(double coordinate) const
{
	if (m_points.empty())
		return Eigen::Vector3d::Zero();
	if (m_points.size() == 1)
		return m_points.front();
	double local = 0.0;
	const int segment = segmentOf(coordinate, local);
	return evaluateSegment(segment, local);
}

bool Spline::evaluateTangent(double coordinate, Eigen::Vector3d& tangent) const
{
	tangent.setZero();
	if (m_points.size() < 2)
		return false;
	double local = 0.0;
	const int segment = segmentOf(coordinate, local);
	// A central difference inside the segment (one-sided at its ends).
	const double h = 1e-6;
	const double a = std::max(local - h, 0.0);
	const double b = std::min(local + h, 1.0);
	const Eigen::Vector3d d = evaluateSegment(segment, b) - evaluateSegment(segment, a);
	const double length = d.norm();
	// Negated so that a NaN length is refused too; the tangent is still the zero set at the top.
	if (!(length > 0.0))
		return false;
	tangent = d / length;
	return true;
}

double Spline::segmentLength(int segment, double from, double to) const
{
	double length = 0.0;
	const double piece = (to - from) / lengthPieces;
	for (int k = 0; k < lengthPieces; ++k)
	{
		const double start = from + k * piece;
		for (size_t g = 0; g < gaussNodes.size(); ++g)
		{
			const double u = start + 0.5 * piece * (gaussNodes[g] + 1.0);
			const double h = 1e-6;
			const double a = std::max(u - h, 0.0);
			const double b = std::min(u + h, 1.0);
			// Dividing by b - a instead of 2h keeps the speed right where clamping shortens the
			// step at an end of the segment.
			const double speed = (evaluateSegment(segment, b) - evaluateSegment(segment, a)).norm() / (b - a);
			length += 0.5 * piece * gaussWeights[g] * speed;
		}
	}
	return length;
}

double Spline::getCurveLength(double from, double to) const
{
	if (m_points.size() < 2)
		return 0.0;
	from = std::clamp(from, 0.0, 1.0);
	to = std::clamp(to, 0.0, 1.0);
	if (to < from)
		std::swap(from, to);
	double localFrom = 0.0;
	double localTo = 0.0;
	const int first = segmentOf(from, localFrom);
	const int last = segmentOf(to, localTo);
	if (first == last)
		return segmentLength(first, localFrom, localTo);
	// With five points, 0.1 to 0.9 covers segment 0 from 0.4 on, segments 1 and 2 whole, and
	// segment 3 up to 0.6.
	double length = segmentLength(first, localFrom, 1.0);
	for (int s = first + 1; s < last; ++s)
		length += segmentLength(s, 0.0, 1.0);
	return length + segmentLength(last, 0.0, localTo);
}

double Spline::arcLengthToSplineCoord(double arcLength, double tolerance) const
{
	const int segments = static_cast<int>(m_points.size()) - 1;
	if (segments < 1 || !(arcLength > 0.0))
		return 0.0;
	// Find the segment by its whole length, then solve within it by Newton
	// steps on the arc length, kept inside a shrinking bracket.
	int segment = 0;
	double remaining = arcLength;
	double length = segmentLength(0, 0.0, 1.0);
	while (remaining > length && segment + 1 < segments)
	{
		remaining -= length;
		++segment;
		length = segmentLength(segment, 0.0, 1.0);
	}
	// An arc length ending right at a control point gives that point's coordinate, such as 2 / 4 =
	// 0.5 after segment 1 of 4; one at or beyond the curve's end gives 1.
	if (!(length > 0.0) || remaining >= length)
		return segment + 1 == segments && remaining >= length ? 1.0 : static_cast<double>(segment + 1) / segments;
	double low = 0.0;
	double high = 1.0;
	// This first guess would be the answer if the speed were constant along the segment.
	double u = remaining / length;
	for (int iteration = 0; iteration < 100; ++iteration)
	{
		const double error = segmentLength(segment, 0.0, u) - remaining;
		if (std::abs(error) <= tolerance)
			break;
		(error < 0.0 ? low : high) = u;
		const double h = 1e-6;
		const double a = std::max(u - h, 0.0);
		const double b = std::min(u + h, 1.0);
		const double speed = (evaluateSegment(segment, b) - evaluateSegment(segment, a)).norm() / (b - a);
		// The speed is the slope of the length over u, so error / speed is the Newton correction;
		// without a speed, the bracket is halved.
		double next = speed > 0.0 ? u - error / speed : 0.5 * (low + high);
		if (!(next > low && next < high))
			next = 0.5 * (low + high);
		// Leaves before u is replaced, so the result is a position whose length was measured.
		if (high - low < 1e-15)
			break;
		u = next;
	}
	return (segment + u) / segments;
}

void Spline::getUniformSamples(int count, std::vector<Eigen::Vector3d>& points, double tolerance) const
{
	points.clear();
	if (count <= 0)
		return;
	if (count == 1)
	{
		points.push_back(evaluate(0.0));
		return;
	}
	const double total = getCurveLength(0.0, 1.0);
	points.reserve(static_cast<size_t>(count));
	// Five samples of a curve 8 mm long lie at 0, 2, 4, 6 and 8 mm. The divisor is never zero, as
	// a count of 1 returned above.
	for (int i = 0; i < count; ++i)
		points.push_back(evaluate(arcLengthToSplineCoord(total * i / (count - 1), tolerance)));
}

}    // namespace Talvoren
