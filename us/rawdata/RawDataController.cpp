/*
 * Runs the raw-data panel from selection to display. A selection becomes an algorithm, `adopt`
 * computes it and fills the table, and from then on each tick in the table decides what the B-mode
 * view or the raw view shows, converting a set first when its layout differs. The current row of
 * each column and the converted sets, held in one slot per table row, are the state these steps
 * share. Views receive plain pointers to sets and overlays the panel owns, so these are taken out
 * of the views before they are destroyed. The signals are connected once, in `init`, before the
 * first selection is handled.
 */
#include "us/rawdata/RawDataController.h"

#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/display/InteractiveOverlay.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/seg/Seg.h"
#include "us/display/GlFanGeometry.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/RawDataComponent.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QTableWidget>
#include <QVBoxLayout>

#include <algorithm>

namespace Talvoren::US {

namespace {

constexpr const char* kRawDataControllerCategory = "US.RawDataController";

// A free function has no `tr` of its own class, so the translation context is given by hand; the
// texts are looked up under this exact name.
QString tr_(const char* text) { return QCoreApplication::translate("RawDataController", text); }

}    // namespace

// Only the widgets are made here. Display, signals and data follow in `init`, so the defaults set
// while the form is built trigger no slot.
RawDataController::RawDataController()
    : QWidget(nullptr)
    , DataController(DataList())
{
	buildForm();
}

RawDataController::~RawDataController()
{
	// Nothing the panel listens to may reach it while it comes apart.
	disconnectAll();
	m_algorithm.reset();
	if (m_rawView)
	{
		// The view holds plain pointers to the mirrors; they are taken out here, before `clear`
		// below destroys the objects.
		for (Mirror& mirror : m_annotationMirrors)
			m_rawView->glView().removeObject(mirror.object.get());
		if (m_viewName)
			m_rawView->glView().removeObject(m_viewName.get());
		if (m_display)
			m_display->removeView(m_rawView);
		m_rawView = nullptr;
	}
	removeFanOverlay();
	// With row 0 the view shows the caller's own B-mode set and is left as it is. Any other row
	// may mean a converted set owned by the panel, so the view is emptied before those sets are
	// released.
	if (GUI::ImageView2D* view = bModeView(); view && m_bModeRow != 0)
		view->setVisibleData({});
	m_landmarks.reset();
	releaseConvertedSets();
	m_annotationMirrors.clear();
}

bool RawDataController::createCompatible(const DataList& data, DataController** out)
{
	// Called without an output, so this is a check alone; the panel makes its own algorithm later,
	// when it handles a selection.
	if (!RawDataAlgorithm::createCompatible(data))
		return false;
	if (out)
		*out = new RawDataController();
	return true;
}

void RawDataController::buildForm()
{
	setObjectName("RawDataController");
	resize(282, 373);
	setWindowTitle(tr_("Sweep Processing"));
	auto* verticalLayout = new QVBoxLayout(this);
	verticalLayout->setObjectName("verticalLayout");

	auto* horizontalLayout = new QHBoxLayout();
	horizontalLayout->setObjectName("horizontalLayout");
	horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
	m_checkBoxDisable = new QCheckBox(tr_("Disable"), this);
	m_checkBoxDisable->setObjectName("checkBoxDisable");
	horizontalLayout->addWidget(m_checkBoxDisable);
	verticalLayout->addLayout(horizontalLayout);

	m_groupBoxVisualization = new QGroupBox(tr_("Visualization"), this);
	m_groupBoxVisualization->setObjectName("groupBoxVisualization");
	auto* gridLayout3 = new QGridLayout(m_groupBoxVisualization);
	gridLayout3->setObjectName("gridLayout_3");
	m_table = new QTableWidget(m_groupBoxVisualization);
	m_table->setObjectName("tableWidgetData");
	m_table->setColumnCount(3);
	// Selected rows are what the export buttons act on and are independent of the ticks, which
	// choose what is shown. Several rows can be selected at once.
	m_table->setSelectionMode(QAbstractItemView::MultiSelection);
	m_table->setSelectionBehavior(QAbstractItemView::SelectRows);
	m_table->verticalHeader()->setVisible(false);
	gridLayout3->addWidget(m_table, 0, 0);
	m_checkBoxShowFrameGeometry = new QCheckBox(tr_("Show Frame Geometry"), m_groupBoxVisualization);
	m_checkBoxShowFrameGeometry->setObjectName("checkBoxShowFrameGeometry");
	// Not connected yet, so this draws nothing; `adopt` reads the box when the first data arrive.
	m_checkBoxShowFrameGeometry->setChecked(true);
	gridLayout3->addWidget(m_checkBoxShowFrameGeometry, 1, 0);
	verticalLayout->addWidget(m_groupBoxVisualization);

	m_groupBoxActions = new QGroupBox(tr_("Actions"), this);
	m_groupBoxActions->setObjectName("groupBoxActions");
	auto* gridLayout = new QGridLayout(m_groupBoxActions);
	gridLayout->setObjectName("gridLayout");
	m_pushButtonSegment = new QPushButton(tr_("Segment"), m_groupBoxActions);
	m_pushButtonSegment->setObjectName("pushButtonSegment");
	gridLayout->addWidget(m_pushButtonSegment, 0, 0);
	m_pushButtonExportBMode = new QPushButton(tr_("Export Table Selection in B-mode"), m_groupBoxActions);
	m_pushButtonExportBMode->setObjectName("pushButtonExportSelectionBMode");
	gridLayout->addWidget(m_pushButtonExportBMode, 1, 0);
	m_pushButtonExportRaw = new QPushButton(tr_("Export Table Selection in Raw"), m_groupBoxActions);
	m_pushButtonExportRaw->setObjectName("pushButtonExportSelectionRaw");
	gridLayout->addWidget(m_pushButtonExportRaw, 2, 0);
	verticalLayout->addWidget(m_groupBoxActions);

	m_labelInfo = new QLabel(QString(), this);
	m_labelInfo->setObjectName("labelInfo");
	verticalLayout->addWidget(m_labelInfo);
}

void RawDataController::setDisplay(GUI::DisplayWidgetMulti* display)
{
	// The base has to take the display first, because `init` fetches it from there.
	LightweightController::setDisplay(display);
	init();
}

// If the display has no 2D view besides the one the panel added, view 0 is the raw view itself.
// Null is returned then, so the two table columns never drive the same view.
GUI::ImageView2D* RawDataController::bModeView() const
{
	if (!m_display)
		return nullptr;
	GUI::ImageView2D* view = m_display->view2D(0);
	return view == m_rawView ? nullptr : view;
}

void RawDataController::init()
{
	// The application builds a panel once; a host may hand the display over later.
	if (m_initialized)
		return;
	m_initialized = true;
	// Without a display `m_display` stays null and no raw view is made; the table still works, and
	// the code that touches views tests for null.
	if (LightweightController::display())
		m_display = LightweightController::display();
	if (m_display)
	{
		m_rawView = m_display->addView2D(true, true);
		m_viewName = std::make_unique<InteractiveOverlay>("Raw View", 13.0);
		m_viewName->setAnchorPoint(InteractiveOverlay::AnchorTop);
		m_viewName->setMargins(Eigen::Vector2d(5, 5));
		m_viewName->setProperty("View name", true);
		m_rawView->glView().addObject(m_viewName.get());
		// The display may go before the panel: then nothing of it is touched again.
		connect(m_display, &GUI::DisplayWidgetMulti::viewDeleted, this, [this](GUI::View* view) {
			if (view == m_rawView)
				m_rawView = nullptr;
			if (view == m_fanView)
				m_fanView = nullptr;
		});
		connect(m_display, &QObject::destroyed, this, [this] {
			m_display = nullptr;
			m_rawView = nullptr;
			m_fanView = nullptr;
		});
	}
	m_pushButtonExportBMode->setEnabled(false);
	m_pushButtonExportRaw->setEnabled(false);
	connect(m_checkBoxDisable, &QCheckBox::toggled, this, &RawDataController::onDisable);
	connect(m_checkBoxShowFrameGeometry, &QCheckBox::toggled, this, &RawDataController::onShowFrameGeometry);
	// Must be connected before the selection is handled below: `adopt` ticks the label row and
	// relies on this slot to convert and show the label map.
	connect(m_table, &QTableWidget::itemChanged, this, &RawDataController::onTableItemChanged);
	if (MainWindowBase* window = mainWindowBase())
	{
		connect(m_table, &QTableWidget::itemSelectionChanged, this, &RawDataController::onTableSelectionChanged);
		window->annotationModel().annotationAdded.connect(this, &RawDataController::onAnnotationAdded);
		window->annotationModel().annotationAboutToBeRemoved.connect(this, &RawDataController::onAnnotationRemoved);
		connect(m_pushButtonExportBMode, &QPushButton::clicked, this, &RawDataController::onExportBMode);
		connect(m_pushButtonExportRaw, &QPushButton::clicked, this, &RawDataController::onExportRaw);
		connect(m_pushButtonSegment, &QPushButton::clicked, this, &RawDataController::onSegment);
		// The button is hidden when the segmentation panel is not registered in this application.
		if (!FactoryRegistry::get().algorithmDescriptor(kSegmentationPanel))
			m_pushButtonSegment->setVisible(false);
		// The selection that brought up the panel was made before the signals were connected, so
		// it is fetched here once.
		onSelectedDataChanged(window->selectedData());
		return;
	}
	// Without a main window there is no annotation model and no selection to read, and the action
	// buttons are not connected, so they are hidden. `updateGroups` leaves the table disabled
	// until an algorithm exists.
	m_checkBoxDisable->setVisible(false);
	m_groupBoxActions->setVisible(false);
	m_groupBoxVisualization->setTitle(tr_("Raw Data"));
	updateGroups();
}

void RawDataController::onSelectedDataChanged(const DataList& data)
{
	// Selections made while the panel is disabled are ignored; `onDisable` reads the current one
	// when the box is cleared.
	if (m_checkBoxDisable->isChecked())
		return;
	Algorithm* created = nullptr;
	if (!RawDataAlgorithm::createCompatible(data, &created))
	{
		removeFanOverlay();
		updateDisplay();
		m_algorithm.reset();
		unwatchData();
		if (m_rawView)
			m_rawView->setVisible(false);
	}
	else
	{
		std::unique_ptr<RawDataAlgorithm> fresh(static_cast<RawDataAlgorithm*>(created));
		// The new algorithm serves to identify the sets. If B-mode set and label map are both the
		// ones in use, it is dropped without being computed, and the table, the converted sets and
		// the chosen rows survive. Adding a label map to the same B-mode set counts as a change.
		const bool same = m_algorithm && m_algorithm->renderedImage() == fresh->renderedImage() && m_algorithm->labelImage() == fresh->labelImage();
		if (!same)
			adopt(std::move(fresh));
	}
	updateGroups();
	// This also runs when the algorithm was kept, so a changed frame geometry reaches the existing
	// fan. Without geometry the fan is hidden but not destroyed.
	if (m_fanOverlay)
	{
		const FrameGeometry* geometry = m_algorithm ? bModeGeometry() : nullptr;
		if (geometry)
			updateFan(*geometry);
		else
			m_fanOverlay->setVisible(false);
	}
}

// The order matters. The old fan goes first because `onShowFrameGeometry` builds one only where
// none exists and would otherwise show the old one again. The old connections go before the
// algorithm is replaced, so that deleting a formerly selected set cannot drop the new algorithm.
void RawDataController::adopt(std::unique_ptr<RawDataAlgorithm> algorithm)
{
	removeFanOverlay();
	updateDisplay();
	unwatchData();
	m_algorithm = std::move(algorithm);
	SharedImageSet* bmode = m_algorithm->renderedImage();
	m_dataConnections.push_back(bmode->deleted.connect(this, &RawDataController::onDataDeleted));
	if (SharedImageSet* labels = m_algorithm->labelImage())
		m_dataConnections.push_back(labels->deleted.connect(this, &RawDataController::onDataDeleted));
	// Runs before the table and the fan are built, since `compute` works on the frame geometry
	// that the fan reads from the B-mode set.
	m_algorithm->compute();
	createTable();
	onShowFrameGeometry(m_checkBoxShowFrameGeometry->isChecked());
	if (bmode->size() > 1)
	{
		// A set with a single frame has no frame changes to follow. For a focus beyond the first
		// frame the raw sets are brought in step at once, without waiting for the next change.
		m_selectionConnection = bmode->selectionChanged.connect(this, [this] { onSelectionChanged(); });
		if (bmode->focus() > 0)
			onSelectionChanged();
	}
	removeMirrors();
	if (MainWindowBase* window = mainWindowBase())
	{
		// These annotations existed before the set was adopted; later ones arrive through the
		// annotation model's signal.
		for (InteractiveObject* object : window->annotationModel().getAnnotations(bmode))
			onAnnotationAdded(object);
	}
	else if (auto* storage = bmode->components().get<PointsStorageComponent>())
	{
		// Hosts without a main window have no annotation model, so the stored landmarks are copied
		// instead. Each point is converted once here; its mirror has neither source nor connection
		// and does not follow later moves.
		m_landmarks = storage->get("Landmarks");
		for (int i = 0; m_landmarks && i < m_landmarks->size(); ++i)
		{
			auto mirror = std::make_unique<InteractiveObject>(new GlPoint(m_algorithm->convert(m_landmarks->point(i), true)));
			if (m_rawView)
				m_rawView->glView().addObject(mirror.get());
			m_annotationMirrors.push_back({nullptr, std::move(mirror), nullptr});
		}
	}
	m_pushButtonSegment->setText(m_algorithm->labelImage() ? tr_("Edit Segmentation") : tr_("Segment"));
	// `createTable` left this box clear, so ticking it emits `itemChanged`, and
	// `onTableItemChanged` then makes the raw-layout copy of the label map and adds it to the raw
	// view.
	if (m_algorithm->labelImage())
		if (QTableWidgetItem* item = m_table->item(labelRow(), 1))
			item->setCheckState(Qt::Checked);
}

void RawDataController::createTable()
{
	const int rawSets = rawSetCount();
	const bool withLabels = m_algorithm && m_algorithm->labelImage();
	// One row for the B-mode set, one per raw set and one for a label map: with 3 raw sets and a
	// label map that is 1 + 3 + 1 = 5 rows, the label map in row 4.
	const int rows = m_algorithm ? 1 + rawSets + (withLabels ? 1 : 0) : 0;
	{
		// Filling in the cells would emit `itemChanged` for each tick and start conversions on a
		// half-built table.
		const QSignalBlocker blocker(m_table);
		m_table->clear();
		m_table->setColumnCount(3);
		m_table->setHorizontalHeaderLabels({tr_("B-Mode"), tr_("Raw"), tr_("Name")});
		// Has to precede the loop, because `rowSet` finds the label map through the table's row
		// count.
		m_table->setRowCount(rows);
		m_bModeRow = 0;
		// The raw row is kept from one B-mode set to the next as long as it exists. If row 3 was
		// shown and the new set has 2 raw sets, 3 >= 1 + 2 sends it back to row 1. A value of -1
		// (nothing shown) is kept too.
		if (m_rawRow >= 1 + rawSets)
			m_rawRow = 1;
		for (int row = 0; row < rows; ++row)
		{
			const bool isLabelRow = withLabels && row == rows - 1;
			for (int column = 0; column < 2; ++column)
			{
				auto* item = new QTableWidgetItem();
				item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled);
				item->setTextAlignment(Qt::AlignCenter);
				const bool checked = column == 0 ? (row == m_bModeRow || isLabelRow) : row == m_rawRow;
				item->setCheckState(checked ? Qt::Checked : Qt::Unchecked);
				m_table->setItem(row, column, item);
			}
			const SharedImageSet* set = rowSet(row);
			auto* name = new QTableWidgetItem(isLabelRow ? tr_("Segmentation") : QString::fromStdString(set ? set->name() : std::string()));
			// Only the name cell can be selected, so the table's selected items are name cells,
			// one per selected row.
			name->setFlags(Qt::ItemIsSelectable | Qt::ItemIsEnabled);
			m_table->setItem(row, 2, name);
		}
		m_table->resizeColumnsToContents();
		m_table->horizontalHeader()->setStretchLastSection(true);
	}
	// The slots are indexed by row and belong to the old table. They are emptied through the
	// display before the vector takes its new size, so no view keeps a destroyed set.
	releaseConvertedSets();
	m_convertedSets.resize(static_cast<size_t>(rows));
	if (m_algorithm && m_rawView && m_rawRow >= 0 && m_rawRow < 1 + rawSets)
	{
		SharedImageSet* shown = nullptr;
		// Row 0 is the B-mode set, which has to be converted for the raw view; the raw sets are
		// shown directly. If the conversion fails, the raw view is left unchanged.
		if (m_rawRow == 0)
		{
			m_convertedSets[0] = m_algorithm->convert(m_algorithm->renderedImage(), true);
			shown = m_convertedSets[0].get();
			if (!shown)
				Log::log(Log::Error, kRawDataControllerCategory, "Cannot perform scan conversion. Possibly the frame geometry is falsely detected.");
		}
		else
			shown = rowSet(m_rawRow);
		if (shown)
		{
			m_rawView->setVisibleData({shown});
			m_rawView->setVisible(true);
		}
	}
	m_pushButtonSegment->setEnabled(true);
	// The table's signals were blocked while it was cleared, so the export buttons are brought up
	// to date by hand.
	onTableSelectionChanged();
}

