/*
 * Turns mouse and key events into changes of an annotation's points. Each event goes to the
 * placing step first while placing is on, and then to ordinary editing, where a left press grabs a
 * point, moves shift it and the release ends the drag. Mouse positions are unprojected to the
 * world and taken into the annotation's own coordinates before they are stored. Each change is
 * written back with setPoints before the listeners are told.
 */
#include "sdk/display/PointBasedAnnotationManipulator.h"

#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlView.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace Talvoren {

namespace {

// Takes a point from the annotation's coordinates through the world to window pixels; z is the
// depth that unproject needs for the way back.
Eigen::Vector3d project(const GlView& view, const Eigen::Matrix4d& toWorld, const Eigen::Vector3d& local)
{
	return view.viewState().project((toWorld * local.homogeneous()).head<3>());
}

}    // namespace

PointBasedAnnotationManipulator::PointBasedAnnotationManipulator(GlAnnotation& annotation, int editingMode) : m_annotation(annotation)
{
	setEditingMode(editingMode);
}

void PointBasedAnnotationManipulator::startPlacing(int mode, const GlView* view)
{
	m_placing = true;
	m_remaining = mode == 0 ? 1 : -1;
	m_placingView = view;
	// A drag under way is dropped, so later moves do not shift points while new ones are placed.
	m_dragging = false;
}

bool PointBasedAnnotationManipulator::placingEvent(QEvent* event, const GlView& view)
{
	// Tested before the visibility and view checks, so Escape ends the placing from whichever view
	// receives it.
	if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
	{
		m_placing = false;
		return true;
	}
	auto* mouse = dynamic_cast<QMouseEvent*>(event);
	if (!mouse || event->type() != QEvent::MouseButtonPress || !m_annotation.visible())
		return false;
	if (m_placingView && m_placingView != &view)
		return false;
	if (mouse->button() == Qt::RightButton)
	{
		m_placing = false;
		return true;
	}
	if (mouse->button() != Qt::LeftButton)
		return false;
	// Depth 0.5 is the slice plane of an orthographic slice view.
	const Eigen::Vector3d world = view.viewState().unproject(Eigen::Vector3d(mouse->localPos().x(), mouse->localPos().y(), 0.5));
	std::vector<Eigen::Vector3d> points = m_annotation.points();
	// The click is a world position, while the points are stored in the annotation's coordinates.
	points.push_back((m_annotation.matrix().inverse() * world.homogeneous()).head<3>());
	m_annotation.setPoints(points);
	// A count of 1 drops to 0 and ends the placing; -1 fails the first test and goes on. This
	// comes before the notification, so listeners already see isPlacing as false after the last
	// point.
	if (m_remaining > 0 && --m_remaining == 0)
		m_placing = false;
	notifyListeners(&m_annotation);
	return true;
}

bool PointBasedAnnotationManipulator::sceneEvent(QEvent* event, const GlView& view)
{
	if (m_placing && placingEvent(event, view))
		return true;
	auto* mouse = dynamic_cast<QMouseEvent*>(event);
	if (!mouse || m_mode == NoEditing)
		return false;
	const Eigen::Vector2d window(mouse->localPos().x(), mouse->localPos().y());
	const Eigen::Matrix4d toWorld = m_annotation.matrix();
	const Eigen::Matrix4d toLocal = toWorld.inverse();
	// The mouse position at a given window depth, in the annotation's coordinates.
	auto localAt = [&](double depth) {
		const Eigen::Vector3d world = view.viewState().unproject(Eigen::Vector3d(window.x(), window.y(), depth));
		return Eigen::Vector3d((toLocal * world.homogeneous()).head<3>());
	};
	if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
	{
		std::vector<Eigen::Vector3d> points = m_annotation.points();
		if (points.empty())
		{
			// Creation: the first press places the point in the view's plane.
			points.push_back(localAt(0.5));
			m_annotation.setPoints(points);
			notifyListeners(&m_annotation);
			return true;
		}
		if (!m_annotation.visible())
			return false;
		int nearest = -1;
		// Starting at the limit makes it inclusive: a point 8 pixels away is grabbed, one 8.1 away
		// is not. Of equally near points the last wins.
		double best = grabPixels;
		for (size_t i = 0; i < points.size(); ++i)
		{
			const Eigen::Vector3d p = project(view, toWorld, points[i]);
			const double distance = (p.head<2>() - window).norm();
			if (distance <= best)
			{
				best = distance;
				nearest = static_cast<int>(i);
			}
		}
		if (nearest < 0)
			return false;
		// The grabbed point's depth is kept for the whole drag, so each move unprojects into the
		// same plane facing the camera.
		m_depth = project(view, toWorld, points[static_cast<size_t>(nearest)]).z();
		m_point = m_mode == MovePoints ? nearest : -1;
		m_last = localAt(m_depth);
		m_dragging = true;
		return true;
	}
	if (!m_dragging)
		return false;
	if (event->type() == QEvent::MouseMove)
	{
		// Points move by the step since the last event rather than jump to the mouse, so a point
		// grabbed 3 pixels off centre keeps that offset.
		const Eigen::Vector3d now = localAt(m_depth);
		std::vector<Eigen::Vector3d> points = m_annotation.points();
		if (m_point >= 0 && m_point < static_cast<int>(points.size()))
			points[static_cast<size_t>(m_point)] += now - m_last;
		else
			for (Eigen::Vector3d& p : points)
				p += now - m_last;
		m_last = now;
		m_annotation.setPoints(points);
		notifyListeners(&m_annotation);
		return true;
	}
	if (event->type() == QEvent::MouseButtonRelease && mouse->button() == Qt::LeftButton)
		m_dragging = false;
	// During a drag other mouse events are consumed as well, including the release that ends it.
	return true;
}

}    // namespace Talvoren
