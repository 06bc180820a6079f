/*
 * Models the fan of a curved probe as a sector between two arcs around a common apex. The stored
 * state is the two radii and the opening angle, which is measured from the centre line to one
 * side, so the full sector is twice as wide. The apex is derived from the offset, which marks the
 * middle of the near arc; changing the short radius alone therefore moves the apex. Outline
 * callbacks convert a drag to local units, then either refuse it before writing anything or update
 * radii, angle and offset together.
 */
#include "us/sweep/FrameGeometryConvex.h"

#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/Properties.h"
#include "us/sweep/GeometryMath.h"
#include "us/sweep/GlScanConversionConvexGeometricTransform.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

using namespace GeometryMath;

namespace {
// Edits that would bring the near arc this close to the apex are refused.
constexpr double kMinimumRadius = 5.0;
// Both ends of an arc are included, so 100 points make 99 steps.
constexpr int kConvexArcPoints = 100;
}    // namespace

FrameGeometryConvex::FrameGeometryConvex(CoordinateSystem coordinateSystem)
    : FrameGeometry(coordinateSystem)
{
}

void FrameGeometryConvex::configure(const Properties* p)
{
	if (!p)
		return;
	FrameGeometry::configure(p);
	p->param("shortRadius", m_shortRadius);
	p->param("longRadius", m_longRadius);
	p->param("openingAngle", m_openingAngle);
}

void FrameGeometryConvex::configuration(Properties* p) const
{
	if (!p)
		return;
	FrameGeometry::configuration(p);
	p->setParam("shortRadius", m_shortRadius);
	p->setParam("longRadius", m_longRadius);
	p->setParam("openingAngle", m_openingAngle);
}

bool FrameGeometryConvex::isEqual(const FrameGeometry& other) const
{
	std::unique_ptr<FrameGeometry> holder;
	const FrameGeometry* comparable = comparableGeometry(other, holder);
	if (!comparable || !FrameGeometry::isEqual(*comparable))
		return false;
	const auto& o = *comparable->asConvex();
	// The radii must match exactly. The angle's margin covers only the last rounding step or two
	// of a double near 30 degrees. The cast above relies on the base comparison having checked the
	// dynamic type.
	return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius && std::abs(m_openingAngle - o.m_openingAngle) < 1e-14;
}

std::unique_ptr<FrameGeometry> FrameGeometryConvex::convertTo(CoordinateSystem target) const
{
	if (target == coordinateSystem())
		return clone();
	auto result = FrameGeometry::convertTo(target);
	auto* convex = result->asConvex();
	// Taken from the converted copy, so it leads into the target units. Radii scale with the depth
	// spacing alone; a differing lateral spacing is accounted for in the angle.
	const Eigen::Vector2d c = convex->conversionSpacing();
	convex->m_shortRadius *= c.y();
	convex->m_longRadius *= c.y();
	// The side edges keep their place under anisotropic spacing.
	convex->m_openingAngle = convertedAngle(m_openingAngle, c.y() / c.x());
	return result;
}

std::unique_ptr<FrameGeometry> FrameGeometryConvex::clone() const
{
	return std::make_unique<FrameGeometryConvex>(*this);
}

Eigen::Vector2d FrameGeometryConvex::apex() const
{
	// With a short radius of 60 and offset (0, 0), the apex is (0, -60) when top-down and (0, 60)
	// otherwise.
	return offset() - Eigen::Vector2d(0.0, depthSign() * m_shortRadius);
}