void RawDataController::onTableItemChanged(QTableWidgetItem* item)
{
	if (!item || item->column() > 1)
		return;
	const int column = item->column();
	const int row = item->row();
	GUI::ImageView2D* view = column == 1 ? m_rawView : bModeView();
	if (!view)
		return;
	std::vector<Data*> list = view->visibleData();
	SharedImageSet* shownLabels = nullptr;
	// Recognised by modality, not by pointer, because the raw view shows a converted copy and the
	// B-mode view the label map itself.
	for (Data* data : list)
		if (auto* set = dynamic_cast<SharedImageSet*>(data); set && set->modality() == Data::Label)
			shownLabels = set;
	const bool isLabelRow = row == labelRow();
	// Each column shows one image at a time and remembers its row here. The label map is an
	// overlay beside that image and leaves the value alone.
	int& current = column == 0 ? m_bModeRow : m_rawRow;

	if (item->checkState() == Qt::Unchecked)
	{
		if (!list.empty())
		{
			// The image is the first entry: the code below adds it to an emptied list and puts the
			// label map after it.
			if (!isLabelRow)
				list.erase(list.begin());
			else if (shownLabels)
				std::erase(list, static_cast<Data*>(shownLabels));
		}
		if (!isLabelRow)
			current = -1;
		view->setVisibleData(list);
		// An empty raw view is hidden; the B-mode view belongs to the display and stays.
		if (column == 1 && list.empty())
			view->setVisible(false);
		return;
	}

	if (!isLabelRow)
	{
		// Makes the boxes of a column exclusive. Clearing the previous one must not re-enter this
		// slot, which would take the image out of the view and set the row to -1. When nothing was
		// shown, `item(-1, column)` is null and there is nothing to clear.
		const QSignalBlocker blocker(m_table);
		if (current != row)
			if (QTableWidgetItem* previous = m_table->item(current, column))
				previous->setCheckState(Qt::Unchecked);
		current = row;
	}
	if (m_algorithm)
	{
		SharedImageSet* set = rowSet(row);
		// A new image replaces the old one, while a label map joins whatever is shown.
		if (!isLabelRow)
			list.clear();
		// In the raw view the B-mode set (row 0) and the label map are in the wrong layout; in the
		// B-mode view it is the raw sets. Each row therefore needs converting in one direction
		// only, and one slot per row is enough. Images stay cached in their slot.
		const bool needsConversion = column == 1 ? (row == 0 || isLabelRow) : (row >= 1 && !isLabelRow);
		if (needsConversion && set && row < static_cast<int>(m_convertedSets.size()))
		{
			std::unique_ptr<SharedImageSet>& slot = m_convertedSets[static_cast<size_t>(row)];
			if (!slot || isLabelRow)
			{
				// The label map is converted afresh each time, so that its edits show.
				if (slot)
				{
					// The old copy is taken out of the local list and out of `shownLabels` before
					// it is destroyed, otherwise its pointer would be handed back to the view
					// below.
					std::erase(list, static_cast<Data*>(slot.get()));
					if (shownLabels == slot.get())
						shownLabels = nullptr;
					releaseConvertedSet(slot);
				}
				slot = m_algorithm->convert(set, column == 1);
			}
			set = slot.get();
			if (!set)
			{
				Log::log(Log::Error, kRawDataControllerCategory, "Cannot perform scan conversion. Possibly the frame geometry is falsely detected.");
				return;
			}
		}
		if (!set)
			return;
		if (std::find(list.begin(), list.end(), set) == list.end())
			list.push_back(set);
		// Clearing the list for a new image also dropped the label map, so it is put back, behind
		// the image.
		if (shownLabels && std::find(list.begin(), list.end(), shownLabels) == list.end())
			list.push_back(shownLabels);
		view->setVisibleData(list);
		if (column == 1)
			view->setVisible(true);
	}
	updateDisplay();
}

