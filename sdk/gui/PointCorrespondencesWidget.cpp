/*
 * Keeps a table in step with a pairing of two point sets and turns cell edits and button clicks
 * into changes of that pairing. An edit goes to the pairing, whose change signal makes refresh
 * rebuild the rows; m_refreshing keeps that rebuild from being taken for user edits. While
 * m_adding is set, each report of added points queues another onAdd(true), which starts creation
 * in the set that is behind. Either manipulator may be null, and its set then takes part in the
 * table but not in placing or navigation.
 */
#include "sdk/gui/PointCorrespondencesWidget.h"

#include "sdk/gui/PointsOnDataManipulator.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnData.h"

#include <QHBoxLayout>
#include <QHeaderView>
#include <QPushButton>
#include <QTableWidget>
#include <QVBoxLayout>

#include <Eigen/Geometry>

#include <algorithm>

namespace Talvoren {

namespace {

// Negative values mark a missing error and give an empty cell, while a true zero shows as 0.00.
QString millimetres(double value)
{
	return value < 0.0 ? QString() : QString::number(value, 'f', 2);
}

}    // namespace

PointCorrespondencesWidget::PointCorrespondencesWidget(PointCorrespondences& correspondences, PointsOnDataManipulator* first,
                                                       PointsOnDataManipulator* second, QWidget* parent)
    : QWidget(parent)
    , m_correspondences(correspondences)
    , m_manipulators{first, second}
{
	setObjectName("PointCorrespondencesWidget");
	auto* layout = new QVBoxLayout(this);
	m_table = new QTableWidget(0, 3, this);
	m_table->setObjectName("tableCorrespondences");
	m_table->setHorizontalHeaderLabels({tr("Name"), tr("Error [mm]"), tr("Rank error [mm]")});
	m_table->horizontalHeader()->setStretchLastSection(true);
	m_table->verticalHeader()->setVisible(false);
	m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
	m_table->setColumnHidden(RankErrorColumn, true);
	layout->addWidget(m_table);

	auto* buttons = new QHBoxLayout;
	m_add = new QPushButton(tr("Add"), this);
	m_add->setObjectName("pushButtonAdd");
	m_add->setCheckable(true);
	m_remove = new QPushButton(tr("Remove"), this);
	m_remove->setObjectName("pushButtonRemove");
	buttons->addWidget(m_add);
	buttons->addWidget(m_remove);
	layout->addLayout(buttons);

	connect(m_table, &QTableWidget::itemChanged, this, &PointCorrespondencesWidget::onItemChanged);
	connect(m_table, &QTableWidget::cellDoubleClicked, this, [this](int row, int) { goToRow(row); });
	connect(m_add, &QPushButton::toggled, this, &PointCorrespondencesWidget::onAdd);
	connect(m_remove, &QPushButton::clicked, this, &PointCorrespondencesWidget::onRemove);

	m_correspondences.correspondencesChanged.connect(this, [this] { refresh(); });
	// The signal carries only a range, so each connection captures which set it belongs to.
	for (int set = 0; set < 2; ++set)
		m_correspondences.pointHandler(set).pointsAdded.connect(this, [this, set](int f, int l) { onPointsAdded(set, f, l); });
	refresh();
}

PointCorrespondencesWidget::~PointCorrespondencesWidget()
{
	// The pairing outlives the widget, so its signals must let go of the lambdas that capture
	// this.
	m_correspondences.correspondencesChanged.disconnect(this);
	for (int set = 0; set < 2; ++set)
		m_correspondences.pointHandler(set).pointsAdded.disconnect(this);
}

void PointCorrespondencesWidget::init(GUI::DisplayWidgetMulti* display)
{
	for (PointsOnDataManipulator* manipulator : m_manipulators)
		if (manipulator)
			manipulator->init(display);
}

void PointCorrespondencesWidget::setShowRankError(bool show)
{
	m_showRankError = show;
	m_table->setColumnHidden(RankErrorColumn, !show);
	refresh();
}

void PointCorrespondencesWidget::exportPoints(AnnotationModel* model)
{
	for (PointsOnDataManipulator* manipulator : m_manipulators)
		if (manipulator)
			manipulator->exportPoints(model);
}

std::vector<double> PointCorrespondencesWidget::rankErrors(const PointCorrespondences& correspondences)
{
	// One entry per pair, not per selected pair, so callers can index by row; −1 stays where
	// nothing is computed.
	std::vector<double> errors(size_t(std::max(correspondences.size(), 0)), -1.0);
	const std::vector<int> selected = correspondences.selectedIndices();
	// Leaving one pair out of fewer than two would leave nothing to fit.
	if (selected.size() < 2)
		return errors;
	for (int i : selected)
	{
		// Leaves pair i out so that it cannot pull the fit towards itself. With 0, 2 and 3
		// selected, the error of 2 comes from a fit of 0 and 3 alone.
		std::vector<int> others;
		std::copy_if(selected.begin(), selected.end(), std::back_inserter(others), [i](int k) { return k != i; });
		const Eigen::Matrix4d fit = correspondences.fitRigid(nullptr, &others);
		// The fit maps the first set onto the second, so the first point is moved and compared
		// with its partner.
		const Eigen::Vector3d moved = (fit * correspondences.first(i).homogeneous()).head<3>();
		errors[size_t(i)] = (moved - correspondences.second(i)).norm();
	}
	return errors;
}

void PointCorrespondencesWidget::refresh()
{
	// Filling cells emits itemChanged, which would otherwise send half-built rows back to the
	// pairing through onItemChanged.
	m_refreshing = true;
	const PointsOnData& first = m_correspondences.pointHandler(0);
	const PointsOnData& second = m_correspondences.pointHandler(1);
	// Points without a partner get a row too: sets of 3 and 2 points give 3 rows.
	const int rows = std::max(first.size(), second.size());
	const int pairs = m_correspondences.size();
	// One rigid fit per selected pair is needed, so this is skipped while the column is hidden;
	// the empty vector then leaves its cells blank.
	const std::vector<double> rank = m_showRankError ? rankErrors(m_correspondences) : std::vector<double>{};
	m_table->setRowCount(rows);
	for (int row = 0; row < rows; ++row)
	{
		const bool paired = row < pairs;
		auto* name = new QTableWidgetItem(QString::fromStdString(paired ? m_correspondences.name(row)
		                                                                : (row < first.size() ? first.name(row) : second.name(row))));
		Qt::ItemFlags flags = Qt::ItemIsEnabled | Qt::ItemIsSelectable;
		if (paired)
		{
			// A name and a selection belong to a pair, so rows without a partner get neither
			// editing nor a check box.
			flags |= Qt::ItemIsUserCheckable | Qt::ItemIsEditable;
			name->setCheckState(m_correspondences.isSelected(row) ? Qt::Checked : Qt::Unchecked);
		}
		else
			name->setToolTip(row < first.size() ? tr("No partner in the second set yet") : tr("No partner in the first set yet"));
		name->setFlags(flags);
		m_table->setItem(row, NameColumn, name);

		// The plain distance between the two points as they stand, with no fit applied; −1 gives a
		// blank cell.
		const double error = paired ? (m_correspondences.first(row) - m_correspondences.second(row)).norm() : -1.0;
		auto* errorItem = new QTableWidgetItem(millimetres(error));
		errorItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
		m_table->setItem(row, ErrorColumn, errorItem);
		auto* rankItem = new QTableWidgetItem(paired && size_t(row) < rank.size() ? millimetres(rank[size_t(row)]) : QString());
		rankItem->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable);
		m_table->setItem(row, RankErrorColumn, rankItem);
	}
	m_refreshing = false;
}

