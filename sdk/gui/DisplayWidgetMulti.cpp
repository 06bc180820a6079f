/*
 * Holds view groups side by side and answers queries over all their views by walking the groups in
 * order, so indices and results follow group order. Views are owned by their groups; the display
 * adds them, takes them out and announces their end by signals. Annotations reach the views
 * through the annotation model's signals: an added one is put into the matching slice views and
 * its manipulator is listened to, so that a change redraws every view. On destruction the model
 * goes first, then the listener, then the groups.
 */
#include "sdk/gui/DisplayWidgetMulti.h"

#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlView.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/Manipulator.h"
#include "sdk/display/ManipulatorListener.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/ViewGroup.h"

#include <QHBoxLayout>

#include <algorithm>
#include <functional>

namespace Talvoren::GUI {

namespace {

// The view type is the number of the bit: type 2 gives 4, which SliceViews (3) rejects and
// VolumeViews (4) takes. A filter of 0 has no bits and needs its own test.
bool passes(const View& view, int filter) { return filter == DisplayWidgetMulti::AnyView || (filter & (1 << view.type())) != 0; }

template <typename T>
T* nth(const std::vector<T*>& list, int i)
{
	// The size is cast to int so that a negative index is compared as negative and gives null.
	return i >= 0 && i < int(list.size()) ? list[size_t(i)] : nullptr;
}

/// One list of the groups' views, group after group.
template <typename T>
std::vector<T*> collect(const std::vector<ViewGroup*>& groups, std::vector<T*> (ViewGroup::*list)() const)
{
	// The list is passed as a pointer to a ViewGroup method, so frame, MPR and 3D views share this
	// one loop.
	std::vector<T*> views;
	for (ViewGroup* group : groups)
		for (T* view : (group->*list)())
			views.push_back(view);
	return views;
}

/// Calls its function for every change a manipulator it listens to tells of.
class ChangeListener : public ManipulatorListener
{
public:
	explicit ChangeListener(std::function<void()> changed) : m_changed(std::move(changed)) {}
	void onManipulatorEvent(Manipulator*, void*) override { m_changed(); }

private:
	std::function<void()> m_changed;
};

}    // namespace

DisplayWidgetMulti::DisplayWidgetMulti(QWidget* parent, bool defaultGroup)
    : QWidget(parent)
    , m_layout(new QHBoxLayout(this))
{
	m_layout->setContentsMargins(0, 0, 0, 0);
	m_layout->setSpacing(4);
	m_annotationChanges = std::make_unique<ChangeListener>([this] { update(); });
	m_annotations = std::make_unique<AnnotationModel>();
	// The model itself is the receiver, and the connections are made before the early return
	// below, so a display without a default group handles annotations too.
	m_annotations->annotationAdded.connect(m_annotations.get(), [this](InteractiveObject* annotation) {
		Data* data = m_annotations->data(annotation);
		// The views are chosen once, at this moment; a view that starts to show the data later
		// does not get the annotation here.
		for (View* view : data ? dataViews(data, SliceViews) : views(SliceViews))
			view->glView().addObject(annotation);
		// A point placed in one view shows in every view at once.
		if (Manipulator* manipulator = annotation->manipulator())
			manipulator->addListener(m_annotationChanges.get());
		update();
	});
	m_annotations->annotationAboutToBeRemoved.connect(m_annotations.get(), [this](InteractiveObject* annotation) {
		if (Manipulator* manipulator = annotation->manipulator())
			manipulator->removeListener(m_annotationChanges.get());
		// Goes through every view, not just those showing the data, because what a view shows may
		// have changed since the annotation was added.
		for (View* view : views())
			view->glView().removeObject(annotation);
		update();
	});
	if (!defaultGroup)
		return;
	// As `talvoren view --layout group` draws it: the frame view and the 3D
	// view (two cells wide) above, the three MPR views below.
	ViewGroup* group = addViewGroup();
	group->addView(std::make_unique<ImageView2D>(GlView::FrameView), 0, 0);
	int column = 0;
	for (Slice::AnatomicalPlane plane : {Slice::Axial, Slice::Sagittal, Slice::Coronal})
	{
		auto view = std::make_unique<ImageView2D>(GlView::Mpr);
		view->sliceView().setAnatomicalPlane(plane);
		view->sliceView().slice().setMatrix(Slice::planeMatrix(plane));
		group->addView(std::move(view), 1, column++);
	}
	group->addView(std::make_unique<ImageView3D>(), 0, 1, 1, 2);
}

DisplayWidgetMulti::~DisplayWidgetMulti()
{
	// The annotations leave the views while both still exist.
	m_annotations.reset();
	// The listener outlives the model because the removal handler passes its pointer to
	// removeListener.
	m_annotationChanges.reset();
	// Every view is announced before the first group is deleted, so receivers still find all views
	// alive. viewRemoved is not sent here.
	for (ViewGroup* group : m_groups)
		for (View* view : group->views())
			emit viewDeleted(view);
	for (ViewGroup* group : m_groups)
		delete group;
	m_groups.clear();
}

std::vector<ViewGroup*> DisplayWidgetMulti::viewGroups() const { return m_groups; }

ViewGroup* DisplayWidgetMulti::viewGroup(int i) const { return nth(m_groups, i); }

ViewGroup* DisplayWidgetMulti::addViewGroup()
{
	auto* group = new ViewGroup(this);
	// Groups share the width equally: a group of one view added beside the
	// default grid would otherwise shrink to a sliver.
	m_layout->addWidget(group, 1);
	m_groups.push_back(group);
	return group;
}

ViewGroup* DisplayWidgetMulti::group(const View* view) const
{
	for (ViewGroup* group : m_groups)
		if (std::find(group->views().begin(), group->views().end(), view) != group->views().end())
			return group;
	return nullptr;
}

std::vector<View*> DisplayWidgetMulti::views(int filter) const
{
	std::vector<View*> views;
	for (ViewGroup* group : m_groups)
		for (View* view : group->views())
			if (passes(*view, filter))
				views.push_back(view);
	return views;
}

std::vector<ImageView2D*> DisplayWidgetMulti::views2d() const { return collect(m_groups, &ViewGroup::frameViews); }

ImageView2D* DisplayWidgetMulti::view2D(int i) const { return nth(views2d(), i); }

std::vector<ImageView2D*> DisplayWidgetMulti::viewsSlice() const { return collect(m_groups, &ViewGroup::mprViews); }

ImageView2D* DisplayWidgetMulti::viewSlice(int i) const { return nth(viewsSlice(), i); }

ImageView3D* DisplayWidgetMulti::view3D(int i) const { return nth(collect(m_groups, &ViewGroup::volumeViews), i); }

std::vector<View*> DisplayWidgetMulti::dataViews(const Data* data, int filter) const
{
	std::vector<View*> shown;
	for (View* view : views(filter))
		if (std::find(view->visibleData().begin(), view->visibleData().end(), data) != view->visibleData().end())
			shown.push_back(view);
	return shown;
}

std::vector<Data*> DisplayWidgetMulti::visibleData(int filter) const
{
	// The first appearance sets the order: views showing A, B and then B, C give A, B, C.
	std::vector<Data*> data;
	for (View* view : views(filter))
		for (Data* d : view->visibleData())
			if (std::find(data.begin(), data.end(), d) == data.end())
				data.push_back(d);
	return data;
}

void DisplayWidgetMulti::hideData(const Data* data, int filter)
{
	// dataViews returns a list of its own, so changing what a view shows does not disturb the
	// loop.
	for (View* view : dataViews(data, filter))
	{
		std::vector<Data*> shown = view->visibleData();
		std::erase(shown, data);
		view->setVisibleData(shown);
	}
}

ImageView2D* DisplayWidgetMulti::addView2D(bool frameView, bool newGroup)
{
	auto view = std::make_unique<ImageView2D>(frameView ? GlView::FrameView : GlView::Mpr);
	view->setVisible(false);
	// The number of groups as index makes addView open a new group. Index 0 means the first group,
	// or a new one when there is none.
	return static_cast<ImageView2D*>(addView(std::move(view), newGroup ? int(m_groups.size()) : 0));
}

View* DisplayWidgetMulti::addView(std::unique_ptr<View> view, int group)
{
	if (!view)
		return nullptr;
	ViewGroup* target = viewGroup(group);
	// With two groups, index 1 is the second, 2 opens a third, and 5 or -1 falls back to the last.
	// A null view has returned before this, so it never leaves an empty group behind.
	if (!target)
		target = m_groups.empty() || group == int(m_groups.size()) ? addViewGroup() : m_groups.back();
	return target->addView(std::move(view));
}

bool DisplayWidgetMulti::removeView(View* view)
{
	ViewGroup* owner = group(view);
	if (!owner)
		return false;
	// At viewRemoved the view is still in its group. takeView then moves ownership to the local
	// pointer, so at viewDeleted the view is out of the display but alive until the reset.
	emit viewRemoved(view);
	std::unique_ptr<View> taken = owner->takeView(view);
	emit viewDeleted(view);
	taken.reset();
	return true;
}

void DisplayWidgetMulti::update()
{
	// QWidget::update is not virtual: a call through a QWidget pointer does not get here and
	// leaves out the groups, while refresh() on the display base does.
	QWidget::update();
	for (ViewGroup* group : m_groups)
		group->update();
}

}    // namespace Talvoren::GUI
