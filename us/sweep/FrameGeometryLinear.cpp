/*
 * Models the straight band of a linear probe, a rectangle that steering shears into a
 * parallelogram. The offset is the middle of the near edge, and the far edge is shifted sideways
 * by the depth times the tangent of the steering angle. The point mapping, hit test, centre and
 * outline all rest on that one shear. The outline carries callbacks that change width, depth,
 * steering and offset when it is dragged; corner drags are built from the edge handlers.
 */
#include "us/sweep/FrameGeometryLinear.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/sweep/GeometryMath.h"
#include "us/sweep/GlScanConversionLinearGeometricTransform.h"

#include <cmath>

namespace Talvoren::US {

using namespace GeometryMath;

namespace {
// Edits that would leave the band this thin (in the geometry's units) are refused.
constexpr double kMinimumSize = 5.0;
}    // namespace

FrameGeometryLinear::FrameGeometryLinear(CoordinateSystem coordinateSystem)
    : FrameGeometry(coordinateSystem)
{
}

// The keys here and in configuration must match for a saved band to be restored.
void FrameGeometryLinear::configure(const Properties* p)
{
	if (!p)
		return;
	FrameGeometry::configure(p);
	p->param("width", m_width);
	p->param("depth", m_depth);
	p->param("steeringAngle", m_steeringAngle);
}

void FrameGeometryLinear::configuration(Properties* p) const
{
	if (!p)
		return;
	FrameGeometry::configuration(p);
	p->setParam("width", m_width);
	p->setParam("depth", m_depth);
	p->setParam("steeringAngle", m_steeringAngle);
}

bool FrameGeometryLinear::isEqual(const FrameGeometry& other) const
{
	// Keeps a geometry that comparableGeometry may place in it alive until the comparison is done.
	std::unique_ptr<FrameGeometry> holder;
	const FrameGeometry* comparable = comparableGeometry(other, holder);
	if (!comparable || !FrameGeometry::isEqual(*comparable))
		return false;
	// Relies on the checks above for the kind of geometry, as the cast is not tested. All three
	// values must then match exactly; isSimilar is the comparison with a tolerance.
	const auto& o = *comparable->asLinear();
	return m_width == o.m_width && m_depth == o.m_depth && m_steeringAngle == o.m_steeringAngle;
}

std::unique_ptr<FrameGeometry> FrameGeometryLinear::convertTo(CoordinateSystem target) const
{
	if (target == coordinateSystem())
		return clone();
	auto result = FrameGeometry::convertTo(target);
	auto* linear = result->asLinear();
	// Width lies along x and depth along y, so each takes its own factor when the spacing differs
	// between the axes.
	const Eigen::Vector2d c = linear->conversionSpacing();
	linear->m_width *= c.x();
	linear->m_depth *= c.y();
	return result;
}

std::unique_ptr<FrameGeometry> FrameGeometryLinear::clone() const
{
	return std::make_unique<FrameGeometryLinear>(*this);
}

// Sideways shift per unit of depth: 0 without steering, 1 at 45 degrees.
double FrameGeometryLinear::steeringSlope() const
{
	return std::tan(toRadians(m_steeringAngle));
}

Eigen::Vector2d FrameGeometryLinear::transformPoint(const Eigen::Vector2d& point, TransformationMode mode) const
{
	if (mode == PrescanToScanConverted)
	{
		// Works in band coordinates first, with x from the centre line and y growing with depth. A
		// band 200 wide and 100 deep, steered by 45 degrees, takes (0.5, 0.5) to (0, 50) and the
		// shear moves it to (50, 50) from the offset.
		Eigen::Vector2d q((point.x() - 0.5) * m_width, point.y() * m_depth);
		if (m_steeringAngle != 0.0)
			q.x() += steeringSlope() * q.y();
		// The flip has to follow the shear, which needs depth as a positive distance.
		if (!isTopDown())
			q.y() = -q.y();
		return offset() + q;
	}
	if (mode == ScanConvertedToPrescan)
	{
		// Undoes the forward steps in reverse order, the flip before the shear. From (50, 50) in
		// the same band the shear takes off 50, giving back (0.5, 0.5). Width and depth must not
		// be zero.
		Eigen::Vector2d q = point - offset();
		if (!isTopDown())
			q.y() = -q.y();
		if (m_steeringAngle != 0.0)
			q.x() -= steeringSlope() * q.y();
		return {q.x() / m_width + 0.5, q.y() / m_depth};
	}
	Log::logf(Log::Error, "", "FrameGeometryLinear::transformPoint: unknown transformation mode {}", static_cast<int>(mode));
	return point;
}

std::unique_ptr<GlGeometricTransform> FrameGeometryLinear::glGeometricTransform() const
{
	// Returns null until a valid prescan descriptor has been set, so callers have to test the
	// result.
	if (!imgDescPrescan().isValid())
	{
		Log::log(Log::Error, "", "FrameGeometryLinear::glGeometricTransform: invalid prescan image descriptor");
		return nullptr;
	}
	const Eigen::Vector2i prescan(imgDescPrescan().width(), imgDescPrescan().height());
	return std::make_unique<GlScanConversionLinearGeometricTransform>(isTopDown(), m_steeringAngle, offset(), Eigen::Vector2d(m_width, m_depth),
	                                                                  prescan);
}

bool FrameGeometryLinear::contains(const Eigen::Vector2d& point) const
{
	const Eigen::Vector2d d = point - offset();
	// Turns y into a distance from the near edge that is positive inside the band for either
	// orientation. Points on the near and far edges count as inside, points exactly on the side
	// edges do not.
	const double y = depthSign() * d.y();
	if (y < 0.0 || y > m_depth)
		return false;
	if (m_steeringAngle == 0.0)
		return m_width / 2.0 > std::abs(d.x());
	return m_width / 2.0 > std::abs(d.x() - y * steeringSlope());
}

Eigen::Vector2d FrameGeometryLinear::frameCenter() const
{
	// Halfway down the band, the centre line has moved sideways by half of the far edge's shift.
	return offset() + Eigen::Vector2d(steeringSlope() * m_depth / 2.0, depthSign() * m_depth / 2.0);
}

bool FrameGeometryLinear::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const
{
	// Geometries in different coordinate systems are never similar, as no conversion is made here.
	const FrameGeometryLinear* o = other ? other->asLinear() : nullptr;
	if (!o || o->coordinateSystem() != coordinateSystem())
		return false;
	if (!ignoreOffset && !offsetsWithin(*o, tolerance))
		return false;
	return std::abs(m_width - o->m_width) <= tolerance && std::abs(m_depth - o->m_depth) <= tolerance &&
	       std::abs(m_steeringAngle - o->m_steeringAngle) <= tolerance;
}

FrameGeometry::Fan FrameGeometryLinear::createFanImpl()
{
	const double w = m_width;
	const double d = m_depth;
	// The outline is laid out in local coordinates, with the offset as origin and y as depth;
	// neither offset nor orientation enters the points.
	const double shift = d * steeringSlope();
	const double e = kOutlineInset;

	const Eigen::Vector3d topLeft(-w / 2 + e, e, 1.0);
	const Eigen::Vector3d topRight(w / 2 - e, e, 1.0);
	const Eigen::Vector3d bottomRight(w / 2 + shift - e, d - e, 1.0);
	const Eigen::Vector3d bottomLeft(-w / 2 + shift + e, d - e, 1.0);

	// The callbacks hold a pointer to this object, so the fan must not be used after the geometry
	// is gone.
	auto call = [this](void (FrameGeometryLinear::*handler)(Eigen::Vector2d)) {
		return [this, handler](const Eigen::Vector2d& displacement) { (this->*handler)(displacement); };
	};

	Fan fan;
	fan.edges.push_back({{topLeft, topRight}, true, call(&FrameGeometryLinear::onTopEdgeChanged)});
	fan.edges.push_back({{bottomRight, bottomLeft}, true, call(&FrameGeometryLinear::onBottomEdgeChanged)});
	fan.edges.push_back({{bottomLeft, topLeft}, false, call(&FrameGeometryLinear::onLeftEdgeChanged)});
	fan.edges.push_back({{topRight, bottomRight}, false, call(&FrameGeometryLinear::onRightEdgeChanged)});

	// Handles sit on the exact corners, while the edges above are drawn slightly inside them.
	fan.controlPoints.push_back({Eigen::Vector3d(-w / 2, 0.0, 1.0), call(&FrameGeometryLinear::onTopLeftChanged)});
	fan.controlPoints.push_back({Eigen::Vector3d(w / 2, 0.0, 1.0), call(&FrameGeometryLinear::onTopRightChanged)});
	fan.controlPoints.push_back({Eigen::Vector3d(w / 2 + shift, d, 1.0), call(&FrameGeometryLinear::onBottomRightChanged)});
	fan.controlPoints.push_back({Eigen::Vector3d(-w / 2 + shift, d, 1.0), call(&FrameGeometryLinear::onBottomLeftChanged)});
	// The middle of the far edge serves as the steering handle, since its sideways position is the
	// shift itself.
	fan.controlPoints.push_back({Eigen::Vector3d(shift, d, 1.0), call(&FrameGeometryLinear::onSteeringAngleChanged)});
	return fan;
}

void FrameGeometryLinear::onLeftEdgeChanged(Eigen::Vector2d displacement)
{
	const double l = (localCoordinateFrame() * displacement).x();
	// Moving the left edge to the right narrows the band. A refused edit returns before anything
	// is changed, so width and offset stay consistent.
	const double width = m_width - l;
	if (width <= kMinimumSize)
		return;
	m_width = width;
	// Half of the movement goes into the offset to hold the right edge still: a width of 200
	// dragged by 20 becomes 180 with the offset 10 further on, and the right edge stays at 100.
	setOffset(offset() + Eigen::Vector2d(l / 2.0, 0.0));
}

void FrameGeometryLinear::onRightEdgeChanged(Eigen::Vector2d displacement)
{
	const double l = (localCoordinateFrame() * displacement).x();
	const double width = m_width + l;
	if (width <= kMinimumSize)
		return;
	m_width = width;
	// The left edge stays put here for the same reason, the band growing by the full movement and
	// its middle shifting by half.
	setOffset(offset() + Eigen::Vector2d(l / 2.0, 0.0));
}

void FrameGeometryLinear::onBottomEdgeChanged(Eigen::Vector2d displacement)
{
	const double e = (localCoordinateFrame() * displacement).y();
	// The old depth is needed with the old angle to work out the shift that is to be kept. At 100
	// deep and 10 degrees the shift is about 17.6; a drag to 120 leaves it there and lowers the
	// angle to about 8.4 degrees.
	const double oldDepth = m_depth;
	const double depth = oldDepth + e;
	if (depth <= kMinimumSize)
		return;
	m_depth = depth;
	// Keep the far edge's sideways shift where the user left it.
	const double angle = toDegrees(std::atan2(steeringSlope() * oldDepth, depth));
	if (std::abs(angle) < 90.0)
		m_steeringAngle = angle;
}

void FrameGeometryLinear::onTopEdgeChanged(Eigen::Vector2d displacement)
{
	const double e = (localCoordinateFrame() * displacement).y();
	const double oldDepth = m_depth;
	// Dragging the near edge deeper shortens the band, hence the minus sign.
	const double depth = oldDepth - e;
	if (depth <= kMinimumSize)
		return;
	m_depth = depth;
	// Takes the displacement as it came in, in frame coordinates, not the local value used for the
	// depth.
	onCenterChanged({0.0, displacement.y()});
	// Steering is recomputed for the new depth so that the sideways shift keeps its size: 100 deep
	// at 10 degrees becomes about 12.4 degrees at 80 deep.
	const double angle = toDegrees(std::atan2(steeringSlope() * oldDepth, depth));
	if (std::abs(angle) < 90.0)
		m_steeringAngle = angle;
}

void FrameGeometryLinear::onSteeringAngleChanged(Eigen::Vector2d displacement)
{
	const double l = (localCoordinateFrame() * displacement).x();
	// Adds the drag to the shift already there and takes the angle from the sum; depth and offset
	// are untouched. An unsteered band 100 deep dragged by 100 ends up at 45 degrees.
	const double angle = toDegrees(std::atan2(steeringSlope() * m_depth + l, m_depth));
	if (angle < 90.0)
		m_steeringAngle = angle;
}

// Splits the drag so that each edge handler sees only its own axis. Each half is accepted or
// refused by itself, so a band at its smallest width can still change depth.
void FrameGeometryLinear::onTopLeftChanged(Eigen::Vector2d displacement)
{
	onTopEdgeChanged({0.0, displacement.y()});
	onLeftEdgeChanged({displacement.x(), 0.0});
}

void FrameGeometryLinear::onTopRightChanged(Eigen::Vector2d displacement)
{
	onRightEdgeChanged({displacement.x(), 0.0});
	onTopEdgeChanged({0.0, displacement.y()});
}

void FrameGeometryLinear::onBottomLeftChanged(Eigen::Vector2d displacement)
{
	onLeftEdgeChanged({displacement.x(), 0.0});
	onBottomEdgeChanged({0.0, displacement.y()});
}

void FrameGeometryLinear::onBottomRightChanged(Eigen::Vector2d displacement)
{
	onRightEdgeChanged({displacement.x(), 0.0});
	onBottomEdgeChanged({0.0, displacement.y()});
}

}    // namespace Talvoren::US
