/*
 * Keeps an interactive object for each landmark of a sweep in two parallel lists: world points,
 * shared with the base class, and image points, each paired with its frame. Clicks and drags are
 * written to the handler; the onPoints methods then bring the objects in line with it, so index i
 * must mean the same point in the handler and in both lists. The focus frame decides which image
 * points show. Exported image points leave an entry without an object, so loops over that list
 * must expect null. The visual guide is separate state that has to leave the views before it is
 * freed.
 */
#include "us/display/PointsOnSweepManipulator.h"

#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/PointBasedAnnotationManipulator.h"
#include "sdk/display/TransferFunction.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/lib/LazyInstantiatedDataComponent.h"
#include "sdk/lib/PointsOnImage.h"
#include "us/io/VolumeReslicingAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Talvoren::US {

namespace {

// Gives null for a null object as well as for one that holds no annotation, so callers can pass
// exported entries without checking them first.
GlAnnotation* annotationOf(InteractiveObject* object)
{
	return object ? dynamic_cast<GlAnnotation*>(object->object()) : nullptr;
}

bool contains(const std::vector<Data*>& data, const Data* item)
{
	return std::find(data.begin(), data.end(), item) != data.end();
}

}    // namespace

PointsOnSweepManipulator::PointsOnSweepManipulator(PointsOnImage& handler) : m_handler(handler) {}

PointsOnSweepManipulator::~PointsOnSweepManipulator()
{
	// The guide has to go first: finding the views that show it takes m_guideData, which is freed
	// last.
	hideVisualGuideInViews();
	if (m_focusConnection)
		m_focusConnection->disconnect();
	// The views were given plain pointers to these objects, so each object is taken out before the
	// list that owns it is cleared.
	for (auto& [object, frame] : m_imagePoints)
		removeFromViews(object.get());
	m_imagePoints.clear();
	m_guideData.reset();
}

UltrasoundSweep* PointsOnSweepManipulator::sweep() const
{
	return dynamic_cast<UltrasoundSweep*>(m_handler.data());
}

// Returns -1 without a sweep. That equals no valid frame index, so comparing a point's frame with
// it hides the point.
int PointsOnSweepManipulator::focusFrame() const
{
	const UltrasoundSweep* s = sweep();
	return s ? s->focus() : -1;
}

PointsOnData& PointsOnSweepManipulator::pointHandler()
{
	return m_handler;
}

void PointsOnSweepManipulator::init(GUI::DisplayWidgetMulti* display)
{
	// The handler's data must already be the sweep at this point, since later focus changes are
	// followed only through this connection.
	if (UltrasoundSweep* s = sweep())
		m_focusConnection = s->selectionChanged.connect(this, [this] { sweepFocusChanged(); });
	PointsOnDataManipulator::init(display);
}

std::vector<GUI::View*> PointsOnSweepManipulator::availableViews() const
{
	return availableViews(static_cast<PointMode>(m_pointMode));
}

std::vector<GUI::View*> PointsOnSweepManipulator::availableViews(PointMode mode) const
{
	const UltrasoundSweep* s = sweep();
	if (!m_display || !s)
		return {};
	const int filter = mode == ImagePoints ? GUI::DisplayWidgetMulti::FrameViews
	                                       : GUI::DisplayWidgetMulti::MprViews | GUI::DisplayWidgetMulti::VolumeViews;
	return m_display->dataViews(s, filter);
}

std::vector<GUI::View*> PointsOnSweepManipulator::pointViews() const
{
	// An empty list adds no views: with world points alone, the result is the MPR and volume views
	// without the frame views.
	std::vector<GUI::View*> views;
	if (!m_worldPoints.empty())
		views = availableViews(WorldPoints);
	if (!m_imagePoints.empty())
	{
		const auto frames = availableViews(ImagePoints);
		views.insert(views.end(), frames.begin(), frames.end());
	}
	return views;
}

void PointsOnSweepManipulator::recomputePointViews()
{
	if (!m_display)
		return;
	const UltrasoundSweep* s = sweep();
	for (GUI::View* view : m_display->views())
	{
		// Without a sweep this is false for each view, so the point objects are taken out instead
		// of added.
		const bool shows = s && contains(view->visibleData(), s);
		const int type = view->type();
		auto place = [&](InteractiveObject* object) {
			if (!object)
				return;
			if (shows)
				view->glView().addObject(object);
			else
				view->glView().removeObject(object);
		};
		if (type == GlView::Mpr || type == GlView::View3d)
			for (auto& point : m_worldPoints)
				place(point.get());
		else if (type == GlView::FrameView)
			for (auto& [object, frame] : m_imagePoints)
				place(object.get());
	}
	requestUpdate();
}

