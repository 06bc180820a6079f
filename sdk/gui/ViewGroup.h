#pragma once

#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <QWidget>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

class QGridLayout;

namespace Talvoren {

class Data;

namespace GUI {

class ImageView2D;
class ImageView3D;
class View;
class ViewWidget;

/// Views that show the same data side by side: a group of the display
/// widget. It owns its views and shows each in a `ViewWidget` of its grid:
/// at the cell it is given, or else three to a row after the cells taken,
/// in the order added. Which data a group shows is its own: showing or
/// hiding data in one group leaves the others alone.
///
/// That arrangement is kept while it suits the group's shape. When the
/// group is much taller or wider than it (beside a panel dock, say), the
/// shown views are laid out again in the order added, as many to a row as
/// gives every view the largest square picture, a view that spans columns
/// taking one cell, the last of a row that is not full taking the rest.
class ViewGroup : public QWidget, public SignalReceiver
{
	Q_OBJECT

public:
	explicit ViewGroup(QWidget* parent = nullptr);
	~ViewGroup() override;

	/// Takes the view over; returns it.
	View* addView(std::unique_ptr<View> view);
	/// Takes the view over and shows it in the grid's cell (row, column),
	/// spanning the given rows and columns; returns it. Views added later
	/// without a cell go below it.
	View* addView(std::unique_ptr<View> view, int row, int column, int rowSpan = 1, int columnSpan = 1);
	/// Hands the view back to the caller (its widget is deleted); null when it is not in the group.
	std::unique_ptr<View> takeView(View* view);

	const std::vector<View*>& views() const { return m_viewList; }
	/// The widget showing a view of the group, or null.
	ViewWidget* viewWidget(const View* view) const;

	/// The MPR views ordered by their anatomical plane (axial, sagittal,
	/// coronal), views of the same plane in the order added.
	std::vector<ImageView2D*> mprViews() const;
	/// The 2D views of frames (type 0), in the order added.
	std::vector<ImageView2D*> frameViews() const;
	/// The 3D views (type 2), in the order added.
	std::vector<ImageView3D*> volumeViews() const;

	/// The data shown in any view of the group, each once, in view order.
	std::vector<Data*> visibleData() const;
	/// Every view shows what its display handlers take of the list. When the
	/// group showed nothing before, its MPR views start on their planes
	/// through the first image set (ImageView2D::resetToPlane). A 3D view
	/// that shows data for the first time frames it (ImageView3D::frame);
	/// data shown there before, hidden and shown again, leaves the camera
	/// where the user put it.
	void setVisibleData(const std::vector<Data*>& data);
	void showData(Data* data);
	void hideData(const Data* data);

	/// Moves the plane of every MPR view through c, keeping its orientation,
	/// and centres the picture on it.
	void centerSlices(const Eigen::Vector3d& c);
	/// The point where the planes of the first three MPR views meet; none
	/// with fewer than three MPR views or planes that meet in no single point.
	std::optional<Eigen::Vector3d> intersectionCenter() const;
	/// Moves the MPR planes through the centre of the data's bounds (image
	/// sets only; other data leaves the views alone).
	void centerOnData(const Data& data);

	/// Draws every view again at the next paint.
	void update();

	/// Whether the views stand in the cells they were given (false: laid
	/// out again for the group's shape, see the class comment).
	bool showsGivenCells() const { return m_givenCells; }
	/// Columns of the arrangement in use.
	int columnsShown() const { return m_columnsShown; }

protected:
	void resizeEvent(QResizeEvent* event) override;

private:
	struct Cell
	{
		int row = 0;
		int column = 0;
		int rowSpan = 1;
		int columnSpan = 1;
	};
	/// Puts the shown views into the cells that suit the group's size.
	void arrange();

	QGridLayout* m_grid;
	std::vector<std::unique_ptr<View>> m_views;
	std::vector<View*> m_viewList;
	std::vector<ViewWidget*> m_widgets;
	/// Per view (in `m_views` order), the cell it was given.
	std::vector<Cell> m_given;
	/// Per view, the cell it stands in now (row −1: not in the grid).
	std::vector<Cell> m_placed;
	bool m_givenCells = true;
	int m_columnsShown = 0;
	int m_rowsShown = 0;
	int m_nextCell = 0;
	/// Per 3D view, the data it has framed once.
	std::map<const View*, std::set<const Data*>> m_framed;
};

}    // namespace GUI
}    // namespace Talvoren
