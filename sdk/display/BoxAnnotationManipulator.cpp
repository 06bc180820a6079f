/*
 * Turns a left-button press, move and release into edits of the box. The press converts the
 * pointer into the box's axes and records in m_sides which sides it hit; each move during the drag
 * rebuilds the mesh from those sides and then notifies the listeners; the release ends the drag.
 * Only the box's x and y extents change, its thickness and orientation being passed on as they
 * are.
 */
#include "sdk/display/BoxAnnotationManipulator.h"

#include "sdk/display/GlBox.h"
#include "sdk/display/GlView.h"

#include <QMouseEvent>

#include <Eigen/LU>

#include <cmath>

namespace Talvoren {

BoxAnnotationManipulator::BoxAnnotationManipulator(GlBox& box)
    : m_box(box)
{
}

Eigen::Vector2d BoxAnnotationManipulator::boxPoint(const Eigen::Vector2d& window, const GlView& view) const
{
	const Eigen::Vector3d world = view.viewState().unproject(Eigen::Vector3d(window.x(), window.y(), 0.5));
	const Eigen::Vector3d local = (m_box.matrix().inverse() * world.homogeneous()).head<3>();
	return m_box.toBox(local).head<2>();
}

bool BoxAnnotationManipulator::sceneEvent(QEvent* event, const GlView& view)
{
	auto* mouse = dynamic_cast<QMouseEvent*>(event);
	if (!mouse || !m_box.visible())
		return false;
	const Eigen::Vector2d window(mouse->localPos().x(), mouse->localPos().y());
	if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
	{
		const Eigen::Vector2d p = boxPoint(window, view);
		// One screen pixel in the box's units, to grab edges at the same distance whatever the zoom.
		const Eigen::Vector2d q = boxPoint(window + Eigen::Vector2d(1.0, 0.0), view);
		// Six pixels at 0.5 box units per pixel give a tolerance of 3; the floor keeps it above
		// zero if both points coincide.
		const double tolerance = grabPixels * std::max((q - p).norm(), 1e-9);
		const Eigen::Vector2d half = 0.5 * m_box.size().head<2>();
		if (std::abs(p.x()) > half.x() + tolerance || std::abs(p.y()) > half.y() + tolerance)
			return false;
		// With a half width of 20 and a tolerance of 3, x = 18 grabs the high side and x = -21 the
		// low one. In a box so narrow that both match, the high side wins.
		for (int axis = 0; axis < 2; ++axis)
		{
			m_sides[axis] = 0;
			if (std::abs(p[axis] - half[axis]) <= tolerance)
				m_sides[axis] = 1;
			else if (std::abs(p[axis] + half[axis]) <= tolerance)
				m_sides[axis] = -1;
		}
		m_last = p;
		m_dragging = true;
		return true;
	}
	if (!m_dragging)
		return false;
	if (event->type() == QEvent::MouseMove)
	{
		const Eigen::Vector2d p = boxPoint(window, view);
		const Eigen::Vector2d delta = p - m_last;
		m_last = p;
		Eigen::Vector3d centre = Eigen::Vector3d::Zero();    // in the box's axes
		Eigen::Vector3d size = m_box.size();
		for (int axis = 0; axis < 2; ++axis)
		{
			if (m_sides.isZero())
				centre[axis] = delta[axis];
			else if (m_sides[axis] != 0)
			{
				// The opposite side stays where it is.
				size[axis] += m_sides[axis] * delta[axis];
				// Moving the low side of a 40 wide box by -4 gives size 44 and centre -2, so it
				// spans -24 to 20.
				centre[axis] = 0.5 * delta[axis];
			}
		}
		const Eigen::Vector3d moved = m_box.centre() + m_box.orientation() * centre;
		m_box.createMesh(moved - 0.5 * size, moved + 0.5 * size, m_box.orientation());
		notifyListeners(&m_box);
		return true;
	}
	if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton)
		m_dragging = false;
	// Other mouse events are also consumed while a drag runs.
	return true;
}

}    // namespace Talvoren