void PointsOnSweepManipulator::startPointCreation()
{
	clearPendingPoint();
	// Mode 0 goes by the first 2D view: visible gives image points, hidden or absent gives world
	// points. A value other than 0, 1 or 2 keeps the previous mode. The mode has to be settled
	// before the pending point is created, because availableViews() depends on it.
	if (m_requestedMode == 0)
	{
		GUI::ImageView2D* first = m_display ? m_display->view2D(0) : nullptr;
		m_pointMode = first && first->isVisible() ? ImagePoints : WorldPoints;
	}
	else if (m_requestedMode == 1)
		m_pointMode = ImagePoints;
	else if (m_requestedMode == 2)
		m_pointMode = WorldPoints;
	createInteractivePoint(std::nullopt, true, "");
	// A pending image point is held in image coordinates, so it needs the focus frame's pose to
	// appear on that frame.
	if (m_pointMode == ImagePoints && m_pending && sweep())
		m_pending->setMatrix(sweep()->matrixToWorld(focusFrame()));
}

void PointsOnSweepManipulator::onCreatePointInteraction(const Eigen::Vector3d& position)
{
	UltrasoundSweep* s = sweep();
	if (!s)
		return;
	if (m_pointMode == ImagePoints)
	{
		// The click lies in the focus frame's plane; keep it in its image coordinates.
		const int frame = focusFrame();
		// Taking the first three components without dividing by the fourth relies on an affine
		// matrix. The z left over from rounding is then dropped: a click that maps to (12.5, 40,
		// 0.03) is stored as (12.5, 40, 0) on the focus frame.
		const Eigen::Vector3d image = (s->matrixFromWorld(frame) * position.homogeneous()).head<3>();
		m_handler.addImagePoint(Eigen::Vector3d(image.x(), image.y(), 0.0), frame);
	}
	else
		m_handler.addWorldPoint(position, true);
}

void PointsOnSweepManipulator::onMovePointInteraction(Manipulator* manipulator)
{
	// The manipulator identifies the point: its position in the list is also its index in the
	// handler. World points are searched first, and a match ends the search.
	for (size_t i = 0; i < m_worldPoints.size(); ++i)
		if (m_worldPoints[i]->manipulator() == manipulator)
		{
			if (GlAnnotation* a = annotationOf(m_worldPoints[i].get()); a && !a->points().empty())
				m_handler.setWorldPoint(static_cast<int>(i), a->points().front(), true);
			return;
		}
	for (size_t i = 0; i < m_imagePoints.size(); ++i)
	{
		InteractiveObject* object = m_imagePoints[i].first.get();
		if (object && object->manipulator() == manipulator)
		{
			// The annotation's point is already in image coordinates, so it is passed on without a
			// transform, and the point stays on the frame it had.
			if (GlAnnotation* a = annotationOf(object); a && !a->points().empty())
				m_handler.setImagePoint(static_cast<int>(i), a->points().front(), m_imagePoints[i].second);
			return;
		}
	}
}

// A frame outside the sweep, or a missing sweep, leaves the object's matrix as it was.
void PointsOnSweepManipulator::placeImagePoint(InteractiveObject& object, int frame) const
{
	// Image points live in their frame's image coordinates; the frame's pose
	// puts them where the frame view draws the frame.
	if (const UltrasoundSweep* s = sweep(); s && frame >= 0 && frame < s->size())
		object.setMatrix(s->matrixToWorld(frame));
}

void PointsOnSweepManipulator::onPointsAdded(int first, int last)
{
	// The limit comes from the handler, not from m_worldPoints as in the other callbacks, because
	// the objects for the new points do not exist yet.
	const int worldCount = static_cast<int>(m_handler.allPoints().size());
	if (!sanitizeRange(first, last, worldCount))
		return;
	// Objects are appended, so the range must start where the lists end: with three points
	// present, adding 3 to 4 puts the new objects at indices 3 and 4. The mode is switched before
	// each loop because availableViews() goes by it.
	m_pointMode = WorldPoints;
	for (int i = first; i <= last; ++i)
		m_worldPoints.push_back(createInteractivePoint(m_handler.point(i), false, m_handler.name(i)));
	m_pointMode = ImagePoints;
	for (int i = first; i <= last; ++i)
	{
		const auto [position, frame] = m_handler.imagePoint(i);
		auto object = createInteractivePoint(position, false, m_handler.name(i));
		placeImagePoint(*object, frame);
		m_imagePoints.emplace_back(std::move(object), frame);
	}
	// Renaming makes the labels follow showLabels(); the focus update then hides new image points
	// whose frame is not in focus.
	onPointsRenamed(first, last);
	sweepFocusChanged();
}

