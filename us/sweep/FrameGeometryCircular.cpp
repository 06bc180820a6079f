/*
 * Models a fan that is a full ring, held as two radii around the common offset. Comparison and
 * unit conversion let the base deal with the shared fields first and then treat the radii. The
 * outline cuts both circles into quarters whose callbacks write the changed radius back into this
 * object. Starting from ordered, non-negative radii, drags keep them so, whereas the setters store
 * what they are given.
 */
#include "us/sweep/FrameGeometryCircular.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "us/sweep/GeometryMath.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace Talvoren::US {

using namespace GeometryMath;

namespace {
// The 51 points make 50 steps of pi / 100, exactly a quarter turn, so neighbouring quarters meet
// in a common end point.
constexpr int kQuarterPoints = 51;
}    // namespace

FrameGeometryCircular::FrameGeometryCircular(CoordinateSystem coordinateSystem)
    : FrameGeometry(coordinateSystem)
{
}

void FrameGeometryCircular::configure(const Properties* p)
{
	if (!p)
		return;
	FrameGeometry::configure(p);
	p->param("shortRadius", m_shortRadius);
	p->param("longRadius", m_longRadius);
}

void FrameGeometryCircular::configuration(Properties* p) const
{
	if (!p)
		return;
	FrameGeometry::configuration(p);
	p->setParam("shortRadius", m_shortRadius);
	p->setParam("longRadius", m_longRadius);
}

bool FrameGeometryCircular::isEqual(const FrameGeometry& other) const
{
	std::unique_ptr<FrameGeometry> holder;
	const FrameGeometry* comparable = comparableGeometry(other, holder);
	// The base comparison includes the dynamic type, so it has to pass before the result of
	// `asCircular` is dereferenced.
	if (!comparable || !FrameGeometry::isEqual(*comparable))
		return false;
	const auto& o = *comparable->asCircular();
	return m_shortRadius == o.m_shortRadius && m_longRadius == o.m_longRadius;
}

std::unique_ptr<FrameGeometry> FrameGeometryCircular::convertTo(CoordinateSystem target) const
{
	if (target == coordinateSystem())
		return clone();
	auto result = FrameGeometry::convertTo(target);
	auto* circular = result->asCircular();
	// Asked of the converted copy, whose own units are the target's, so the factor leads from the
	// old units to the new. The depth component scales both radii, which keeps the ring circular.
	const double factor = circular->conversionSpacing().y();
	circular->m_shortRadius *= factor;
	circular->m_longRadius *= factor;
	return result;
}

std::unique_ptr<FrameGeometry> FrameGeometryCircular::clone() const
{
	return std::make_unique<FrameGeometryCircular>(*this);
}

Eigen::Vector2d FrameGeometryCircular::transformPoint(const Eigen::Vector2d& point, TransformationMode) const
{
	Log::log(Log::Error, "", "FrameGeometryCircular::transformPoint() not yet implemented.");
	return point;
}

bool FrameGeometryCircular::contains(const Eigen::Vector2d& point) const
{
	const double r = (point - offset()).norm();
	return m_shortRadius <= r && r <= m_longRadius;
}

bool FrameGeometryCircular::isSimilar(const FrameGeometry* other, bool ignoreOffset, double tolerance) const
{
	const FrameGeometryCircular* o = other ? other->asCircular() : nullptr;
	if (!o || o->coordinateSystem() != coordinateSystem())
		return false;
	if (!ignoreOffset && !offsetsWithin(*o, tolerance))
		return false;
	return std::abs(m_shortRadius - o->m_shortRadius) <= tolerance && std::abs(m_longRadius - o->m_longRadius) <= tolerance;
}

FrameGeometry::Fan FrameGeometryCircular::createFanImpl()
{
	const double s = depthSign();
	const Eigen::Vector2d centre = offset();
	Fan fan;
	for (bool outer : {true, false})
	{
		const double radius = outer ? m_longRadius : m_shortRadius;
		for (int quarter = 0; quarter < 4; ++quarter)
		{
			// Quarters 0 to 3 face +x, +y, -x and -y; quarter 1, for example, runs from 135 down
			// to 45 degrees. `sign` makes an outward drag count as growth. It flips for the y
			// quarters of a geometry that is not top-down, where depth runs against frame y.
			const int axis = quarter % 2;
			int sign = quarter < 2 ? 1 : -1;
			if (axis == 1 && !isTopDown())
				sign = -sign;

			Fan::Edge edge;
			edge.vertical = axis == 1;
			edge.points.reserve(kQuarterPoints);
			for (int j = 0; j < kQuarterPoints; ++j)
			{
				const double angle = (quarter / 2.0 + 0.25) * std::numbers::pi - j * std::numbers::pi / 100.0;
				Eigen::Vector2d p = centre + radius * Eigen::Vector2d(std::cos(angle), std::sin(angle));
				if (outer)
					p -= kOutlineInset * Eigen::Vector2d(std::cos(angle), std::sin(angle));
				// Already placed: weight 0 and the depth pre-mirrored, so the base's
				// placement returns it unchanged in both orientations.
				edge.points.emplace_back(p.x(), s * p.y(), 0.0);
			}
			edge.onChanged = [this, outer, axis, sign](const Eigen::Vector2d& d) { onEdgeChanged(d, outer, axis, sign); };
			fan.edges.push_back(std::move(edge));
		}
	}
	return fan;
}

void FrameGeometryCircular::onEdgeChanged(Eigen::Vector2d displacement, bool outer, int axis, int sign)
{
	const Eigen::Vector2d change = localCoordinateFrame() * displacement;
	const double growth = sign * (axis == 0 ? change.x() : change.y());
	if (outer)
	{
		// With radii 20 and 50, an inward drag of 40 stops the long radius at 20 instead of 10, so
		// the circles can meet but not swap.
		m_longRadius = std::max(m_longRadius + growth, m_shortRadius);
		return;
	}
	m_shortRadius = std::max(std::min(m_shortRadius + growth, m_longRadius), 0.0);
}

}    // namespace Talvoren::US