void RawDataController::onVisibleDataChanged(const DataList& data)
{
	if (m_checkBoxDisable->isChecked() || !m_algorithm)
		return;
	// This slot only makes the ticks follow what the view already shows. Unblocked, each change
	// would run `onTableItemChanged` and set the visible data again.
	const QSignalBlocker blocker(m_table);
	const SharedImageSet* bmode = m_algorithm->renderedImage();
	const bool shown = std::any_of(data.begin(), data.end(), [&](const Data* d) { return d && d->name() == bmode->name(); });
	// Only -1 and 0 are exchanged here. A row above 0 means a raw set is shown in the B-mode view,
	// and that choice is kept whether or not the B-mode set is visible.
	if (shown && m_bModeRow == -1)
	{
		if (QTableWidgetItem* item = m_table->item(0, 0))
			item->setCheckState(Qt::Checked);
		m_bModeRow = 0;
	}
	else if (!shown && m_bModeRow == 0)
	{
		if (QTableWidgetItem* item = m_table->item(0, 0))
			item->setCheckState(Qt::Unchecked);
		m_bModeRow = -1;
	}
	SharedImageSet* labels = m_algorithm->labelImage();
	if (labels && std::find(data.begin(), data.end(), labels) != data.end())
	{
		m_pushButtonSegment->setEnabled(true);
		if (QTableWidgetItem* item = m_table->item(labelRow(), 0))
			item->setCheckState(Qt::Checked);
		return;
	}
	// With no label map in view, segmenting depends on some image being shown in the B-mode
	// column.
	m_pushButtonSegment->setEnabled(m_bModeRow != -1);
	if (labels)
		if (QTableWidgetItem* item = m_table->item(labelRow(), 0))
			item->setCheckState(Qt::Unchecked);
}