Eigen::Vector2d FrameGeometryConvex::transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const
{
	const double a = toRadians(m_openingAngle);
	const double s = depthSign();
	const Eigen::Vector2d centre = apex();
	if (mode == PrescanToScanConverted)
	{
		// Lateral 0, 0.5 and 1 give the left side, the centre line and the right side. With an
		// angle of 30 degrees, short radius 60, depth 100 and offset (0, 0), top-down, the point
		// (1, 0.5) gets theta 30 degrees and r 110, and so lands at about (55, 35.3).
		const double theta = 2.0 * a * (point.x() - 0.5);
		const double r = m_shortRadius + depth() * point.y();
		return {offset().x() + r * std::sin(theta), centre.y() + s * r * std::cos(theta)};
	}
	if (mode == ScanConvertedToPrescan)
	{
		const Eigen::Vector2d d = point - centre;
		// Undoes the mapping above: (55, 35.3) is 110 from the apex at 30 degrees, which gives
		// back (1, 0.5). Nothing is clamped, so points outside the fan yield values outside [0,
		// 1]. Angle and depth must be non-zero, as both are divisors.
		return {std::atan2(d.x(), s * d.y()) / (2.0 * a) + 0.5, (d.norm() - m_shortRadius) / depth()};
	}
	Log::logf(Log::Error, "", "FrameGeometryConvex::transformPoint: unknown transformation mode {}", static_cast<int>(mode));
	return point;
}

std::unique_ptr<GlGeometricTransform> FrameGeometryConvex::glGeometricTransform() const
{
	if (!imgDescPrescan().isValid())
	{
		Log::log(Log::Error, "", "FrameGeometryConvex::glGeometricTransform: invalid prescan image descriptor");
		return nullptr;
	}
	const Eigen::Vector2i prescan(imgDescPrescan().width(), imgDescPrescan().height());
	return std::make_unique<GlScanConversionConvexGeometricTransform>(isTopDown(), m_openingAngle, apex(), depth(), m_shortRadius, prescan, 0.0);
}

bool FrameGeometryConvex::contains(const Eigen::Vector2d& point) const
{
	const Eigen::Vector2d d = point - apex();
	const double r = d.norm();
	if (r < m_shortRadius || r > m_longRadius)
		return false;
	// The angle is taken from the depth axis, and `atan2` keeps the sign of both components, so a
	// point behind the apex gets more than 90 degrees instead of being folded into the fan. Points
	// on the border count as inside.
	return std::abs(std::atan2(d.x(), depthSign() * d.y())) <= toRadians(m_openingAngle);
}

bool FrameGeometryConvex::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const
{
	const FrameGeometryConvex* o = other ? other->asConvex() : nullptr;
	if (!o || o->coordinateSystem() != coordinateSystem())
		return false;
	if (!ignoreOffset && !offsetsWithin(*o, tolerance))
		return false;
	return std::abs(m_openingAngle - o->m_openingAngle) <= tolerance && std::abs(m_shortRadius - o->m_shortRadius) <= tolerance &&
	       std::abs(m_longRadius - o->m_longRadius) <= tolerance;
}

