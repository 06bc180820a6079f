/*
 * Models a fan with a flat probe face whose scan lines spread from an apex behind it and whose far
 * edge is a chord or an arc bowed away from the face. The short radius runs from the apex to the
 * middle of the face, the long radius from the apex to the far corners, and the opening angle, in
 * degrees, from the centre line to one side. apex() and farEdge() derive the remaining shape when
 * called, so a changed value needs no refresh. createFanImpl builds the outline with the face's
 * middle as origin and attaches callbacks, through which drags reach the handlers that rewrite
 * these same values.
 */
#include "us/sweep/FrameGeometrySector.h"

#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/Properties.h"
#include "us/sweep/GeometryMath.h"
#include "us/sweep/GlScanConversionSectorGeometricTransform.h"

#include <algorithm>
#include <cmath>

namespace Talvoren::US {

using namespace GeometryMath;

namespace {
// Both ends of the arc are included, so 100 points make 99 segments.
constexpr int kSectorArcPoints = 100;
}    // namespace

FrameGeometrySector::FrameGeometrySector(CoordinateSystem coordinateSystem)
    : FrameGeometry(coordinateSystem)
{
}

// Keys missing from the tree leave their members as they are; amending an existing geometry with a
// partial block depends on this.
void FrameGeometrySector::configure(const Properties* p)
{
	if (!p)
		return;
	FrameGeometry::configure(p);
	p->param("shortRadius", m_shortRadius);
	p->param("longRadius", m_longRadius);
	p->param("openingAngle", m_openingAngle);
	p->param("bottomCurvature", m_bottomCurvature);
}

void FrameGeometrySector::configuration(Properties* p) const
{
	if (!p)
		return;
	FrameGeometry::configuration(p);
	p->setParam("shortRadius", m_shortRadius);
	p->setParam("longRadius", m_longRadius);
	p->setParam("openingAngle", m_openingAngle);
	p->setParam("bottomCurvature", m_bottomCurvature);
}

bool FrameGeometrySector::isEqual(const FrameGeometry& other) const
{
	// Has to outlive the comparison, since the pointer returned below may refer to a geometry held
	// here.
	std::unique_ptr<FrameGeometry> holder;
	const FrameGeometry* comparable = comparableGeometry(other, holder);
	if (!comparable || !FrameGeometry::isEqual(*comparable))
		return false;
	const auto& o = *comparable->asSector();
	// The radii have to match exactly, while the opening angle and the curvature may differ by
	// rounding.
	return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius && std::abs(m_openingAngle - o.m_openingAngle) < 1e-14 &&
	       std::abs(m_bottomCurvature - o.m_bottomCurvature) < 1e-14;
}

std::unique_ptr<FrameGeometry> FrameGeometrySector::convertTo(CoordinateSystem target) const
{
	if (target == coordinateSystem())
		return clone();
	auto result = FrameGeometry::convertTo(target);
	auto* sector = result->asSector();
	// Lengths scale with the vertical spacing, as the radii are measured along the depth axis. The
	// angle depends on the ratio of the two spacings, which is 1 for square pixels.
	const Eigen::Vector2d c = sector->conversionSpacing();
	sector->m_shortRadius *= c.y();
	sector->m_longRadius *= c.y();
	sector->m_openingAngle = convertedAngle(m_openingAngle, c.y() / c.x());
	return result;
}

std::unique_ptr<FrameGeometry> FrameGeometrySector::clone() const
{
	return std::make_unique<FrameGeometrySector>(*this);
}

// Lies behind the face, on the side away from the fan. With the offset at the origin, a short
// radius of 20 and depth growing with y, it is at (0, -20).
Eigen::Vector2d FrameGeometrySector::apex() const
{
	return offset() - Eigen::Vector2d(0.0, depthSign() * m_shortRadius);
}

FrameGeometrySector::FarEdge FrameGeometrySector::farEdge() const
{
	// Depths here count from the face into the fan, whichever way it points; callers apply
	// depthSign(). Example: short radius 20, long radius 100, opening 60 degrees and curvature 1
	// give a half chord of 86.6, a chord depth of 30 and a sagitta of 50. The arc radius is then
	// 100 and its centre lies at depth -20, which is the apex.
	const double a = toRadians(m_openingAngle);
	// Half the angle the far arc spans about its own centre. Curvature 0 makes the edge flat, 1
	// makes it an arc about the apex.
	const double phi = a * m_bottomCurvature;
	FarEdge edge{};
	edge.halfChord = m_longRadius * std::sin(a);
	edge.chordDepth = m_longRadius * std::cos(a) - m_shortRadius;
	// c·tan(φ/2) is the sagitta c·(1 − cos φ)/sin φ without its 0/0 at φ = 0.
	edge.sagitta = edge.halfChord * std::tan(phi / 2.0);
	// A fan without opening has no arc to bow; its far edge stays the chord.
	edge.curved = m_bottomCurvature > 0.0 && std::sin(phi) != 0.0;
	if (edge.curved)
	{
		edge.arcRadius = edge.halfChord / std::sin(phi);
		edge.arcCentreDepth = edge.chordDepth + edge.sagitta - edge.arcRadius;
	}
	return edge;
}

double FrameGeometrySector::depth() const
{
	// Measured along the centre line. In the example of farEdge() this is 80, and with curvature 0
	// it is the chord's 30.
	const FarEdge edge = farEdge();
	if (m_bottomCurvature <= 0.0)
		return edge.chordDepth;
	return edge.chordDepth + edge.sagitta;
}

void FrameGeometrySector::setDepth(double depth)
{
	// Inverts depth() for the long radius and keeps the short radius, opening and curvature. A
	// depth of 80 with short radius 20, opening 60 degrees and curvature 1 gives 100 / (0.5 + 0.5)
	// = 100.
	const double a = toRadians(m_openingAngle);
	if (m_bottomCurvature <= 0.0)
	{
		m_longRadius = (depth + m_shortRadius) / std::cos(a);
		return;
	}
	const double phi = a * m_bottomCurvature;
	m_longRadius = (depth + m_shortRadius) / (std::cos(a) + std::sin(a) * std::tan(phi / 2.0));
}

Eigen::Vector2d FrameGeometrySector::transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const
{
	const double a = toRadians(m_openingAngle);
	const double s = depthSign();
	const Eigen::Vector2d centre = apex();
	if (mode == PrescanToScanConverted)
	{
		// x runs from 0 at one side edge to 1 at the other, so 0.5 is the centre line and the ends
		// are minus and plus the opening angle.
		const double theta = 2.0 * a * (point.x() - 0.5);
		// The face is flat, so a slanted line meets it further from the apex: at 60 degrees and a
		// short radius of 20, at a distance of 40. From there, all lines run the same length,
		// depth().
		const double distance = m_shortRadius / std::cos(theta) + depth() * point.y();
		return centre + Eigen::Vector2d(distance * std::sin(theta), s * distance * std::cos(theta));
	}
	if (mode == ScanConvertedToPrescan)
	{
		const Eigen::Vector2d d = point - centre;
		// Multiplying by the sign measures the angle from the fan's own axis, also when depth runs
		// towards smaller y. The line below divides by the opening and the depth, so neither may
		// be zero.
		const double theta = std::atan2(d.x(), s * d.y());
		return {theta / (2.0 * a) + 0.5, (d.norm() - m_shortRadius / std::cos(theta)) / depth()};
	}
	Log::logf(Log::Error, "", "FrameGeometrySector::transformPoint: unknown transformation mode {}", static_cast<int>(mode));
	return point;
}

std::unique_ptr<GlGeometricTransform> FrameGeometrySector::glGeometricTransform() const
{
	if (!imgDescPrescan().isValid())
	{
		Log::log(Log::Error, "", "FrameGeometrySector::glGeometricTransform: invalid prescan image descriptor");
		return nullptr;
	}
	const Eigen::Vector2i prescan(imgDescPrescan().width(), imgDescPrescan().height());
	return std::make_unique<GlScanConversionSectorGeometricTransform>(isTopDown(), m_openingAngle, apex(), depth(), m_shortRadius, prescan);
}

bool FrameGeometrySector::contains(const Eigen::Vector2d& point) const
{
	const double s = depthSign();
	// Cuts off the region between apex and face, which the angle test and the arc's disc would let
	// through. Points on the face itself count as inside.
	if (s * (point.y() - offset().y()) < 0.0)
		return false;
	const Eigen::Vector2d centre = apex();
	const Eigen::Vector2d d = point - centre;
	const double a = toRadians(m_openingAngle);
	if (std::abs(std::atan2(d.x(), s * d.y())) > a)
		return false;
	const FarEdge edge = farEdge();
	if (!edge.curved)
	{
		// The far corners lie at the long radius, so their chord is nearer the apex by the cosine.
		// A point exactly on the chord is outside, whereas one on a curved far edge is inside.
		const double chordY = centre.y() + s * m_longRadius * std::cos(a);
		return s * (point.y() - chordY) < 0.0;
	}
	const Eigen::Vector2d arcCentre(centre.x(), offset().y() + s * edge.arcCentreDepth);
	return (point - arcCentre).norm() <= edge.arcRadius;
}

bool FrameGeometrySector::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const
{
	// Unlike isEqual, this converts nothing: differing coordinate systems are not similar. One
	// tolerance serves degrees, lengths and the curvature alike.
	const FrameGeometrySector* o = other ? other->asSector() : nullptr;
	if (!o || o->coordinateSystem() != coordinateSystem())
		return false;
	if (!ignoreOffset && !offsetsWithin(*o, tolerance))
		return false;
	return std::abs(m_openingAngle - o->m_openingAngle) <= tolerance && std::abs(m_shortRadius - o->m_shortRadius) <= tolerance &&
	       std::abs(m_longRadius - o->m_longRadius) <= tolerance && std::abs(m_bottomCurvature - o->m_bottomCurvature) <= tolerance;
}

void FrameGeometrySector::fitBottomCurvatureToUniformScanlines()
{
	const double a = toRadians(m_openingAngle);
	const double r = m_shortRadius;
	const double R = m_longRadius;
	// Length of a side edge from face to far corner. The curvature is chosen so that the centre
	// line gets this length too. With radii 20 and 100 and an opening of 60 degrees the length is
	// 60, so the arc's lowest point is 80 from the apex, 30 beyond the chord at 50.
	const double length = R - r / std::cos(a);
	const double sagitta = r + length - R * std::cos(a);
	// Solves farEdge()'s sagitta formula for the curvature; the example gives 2 · 19.1 / 60, about
	// 0.64. The opening must not be zero here.
	m_bottomCurvature = 2.0 * std::atan(sagitta / (R * std::sin(a))) / a;
}

FrameGeometry::Fan FrameGeometrySector::createFanImpl()
{
	const double a = toRadians(m_openingAngle);
	const double r = m_shortRadius;
	const double R = m_longRadius;
	const double e = kOutlineInset;
	const double halfFace = r * std::tan(a);
	const FarEdge edge = farEdge();

	// Points are homogeneous, with 1 as the third coordinate, and local: the face's middle is the
	// origin and y grows with depth. The outline is drawn slightly inside the true edge, while the
	// control points below sit on the true corners.
	const Eigen::Vector3d topLeft(-halfFace, e, 1.0);
	const Eigen::Vector3d topRight(halfFace, e, 1.0);
	const Eigen::Vector3d farRightInset(R * std::sin(a) - e, edge.chordDepth - e, 1.0);
	const Eigen::Vector3d farLeftInset(-R * std::sin(a) + e, edge.chordDepth - e, 1.0);

	// The callbacks capture this, so the fan must not be used after the geometry that built it is
	// gone.
	auto call = [this](void (FrameGeometrySector::*handler)(Eigen::Vector2d)) {
		return [this, handler](const Eigen::Vector2d& displacement) { (this->*handler)(displacement); };
	};
	// The fan is symmetric, so a drag of a right corner is flipped in x and handled as one of the
	// left corner.
	auto mirrored = [this](void (FrameGeometrySector::*handler)(Eigen::Vector2d)) {
		return [this, handler](const Eigen::Vector2d& displacement) { (this->*handler)({-displacement.x(), displacement.y()}); };
	};

	Fan fan;
	fan.edges.push_back({{topLeft, topRight}, true, call(&FrameGeometrySector::onTopEdgeChanged)});

	Fan::Edge far{{}, true, call(&FrameGeometrySector::onBottomEdgeChanged)};
	if (!edge.curved)
	{
		far.points = {farRightInset, farLeftInset};
	}
	else
	{
		// From the right far corner to the left one, about the arc's centre.
		const double phi = a * m_bottomCurvature;
		// One less than the number of points, so that the loop ends exactly on the left corner at
		// -phi.
		const double step = 2.0 * phi / (kSectorArcPoints - 1);
		far.points.reserve(kSectorArcPoints);
		for (int i = 0; i < kSectorArcPoints; ++i)
		{
			const double psi = phi - i * step;
			Eigen::Vector2d p(edge.arcRadius * std::sin(psi), edge.arcCentreDepth + edge.arcRadius * std::cos(psi));
			// Moves the point towards the origin, the middle of the face, by the inset.
			p -= e * p.normalized();
			far.points.emplace_back(p.x(), p.y(), 1.0);
		}
	}
	fan.edges.push_back(std::move(far));
	fan.edges.push_back({{farLeftInset, topLeft}, false, [this](const Eigen::Vector2d& d) { onSideEdgeChanged(d, false); }});
	fan.edges.push_back({{topRight, farRightInset}, false, [this](const Eigen::Vector2d& d) { onSideEdgeChanged(d, true); }});

	fan.controlPoints.push_back({Eigen::Vector3d(-halfFace, 0.0, 1.0), call(&FrameGeometrySector::onTopVertexChanged)});
	fan.controlPoints.push_back({Eigen::Vector3d(halfFace, 0.0, 1.0), mirrored(&FrameGeometrySector::onTopVertexChanged)});
	fan.controlPoints.push_back({Eigen::Vector3d(R * std::sin(a), edge.chordDepth, 1.0), mirrored(&FrameGeometrySector::onBottomLeftChanged)});
	fan.controlPoints.push_back({Eigen::Vector3d(-R * std::sin(a), edge.chordDepth, 1.0), call(&FrameGeometrySector::onBottomLeftChanged)});
	// The handle sits at the lowest point of the far edge, on the chord itself when the curvature
	// is 0.
	fan.controlPoints.push_back({Eigen::Vector3d(0.0, edge.chordDepth + edge.sagitta, 1.0), call(&FrameGeometrySector::onBottomCurvatureChanged)});
	return fan;
}

void FrameGeometrySector::onTopEdgeChanged(Eigen::Vector2d displacement)
{
	const double e = (localCoordinateFrame() * displacement).y();
	const double r = m_shortRadius + e;
	const double a = toRadians(m_openingAngle);
	// The new face's corners must stay nearer the apex than the far corners.
	if (!(r > 0.0 && r < m_longRadius && Eigen::Vector2d(-r * std::tan(a), r).norm() < m_longRadius))
		return;
	m_shortRadius = r;
	// The face moves by as much as the short radius changed, so the apex and the far edge stay
	// where they are.
	onCenterChanged({0.0, displacement.y()});
}

void FrameGeometrySector::onBottomEdgeChanged(Eigen::Vector2d displacement)
{
	const double e = (localCoordinateFrame() * displacement).y();
	const double R = std::max(m_longRadius + e, 0.0);
	const double a = toRadians(m_openingAngle);
	// The far corners must stay beyond the face's corners. With a short radius of 20 and an
	// opening of 60 degrees those are 40 from the apex, so a long radius of 30 is refused.
	if (!(Eigen::Vector2d(-m_shortRadius * std::tan(a), m_shortRadius).norm() < R))
		return;
	m_longRadius = R;
}

void FrameGeometrySector::onSideEdgeChanged(Eigen::Vector2d displacement, bool rightEdge)
{
	const double l = (localCoordinateFrame() * displacement).x();
	const double a = toRadians(m_openingAngle);
	const double R = m_longRadius;
	const double farHalfWidth = R * std::sin(a);
	// Without an opening the far corners cannot move sideways along the side edges.
	if (farHalfWidth == 0.0)
		return;
	// The fan widens by half the drag on either side and its centre shifts by the same half, so
	// the opposite side edge keeps its place at the face. Dragging the right edge by 10 gives k =
	// 5 and moves the offset by 5.
	const double k = rightEdge ? l / 2.0 : -l / 2.0;
	const double t = m_shortRadius * std::tan(a);
	const double widened = t + k;
	if (widened < 0.0)
		return;
	// Scaling the short radius with the half width keeps the opening angle. A face of zero width
	// has no ratio to scale by, so the half width itself becomes the starting radius.
	const double r = t > 0.0 ? m_shortRadius * widened / t : widened;
	if (!(r < R))
		return;
	m_shortRadius = r;
	// Lets the far half width grow by k as well: a long radius of 100 at 30 degrees has half width
	// 50, and k = 5 gives 110.
	m_longRadius = R * (k + farHalfWidth) / farHalfWidth;
	setOffset(offset() + Eigen::Vector2d(l / 2.0, 0.0));
}

void FrameGeometrySector::onLeftEdgeChanged(Eigen::Vector2d displacement)
{
	onSideEdgeChanged(displacement, false);
}

void FrameGeometrySector::onRightEdgeChanged(Eigen::Vector2d displacement)
{
	onSideEdgeChanged(displacement, true);
}

void FrameGeometrySector::onTopVertexChanged(Eigen::Vector2d displacement)
{
	const Eigen::Vector2d change = localCoordinateFrame() * displacement;
	const double a = toRadians(m_openingAngle);
	const Eigen::Vector2d top(-m_shortRadius * std::tan(a) + change.x(), change.y());
	const Eigen::Vector2d far(-m_longRadius * std::sin(a), m_longRadius * std::cos(a) - m_shortRadius);
	// The angle between the new side edge and the depth axis is the new opening angle.
	const double theta = std::abs(Math::angleBetweenVectors((far - top).normalized(), Eigen::Vector2d(0.0, 1.0)));
	if (theta <= 0.0)
	{
		Log::log(Log::Warning, "FrameGeometrySector", "Can't compute angle for zero width");
		return;
	}
	const double degrees = toDegrees(theta);
	// Openings outside 15 to 90 degrees are refused, as is a corner dragged across the centre
	// line; the geometry then stays unchanged.
	if (!(degrees > 15.0 && degrees < 90.0) || top.x() > 0.0)
		return;
	const double r = std::abs(top.x()) / std::tan(theta);
	if (!(r < m_longRadius))
		return;
	// The far corner stays; the apex moves to where the new side edge meets the centre line.
	m_longRadius = std::abs(far.x()) / std::sin(theta);
	m_shortRadius = r;
	m_openingAngle = degrees;
	// Only the vertical part moves the face. The sideways part has already gone into the opening,
	// which widens both sides equally.
	onCenterChanged({0.0, displacement.y()});
}

void FrameGeometrySector::onTopLeftChanged(Eigen::Vector2d displacement)
{
	onTopVertexChanged(displacement);
}

void FrameGeometrySector::onTopRightChanged(Eigen::Vector2d displacement)
{
	onTopVertexChanged({-displacement.x(), displacement.y()});
}

void FrameGeometrySector::onBottomLeftChanged(Eigen::Vector2d displacement)
{
	const Eigen::Vector2d change = localCoordinateFrame() * displacement;
	const double a = toRadians(m_openingAngle);
	// Both corners are measured from the apex here, not from the face as in onTopVertexChanged;
	// the angle depends on their difference alone.
	const Eigen::Vector2d far(-m_longRadius * std::sin(a) + change.x(), m_longRadius * std::cos(a) + change.y());
	const Eigen::Vector2d top(-m_shortRadius * std::tan(a), m_shortRadius);
	const double theta = std::abs(Math::angleBetweenVectors((far - top).normalized(), Eigen::Vector2d(0.0, 1.0)));
	if (theta <= 0.0)
	{
		Log::log(Log::Warning, "FrameGeometrySector", "Can't compute angle for zero width");
		return;
	}
	const double degrees = toDegrees(theta);
	if (!(degrees > 15.0 && degrees < 90.0))
		return;
	const double R = std::abs(far.x()) / std::sin(theta);
	if (!(R > m_shortRadius))
		return;
	// The top corner stays; the apex slides along the centre line.
	m_longRadius = R;
	// Keeps the half width of the face: a radius of 20 at 45 degrees has half width 20, and at 60
	// degrees a radius of 11.5 gives it again. The face does not move, so the offset needs no
	// change.
	m_shortRadius = m_shortRadius * std::tan(a) / std::tan(theta);
	m_openingAngle = degrees;
}

void FrameGeometrySector::onBottomRightChanged(Eigen::Vector2d displacement)
{
	onBottomLeftChanged({-displacement.x(), displacement.y()});
}

void FrameGeometrySector::onBottomCurvatureChanged(Eigen::Vector2d displacement)
{
	const double e = (localCoordinateFrame() * displacement).y();
	const double a = toRadians(m_openingAngle);
	// Without an opening there is no arc whose bow could change.
	if (a == 0.0)
		return;
	const FarEdge edge = farEdge();
	// Solves the sagitta formula of farEdge() for the curvature. A half chord of 86.6 and a
	// sagitta of 50 at an opening of 60 degrees give 2 · 30 / 60 = 1.
	const double curvature = 2.0 * std::atan2(edge.sagitta + e, edge.halfChord) / a;
	// Dragging the handle above the chord gives a flat edge, and dragging it past the arc about
	// the apex stops at that arc.
	m_bottomCurvature = std::clamp(curvature, 0.0, 1.0);
}

}    // namespace Talvoren::US