void RawDataController::onTableSelectionChanged()
{
	const bool any = !m_table->selectedItems().isEmpty();
	m_pushButtonExportBMode->setEnabled(any);
	m_pushButtonExportRaw->setEnabled(any);
}

// Hiding destroys the fan, and showing builds it again from the current geometry. If there is no
// B-mode view, algorithm or geometry, nothing is built and a later call tries again.
void RawDataController::onShowFrameGeometry(bool shown)
{
	if (!shown)
		removeFanOverlay();
	else if (!m_fanOverlay)
	{
		GUI::ImageView2D* view = bModeView();
		const FrameGeometry* geometry = m_algorithm ? bModeGeometry() : nullptr;
		if (view && geometry)
		{
			try
			{
				m_fanOverlay = std::make_unique<GlFanGeometry>(*geometry);
				m_fanOverlay->setMatrix(m_algorithm->renderedImage()->matrix(-1));
				view->glView().addObject(m_fanOverlay.get());
				// Remembered because the fan must be removed from the view it was added to,
				// whatever `bModeView` returns by then.
				m_fanView = view;
			}
			catch (const std::exception& e)
			{
				// A null overlay means that no fan exists, so the next call starts afresh instead
				// of showing a failed one.
				m_fanOverlay.reset();
				Log::logf(Log::Warning, kRawDataControllerCategory, "The fan of {} cannot be drawn: {}", m_algorithm->renderedImage()->name(), e.what());
			}
		}
	}
	else
		m_fanOverlay->setVisible(true);
	updateDisplay();
}