FrameGeometry::Fan FrameGeometryConvex::createFanImpl()
{
	const double a = toRadians(m_openingAngle);
	const double rs = m_shortRadius;
	const double rl = m_longRadius;
	const double e = kOutlineInset;
	// For angles below 90 degrees this equals (sin a, cos a), so multiplying by a radius gives the
	// corner where that arc meets the side edge.
	const Eigen::Vector2d side = Eigen::Vector2d(std::tan(a), 1.0).normalized();

	// Corners relative to the local origin (the apex sits at (0, -rs)).
	const Eigen::Vector3d nearLeft(-rs * side.x(), rs * side.y() - rs, 1.0);
	const Eigen::Vector3d nearRight(rs * side.x(), rs * side.y() - rs, 1.0);
	const Eigen::Vector3d farRight(rl * side.x(), rl * side.y() - rs, 1.0);
	const Eigen::Vector3d farLeft(-rl * side.x(), rl * side.y() - rs, 1.0);

	auto arcPoint = [&](double radius, double phi) { return Eigen::Vector3d(radius * std::sin(phi), radius * std::cos(phi) - rs, 1.0); };
	const double step = 2.0 * a / (kConvexArcPoints - 1);

	std::vector<Eigen::Vector3d> nearArc;
	std::vector<Eigen::Vector3d> farArc;
	nearArc.reserve(kConvexArcPoints);
	farArc.reserve(kConvexArcPoints);
	for (int i = 0; i < kConvexArcPoints; ++i)
	{
		// The near arc runs left to right and the far arc right to left. With the right edge going
		// outwards and the left edge coming back, the four edges follow one direction around the
		// fan.
		nearArc.push_back(arcPoint(rs, -a + i * step) + Eigen::Vector3d(e, e, 0.0));
		Eigen::Vector3d far = arcPoint(rl, a - i * step);
		// Pull the far arc towards the local origin so that it lies inside the fan.
		const Eigen::Vector2d towardsOrigin = -far.head<2>().normalized();
		far.head<2>() += e * towardsOrigin;
		farArc.push_back(far);
	}

	auto call = [this](void (FrameGeometryConvex::*handler)(Eigen::Vector2d)) {
		return [this, handler](const Eigen::Vector2d& displacement) { (this->*handler)(displacement); };
	};

	Fan fan;
	fan.edges.push_back({std::move(nearArc), true, call(&FrameGeometryConvex::onTopEdgeChanged)});
	fan.edges.push_back({std::move(farArc), true, call(&FrameGeometryConvex::onBottomEdgeChanged)});
	fan.edges.push_back({{farLeft + Eigen::Vector3d(e, e, 0.0), nearLeft + Eigen::Vector3d(e, e, 0.0)}, false, call(&FrameGeometryConvex::onLeftEdgeChanged)});
	fan.edges.push_back({{nearRight + Eigen::Vector3d(-e, e, 0.0), farRight + Eigen::Vector3d(-e, e, 0.0)}, false, call(&FrameGeometryConvex::onRightEdgeChanged)});

	// The handles sit on the true corners; only the drawn edges are shifted by the inset.
	fan.controlPoints.push_back({nearLeft, call(&FrameGeometryConvex::onTopLeftChanged)});
	fan.controlPoints.push_back({nearRight, call(&FrameGeometryConvex::onTopRightChanged)});
	fan.controlPoints.push_back({farRight, call(&FrameGeometryConvex::onBottomRightChanged)});
	fan.controlPoints.push_back({farLeft, call(&FrameGeometryConvex::onBottomLeftChanged)});
	return fan;
}

void FrameGeometryConvex::onTopEdgeChanged(Eigen::Vector2d displacement)
{
	const double e = (localCoordinateFrame() * displacement).y();
	const double shortRadius = m_shortRadius + e;
	// A refused drag leaves the fan as it was, since both limits are tested before the first
	// write.
	if (shortRadius <= kMinimumRadius || m_longRadius <= shortRadius)
		return;
	m_shortRadius = shortRadius;
	// Moving the face with the drag keeps apex and far arc in place.
	onCenterChanged({0.0, displacement.y()});
}

void FrameGeometryConvex::onBottomEdgeChanged(Eigen::Vector2d displacement)
{
	const double e = (localCoordinateFrame() * displacement).y();
	// Unlike the near edge, this one stops at its limit instead of refusing, so the depth can
	// shrink to zero.
	m_longRadius = std::max(m_longRadius + e, m_shortRadius);
}

void FrameGeometryConvex::onLeftEdgeChanged(Eigen::Vector2d displacement)
{
	const double l = (localCoordinateFrame() * displacement).x();
	const double t = std::tan(toRadians(m_openingAngle));
	const double rs = m_shortRadius;
	const double rl = m_longRadius;
	// Both radii change by l / (2t) and the offset by l / 2, which moves the left side by l while
	// the right side stays on its line and the depth is kept. At 45 degrees with radii 60 and 160,
	// l = 10 gives 55, 155 and an offset shift of 5. A zero angle makes the quotient infinite or
	// NaN, which the negated test also turns away.
	const double shortRadius = (rs * t - l / 2.0) / (rs * t) * rs;
	if (!(shortRadius > kMinimumRadius && rl > shortRadius))
		return;
	m_shortRadius = shortRadius;
	m_longRadius = (rl * t - l / 2.0) / (rl * t) * rl;
	setOffset(offset() + Eigen::Vector2d(l / 2.0, 0.0));
}

