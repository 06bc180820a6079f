/*
 * Lets the mouse reshape a fan drawn in a 2D view. While idle, each move without a button tests
 * the control points, then the edges, and remembers the hit. A left press does no test of its own:
 * it turns the remembered hit into a drag. Every further move passes the step since the last
 * position to the item's callback and notifies the listeners, until the left button is released.
 * Hits are tested in fan coordinates, while drag steps are in image pixels.
 */
#include "us/display/FanAnnotationManipulator.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlView.h"
#include "us/display/GlFanGeometry.h"

#include <QCursor>
#include <QGuiApplication>
#include <QMouseEvent>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Talvoren::US {

namespace {

// Override cursors belong to QGuiApplication; with a plain QCoreApplication, or none, the cast
// gives null and the cursor calls are skipped.
bool haveGuiApplication() { return qobject_cast<QGuiApplication*>(QCoreApplication::instance()) != nullptr; }

Qt::CursorShape shapeOf(FanAnnotationManipulator::CursorMode mode)
{
	switch (mode)
	{
	case FanAnnotationManipulator::HorizontalCursor: return Qt::SizeHorCursor;
	case FanAnnotationManipulator::VerticalCursor: return Qt::SizeVerCursor;
	case FanAnnotationManipulator::MoveCursor: return Qt::SizeAllCursor;
	default: return Qt::ArrowCursor;
	}
}

Eigen::Vector3d worldAt(double x, double y, const GlView& view) { return view.viewState().unproject(Eigen::Vector3d(x, y, 0.5)); }

double distanceToSegment(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	const Eigen::Vector3d ab = b - a;
	// Clamping keeps the nearest point on the segment. For a = (0,0,0), b = (10,0,0) and p =
	// (13,4,0), t is 1.3, clamped to 1, and the distance is 5, measured to b. The points a and b
	// must differ, or this divides by zero.
	const double t = std::clamp((p - a).dot(ab) / ab.squaredNorm(), 0.0, 1.0);
	return (a + t * ab - p).norm();
}

}    // namespace

FanAnnotationManipulator::FanAnnotationManipulator(GlFanGeometry& fan)
    : m_fan(fan)
{
	m_fan.showControlPoints(true);
}

// m_ownsOverrideCursor is left out and so starts false; the copy's first setCursor therefore
// pushes a cursor of its own even when the mode is unchanged.
FanAnnotationManipulator::FanAnnotationManipulator(const FanAnnotationManipulator& other)
    : Manipulator(other)
    , m_fan(other.m_fan)
    , m_mode(other.m_mode)
    , m_enabled(other.m_enabled)
    , m_focus(other.m_focus)
    , m_hoveredPoint(other.m_hoveredPoint)
    , m_hoveredEdge(other.m_hoveredEdge)
    , m_hoverKind(other.m_hoverKind)
    , m_lastPosition(other.m_lastPosition)
    , m_cursorMode(other.m_cursorMode)
{
}

FanAnnotationManipulator::~FanAnnotationManipulator()
{
	resetCursor();
	m_fan.showControlPoints(false);
}

void FanAnnotationManipulator::setInteractionMode(InteractionMode mode, bool) { m_mode = mode; }

Eigen::Vector3d FanAnnotationManipulator::fanPointAt(double x, double y, const GlView& view) const
{
	// The fan lies wherever its matrix puts it (the frame's pose on a tracked
	// sweep): the mouse is looked at in the fan's own coordinates.
	const Eigen::Matrix4d toFan = m_fan.matrix().inverse();
	// The result is not divided by its fourth component, so the fan's matrix has to be affine.
	return (toFan * worldAt(x, y, view).homogeneous()).head<3>();
}

double FanAnnotationManipulator::pickTolerance(double x, double y, const GlView& view)
{
	// At 0.1 world units per view pixel, one diagonal step is about 0.141 and the tolerance about
	// 0.566, so picking feels the same at any zoom.
	return 4.0 * (worldAt(x + 1.0, y + 1.0, view) - worldAt(x, y, view)).norm();
}