void RawDataController::onDisable(bool checked)
{
	if (!checked)
	{
		// Disabling dropped the algorithm, so even an unchanged selection is adopted anew here.
		if (MainWindowBase* window = mainWindowBase())
			onSelectedDataChanged(window->selectedData());
		return;
	}
	dropAlgorithm();
}

// Moves the focus of raw sets that have fewer frames than the B-mode set. With 100 B-mode frames
// and 26 raw frames the ratio is 100 / 25 = 4; at focus 50 the second set (i = 1) goes to frame
// (50 - 1) / 4 = 12. The index shifts each set by one more B-mode frame, and the result is clamped
// to 0 and f - 1.
void RawDataController::onSelectionChanged()
{
	if (!m_algorithm)
		return;
	const SharedImageSet* bmode = m_algorithm->renderedImage();
	const int frames = bmode->size();
	const int focus = bmode->focus();
	const std::vector<SharedImageSet*> raw = m_algorithm->preConvImages();
	for (int i = 0; i < static_cast<int>(raw.size()); ++i)
	{
		const int f = raw[static_cast<size_t>(i)]->size();
		// The maximum keeps sets with one or no frame from dividing by zero before they are
		// skipped. A raw set with as many frames as the B-mode set gives a ratio of 1 and is left
		// alone, for example 100 / 99.
		const int ratio = frames / std::max(f - 1, 1);
		if (f < 2 || ratio < 2)
			continue;
		Selection selection = raw[static_cast<size_t>(i)]->selection();
		selection.setFocus(std::min(f - 1, std::max(0, (focus - i) / ratio)));
		raw[static_cast<size_t>(i)]->setSelection(selection);
	}
	updateDisplay();
}

