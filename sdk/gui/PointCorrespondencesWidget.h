#pragma once

#include "sdk/core/Signal.h"

#include <QWidget>

#include <memory>
#include <vector>

class QCheckBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace Talvoren {

class AnnotationModel;
class PointCorrespondences;
class PointsOnDataManipulator;

namespace GUI {
class DisplayWidgetMulti;
}

/// Lists the pairs of a `PointCorrespondences` (one row per point of the
/// longer set), lets the user place new points, select pairs (the check box
/// of the name), rename them, go to them and remove them, and shows each
/// pair's distance. With the rank error on, a further column gives each
/// selected pair's distance after the rigid fit of the other selected pairs:
/// the pair that disagrees with the rest stands out there.
///
/// The pairing and the two manipulators are not owned and must outlive the widget.
class PointCorrespondencesWidget : public QWidget, public SignalReceiver
{
	Q_OBJECT

public:
	/// Table columns.
	enum Column : int
	{
		NameColumn = 0,
		ErrorColumn = 1,
		RankErrorColumn = 2
	};

	PointCorrespondencesWidget(PointCorrespondences& correspondences, PointsOnDataManipulator* first, PointsOnDataManipulator* second,
	                           QWidget* parent = nullptr);
	~PointCorrespondencesWidget() override;

	/// Hands the display to both manipulators (their `init`).
	void init(GUI::DisplayWidgetMulti* display);

	bool showRankError() const { return m_showRankError; }
	void setShowRankError(bool show);

	/// Both manipulators' points go into the annotation model.
	void exportPoints(AnnotationModel* model);

	/// The error of each selected pair after the rigid fit of the other
	/// selected pairs (mm); −1 for pairs that are not selected or when fewer
	/// than two pairs are selected.
	static std::vector<double> rankErrors(const PointCorrespondences& correspondences);

	QTableWidget* table() const { return m_table; }
	QPushButton* addButton() const { return m_add; }
	QPushButton* removeButton() const { return m_remove; }
	/// Rebuilds the rows from the pairing.
	void refresh();

private:
	void onItemChanged(QTableWidgetItem* item);
	void onAdd(bool on);
	void onRemove();
	void onPointsAdded(int set, int first, int last);
	void goToRow(int row);

	PointCorrespondences& m_correspondences;
	PointsOnDataManipulator* m_manipulators[2];
	QTableWidget* m_table = nullptr;
	QPushButton* m_add = nullptr;
	QPushButton* m_remove = nullptr;
	bool m_showRankError = false;
	bool m_refreshing = false;
	bool m_adding = false;
};

}    // namespace Talvoren