double FanAnnotationManipulator::fanTolerance(double x, double y, const GlView& view) const
{
	return 4.0 * (fanPointAt(x + 1.0, y + 1.0, view) - fanPointAt(x, y, view)).norm();
}

bool FanAnnotationManipulator::hitTestPoint(const Eigen::Vector3d& point, double x, double y, const GlView& view) const
{
	const double t = fanTolerance(x, y, view);
	const Eigen::Vector3d p0 = fanPointAt(x, y, view);
	const Eigen::Matrix4d toFan = m_fan.matrix().inverse();
	const Eigen::Matrix3d worldToFan = toFan.topLeftCorner<3, 3>();
	// The first two columns of the inverse are the view's right and up directions in the world.
	// Turned into fan coordinates, they let the test ignore any offset along the viewing
	// direction.
	const Eigen::Matrix4d screenToWorld = view.viewState().modelView.inverse();
	const Eigen::Vector3d ex = (worldToFan * screenToWorld.block<3, 1>(0, 0)).normalized();
	const Eigen::Vector3d ey = (worldToFan * screenToWorld.block<3, 1>(0, 1)).normalized();
	const Eigen::Vector3d d = p0 - point;
	// The pick area is a square around the point, not a circle: each direction is compared with
	// the tolerance on its own.
	return std::abs(d.dot(ex)) < t && std::abs(d.dot(ey)) < t;
}

bool FanAnnotationManipulator::hitTestEdge(const std::vector<Eigen::Vector3d>& points, double x, double y, const GlView& view) const
{
	if (points.size() < 2)
		return false;
	const double t = fanTolerance(x, y, view);
	const Eigen::Vector3d p0 = fanPointAt(x, y, view);
	// The points form an open line, with no segment from last to first. Equal neighbours are
	// skipped because distanceToSegment cannot handle a segment of zero length.
	for (size_t i = 0; i + 1 < points.size(); ++i)
		if (points[i] != points[i + 1] && distanceToSegment(p0, points[i], points[i + 1]) <= t)
			return true;
	return false;
}

void FanAnnotationManipulator::setCursor(CursorMode mode)
{
	// The mode alone is not enough: at the start and after resetCursor it is already ArrowCursor,
	// although no cursor has been pushed.
	if (mode == m_cursorMode && m_ownsOverrideCursor)
		return;
	m_cursorMode = mode;
	if (mode < ArrowCursor || mode > MoveCursor || !haveGuiApplication())
		return;
	// One override cursor of our own, changed in place: pushing one per
	// change would leave a stack that only emptying all of it clears.
	if (m_ownsOverrideCursor && QGuiApplication::overrideCursor())
		QGuiApplication::changeOverrideCursor(QCursor(shapeOf(mode)));
	else
		QGuiApplication::setOverrideCursor(QCursor(shapeOf(mode)));
	m_ownsOverrideCursor = true;
}

void FanAnnotationManipulator::resetCursor()
{
	// Only the cursor set here: the ones others pushed are theirs to remove.
	if (m_ownsOverrideCursor && haveGuiApplication() && QGuiApplication::overrideCursor())
		QGuiApplication::restoreOverrideCursor();
	m_ownsOverrideCursor = false;
	m_cursorMode = ArrowCursor;
}

void FanAnnotationManipulator::drag(const Eigen::Vector2d& delta)
{
	auto& fan = m_fan.fan();
	FrameGeometry::Fan::ChangeCallback* callback = nullptr;
	if (m_hoverKind == HoverEdge && m_hoveredEdge >= 0 && m_hoveredEdge < int(fan.edges.size()))
		callback = &fan.edges[m_hoveredEdge].onChanged;
	else if (m_hoverKind != HoverEdge && m_hoveredPoint >= 0 && m_hoveredPoint < int(fan.controlPoints.size()))
		callback = &fan.controlPoints[m_hoveredPoint].onChanged;
	// The fan may have been rebuilt as another kind since the drag began.
	if (!callback || !*callback)
		return;
	try
	{
		(*callback)(delta);
	}
	catch (const std::exception& e)
	{
		// The exception stops here because it must not travel through Qt's event handling. The
		// drag goes on, and the next move tries again with its own step.
		Log::logf(Log::Warning, "FanAnnotationManipulator", "The fan cannot be changed: {}", e.what());
	}
}