void RawDataController::onDataDeleted(Data*)
{
	// What the panel made from the data (and the algorithm's pointers into
	// it) must go before the data does.
	dropAlgorithm();
}

void RawDataController::dropAlgorithm()
{
	removeFanOverlay();
	removeMirrors();
	m_landmarks.reset();
	// A row above 0 means that the B-mode view shows a converted set, which is released next. In
	// row 0 it shows the caller's set, which may stay visible.
	if (m_bModeRow > 0)
		if (GUI::ImageView2D* view = bModeView())
			view->setVisibleData({});
	releaseConvertedSets();
	m_convertedSets.clear();
	unwatchData();
	m_algorithm.reset();
	if (m_rawView)
	{
		// The raw view may show raw sets straight from the B-mode set's component, so it is
		// emptied as well as hidden in case that set is being deleted.
		m_rawView->setVisibleData({});
		m_rawView->setVisible(false);
	}
	{
		const QSignalBlocker blocker(m_table);
		m_table->setRowCount(0);
	}
	// The blocked table reports no change of selection, so the buttons are updated here.
	onTableSelectionChanged();
	updateGroups();
	updateDisplay();
}

// Runs before new connections are made and whenever the algorithm is dropped. Both holders end up
// empty, so a second call does nothing.
void RawDataController::unwatchData()
{
	for (auto& connection : m_dataConnections)
		if (connection)
			connection->disconnect();
	m_dataConnections.clear();
	if (m_selectionConnection)
		m_selectionConnection->disconnect();
	m_selectionConnection.reset();
}