void FrameGeometryConvex::onRightEdgeChanged(Eigen::Vector2d displacement)
{
	const double l = (localCoordinateFrame() * displacement).x();
	const double t = std::tan(toRadians(m_openingAngle));
	const double rs = m_shortRadius;
	const double rl = m_longRadius;
	// Mirror image of the left edge: moving right now widens the fan, so the same l = 10 gives
	// radii 65 and 165, and the left side stays on its line.
	const double shortRadius = (l / 2.0 + rs * t) / (rs * t) * rs;
	if (!(shortRadius > kMinimumRadius && rl > shortRadius))
		return;
	m_shortRadius = shortRadius;
	m_longRadius = (l / 2.0 + rl * t) / (rl * t) * rl;
	setOffset(offset() + Eigen::Vector2d(l / 2.0, 0.0));
}

void FrameGeometryConvex::onTopLeftChanged(Eigen::Vector2d displacement)
{
	refitFromLeftCorner(localCoordinateFrame() * displacement, true);
}

void FrameGeometryConvex::onTopRightChanged(Eigen::Vector2d displacement)
{
	// The fan is symmetric, so a right corner is handled as its left twin with the lateral part
	// negated: (4, 2) becomes (-4, 2).
	onTopLeftChanged({-displacement.x(), displacement.y()});
}

void FrameGeometryConvex::onBottomLeftChanged(Eigen::Vector2d displacement)
{
	refitFromLeftCorner(localCoordinateFrame() * displacement, false);
}

void FrameGeometryConvex::onBottomRightChanged(Eigen::Vector2d displacement)
{
	onBottomLeftChanged({-displacement.x(), displacement.y()});
}

// Works relative to the apex with y along the depth, whichever way the geometry faces. One left
// corner moves, the other stays, and angle, radii and offset are recomputed from the pair; the
// right side follows by symmetry.
void FrameGeometryConvex::refitFromLeftCorner(const Eigen::Vector2d& localChange, bool nearCorner)
{
	const double rs = m_shortRadius;
	const double rl = m_longRadius;
	const Eigen::Vector2d leftSide = Eigen::Vector2d(-std::tan(toRadians(m_openingAngle)), 1.0).normalized();
	Eigen::Vector2d nearPoint = rs * leftSide;
	Eigen::Vector2d farPoint = rl * leftSide;
	(nearCorner ? nearPoint : farPoint) += localChange;

	// The new side edge runs through both left corners; the apex slides along the
	// centre line to where that edge crosses it.
	const double g = std::abs(Math::angleBetweenVectors((farPoint - nearPoint).normalized(), Eigen::Vector2d(0.0, 1.0)));
	// The range test below would reject zero too; checking it first adds the warning.
	if (g == 0.0)
	{
		Log::log(Log::Warning, "FrameGeometryConvex", "Can't compute angle for zero width");
		return;
	}
	const double degrees = toDegrees(g);
	if (!(degrees > 15.0 && degrees < 90.0))
		return;
	// The distance along the new edge from the centre line to each corner. At 30 degrees with
	// radii 60 and 160, pulling the near corner 10 outwards puts the corners at lateral 40 and 80,
	// giving about 24.8 degrees and radii 95.4 and 190.8.
	const double shortRadius = std::abs(nearPoint.x()) / std::sin(g);
	const double longRadius = std::abs(farPoint.x()) / std::sin(g);
	if (nearCorner ? !(shortRadius > kMinimumRadius && rl > shortRadius) : !(longRadius > rs))
		return;

	// Shifts the offset along the depth so that the near corner ends up at the depth of
	// `nearPoint` despite the new radius and angle; in the example above the shift is about 0.75.
	setOffset(offset() + Eigen::Vector2d(0.0, depthSign() * (shortRadius - std::cos(g) * shortRadius - (rs - std::abs(nearPoint.y())))));
	m_longRadius = longRadius;
	m_shortRadius = shortRadius;
	m_openingAngle = degrees;
}

}    // namespace Talvoren::US
