/*
 * Shows the points of a handler as interactive objects in a display's views. Manipulator events
 * are passed to the derived class, while the objects here follow the handler's signals, which init
 * connects. m_worldPoints is matched to the handler by index, so the signal methods clamp their
 * ranges before using them. A point being placed is kept apart in m_pending until its first
 * position is known. Views are handed raw pointers, so an object is taken out of them before it is
 * destroyed.
 */
#include "sdk/gui/PointsOnDataManipulator.h"

#include <algorithm>
#include <cmath>

#include "sdk/display/GlAnnotation.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/Interactive.h"
#include "sdk/display/PointBasedAnnotationManipulator.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/lib/PointsOnData.h"

#include <algorithm>

namespace Talvoren {

namespace {

using InteractivePoint = Interactive<GlPoint, PointBasedAnnotationManipulator>;

// Null for a null object and for one that does not draw an annotation, so callers can pass
// m_pending unchecked.
GlAnnotation* annotationOf(InteractiveObject* object)
{
	return object ? dynamic_cast<GlAnnotation*>(object->object()) : nullptr;
}

}    // namespace

PointsOnDataManipulator::PointsOnDataManipulator() = default;

PointsOnDataManipulator::~PointsOnDataManipulator()
{
	// Disconnected first, so no handler signal can reach the object lists while they are taken
	// apart.
	for (auto& connection : m_handlerConnections)
		connection->disconnect();
	clearPendingPoint();
	for (auto& point : m_worldPoints)
		removeFromViews(point.get());
}

// Both ends are changed in place, even when the result is false. With 5 points, −2 … 9 becomes 0 …
// 4; with none, last becomes −1 and the range is empty.
bool PointsOnDataManipulator::sanitizeRange(int& first, int& last, int count)
{
	first = std::max(first, 0);
	last = std::min(last, count - 1);
	return first <= last;
}

void PointsOnDataManipulator::init(GUI::DisplayWidgetMulti* display)
{
	// Set before anything is shown, because new points ask it for the views to go into.
	m_display = display;
	// A repeated init would otherwise have each handler signal delivered twice.
	for (auto& connection : m_handlerConnections)
		connection->disconnect();
	PointsOnData& handler = pointHandler();
	m_handlerConnections = {
		handler.pointsAdded.connect(this, [this](int first, int last) { onPointsAdded(first, last); }),
		handler.pointsModified.connect(this, [this](int first, int last) { onPointsChanged(first, last); }),
		handler.pointsRemoved.connect(this, [this](int first, int last) { onPointsRemoved(first, last); }),
		handler.pointsRenamed.connect(this, [this](int first, int last) { onPointsRenamed(first, last); }),
	};
	// The signals report later changes only, so points already in the handler are added as one
	// range.
	if (handler.size() > 0)
		onPointsAdded(0, handler.size() - 1);
}

// Builds the object with the current colour, size, visibility and label setting and puts it into
// the views. A pending point ends up in m_pending and the call returns null; any other point
// belongs to the caller.
std::unique_ptr<InteractiveObject> PointsOnDataManipulator::createInteractivePoint(const std::optional<Eigen::Vector3d>& position, bool pending,
                                                                                   const std::string& name)
{
	auto* point = new GlPoint(position.value_or(Eigen::Vector3d::Zero()));
	// Without a position the point list is emptied, so nothing is drawn at the origin and
	// onManipulatorEvent can tell that the point is not placed yet.
	if (!position)
		point->setPoints({});
	point->setName(name);
	point->setLabel(m_showLabels ? name : std::string());
	point->setColor(m_color);
	point->setLineWidth(m_pointSize);
	// A pending point can be moved even when editing is off, since placing it is itself an edit.
	auto* manipulator = new PointBasedAnnotationManipulator(*point, m_editable || pending ? PointBasedAnnotationManipulator::MovePoints
	                                                                                       : PointBasedAnnotationManipulator::NoEditing);
	auto object = std::make_unique<InteractivePoint>(point, manipulator);
	object->setVisible(m_visible);
	manipulator->addListener(this);
	addToViews(object.get(), availableViews());
	if (!pending)
		return object;
	// There is one pending point at a time. An earlier one leaves the views here, before the
	// assignment below destroys it.
	clearPendingPoint();
	m_pending = std::move(object);
	return nullptr;
}

void PointsOnDataManipulator::clearPendingPoint()
{
	if (!m_pending)
		return;
	removeFromViews(m_pending.get());
	m_pending.reset();
}

void PointsOnDataManipulator::onManipulatorEvent(Manipulator* manipulator, void*)
{
	// The manipulator's identity tells placing from dragging: the pending one leads to a creation,
	// any other to a move.
	if (m_pending && m_pending->manipulator() == manipulator)
	{
		GlAnnotation* annotation = annotationOf(m_pending.get());
		// An event may come before the point has a position; it stays pending then.
		if (!annotation || annotation->points().empty())
			return;
		// Read before the pending object is dropped. The annotation keeps local coordinates, and
		// its matrix takes them to world ones.
		const Eigen::Vector3d local = annotation->points().front();
		const Eigen::Vector3d world = (annotation->matrix() * local.homogeneous()).head<3>();
		// Cleared before the derived class is told, so a new pending point it starts there is not
		// the one removed.
		clearPendingPoint();
		onCreatePointInteraction(world);
		return;
	}
	onMovePointInteraction(manipulator);
}

void PointsOnDataManipulator::startPointCreation()
{
	createInteractivePoint(std::nullopt, true, "");
}

void PointsOnDataManipulator::cancelPointCreation()
{
	clearPendingPoint();
	requestUpdate();
}

void PointsOnDataManipulator::exportPoints(AnnotationModel*) {}

void PointsOnDataManipulator::goToPoint(int i)
{
	if (i < 0 || i >= static_cast<int>(m_worldPoints.size()) || !m_display)
		return;
	for (GUI::View* view : m_display->views(GUI::DisplayWidgetMulti::MprViews))
		m_worldPoints[static_cast<size_t>(i)]->goTo(view->glView());
	requestUpdate();
}

void PointsOnDataManipulator::setVisible(bool visible)
{
	m_visible = visible;
	for (auto& point : m_worldPoints)
		point->setVisible(visible);
	requestUpdate();
}

// Switches the points already placed; a pending point stays movable, and m_editable decides for
// points made later.
void PointsOnDataManipulator::setEditable(bool editable)
{
	m_editable = editable;
	for (auto& point : m_worldPoints)
		if (auto* manipulator = dynamic_cast<PointBasedAnnotationManipulator*>(point->manipulator()))
			manipulator->setEditingMode(editable ? PointBasedAnnotationManipulator::MovePoints : PointBasedAnnotationManipulator::NoEditing);
}

void PointsOnDataManipulator::setPointColor(const Eigen::Vector3d& rgb)
{
	m_color = rgb;
	for (auto& point : m_worldPoints)
		if (GlAnnotation* annotation = annotationOf(point.get()))
			annotation->setColor(rgb);
	requestUpdate();
}

void PointsOnDataManipulator::setPointSize(float size)
{
	// NaN would pass through std::max unchanged, so sizes that are not finite become 1, as does
	// 0.3; 12 stays 12.
	m_pointSize = std::isfinite(size) ? std::max(size, 1.0f) : 1.0f;
	for (auto& point : m_worldPoints)
		if (GlAnnotation* annotation = annotationOf(point.get()))
			annotation->setLineWidth(m_pointSize);
	if (GlAnnotation* annotation = annotationOf(m_pending.get()))
		annotation->setLineWidth(m_pointSize);
	requestUpdate();
}

// Empty without a display, so adding an object to these views then does nothing.
std::vector<GUI::View*> PointsOnDataManipulator::availableViews() const
{
	return m_display ? m_display->views(GUI::DisplayWidgetMulti::MprViews | GUI::DisplayWidgetMulti::VolumeViews) : std::vector<GUI::View*>{};
}

std::vector<GUI::View*> PointsOnDataManipulator::pointViews() const
{
	return m_worldPoints.empty() ? std::vector<GUI::View*>{} : availableViews();
}

void PointsOnDataManipulator::recomputePointViews()
{
	// Taking each point out of all views first drops it from views that no longer qualify and
	// keeps it from being added twice to the others.
	for (auto& point : m_worldPoints)
	{
		removeFromViews(point.get());
		addToViews(point.get(), availableViews());
	}
	requestUpdate();
}

void PointsOnDataManipulator::addToViews(InteractiveObject* object, const std::vector<GUI::View*>& views) const
{
	for (GUI::View* view : views)
		view->glView().addObject(object);
}

void PointsOnDataManipulator::removeFromViews(InteractiveObject* object) const
{
	if (!m_display || !object)
		return;
	// Goes through all views rather than availableViews(), whose answer may have changed since the
	// object was added.
	for (GUI::View* view : m_display->views())
		view->glView().removeObject(object);
}

void PointsOnDataManipulator::onPointsAdded(int first, int last)
{
	PointsOnData& handler = pointHandler();
	if (!sanitizeRange(first, last, handler.size()))
		return;
	for (int i = first; i <= last; ++i)
		m_worldPoints.push_back(createInteractivePoint(handler.point(i), false, handler.name(i)));
	onPointsRenamed(first, last);
	requestUpdate();
}

void PointsOnDataManipulator::onPointsRemoved(int first, int last)
{
	// Clamped to the objects held here, since it is their list that shrinks, whatever size the
	// handler has by now.
	if (!sanitizeRange(first, last, static_cast<int>(m_worldPoints.size())))
		return;
	for (int i = first; i <= last; ++i)
		removeFromViews(m_worldPoints[static_cast<size_t>(i)].get());
	// The end of erase is exclusive, hence the + 1: removing 1 … 2 of five points leaves the old
	// 0, 3 and 4 as 0, 1 and 2.
	m_worldPoints.erase(m_worldPoints.begin() + first, m_worldPoints.begin() + last + 1);
	requestUpdate();
}

void PointsOnDataManipulator::onPointsChanged(int first, int last)
{
	PointsOnData& handler = pointHandler();
	// The index is used in both lists, so the shorter one sets the limit: with 4 objects and 6
	// handler points, 2 … 5 becomes 2 … 3.
	if (!sanitizeRange(first, last, std::min(static_cast<int>(m_worldPoints.size()), handler.size())))
		return;
	for (int i = first; i <= last; ++i)
		if (GlAnnotation* annotation = annotationOf(m_worldPoints[static_cast<size_t>(i)].get()))
			annotation->setPoints({handler.point(i)});
	requestUpdate();
}

void PointsOnDataManipulator::onPointsRenamed(int first, int last)
{
	PointsOnData& handler = pointHandler();
	if (!sanitizeRange(first, last, std::min(static_cast<int>(m_worldPoints.size()), handler.size())))
		return;
	for (int i = first; i <= last; ++i)
		if (GlAnnotation* annotation = annotationOf(m_worldPoints[static_cast<size_t>(i)].get()))
		{
			annotation->setName(handler.name(i));
			// The name is kept on the object even while labels are off; only the drawn text is
			// emptied.
			annotation->setLabel(m_showLabels ? handler.name(i) : std::string());
		}
	requestUpdate();
}

void PointsOnDataManipulator::showVisualGuideInViews(InteractiveObject& guide, SharedImageSet&, TransferFunction*)
{
	// One guide is shown at a time. Only its address is kept, so the caller must keep it alive
	// until it is hidden or replaced.
	hideVisualGuideInViews();
	m_guide = &guide;
	addToViews(m_guide, availableViews());
	requestUpdate();
}

void PointsOnDataManipulator::hideVisualGuideInViews()
{
	if (m_guide)
		removeFromViews(m_guide);
	m_guide = nullptr;
	requestUpdate();
}

void PointsOnDataManipulator::storeBlendingMode2DViews()
{
	// A second store replaces the first, so restoring goes back to the latest factors.
	m_storedBlending.clear();
	if (!m_display)
		return;
	for (GUI::ImageView2D* view : m_display->views2d())
		m_storedBlending.emplace_back(view, view->blendFactor());
}

void PointsOnDataManipulator::restoreBlendingMode2DViews()
{
	if (!m_display)
		return;
	const auto views = m_display->views2d();
	// A view may have been closed since the store, so its pointer is looked up among the current
	// views before it is used.
	for (const auto& [view, factor] : m_storedBlending)
		if (std::find(views.begin(), views.end(), view) != views.end())
			static_cast<GUI::ImageView2D*>(view)->setBlendFactor(factor);
	m_storedBlending.clear();
}

void PointsOnDataManipulator::requestUpdate() const
{
	if (m_display)
		m_display->update();
}

}    // namespace Talvoren
