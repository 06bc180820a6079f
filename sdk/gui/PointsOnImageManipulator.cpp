/*
 * Links a handler's landmark points with the views of a display. Points created or moved in a view
 * are passed to the handler, which holds the coordinates, while the views to draw in are looked up
 * in the display. The frames flag chooses both the kind of view and the way a new point is added,
 * and export builds separate annotations from the handler's points.
 */
#include "sdk/gui/PointsOnImageManipulator.h"

#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/lib/PointsOnImage.h"

namespace Talvoren {

PointsOnImageManipulator::PointsOnImageManipulator(PointsOnImage& handler, bool onFrames)
    : m_handler(handler)
    , m_onFrames(onFrames)
{
}

PointsOnImageManipulator::~PointsOnImageManipulator() = default;

PointsOnData& PointsOnImageManipulator::pointHandler()
{
	return m_handler;
}

std::vector<GUI::View*> PointsOnImageManipulator::availableViews() const
{
	if (!m_display)
		return {};
	const int filter = m_onFrames ? GUI::DisplayWidgetMulti::FrameViews
	                              : GUI::DisplayWidgetMulti::MprViews | GUI::DisplayWidgetMulti::VolumeViews;
	// Points of data that is not shown anywhere still go to every view of
	// their kind, so that a landmark placed before showing the set is not lost.
	std::vector<GUI::View*> views = m_handler.data() ? m_display->dataViews(m_handler.data(), filter) : std::vector<GUI::View*>{};
	return views.empty() ? m_display->views(filter) : views;
}

void PointsOnImageManipulator::onCreatePointInteraction(const Eigen::Vector3d& position)
{
	if (m_onFrames)
		m_handler.addPoint(position, -1);
	else
		m_handler.addWorldPoint(position, true);
}

void PointsOnImageManipulator::onMovePointInteraction(Manipulator* manipulator)
{
	// The position in m_worldPoints doubles as the handler's point index, so both must keep the
	// same order; otherwise a drag would move another landmark.
	for (size_t i = 0; i < m_worldPoints.size(); ++i)
	{
		if (m_worldPoints[i]->manipulator() != manipulator)
			continue;
		if (auto* a = dynamic_cast<GlAnnotation*>(m_worldPoints[i]->object()); a && !a->points().empty())
			m_handler.setWorldPoint(static_cast<int>(i), a->points().front(), true);
		return;
	}
}

void PointsOnImageManipulator::exportPoints(AnnotationModel* model)
{
	if (!model)
		return;
	for (int i = 0; i < m_handler.size(); ++i)
	{
		auto* point = new GlPoint(m_handler.point(i));
		point->setName(m_handler.name(i));
		point->setLabel(m_handler.name(i));
		point->setColor(pointColor());
		point->setLineWidth(pointSize());
		// The manipulator is built on the very GlPoint the InteractiveObject receives, so both act
		// on one annotation.
		model->add(std::make_unique<InteractiveObject>(point, AnnotationModel::createDefaultManipulator(point), true), m_handler.data());
	}
}

}    // namespace Talvoren