bool FanAnnotationManipulator::sceneEvent(QEvent* event, const GlView& view)
{
	if (!event)
		return false;
	if (event->type() == QEvent::Leave)
	{
		// Done before the visibility and enabled checks, so a hidden or disabled fan also gives up
		// its cursor when the mouse leaves.
		resetCursor();
		// What was hovered is stale once the mouse is back; a drag keeps its item.
		if (m_mode == Idle)
		{
			m_hoverKind = HoverNothing;
			m_hoveredPoint = m_hoveredEdge = -1;
		}
	}
	if (!m_fan.visible() || !m_enabled)
		return false;
	auto* mouse = dynamic_cast<QMouseEvent*>(event);
	if (!mouse)
		return false;
	// For a move, Qt reports no single button, so the held buttons are checked instead.
	const bool rightButton = mouse->button() == Qt::RightButton || (event->type() == QEvent::MouseMove && (mouse->buttons() & Qt::RightButton));
	if (rightButton)
	{
		resetCursor();
		return false;
	}

	const double x = mouse->localPos().x(), y = mouse->localPos().y();
	const Eigen::Vector2d q = m_fan.imgDesc().imageToPixel(fanPointAt(x, y, view)).head<2>();

	if (m_mode != Idle)
	{
		switch (event->type())
		{
		case QEvent::MouseMove:
		{
			const Eigen::Vector2d delta = q - m_lastPosition;
			// Updated before the callback runs, so each step counts once: moving from (100,50) to
			// (103,48) passes (3,-2), and the next step starts at (103,48).
			m_lastPosition = q;
			if (delta.norm() > 0.0)
			{
				drag(delta);
				// Also when the geometry refused the change: the listener shows what it is.
				notifyListeners(nullptr);
			}
			return true;
		}
		case QEvent::MouseButtonRelease:
			// Releasing another button is consumed but leaves the drag running.
			if (mouse->button() == Qt::LeftButton)
			{
				m_focus = false;
				m_mode = Idle;
				m_hoverKind = HoverNothing;
				// With the hit cleared, a new drag needs a move first to find an item again.
				m_hoveredPoint = m_hoveredEdge = -1;
			}
			return true;
		default: return false;
		}
	}

	switch (event->type())
	{
	case QEvent::MouseMove:
	{
		// A move with a button held belongs to a drag another handler began
		// (the view's own panning): it is left alone.
		if (mouse->buttons() != Qt::NoButton)
			return false;
		m_lastPosition = q;
		const auto& fan = m_fan.fan();
		for (size_t i = 0; i < fan.controlPoints.size(); ++i)
		{
			if (!hitTestPoint(fan.controlPoints[i].position, x, y, view))
				continue;
			setCursor(MoveCursor);
			m_hoverKind = HoverControlPoint;
			m_hoveredPoint = int(i);
			m_hoveredEdge = -1;
			return true;
		}
		for (size_t i = 0; i < fan.edges.size(); ++i)
		{
			if (!hitTestEdge(fan.edges[i].points, x, y, view))
				continue;
			setCursor(fan.edges[i].vertical ? VerticalCursor : HorizontalCursor);
			m_hoverKind = HoverEdge;
			m_hoveredEdge = int(i);
			m_hoveredPoint = -1;
			return true;
		}
		setCursor(ArrowCursor);
		m_hoverKind = HoverNothing;
		m_hoveredPoint = m_hoveredEdge = -1;
		return true;
	}
	case QEvent::MouseButtonPress:
		m_lastPosition = q;
		// Relies on the hit from the last move; with none, the press is left to other handlers.
		if (mouse->button() != Qt::LeftButton || m_hoverKind == HoverNothing)
			return false;
		m_focus = true;
		m_mode = m_hoverKind == HoverControlPoint ? DraggingControlPoint : DraggingEdge;
		return true;
	// Keeps the position current for events not handled here, such as a double click.
	default: m_lastPosition = q; return false;
	}
}

}    // namespace Talvoren::US
