#include "host/DataListWidget.h"

#include "host/DataFiles.h"
#include "host/InfoCommand.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/PointCloud.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include <algorithm>

namespace Talvoren::Host {

namespace {

constexpr int kNameColumn = 0;
constexpr int kMinNameWidth = 60;

}    // namespace

DataListWidget::DataListWidget(MainWindowBase& window, QWidget* parent)
    : QTreeWidget(parent)
    , m_window(window)
{
	setObjectName("dataList");
	setRootIsDecorated(false);
	setSelectionMode(QAbstractItemView::ExtendedSelection);
	setUniformRowHeights(true);
	header()->setStretchLastSection(false);
	connect(this, &QTreeWidget::itemChanged, this, &DataListWidget::onItemChanged);
	connect(this, &QTreeWidget::itemSelectionChanged, this, &DataListWidget::onSelectionChanged);
	connect(&window, &MainWindowBase::selectedDataChanged, this, &DataListWidget::refresh);
	window.dataModel().added.connect(this, [this](Data*) { refresh(); });
	// The row goes while the item is still whole; the model deletes it next.
	window.dataModel().aboutToBeRemoved.connect(this, [this](Data* data) {
		const int r = row(data);
		if (r < 0)
			return;
		const QSignalBlocker blocker(this);
		delete takeTopLevelItem(r);
	});
	refresh();
}

DataListWidget::~DataListWidget() { disconnectAll(); }

Data* DataListWidget::data(int row) const
{
	const QTreeWidgetItem* item = topLevelItem(row);
	return item ? static_cast<Data*>(item->data(kNameColumn, Qt::UserRole).value<void*>()) : nullptr;
}

int DataListWidget::row(const Data* data) const
{
	for (int r = 0; r < topLevelItemCount(); ++r)
		if (this->data(r) == data)
			return r;
	return -1;
}

QString DataListWidget::kindText(const Data& data)
{
	QString text = QString::fromLatin1(InfoCommand::kindName(data.kind()));
	// The kind alone does not tell a sweep from any other image set.
	const std::string type = InfoCommand::typeName(data);
	if (type != "SharedImageSet" && !type.empty())
		text += QStringLiteral(" (%1)").arg(QString::fromStdString(type));
	return text;
}

QString DataListWidget::shortKind(const Data& data)
{
	// Sweeps are the plug-in's own types (a recording read from a file is
	// of a type derived from the sweep's), which the host does not link.
	if (DataFiles::isSweep(data))
		return tr("sweep");
	const bool tracked = dynamic_cast<const TrackedSharedImageSet*>(&data) != nullptr;
	if (const auto* set = dynamic_cast<const SharedImageSet*>(&data))
	{
		const Data::Kind kind = set->kind();
		const bool volume = kind == Data::SingleVolume || kind == Data::VolumeSet;
		if (tracked)
			return volume ? tr("tracked volumes") : tr("tracked images");
		if (data.modality() == Data::Label)
			return tr("label map");
		switch (kind)
		{
			case Data::SingleVolume: return tr("volume");
			case Data::VolumeSet: return tr("volumes");
			case Data::SingleImage: return tr("image");
			default: return tr("images");
		}
	}
	if (dynamic_cast<const TrackingSequence*>(&data))
		return tr("tracking");
	if (dynamic_cast<const Mesh*>(&data))
		return tr("mesh");
	if (dynamic_cast<const PointCloud*>(&data))
		return tr("point cloud");
	return QString::fromLatin1(InfoCommand::kindName(data.kind()));
}

void DataListWidget::refresh()
{
	m_refreshing = true;
	const std::vector<Data*> items = m_window.dataModel().data();
	const std::vector<GUI::ViewGroup*> groups = m_window.display().viewGroups();
	QStringList labels{tr("Name")};
	// A box column needs no more than its number: the list keeps its width for the name and the kind.
	for (size_t g = 0; g < groups.size(); ++g)
		labels << (groups.size() == 1 ? tr("Shown") : tr("%1").arg(g + 1));
	labels << tr("Kind");
	if (columnCount() != labels.size())
		setColumnCount(int(labels.size()));
	setHeaderLabels(labels);
	for (size_t g = 0; g < groups.size(); ++g)
		headerItem()->setToolTip(groupColumn(int(g)), tr("Shown in view group %1").arg(g + 1));

	while (topLevelItemCount() > int(items.size()))
		delete takeTopLevelItem(topLevelItemCount() - 1);
	const DataList& selected = m_window.selectedData();
	for (size_t r = 0; r < items.size(); ++r)
	{
		Data* data = items[r];
		QTreeWidgetItem* item = topLevelItem(int(r));
		if (!item)
		{
			item = new QTreeWidgetItem(this);
			item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
		}
		item->setData(kNameColumn, Qt::UserRole, QVariant::fromValue(static_cast<void*>(data)));
		item->setText(kNameColumn, QString::fromStdString(data->name()));
		item->setToolTip(kNameColumn, QString::fromStdString(data->name()));
		// The column stays short enough for a narrow list; the tooltip says it in full.
		item->setText(kindColumn(), shortKind(*data));
		item->setToolTip(kindColumn(), kindText(*data));
		for (size_t g = 0; g < groups.size(); ++g)
		{
			const std::vector<Data*> shown = groups[g]->visibleData();
			const bool visible = std::find(shown.begin(), shown.end(), data) != shown.end();
			item->setCheckState(groupColumn(int(g)), visible ? Qt::Checked : Qt::Unchecked);
			// A column that held the kind before a group was added holds a box alone now.
			item->setText(groupColumn(int(g)), QString());
			item->setToolTip(groupColumn(int(g)), QString());
		}
		item->setSelected(std::find(selected.begin(), selected.end(), data) != selected.end());
	}
	for (int c = 0; c < columnCount(); ++c)
		resizeColumnToContents(c);
	fitNameColumn();
	m_refreshing = false;
}

void DataListWidget::resizeEvent(QResizeEvent* event)
{
	QTreeWidget::resizeEvent(event);
	fitNameColumn();
}

void DataListWidget::fitNameColumn()
{
	// A long name is cut (its tooltip says it whole) rather than push the
	// boxes and the kind out of a narrow list; a short one leaves the rest
	// of the row empty.
	int others = 0;
	for (int c = 0; c < columnCount(); ++c)
		if (c != kNameColumn)
			others += std::max(columnWidth(c), sizeHintForColumn(c));
	const int room = viewport()->width() - others;
	const int wanted = std::max(sizeHintForColumn(kNameColumn), header()->sectionSizeHint(kNameColumn));
	setColumnWidth(kNameColumn, std::max(kMinNameWidth, std::min(wanted, room)));
}

void DataListWidget::onItemChanged(QTreeWidgetItem* item, int column)
{
	const int group = column - groupColumn(0);
	GUI::ViewGroup* viewGroup = m_window.display().viewGroup(group);
	if (m_refreshing || !viewGroup)
		return;
	Data* data = static_cast<Data*>(item->data(kNameColumn, Qt::UserRole).value<void*>());
	if (!data || !m_window.dataModel().contains(data))
		return;
	if (item->checkState(column) == Qt::Checked)
		viewGroup->showData(data);
	else
		viewGroup->hideData(data);
}

void DataListWidget::onSelectionChanged()
{
	if (m_refreshing)
		return;
	std::vector<Data*> chosen;
	for (int r = 0; r < topLevelItemCount(); ++r)
		if (topLevelItem(r)->isSelected())
			if (Data* d = data(r))
				chosen.push_back(d);
	m_window.selectData(DataList(chosen));
}

}    // namespace Talvoren::Host
