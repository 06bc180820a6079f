#include "sdk/display/PointBasedAnnotationManipulator.h"

#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlView.h"

#include <QKeyEvent>
#include <QMouseEvent>

#include <Eigen/Geometry>

namespace Talvoren {

PointBasedAnnotationManipulator::PointBasedAnnotationManipulator(GlAnnotation& annotation) : m_annotation(annotation) {}

void PointBasedAnnotationManipulator::startPlacing(int mode, const GlView* view)
{
	m_placing = true;
	m_remaining = mode == 0 ? 1 : -1;
	m_placingView = view;
	m_dragged = -1;
}

Eigen::Vector3d PointBasedAnnotationManipulator::localPoint(const Eigen::Vector2d& window, const GlView& view) const
{
	// Depth 0.5 is the slice plane of an orthographic slice view.
	const Eigen::Vector3d world = view.viewState().unproject(Eigen::Vector3d(window.x(), window.y(), 0.5));
	return (m_annotation.matrix().inverse() * world.homogeneous()).head<3>();
}

bool PointBasedAnnotationManipulator::sceneEvent(QEvent* event, const GlView& view)
{
	if (event->type() == QEvent::KeyPress && m_placing && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape)
	{
		m_placing = false;
		return true;
	}
	auto* mouse = dynamic_cast<QMouseEvent*>(event);
	if (!mouse || !m_annotation.visible())
		return false;
	const Eigen::Vector2d window(mouse->localPos().x(), mouse->localPos().y());
	if (m_placing && event->type() == QEvent::MouseButtonPress)
	{
		if (m_placingView && m_placingView != &view)
			return false;
		if (mouse->button() == Qt::RightButton)
		{
			m_placing = false;
			return true;
		}
		if (mouse->button() != Qt::LeftButton)
			return false;
		std::vector<Eigen::Vector3d> points = m_annotation.points();
		points.push_back(localPoint(window, view));
		m_annotation.setPoints(points);
		if (m_remaining > 0 && --m_remaining == 0)
			m_placing = false;
		notifyListeners(&m_annotation);
		return true;
	}
	if (!m_annotation.editable() && !m_placing && event->type() == QEvent::MouseButtonPress)
	{
		// Not editable: points are only placed, never dragged.
		return false;
	}
	if (event->type() == QEvent::MouseButtonPress && mouse->button() == Qt::LeftButton)
	{
		const Eigen::Matrix4d toWorld = m_annotation.matrix();
		const auto& points = m_annotation.points();
		for (int i = static_cast<int>(points.size()) - 1; i >= 0; --i)
		{
			const Eigen::Vector3d onScreen = view.viewState().project((toWorld * points[i].homogeneous()).head<3>());
			if ((onScreen.head<2>() - window).norm() <= grabPixels)
			{
				m_dragged = i;
				return true;
			}
		}
		return false;
	}
	if (event->type() == QEvent::MouseMove && m_dragged >= 0)
	{
		std::vector<Eigen::Vector3d> points = m_annotation.points();
		if (m_dragged >= static_cast<int>(points.size()))
		{
			m_dragged = -1;
			return false;
		}
		points[m_dragged] = localPoint(window, view);
		m_annotation.setPoints(points);
		notifyListeners(&m_annotation);
		return true;
	}
	if (event->type() == QEvent::MouseButtonRelease && m_dragged >= 0)
	{
		m_dragged = -1;
		return true;
	}
	return false;
}

}    // namespace Talvoren