// Null also for a valid row that has not been converted, since its slot is filled on demand.
SharedImageSet* RawDataController::convertedSet(int row) const
{
	return row >= 0 && row < static_cast<int>(m_convertedSets.size()) ? m_convertedSets[static_cast<size_t>(row)].get() : nullptr;
}

// Counts every set in the component, whereas `preConvImages` leaves out the IQ set; an index into
// one is therefore not an index into the other.
int RawDataController::rawSetCount() const
{
	if (!m_algorithm)
		return 0;
	const auto* raw = m_algorithm->renderedImage()->components().get<RawDataComponent>();
	return raw ? static_cast<int>(raw->size()) : 0;
}

// The label map is the last row. Without one, or with an empty table, the result is -1, which
// matches no real row, so callers can compare without a further test.
int RawDataController::labelRow() const
{
	if (!m_algorithm || !m_algorithm->labelImage() || m_table->rowCount() == 0)
		return -1;
	return m_table->rowCount() - 1;
}

SharedImageSet* RawDataController::rowSet(int row) const
{
	if (!m_algorithm || row < 0)
		return nullptr;
	if (row == 0)
		return m_algorithm->renderedImage();
	if (row == labelRow())
		return m_algorithm->labelImage();
	auto* raw = m_algorithm->renderedImage()->components().get<RawDataComponent>();
	if (!raw || row - 1 >= static_cast<int>(raw->size()))
		return nullptr;
	// Row 0 is the B-mode set, so raw sets start one row later: row 1 is set 0. The set remains
	// the component's.
	return &(*raw)[static_cast<size_t>(row - 1)];
}