void PointsOnSweepManipulator::onPointsChanged(int first, int last)
{
	if (!sanitizeRange(first, last, static_cast<int>(m_worldPoints.size())))
		return;
	PointsOnDataManipulator::onPointsChanged(first, last);
	const int focus = focusFrame();
	for (int i = first; i <= last && i < static_cast<int>(m_imagePoints.size()); ++i)
	{
		auto& [object, frame] = m_imagePoints[static_cast<size_t>(i)];
		const auto [position, newFrame] = m_handler.imagePoint(i);
		// The frame is a reference into the list, so the stored frame is updated even for an
		// exported entry, which has no object to move.
		frame = newFrame;
		if (!object)
			continue;
		if (GlAnnotation* a = annotationOf(object.get()))
			a->setPoints({position});
		placeImagePoint(*object, frame);
		object->setVisible(isVisible() && frame == focus && m_handler.isSelected(i));
	}
	requestUpdate();
}

void PointsOnSweepManipulator::onPointsRemoved(int first, int last)
{
	// The range is checked before the base class call, while m_worldPoints still has its old
	// length.
	if (!sanitizeRange(first, last, static_cast<int>(m_worldPoints.size())))
		return;
	PointsOnDataManipulator::onPointsRemoved(first, last);
	// Turns the inclusive range into a half-open one: removing 1 to 2 out of five gives end = 3,
	// and the former entries 3 and 4 become 1 and 2. Objects leave the views before erase()
	// destroys them.
	const int end = std::min(last + 1, static_cast<int>(m_imagePoints.size()));
	for (int i = first; i < end; ++i)
		removeFromViews(m_imagePoints[static_cast<size_t>(i)].first.get());
	if (first < end)
		m_imagePoints.erase(m_imagePoints.begin() + first, m_imagePoints.begin() + end);
	requestUpdate();
}

void PointsOnSweepManipulator::onPointsRenamed(int first, int last)
{
	// Clamped to both lists: a handler that grew before its signal reached
	// us has points without objects yet.
	const int count = std::min(static_cast<int>(m_worldPoints.size()), static_cast<int>(m_imagePoints.size()));
	if (!sanitizeRange(first, last, std::min(count, m_handler.size())))
		return;
	for (int i = first; i <= last; ++i)
	{
		const std::string name = m_handler.name(i);
		for (InteractiveObject* object : {m_worldPoints[static_cast<size_t>(i)].get(), m_imagePoints[static_cast<size_t>(i)].first.get()})
			if (GlAnnotation* a = annotationOf(object))
			{
				// The name is set in either case; only the label depends on showLabels().
				a->setName(name);
				a->setLabel(showLabels() ? name : std::string());
			}
	}
	requestUpdate();
}

void PointsOnSweepManipulator::sweepFocusChanged()
{
	const int focus = focusFrame();
	for (auto& [object, frame] : m_imagePoints)
		if (object)
			object->setVisible(isVisible() && frame == focus);
	requestUpdate();
}

void PointsOnSweepManipulator::goToPoint(int i)
{
	UltrasoundSweep* s = sweep();
	if (!s || i < 0 || i >= m_handler.size())
		return;
	// The focus moves first, so that the point's own frame is the current one when the base class
	// moves the views.
	Selection selection = s->selection();
	selection.setFocus(m_handler.imagePoint(i).second);
	s->setSelection(selection);
	PointsOnDataManipulator::goToPoint(i);
}

void PointsOnSweepManipulator::exportPoints(AnnotationModel* model)
{
	UltrasoundSweep* s = sweep();
	if (!model || !s)
		return;
	for (auto& [object, frame] : m_imagePoints)
	{
		if (!object)
			continue;
		// The object has to leave this manipulator's views before its ownership passes to the
		// model. Its entry stays in the list with a null pointer, which keeps later indices
		// matched to the handler and makes a second export skip it.
		removeFromViews(object.get());
		// The object keeps its frame's pose as its matrix, so it stays where it was drawn.
		object->setVisible(true);
		model->add(std::move(object), s, frame);
	}
	m_handler.notifyChanged();
}

void PointsOnSweepManipulator::setVisible(bool visible)
{
	// The base class goes first because sweepFocusChanged() reads isVisible().
	PointsOnDataManipulator::setVisible(visible);
	sweepFocusChanged();
}

