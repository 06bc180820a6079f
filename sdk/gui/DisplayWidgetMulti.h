#pragma once

#include "sdk/display/DisplayBase.h"

#include <QWidget>

#include <memory>
#include <vector>

class QHBoxLayout;

namespace Talvoren {

class AnnotationModel;
class Data;
class ManipulatorListener;

namespace GUI {

class ImageView2D;
class ImageView3D;
class View;
class ViewGroup;

/// The display of the application: view groups side by side, each a grid of
/// views (see ViewGroup). The default group has a 2D view of frames (type
/// 0), three MPR views (axial, sagittal, coronal) and a 3D view.
///
/// Filters name view types as bits: 1 frame views (type 0), 2 MPR views
/// (type 1), 4 3D views (type 2); 0 means every view.
class DisplayWidgetMulti : public QWidget, public DisplayBase
{
	Q_OBJECT

public:
	enum ViewFilter : int
	{
		AnyView = 0,
		FrameViews = 1,
		MprViews = 2,
		SliceViews = FrameViews | MprViews,
		VolumeViews = 4,
	};

	/// With `defaultGroup` false the display starts without groups.
	explicit DisplayWidgetMulti(QWidget* parent = nullptr, bool defaultGroup = true);
	~DisplayWidgetMulti() override;

	std::vector<ViewGroup*> viewGroups() const;
	/// Null out of range.
	ViewGroup* viewGroup(int i) const;
	/// A new, empty group after the others.
	ViewGroup* addViewGroup();
	/// The group holding the view, or null.
	ViewGroup* group(const View* view) const;

	/// Every view the filter takes, group after group.
	std::vector<View*> views(int filter = AnyView) const;
	/// The 2D views of frames (type 0); view2D(i) is the i-th of them or null.
	std::vector<ImageView2D*> views2d() const;
	ImageView2D* view2D(int i) const;
	/// The MPR views (type 1); viewSlice(i) is the i-th of them or null.
	std::vector<ImageView2D*> viewsSlice() const;
	ImageView2D* viewSlice(int i) const;
	/// The i-th 3D view, or null.
	ImageView3D* view3D(int i) const;
	/// The views the filter takes that show the data.
	std::vector<View*> dataViews(const Data* data, int filter = AnyView) const;
	/// The data shown in the views the filter takes, each once, in view order.
	std::vector<Data*> visibleData(int filter = AnyView) const;
	/// Takes the data out of every view the filter takes.
	void hideData(const Data* data, int filter = AnyView);

	/// A new 2D view: of frames (type 0) or an MPR view (type 1), in a new
	/// group of its own or in the first group. It starts hidden, so that its
	/// owner sets it up before it is drawn (View::setVisible).
	ImageView2D* addView2D(bool frameView, bool newGroup);
	/// Adds a view to group `group`: a new group when the index is the number
	/// of groups (or there is none), the last group when further out.
	View* addView(std::unique_ptr<View> view, int group = 0);
	/// Takes the view out of the display and deletes it: viewRemoved, then
	/// viewDeleted, then the view is gone. False for a view of no group.
	bool removeView(View* view);

	/// The annotations drawn in the display: each goes into the slice views
	/// that show its data when it is added (unattached ones into every slice
	/// view), and out of every view when it leaves the model. The views are
	/// drawn again whenever the user changes an annotation (a point placed
	/// or dragged), wherever it was changed.
	AnnotationModel& annotationModel() { return *m_annotations; }

	/// Draws every view again at the next paint.
	void update();
	void refresh() override { update(); }

signals:
	/// The view leaves the display (still alive during the call).
	void viewRemoved(GUI::View* view);
	/// The view is about to be deleted (still alive during the call).
	void viewDeleted(GUI::View* view);

private:
	QHBoxLayout* m_layout;
	std::vector<ViewGroup*> m_groups;
	/// Draws the views again when a manipulator of an annotation tells of a change.
	std::unique_ptr<ManipulatorListener> m_annotationChanges;
	std::unique_ptr<AnnotationModel> m_annotations;
};

}    // namespace GUI
}    // namespace Talvoren
