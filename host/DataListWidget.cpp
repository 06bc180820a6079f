#include "host/DataListWidget.h"

#include "host/InfoCommand.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/gui/ViewGroup.h"
#include "sdk/lib/Data.h"

#include <QHeaderView>
#include <QSignalBlocker>

#include <algorithm>

namespace Talvoren::Host {

namespace {

constexpr int kNameColumn = 0;
constexpr int kMaxNameWidth = 120;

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
		const std::string type = InfoCommand::typeName(*data);
		item->setText(kindColumn(), type == "UltrasoundSweep" ? tr("sweep") : QString::fromLatin1(InfoCommand::kindName(data->kind())));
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
	// A long name is cut (its tooltip says it whole) rather than push the
	// group boxes out of a narrow list.
	setColumnWidth(kNameColumn, std::min(columnWidth(kNameColumn), kMaxNameWidth));
	m_refreshing = false;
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
