// The panel's work on what the user marks: annotations mirrored into the raw
// view, segmentation with its label map, and the table's rows exported.
#include "us/rawdata/RawDataController.h"

#include "sdk/core/Log.h"
#include "sdk/display/AnnotationModel.h"
#include "sdk/display/GlAnnotation.h"
#include "sdk/display/GlView.h"
#include "sdk/display/ImageView2D.h"
#include "sdk/display/InteractiveObject.h"
#include "sdk/gui/DataModel.h"
#include "sdk/gui/MainWindowBase.h"
#include "sdk/lib/AlgorithmController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/seg/Seg.h"
#include "us/rawdata/RawDataAlgorithm.h"
#include "us/sweep/RawDataComponent.h"

#include <QTableWidget>

#include <algorithm>

namespace Talvoren::US {

namespace {

constexpr const char* kRawDataMarksCategory = "US.RawDataController";

/// An empty annotation of the source's kind; null for kinds that are not mirrored.
std::unique_ptr<GlAnnotation> emptyCopyOf(const GlAnnotation& source)
{
	// The copy starts without points; onAnnotationAdded fills in the mapped ones and the colour.
	if (dynamic_cast<const GlPoint*>(&source))
		return std::make_unique<GlPoint>();
	if (dynamic_cast<const GlLine*>(&source))
		return std::make_unique<GlLine>();
	// Whether the line is closed is not part of its points, so it is handed over at construction.
	if (auto* polyLine = dynamic_cast<const GlPolyLine*>(&source))
		return std::make_unique<GlPolyLine>(std::vector<Eigen::Vector3d>{}, polyLine->closed());
	return nullptr;
}

/// Undoes a change of the main window's flag word on every way out.
class FlagsGuard
{
public:
	// Saves the whole word, then clears the given bits: flags 6 with 2 cleared become 4, and the
	// destructor writes 6 back.
	FlagsGuard(MainWindowBase& window, int cleared)
	    : m_window(window)
	    , m_saved(window.flags())
	{
		window.setFlags(m_saved & ~cleared);
	}
	~FlagsGuard() { m_window.setFlags(m_saved); }
	// A copy would write the saved word back a second time, at the end of its own life.
	FlagsGuard(const FlagsGuard&) = delete;
	FlagsGuard& operator=(const FlagsGuard&) = delete;

private:
	MainWindowBase& m_window;
	int m_saved;
};

}    // namespace

void RawDataController::onAnnotationAdded(InteractiveObject* object)
{
	MainWindowBase* window = mainWindowBase();
	if (!m_algorithm || !window || !object)
		return;
	// Only annotations lying on the rendered B-mode image have a counterpart in the raw view.
	if (window->annotationModel().data(object) != m_algorithm->renderedImage())
		return;
	auto* source = dynamic_cast<GlAnnotation*>(object->object());
	if (!source)
		return;
	std::unique_ptr<GlAnnotation> copy = emptyCopyOf(*source);
	if (!copy)
		return;
	copy->setColor(source->color());
	copy->setPoints(mapped(source->points()));
	// The source pointer is also the key by which onPointsChanged and onAnnotationRemoved find the
	// entry.
	auto connection = source->pointsChanged.connect(this, [this, source] { onPointsChanged(source); });
	auto mirror = std::make_unique<InteractiveObject>(copy.release());
	// The view takes the bare pointer before the move below empties `mirror`. Without a raw view
	// the mirror is still recorded, and annotationMirrors() returns it.
	if (m_rawView)
		m_rawView->glView().addObject(mirror.get());
	m_annotationMirrors.push_back({source, std::move(mirror), std::move(connection)});
	updateDisplay();
}

void RawDataController::onPointsChanged(GlAnnotation* source)
{
	// mapped() uses the algorithm unchecked, so its callers test for it first.
	if (!m_algorithm)
		return;
	// The static cast holds because onAnnotationAdded wraps nothing but the annotations made by
	// emptyCopyOf.
	for (Mirror& mirror : m_annotationMirrors)
		if (mirror.source == source)
			static_cast<GlAnnotation*>(mirror.object->object())->setPoints(mapped(source->points()));
	updateDisplay();
}

void RawDataController::onAnnotationRemoved(InteractiveObject* object)
{
	auto* source = object ? dynamic_cast<GlAnnotation*>(object->object()) : nullptr;
	if (!source)
		return;
	// Entries are matched by source pointer. The predicate runs once per entry, so each match is
	// detached once, before its entry is overwritten or destroyed.
	std::erase_if(m_annotationMirrors, [&](Mirror& mirror) {
		if (mirror.source != source)
			return false;
		detach(mirror);
		return true;
	});
	updateDisplay();
}

// Converts B-mode points to raw ones, one for one and in the same order.
std::vector<Eigen::Vector3d> RawDataController::mapped(const std::vector<Eigen::Vector3d>& points) const
{
	std::vector<Eigen::Vector3d> result;
	result.reserve(points.size());
	for (const Eigen::Vector3d& p : points)
		result.push_back(m_algorithm->convert(p, true));
	return result;
}

void RawDataController::onExportBMode() { exportSelection(false); }

void RawDataController::onExportRaw() { exportSelection(true); }

void RawDataController::exportSelection(bool toRaw)
{
	MainWindowBase* window = mainWindowBase();
	if (!m_algorithm || !window)
		return;
	// Only cells of column 2 count, and each row is taken once however many of its items are
	// selected.
	std::vector<int> rows;
	for (QTableWidgetItem* item : m_table->selectedItems())
		if (item->column() == 2 && std::find(rows.begin(), rows.end(), item->row()) == rows.end())
			rows.push_back(item->row());
	for (int row : rows)
	{
		SharedImageSet* set = rowSet(row);
		if (!set)
			continue;
		// Row 0 and the label row hold B-mode data, the others raw data. With the label in row 3,
		// exporting row 2 as raw clones it, while rows 0 and 3 are converted.
		const bool isRaw = row >= 1 && row != labelRow();
		std::unique_ptr<SharedImageSet> result;
		if (isRaw)
			result = toRaw ? set->clone() : m_algorithm->convert(set, false);
		else
		{
			result = toRaw ? m_algorithm->convert(set, true) : set->clone();
			// The raw sets stay with the original; the copy is plain data.
			if (result)
				result->components().remove<RawDataComponent>();
		}
		// A failed conversion adds nothing, and the remaining rows are still exported.
		if (result)
			window->dataModel().add(std::move(result), std::string(), std::string());
	}
}

void RawDataController::onSegment()
{
	MainWindowBase* window = mainWindowBase();
	if (!m_algorithm || !window)
		return;
	// -1 stands for no row shown in the B-mode view; 0 is the rendered image itself, and higher
	// rows are converted sets.
	if (m_bModeRow == -1)
	{
		Log::log(Log::Warning, kRawDataMarksCategory, "Please select visible data for the b-mode view to segment.");
		return;
	}
	// A lambda because the image is looked up twice: the pointer from the first call may dangle
	// once the selection has changed.
	const auto imageToSegment = [this]() -> SharedImageSet* {
		if (!m_algorithm)
			return nullptr;
		return m_bModeRow == 0 ? m_algorithm->renderedImage() : convertedSet(m_bModeRow);
	};
	SharedImageSet* image = imageToSegment();
	if (!image)
	{
		Log::log(Log::Warning, kRawDataMarksCategory, "Please select visible data for the b-mode view to segment.");
		return;
	}
	// Selecting the label map below must not close this panel under its own feet.
	const FlagsGuard guard(*window, MainWindowBase::DataPanelsFollowSelection);
	if (!m_algorithm->labelImage())
	{
		std::unique_ptr<SharedImageSet> labels = Seg::createCompatibleLabelMap(*image);
		if (!labels)
			return;
		labels->setName(image->name() + " Segmentation");
		// Ownership moves to the data model here; the returned pointer is what the selection below
		// needs.
		Data* added = window->dataModel().add(std::move(labels));
		// The pair names the rendered image even when a converted set is being segmented.
		const DataList pair{m_algorithm->renderedImage(), added};
		window->selectData(pair);
		onSelectedDataChanged(pair);
		// The converted set segmented may have been released with the old table,
		// and a label map that does not fit the B-mode set leaves no algorithm.
		image = imageToSegment();
		if (!image || !m_algorithm || !m_algorithm->labelImage())
		{
			Log::log(Log::Warning, kRawDataMarksCategory, "The new label map does not fit the b-mode data; nothing to segment.");
			return;
		}
	}
	std::unique_ptr<Algorithm> segmentation =
	    FactoryRegistry::get().instantiateAlgorithm(kSegmentationPanel, DataList{image, m_algorithm->labelImage()});
	if (!segmentation)
	{
		Log::log(Log::Error, kRawDataMarksCategory, "The annotation plugin seems to be missing.");
		return;
	}
	window->addAlgorithm(std::move(segmentation));
	auto* panel = dynamic_cast<QObject*>(window->algorithmController(kSegmentationPanel));
	// The signal is looked up by name at run time, so a panel without it is simply not connected.
	// UniqueConnection keeps repeated segmentations from calling onUpdateLabel several times per
	// change.
	if (panel && panel->metaObject()->indexOfSignal("labelContentChanged()") >= 0)
		connect(panel, SIGNAL(labelContentChanged()), this, SLOT(onUpdateLabel()), Qt::UniqueConnection);
}

// Replaces the raw view's converted label map with a fresh conversion, provided the label is
// ticked for that view.
void RawDataController::onUpdateLabel()
{
	if (!isLabelInRaw() || !m_rawView)
		return;
	const int row = labelRow();
	// Table rows and m_convertedSets share their index.
	if (row < 0 || row >= static_cast<int>(m_convertedSets.size()))
		return;
	std::unique_ptr<SharedImageSet>& slot = m_convertedSets[static_cast<size_t>(row)];
	std::vector<Data*> list = m_rawView->visibleData();
	if (slot)
	{
		// The old pointer leaves the list before its set is released, so setVisibleData is not
		// handed a dangling one.
		std::erase(list, static_cast<Data*>(slot.get()));
		releaseConvertedSet(slot);
	}
	slot = m_algorithm->convert(m_algorithm->labelImage(), true);
	// After a failure the slot stays empty and the view shows its other data without the label.
	if (!slot)
		Log::log(Log::Error, kRawDataMarksCategory, "Cannot perform scan conversion. Possibly the frame geometry is falsely detected.");
	else
		list.push_back(slot.get());
	m_rawView->setVisibleData(list);
	updateDisplay();
}

bool RawDataController::isLabelInRaw() const
{
	if (!m_algorithm || !m_algorithm->labelImage())
		return false;
	// The cell may not exist, which counts as not ticked.
	const QTableWidgetItem* item = m_table->item(labelRow(), 1);
	return item && item->checkState() == Qt::Checked;
}

// The pointers are borrowed: each is valid only until its entry leaves m_annotationMirrors.
std::vector<InteractiveObject*> RawDataController::annotationMirrors() const
{
	std::vector<InteractiveObject*> list;
	for (const Mirror& mirror : m_annotationMirrors)
		list.push_back(mirror.object.get());
	return list;
}

}    // namespace Talvoren::US