// Needs an algorithm; callers check for one first. Null when the B-mode set carries no geometry.
const FrameGeometry* RawDataController::bModeGeometry() const
{
	const auto* meta = m_algorithm->renderedImage()->components().get<FrameGeometryMetadata>();
	return meta ? meta->frameGeometry() : nullptr;
}

void RawDataController::updateFan(const FrameGeometry& geometry)
{
	try
	{
		m_fanOverlay->updatePoints(geometry);
		m_fanOverlay->setMatrix(m_algorithm->renderedImage()->matrix(-1));
		m_fanOverlay->setVisible(true);
	}
	catch (const std::exception& e)
	{
		// The overlay is hidden but kept, so the next geometry that can be drawn makes it visible
		// again. The caller has to make sure an overlay exists.
		m_fanOverlay->setVisible(false);
		Log::logf(Log::Warning, kRawDataControllerCategory, "The fan of {} cannot be drawn: {}", m_algorithm->renderedImage()->name(), e.what());
	}
}

void RawDataController::removeFanOverlay()
{
	if (!m_fanOverlay)
		return;
	// Null once the view has been deleted; then there is nothing to remove the fan from and it is
	// just destroyed.
	if (m_fanView)
		m_fanView->glView().removeObject(m_fanOverlay.get());
	m_fanView = nullptr;
	m_fanOverlay.reset();
}

// Disconnects first, so that no change of the source's points reaches a mirror being taken apart,
// then removes the object from the view before destroying it. The entry itself stays in the list
// for the caller to erase.
void RawDataController::detach(Mirror& mirror)
{
	if (mirror.connection)
		mirror.connection->disconnect();
	if (m_rawView && mirror.object)
		m_rawView->glView().removeObject(mirror.object.get());
	mirror.object.reset();
}

void RawDataController::removeMirrors()
{
	for (Mirror& mirror : m_annotationMirrors)
		detach(mirror);
	m_annotationMirrors.clear();
}

void RawDataController::releaseConvertedSet(std::unique_ptr<SharedImageSet>& set)
{
	if (!set)
		return;
	// Either view may be showing the set, so the whole display is told to hide it before it is
	// destroyed.
	if (m_display)
		m_display->hideData(set.get());
	set.reset();
}

// Empties the slots but keeps their number, so row indices stay valid; callers resize or clear the
// vector themselves.
void RawDataController::releaseConvertedSets()
{
	for (auto& set : m_convertedSets)
		releaseConvertedSet(set);
}

void RawDataController::updateGroups()
{
	const bool enabled = m_algorithm != nullptr;
	m_groupBoxVisualization->setEnabled(enabled);
	m_groupBoxActions->setEnabled(enabled);
}

void RawDataController::updateDisplay()
{
	if (m_display)
		m_display->update();
}

}    // namespace Talvoren::US
