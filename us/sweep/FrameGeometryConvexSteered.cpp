/*
 * Maps points between the prescan image, where both coordinates run from 0 to 1, and a fan whose
 * beams leave the near arc at a tilt. The mapping in transformPoint is the core: the hit test uses
 * its inverse and the outline is sampled from its forward direction, so a change there moves both.
 * The OpenGL transform is handed the same radii, angles and apex and has to agree with it. Angles
 * are stored in degrees and turned into radians only where they are used. The apex is derived from
 * the offset and the short radius on each call, so changing either one moves the whole fan.
 */
#include "us/sweep/FrameGeometryConvexSteered.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/sweep/GeometryMath.h"
#include "us/sweep/GlScanConversionConvexGeometricTransform.h"

#include <cmath>
#include <numbers>

namespace Talvoren::US {

using namespace GeometryMath;

namespace {
// Below this steering (degrees) the law-of-sines inverse loses precision; the
// plain convex mapping is used instead.
constexpr double kSteeringThreshold = 0.001;
constexpr int kArcPoints = 100;
}    // namespace

FrameGeometryConvexSteered::FrameGeometryConvexSteered(CoordinateSystem coordinateSystem)
    : FrameGeometry(coordinateSystem)
{
}

// Reads the same keys that configuration writes; the two lists must stay in step or a saved fan
// does not come back the same.
void FrameGeometryConvexSteered::configure(const Properties* p)
{
	if (!p)
		return;
	FrameGeometry::configure(p);
	p->param("shortRadius", m_shortRadius);
	p->param("longRadius", m_longRadius);
	p->param("openingAngle", m_openingAngle);
	p->param("steeringAngle", m_steeringAngle);
}

void FrameGeometryConvexSteered::configuration(Properties* p) const
{
	if (!p)
		return;
	FrameGeometry::configuration(p);
	p->setParam("shortRadius", m_shortRadius);
	p->setParam("longRadius", m_longRadius);
	p->setParam("openingAngle", m_openingAngle);
	p->setParam("steeringAngle", m_steeringAngle);
}

bool FrameGeometryConvexSteered::isEqual(const FrameGeometry& other) const
{
	// The holder is declared out here so that a geometry placed in it by comparableGeometry lives
	// as long as the pointer used below.
	std::unique_ptr<FrameGeometry> holder;
	const FrameGeometry* comparable = comparableGeometry(other, holder);
	if (!comparable || !FrameGeometry::isEqual(*comparable))
		return false;
	// The cast is dereferenced without a test, so it counts on the checks above having turned away
	// other kinds of geometry. Radii must match exactly, while the angles may differ by rounding.
	const auto& o = *comparable->asConvexSteered();
	return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius && std::abs(m_openingAngle - o.m_openingAngle) < 1e-14 &&
	       std::abs(m_steeringAngle - o.m_steeringAngle) < 1e-14;
}

std::unique_ptr<FrameGeometry> FrameGeometryConvexSteered::convertTo(CoordinateSystem target) const
{
	if (target == coordinateSystem())
		return clone();
	auto result = FrameGeometry::convertTo(target);
	auto* steered = result->asConvexSteered();
	// The spacing is asked of the converted copy, not of this object. Radii scale with the depth
	// axis alone, whereas the angles depend on the ratio of the two axes, because unequal scaling
	// bends directions.
	const Eigen::Vector2d c = steered->conversionSpacing();
	steered->m_shortRadius *= c.y();
	steered->m_longRadius *= c.y();
	auto convertAngle = [&](double degrees) { return convertedAngle(degrees, c.y() / c.x()); };
	steered->m_openingAngle = convertAngle(m_openingAngle);
	steered->m_steeringAngle = convertAngle(m_steeringAngle);
	return result;
}

std::unique_ptr<FrameGeometry> FrameGeometryConvexSteered::clone() const
{
	return std::make_unique<FrameGeometryConvexSteered>(*this);
}

Eigen::Vector2d FrameGeometryConvexSteered::apex() const
{
	// Steps back from the near arc against the depth direction, which depthSign turns round for a
	// fan that is not top-down.
	return offset() - Eigen::Vector2d(0.0, depthSign() * m_shortRadius);
}

Eigen::Vector2d FrameGeometryConvexSteered::transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const
{
	if (mode != PrescanToScanConverted && mode != ScanConvertedToPrescan)
	{
		Log::logf(Log::Error, "", "FrameGeometryConvexSteered::transformPoint: unknown transformation mode {}", static_cast<int>(mode));
		return point;
	}

	const double a = toRadians(m_openingAngle);
	const double s = depthSign();
	const double rs = m_shortRadius;
	const double depth = this->depth();
	const Eigen::Vector2d centre = apex();
	const bool steered = std::abs(m_steeringAngle) >= kSteeringThreshold;

	if (mode == PrescanToScanConverted)
	{
		// Spreads x from 0 to 1 over -a to a: with an opening angle of 30 degrees, x = 0.25 gives
		// -15 degrees and x = 0.5 the centre line.
		const double theta = 2.0 * a * (point.x() - 0.5);
		if (!steered)
		{
			const double r = rs + depth * point.y();
			return {offset().x() + r * std::sin(theta), centre.y() + s * r * std::cos(theta)};
		}
		// The start point depends on theta only; the tilt is added just for the direction of
		// travel. With a short radius of 50, a depth of 100 and 10 degrees of steering, the point
		// (0.5, 0.5) starts at (0, 50) from the apex and ends near (8.68, 99.24).
		const double phi = theta + toRadians(m_steeringAngle);
		const Eigen::Vector2d start = rs * Eigen::Vector2d(std::sin(theta), std::cos(theta));
		const Eigen::Vector2d end = start + depth * point.y() * Eigen::Vector2d(std::sin(phi), std::cos(phi));
		return {centre.x() + end.x(), centre.y() + s * end.y()};
	}

	const Eigen::Vector2d d = point - centre;
	const double r = d.norm();
	if (!steered)
		return {std::atan2(d.x(), s * d.y()) / (2.0 * a) + 0.5, (r - rs) / depth};

	// Law of sines in the triangle apex, scan-line start, point.
	const Eigen::Vector2d direction = r > 0.0 ? Eigen::Vector2d(d / r) : d;
	// Adding 180 degrees flips the sign of the sine here and in beta and gamma alike, so the signs
	// cancel in the result. For the point (8.68, 99.24) from the forward example, r is about
	// 99.62, beta and gamma are both -5 degrees and alpha is 5, which returns (0.5, 0.5).
	const double sigma2 = toRadians(m_steeringAngle + 180.0);
	// When r is smaller than the short radius times the sine of the steering, the argument leaves
	// -1 to 1 and asin gives NaN, which then runs through both results.
	const double beta = std::asin(rs * std::sin(sigma2) / r);
	const double gamma = (std::numbers::pi - sigma2) - beta;
	const double alpha = std::atan2(direction.x(), s * direction.y());
	return {(alpha + gamma) / (2.0 * a) + 0.5, std::sin(gamma) * r / std::sin(sigma2) / depth};
}

std::unique_ptr<GlGeometricTransform> FrameGeometryConvexSteered::glGeometricTransform() const
{
	// The transform needs the prescan image size, so callers must set that descriptor first and be
	// ready for a null result.
	if (!imgDescPrescan().isValid())
	{
		Log::log(Log::Error, "", "FrameGeometryConvexSteered::glGeometricTransform: invalid prescan image descriptor");
		return nullptr;
	}
	const Eigen::Vector2i prescan(imgDescPrescan().width(), imgDescPrescan().height());
	return std::make_unique<GlScanConversionConvexGeometricTransform>(isTopDown(), m_openingAngle, apex(), depth(), m_shortRadius, prescan,
	                                                                  m_steeringAngle);
}

bool FrameGeometryConvexSteered::contains(const Eigen::Vector2d& point) const
{
	// Testing in prescan space makes the steered shape a plain unit square, with its borders
	// counted as inside.
	const Eigen::Vector2d q = transformPoint(point, ScanConvertedToPrescan);
	// Written so that NaN falls outside.
	return q.x() >= 0.0 && q.x() <= 1.0 && q.y() >= 0.0 && q.y() <= 1.0;
}

bool FrameGeometryConvexSteered::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const
{
	// Unlike isEqual, nothing is converted: a geometry in another coordinate system is simply not
	// similar. One tolerance serves for lengths and degrees alike.
	const FrameGeometryConvexSteered* o = other ? other->asConvexSteered() : nullptr;
	if (!o || o->coordinateSystem() != coordinateSystem())
		return false;
	if (!ignoreOffset && !offsetsWithin(*o, tolerance))
		return false;
	return std::abs(m_openingAngle - o->m_openingAngle) <= tolerance && std::abs(m_shortRadius - o->m_shortRadius) <= tolerance &&
	       std::abs(m_longRadius - o->m_longRadius) <= tolerance && std::abs(m_steeringAngle - o->m_steeringAngle) <= tolerance;
}

FrameGeometry::Fan FrameGeometryConvexSteered::createFanImpl()
{
	const double e = kOutlineInset;
	auto at = [this](double u, double v) { return transformPoint({u, v}, PrescanToScanConverted); };
	// Draws a point inwards by the inset; the length test avoids dividing by zero for a point that
	// lies on the offset itself.
	auto towardsOffset = [&](const Eigen::Vector2d& p) {
		const Eigen::Vector2d toOffset = offset() - p;
		const double length = toOffset.norm();
		const Eigen::Vector2d moved = length > 0.0 ? Eigen::Vector2d(p + e * toOffset / length) : p;
		return Eigen::Vector3d(moved.x(), moved.y(), 1.0);
	};
	auto corner = [&](double u, double v, double dx) {
		const Eigen::Vector2d p = at(u, v);
		return Eigen::Vector3d(p.x() + dx, p.y() + e, 1.0);
	};

	Fan fan;
	Fan::Edge nearArc;
	Fan::Edge farBoundary;
	for (int i = 0; i < kArcPoints; ++i)
	{
		// Dividing by one less than the number of points makes the samples include both ends, 0
		// and 1.
		const double u = static_cast<double>(i) / (kArcPoints - 1);
		nearArc.points.push_back(towardsOffset(at(u, 0.0)));
		// With steering, the beam ends lie closer to the apex than the long radius: radii 50 and
		// 150 at 10 degrees put them at about 149.5. The boundary is therefore sampled through the
		// mapping, not drawn as an arc of the long radius.
		farBoundary.points.push_back(towardsOffset(at(u, 1.0)));
	}
	// Captures nothing, so the callbacks hold no reference to this geometry.
	auto inert = [](const Eigen::Vector2d&) {};
	nearArc.onChanged = inert;
	farBoundary.onChanged = inert;
	fan.edges.push_back(std::move(nearArc));
	fan.edges.push_back(std::move(farBoundary));
	fan.edges.push_back({{corner(0.0, 1.0, e), corner(0.0, 0.0, e)}, false, inert});
	fan.edges.push_back({{corner(1.0, 0.0, -e), corner(1.0, 1.0, -e)}, false, inert});
	return fan;
}

FrameGeometry::Fan FrameGeometryConvexSteered::createFan()
{
	// The outline is already in frame coordinates; it is only flattened.
	Fan fan = createFanImpl();
	for (auto& edge : fan.edges)
	{
		for (auto& point : edge.points)
		{
			point.z() = 0.0;
			fan.bounds.addPoint(point);
		}
	}
	// The handle is added after the bounds are gathered, so the apex does not widen them.
	const Eigen::Vector2d centre = apex();
	fan.controlPoints.push_back({Eigen::Vector3d(centre.x(), centre.y(), 0.0), [](const Eigen::Vector2d&) {}});
	return fan;
}

}    // namespace Talvoren::US