void PointCorrespondencesWidget::onItemChanged(QTableWidgetItem* item)
{
	// Ignores changes made by refresh itself, the error columns, and rows past the last pair,
	// which have no name or selection in the pairing to set.
	if (m_refreshing || !item || item->column() != NameColumn || item->row() >= m_correspondences.size())
		return;
	const int row = item->row();
	const std::string name = item->text().toStdString();
	const bool selected = item->checkState() == Qt::Checked;
	// Each change refreshes the table, which replaces the item: read it first.
	if (name != m_correspondences.name(row))
		m_correspondences.setName(row, name);
	// The signal does not say whether text or check box changed, so each is compared with the
	// pairing and written only if it differs.
	if (selected != m_correspondences.isSelected(row))
		m_correspondences.setSelected(row, selected);
}

// Runs on each toggle of the button and again after each placed point, so it first drops a point
// still waiting in either set.
void PointCorrespondencesWidget::onAdd(bool on)
{
	m_adding = on;
	for (PointsOnDataManipulator* manipulator : m_manipulators)
		if (manipulator)
			manipulator->cancelPointCreation();
	if (!on)
		return;
	// The next point goes to the set that is behind, so pairs form in turn.
	const int set = m_correspondences.pointHandler(0).size() <= m_correspondences.pointHandler(1).size() ? 0 : 1;
	if (PointsOnDataManipulator* manipulator = m_manipulators[set])
		manipulator->startPointCreation();
}

void PointCorrespondencesWidget::onPointsAdded(int set, int first, int last)
{
	if (!m_adding)
		return;
	// A point the user placed counts at once; loaded ones keep their selection.
	PointsOnData& handler = m_correspondences.pointHandler(set);
	// The reported range is clamped to the points the set holds now.
	for (int i = std::max(first, 0); i <= last && i < handler.size(); ++i)
		handler.setSelected(i, true);
	// Keep placing until the button is released, alternating between the sets.
	QMetaObject::invokeMethod(
	    this, [this] { if (m_adding) onAdd(true); }, Qt::QueuedConnection);
}

void PointCorrespondencesWidget::onRemove()
{
	// Row numbers are copied out first, since removing points can rebuild the table under the
	// selection.
	std::vector<int> rows;
	for (const QModelIndex& index : m_table->selectionModel()->selectedRows())
		rows.push_back(index.row());
	// From the back, so the rows still to go keep their indices.
	std::sort(rows.rbegin(), rows.rend());
	// Removing the same index from both sets keeps the later pairs matched; a row without a
	// partner loses its point in the longer set only.
	for (int row : rows)
		for (int set = 0; set < 2; ++set)
			if (row < m_correspondences.pointHandler(set).size())
				m_correspondences.pointHandler(set).remove(row, 1);
}

// Each set goes to its own point of the pair; a set too short for this row is left alone.
void PointCorrespondencesWidget::goToRow(int row)
{
	for (int set = 0; set < 2; ++set)
		if (m_manipulators[set] && row < m_correspondences.pointHandler(set).size())
			m_manipulators[set]->goToPoint(row);
}

}    // namespace Talvoren
