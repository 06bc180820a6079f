#pragma once

#include "sdk/core/Signal.h"

#include <QTreeWidget>

#include <algorithm>

namespace Talvoren {

class Data;
class MainWindowBase;

namespace Host {

/// The data list of the desktop application: one row per item of the
/// window's data model with its name, its kind and a visibility box for
/// each view group of the display. Selecting rows selects the data in the
/// window (which shows it in the first group and opens the data panels that
/// fit); a box shows or hides the item in its group alone.
class DataListWidget : public QTreeWidget, public SignalReceiver
{
	Q_OBJECT

public:
	explicit DataListWidget(MainWindowBase& window, QWidget* parent = nullptr);
	~DataListWidget() override;

	/// The item a row lists (null for an unknown row).
	Data* data(int row) const;
	/// The row listing the item, or -1.
	int row(const Data* data) const;
	/// Column of the visibility box of view group `group`: the boxes come
	/// right after the name, so that a narrow list still shows them.
	static int groupColumn(int group) { return 1 + group; }
	/// Column of the kind, after the boxes.
	int kindColumn() const { return std::max(columnCount() - 1, 1); }
	/// The kind in full, the kind column's tooltip ("volume", "image set (UltrasoundSweep)").
	static QString kindText(const Data& data);
	/// The word the kind column shows: short enough for a narrow list, and
	/// telling a sweep, a volume and a label map apart ("sweep", "volume").
	static QString shortKind(const Data& data);

	/// Rows and boxes again from the model, the selection and the views.
	void refresh();

protected:
	void resizeEvent(QResizeEvent* event) override;

private:
	/// The name takes the width the boxes and the kind leave.
	void fitNameColumn();
	void onItemChanged(QTreeWidgetItem* item, int column);
	void onSelectionChanged();

	MainWindowBase& m_window;
	bool m_refreshing = false;
};

}    // namespace Host
}    // namespace Talvoren
