#include "sdk/gui/ViewGroup.h"

#include "sdk/display/GlView.h"
#include "sdk/display/GlSlice.h"
#include "sdk/display/GlSliceView.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/ViewWidget.h"

#include <QGridLayout>
#include <QResizeEvent>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <utility>

namespace Talvoren::GUI {

namespace {

constexpr int kColumns = 3;

/// The side of the largest square that fits a cell of a grid of that many
/// rows and columns.
double squareSide(int width, int height, int spacing, int rows, int columns)
{
	const double w = double(width - spacing * (columns - 1)) / columns;
	const double h = double(height - spacing * (rows - 1)) / rows;
	return std::min(w, h);
}

}    // namespace

ViewGroup::ViewGroup(QWidget* parent)
    : QWidget(parent)
    , m_grid(new QGridLayout(this))
{
	m_grid->setContentsMargins(0, 0, 0, 0);
	m_grid->setSpacing(2);
}

ViewGroup::~ViewGroup()
{
	disconnectAll();
	// Widgets refer to their views: they go first.
	for (ViewWidget* widget : m_widgets)
		delete widget;
	m_widgets.clear();
	m_viewList.clear();
	m_views.clear();
}

View* ViewGroup::addView(std::unique_ptr<View> view)
{
	const int cell = m_nextCell;
	return addView(std::move(view), cell / kColumns, cell % kColumns);
}

View* ViewGroup::addView(std::unique_ptr<View> view, int row, int column, int rowSpan, int columnSpan)
{
	if (!view)
		return nullptr;
	View* added = view.get();
	auto* widget = new ViewWidget(*added, this);
	// Which view is which (axial, 3D, ...) is said in its corner.
	widget->setShowsLabel(true);
	rowSpan = std::max(rowSpan, 1);
	columnSpan = std::max(columnSpan, 1);
	m_nextCell = std::max(m_nextCell, row * kColumns + column + 1);
	if (rowSpan > 1 || column + columnSpan > kColumns)
		m_nextCell = std::max(m_nextCell, (row + rowSpan) * kColumns);
	m_views.push_back(std::move(view));
	m_viewList.push_back(added);
	m_widgets.push_back(widget);
	m_given.push_back(Cell{row, column, rowSpan, columnSpan});
	m_placed.push_back(Cell{-1, 0, 1, 1});
	// A view shown or hidden frees or takes a cell.
	added->visibilityChanged.connect(this, [this](bool) { arrange(); });
	arrange();
	return added;
}

std::unique_ptr<View> ViewGroup::takeView(View* view)
{
	auto it = std::find_if(m_views.begin(), m_views.end(), [&](const auto& owned) { return owned.get() == view; });
	if (it == m_views.end())
		return nullptr;
	const size_t index = size_t(it - m_views.begin());
	view->visibilityChanged.disconnect(this);
	delete m_widgets[index];
	m_widgets.erase(m_widgets.begin() + std::ptrdiff_t(index));
	m_given.erase(m_given.begin() + std::ptrdiff_t(index));
	m_placed.erase(m_placed.begin() + std::ptrdiff_t(index));
	std::unique_ptr<View> taken = std::move(*it);
	m_views.erase(it);
	m_framed.erase(view);
	std::erase(m_viewList, view);
	arrange();
	return taken;
}

ViewWidget* ViewGroup::viewWidget(const View* view) const
{
	for (size_t i = 0; i < m_views.size(); ++i)
		if (m_views[i].get() == view)
			return m_widgets[i];
	return nullptr;
}

std::vector<ImageView2D*> ViewGroup::mprViews() const
{
	std::vector<ImageView2D*> views;
	for (View* view : m_viewList)
		if (auto* view2d = dynamic_cast<ImageView2D*>(view); view2d && view2d->type() == GlView::Mpr)
			views.push_back(view2d);
	std::stable_sort(views.begin(), views.end(),
	                 [](ImageView2D* a, ImageView2D* b) { return a->sliceView().anatomicalPlane() < b->sliceView().anatomicalPlane(); });
	return views;
}

std::vector<ImageView2D*> ViewGroup::frameViews() const
{
	std::vector<ImageView2D*> views;
	for (View* view : m_viewList)
		if (auto* view2d = dynamic_cast<ImageView2D*>(view); view2d && view2d->type() == GlView::FrameView)
			views.push_back(view2d);
	return views;
}

std::vector<ImageView3D*> ViewGroup::volumeViews() const
{
	std::vector<ImageView3D*> views;
	for (View* view : m_viewList)
		if (auto* view3d = dynamic_cast<ImageView3D*>(view))
			views.push_back(view3d);
	return views;
}

std::vector<Data*> ViewGroup::visibleData() const
{
	std::vector<Data*> data;
	for (View* view : m_viewList)
		for (Data* d : view->visibleData())
			if (std::find(data.begin(), data.end(), d) == data.end())
				data.push_back(d);
	return data;
}

void ViewGroup::setVisibleData(const std::vector<Data*>& data)
{
	const bool wasEmpty = visibleData().empty();
	for (View* view : m_viewList)
		view->setVisibleData(data);
	if (wasEmpty)
		for (ImageView2D* view : mprViews())
			view->resetToPlane();
	for (ImageView3D* view : volumeViews())
	{
		std::vector<Data*> fresh;
		std::set<const Data*>& framed = m_framed[view];
		for (Data* shown : view->visibleData())
			if (framed.insert(shown).second)
				fresh.push_back(shown);
		if (fresh.empty())
			continue;
		// The camera fits the picture's aspect: that of the widget once it is on screen.
		if (const ViewWidget* widget = viewWidget(view); widget && widget->isVisible() && !widget->size().isEmpty())
			view->glView().setViewport(Eigen::Vector4i(0, 0, widget->width(), widget->height()));
		view->frame(fresh);
	}
}

void ViewGroup::showData(Data* data)
{
	std::vector<Data*> shown = visibleData();
	if (data && std::find(shown.begin(), shown.end(), data) == shown.end())
		shown.push_back(data);
	setVisibleData(shown);
}

void ViewGroup::hideData(const Data* data)
{
	for (View* view : m_viewList)
	{
		std::vector<Data*> shown = view->visibleData();
		if (std::erase(shown, data) > 0)
			view->setVisibleData(shown);
	}
}

void ViewGroup::centerSlices(const Eigen::Vector3d& c)
{
	for (ImageView2D* view : mprViews())
	{
		GlSlice& slice = view->sliceView().slice();
		Slice cut = slice.slice();
		cut.setPosition(c);
		view->sliceView().setPan(Eigen::Vector2d::Zero());
		slice.setSlice(cut);
	}
}

std::optional<Eigen::Vector3d> ViewGroup::intersectionCenter() const
{
	const std::vector<ImageView2D*> views = mprViews();
	if (views.size() < 3)
		return std::nullopt;
	Eigen::Matrix3d normals;
	Eigen::Vector3d offsets;
	for (int i = 0; i < 3; ++i)
	{
		const Slice& cut = views[size_t(i)]->sliceView().slice().slice();
		const Eigen::Vector3d n = cut.normal();
		normals.row(i) = n.transpose();
		offsets(i) = n.dot(cut.position());
	}
	// Nearly parallel planes would put the point far off anything shown.
	if (std::abs(normals.determinant()) < 1e-6)
		return std::nullopt;
	return Eigen::Vector3d(normals.partialPivLu().solve(offsets));
}

void ViewGroup::centerOnData(const Data& data)
{
	const auto* set = dynamic_cast<const SharedImageSet*>(&data);
	if (!set)
		return;
	const Geometry::AlignedBox box = set->bounds();
	if (box.isEmpty())
		return;
	centerSlices(box.center());
}

void ViewGroup::resizeEvent(QResizeEvent* event)
{
	QWidget::resizeEvent(event);
	// The cells fill the group: a band left empty below them would be room
	// no view uses, and the arrangement already keeps them from being strips.
	arrange();
}

void ViewGroup::arrange()
{
	std::vector<size_t> shown;
	for (size_t i = 0; i < m_views.size(); ++i)
		if (m_views[i]->isVisible())
			shown.push_back(i);
	// A group with no view to show (its panel's views hidden, or taken away
	// with their data) gives its share of the area back to the others.
	if (isHidden() != shown.empty())
		setVisible(!shown.empty());

	// The given cells, closed up: rows and columns no shown view takes are left out.
	std::set<int> givenRows, givenColumns;
	for (size_t i : shown)
	{
		for (int r = m_given[i].row; r < m_given[i].row + m_given[i].rowSpan; ++r)
			givenRows.insert(r);
		for (int c = m_given[i].column; c < m_given[i].column + m_given[i].columnSpan; ++c)
			givenColumns.insert(c);
	}
	auto rank = [](const std::set<int>& taken, int index) { return int(std::distance(taken.begin(), taken.lower_bound(index))); };
	std::vector<Cell> cells(m_views.size(), Cell{-1, 0, 1, 1});
	for (size_t i : shown)
	{
		const Cell& g = m_given[i];
		cells[i] = Cell{rank(givenRows, g.row), rank(givenColumns, g.column), rank(givenRows, g.row + g.rowSpan) - rank(givenRows, g.row),
		                rank(givenColumns, g.column + g.columnSpan) - rank(givenColumns, g.column)};
	}
	int rows = std::max(int(givenRows.size()), 1);
	int columns = std::max(int(givenColumns.size()), 1);
	bool given = true;

	// Another number of columns, when the group has a size and it gives every
	// view a clearly larger square than the given cells do.
	const int n = int(shown.size());
	if (n > 1 && width() > 0 && height() > 0)
	{
		const int spacing = m_grid->spacing();
		const double givenSide = squareSide(width(), height(), spacing, rows, columns);
		double best = 0.0;
		int bestColumns = 0;
		for (int c = 1; c <= n; ++c)
		{
			const int r = (n + c - 1) / c;
			// A last row less than half full would leave a hole or one wide view.
			if (r > 1 && n - (r - 1) * c < (c + 1) / 2)
				continue;
			if (const double side = squareSide(width(), height(), spacing, r, c); side > best)
			{
				best = side;
				bestColumns = c;
			}
		}
		if (bestColumns > 0 && best > givenSide * 1.1)
		{
			given = false;
			columns = bestColumns;
			rows = (n + columns - 1) / columns;
			// In the reading order of the given cells.
			std::stable_sort(shown.begin(), shown.end(), [this](size_t a, size_t b) {
				return std::pair(m_given[a].row, m_given[a].column) < std::pair(m_given[b].row, m_given[b].column);
			});
			for (int k = 0; k < n; ++k)
			{
				const int r = k / columns, c = k % columns;
				const int span = k == n - 1 ? columns - c : 1;
				cells[shown[size_t(k)]] = Cell{r, c, 1, span};
			}
		}
	}

	bool same = given == m_givenCells;
	for (size_t i = 0; same && i < cells.size(); ++i)
		same = cells[i].row == m_placed[i].row && cells[i].column == m_placed[i].column && cells[i].rowSpan == m_placed[i].rowSpan &&
		       cells[i].columnSpan == m_placed[i].columnSpan;
	if (same)
		return;
	for (ViewWidget* widget : m_widgets)
		m_grid->removeWidget(widget);
	for (int r = 0; r < m_grid->rowCount(); ++r)
		m_grid->setRowStretch(r, 0);
	for (int c = 0; c < m_grid->columnCount(); ++c)
		m_grid->setColumnStretch(c, 0);
	// Cells fill up evenly: a view spanning two columns is as wide as two.
	for (int r = 0; r < rows; ++r)
		m_grid->setRowStretch(r, 1);
	for (int c = 0; c < columns; ++c)
		m_grid->setColumnStretch(c, 1);
	for (size_t i = 0; i < cells.size(); ++i)
		if (cells[i].row >= 0)
			m_grid->addWidget(m_widgets[i], cells[i].row, cells[i].column, cells[i].rowSpan, cells[i].columnSpan);
	m_placed = cells;
	m_givenCells = given;
	m_columnsShown = columns;
	m_rowsShown = rows;
	// A 3D view framed for its old cell would show its data at the scale of
	// that shape: it frames them again in the new one.
	m_grid->activate();
	for (ImageView3D* view : volumeViews())
		if (const ViewWidget* widget = viewWidget(view); widget && !view->visibleData().empty() && !widget->size().isEmpty())
		{
			view->glView().setViewport(Eigen::Vector4i(0, 0, widget->width(), widget->height()));
			view->frame(view->visibleData());
		}
}

void ViewGroup::update()
{
	for (ViewWidget* widget : m_widgets)
		widget->requestRender();
}

}    // namespace Talvoren::GUI