void PointsOnSweepManipulator::setEditable(bool editable)
{
	PointsOnDataManipulator::setEditable(editable);
	for (auto& [object, frame] : m_imagePoints)
		if (object)
			if (auto* m = dynamic_cast<PointBasedAnnotationManipulator*>(object->manipulator()))
				m->setEditingMode(editable ? PointBasedAnnotationManipulator::MovePoints : PointBasedAnnotationManipulator::NoEditing);
}

void PointsOnSweepManipulator::setPointColor(const Eigen::Vector3d& rgb)
{
	PointsOnDataManipulator::setPointColor(rgb);
	for (auto& [object, frame] : m_imagePoints)
		if (GlAnnotation* a = annotationOf(object.get()))
			a->setColor(rgb);
}

void PointsOnSweepManipulator::setPointSize(float size)
{
	// The base class goes first because pointSize() is read back for the image points.
	PointsOnDataManipulator::setPointSize(size);
	for (auto& [object, frame] : m_imagePoints)
		if (GlAnnotation* a = annotationOf(object.get()))
			a->setLineWidth(pointSize());
}

void PointsOnSweepManipulator::showVisualGuideInViews(InteractiveObject& guide, SharedImageSet& volume, TransferFunction* tf)
{
	if (!m_display)
	{
		Log::log(Log::Error, "", "DisplayWidgetMulti is nullptr. Cannot show visual guide.");
		return;
	}
	// Takes the previous guide out of the views while m_guide and m_guideData still refer to it;
	// both are replaced below.
	hideVisualGuideInViews();
	m_guide = &guide;
	UltrasoundSweep* s = sweep();
	if (!s)
		return;
	VolumeReslicingAlgorithm reslicing(&volume, s);
	reslicing.setUse2dDisplayOptions(false);
	reslicing.setBackgroundIntensity(0.0);
	reslicing.compute();
	// The result is taken out of the algorithm's output so that it outlives this call. If
	// reslicing fails, the method ends before any view is changed, so neither the guide object nor
	// its frames are shown.
	OwningDataList output = reslicing.takeOutput();
	std::unique_ptr<UltrasoundSweep> resliced = reslicing.status() == Algorithm::Success ? output.extractFirst<UltrasoundSweep>() : nullptr;
	m_guideData.reset();
	if (!resliced)
	{
		Log::log(Log::Error, "", "Could not reslice visual guide volume to UltrasoundSweep.");
		return;
	}
	m_guideData = std::move(resliced);
	m_guideData->setName("visualGuide");
	if (tf)
		LazyInstantiatedDataComponent<DisplayOptions2d, Data>::get(*m_guideData).transferFunction() = *tf;
	bool stored = false;
	for (GUI::View* view : m_display->dataViews(s))
	{
		auto* view2d = dynamic_cast<GUI::ImageView2D*>(view);
		if (!view2d)
			continue;
		if (view->type() == GlView::Mpr)
		{
			// MPR views get the guide object itself; the resliced sweep goes only to 2D views
			// whose first visible data is a sweep.
			view->glView().addObject(m_guide);
			continue;
		}
		const auto& shown = view->visibleData();
		if (shown.empty() || !dynamic_cast<UltrasoundSweep*>(shown.front()))
			continue;
		// The guide shows the frame the sweep shows, evenly mixed under it.
		m_guideData->setSelection(static_cast<UltrasoundSweep*>(shown.front())->selection());
		// The blending state is stored once, before the first factor changes, so that
		// hideVisualGuideInViews() can restore it.
		if (!stored)
		{
			storeBlendingMode2DViews();
			stored = true;
		}
		view2d->setBlendFactor(0.5);
		std::vector<Data*> data = shown;
		data.push_back(m_guideData.get());
		view->setVisibleData(data);
	}
	requestUpdate();
}

void PointsOnSweepManipulator::hideVisualGuideInViews()
{
	if (m_guide)
		removeFromViews(m_guide);
	m_guide = nullptr;
	if (m_guideData && m_display)
	{
		// Only views that show the resliced sweep are touched, and their other data stays. The
		// sweep itself is kept, so visualGuide() still returns it after hiding.
		for (GUI::View* view : m_display->dataViews(m_guideData.get()))
		{
			std::vector<Data*> data = view->visibleData();
			std::erase(data, m_guideData.get());
			view->setVisibleData(data);
		}
		restoreBlendingMode2DViews();
	}
	requestUpdate();
}

}    // namespace Talvoren::US
