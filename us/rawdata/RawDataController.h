#pragma once

#include "sdk/core/Signal.h"
#include "sdk/gui/LightweightController.h"
#include "sdk/lib/DataController.h"

#include <QWidget>

#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

class QCheckBox;
class QGroupBox;
class QLabel;
class QPushButton;
class QTableWidget;
class QTableWidgetItem;

namespace Talvoren {
class GlAnnotation;
class InteractiveObject;
class InteractiveOverlay;
class PointsOnData;
class SharedImageSet;
namespace GUI {
class ImageView2D;
}
}    // namespace Talvoren

namespace Talvoren::US {

class FrameGeometry;
class GlFanGeometry;
class RawDataAlgorithm;

/// The panel beside the views while a B-mode set with raw data is selected.
///
/// Its table lists the B-mode set (row 0), the raw sets of its
/// `RawDataComponent` (rows 1 to N) and, when one is selected with it, a
/// label map (row N + 1). The "B-Mode" column says what the first 2D view of
/// the display (the B-mode view) shows, the "Raw" column what a 2D view the
/// panel adds (the raw view) shows; a row shown in the other layout is
/// converted on demand by a `RawDataAlgorithm`. The panel also draws the
/// B-mode fan, copies point annotations of the B-mode set into the raw view,
/// keeps the raw sets' frames in step with the B-mode set's, exports rows in
/// either layout and prepares a label map for the segmentation panel.
///
/// When the B-mode set or the label map is deleted while shown, the panel
/// lets go of everything made from them and is left disabled.
class RawDataController : public QWidget, public DataController, public LightweightController, public SignalReceiver
{
	Q_OBJECT

public:
	RawDataController();
	~RawDataController() override;

	/// True exactly when `RawDataAlgorithm::createCompatible` accepts the
	/// data; with `out`, a new panel is stored there (the caller's).
	static bool createCompatible(const DataList& data, DataController** out = nullptr);

	void init() override;
	void onSelectedDataChanged(const DataList& data) override;
	void onVisibleDataChanged(const DataList& data) override;
	/// Takes the display and builds the panel on it (hosts without main window).
	void setDisplay(GUI::DisplayWidgetMulti* display) override;

	/// For the host and tests: what the panel works with now.
	RawDataAlgorithm* algorithm() const { return m_algorithm.get(); }
	GUI::ImageView2D* rawView() const { return m_rawView; }
	GUI::ImageView2D* bModeView() const;
	GlFanGeometry* fanOverlay() const { return m_fanOverlay.get(); }
	InteractiveOverlay* viewNameOverlay() const { return m_viewName.get(); }
	int bModeRow() const { return m_bModeRow; }
	int rawRow() const { return m_rawRow; }
	/// The copies of annotations shown in the raw view, in the order made.
	std::vector<InteractiveObject*> annotationMirrors() const;
	/// The converted set of a table row, or null.
	SharedImageSet* convertedSet(int row) const;

public slots:
	/// The label map's content changed: its raw-layout copy is made again.
	void onUpdateLabel();

protected:
	void createTable();

private slots:
	void onDisable(bool checked);
	void onShowFrameGeometry(bool shown);
	void onTableItemChanged(QTableWidgetItem* item);
	void onTableSelectionChanged();
	void onExportBMode();
	void onExportRaw();
	void onSegment();

private:
	/// The panel that segments the B-mode data with the label map.
	static constexpr const char* kSegmentationPanel = "AS.SegmentationPanel";

	struct Mirror
	{
		GlAnnotation* source = nullptr;    // null for landmarks
		std::unique_ptr<InteractiveObject> object;
		std::shared_ptr<SignalConnection> connection;    // to the source's points
	};

	void buildForm();
	/// Takes over the algorithm of a new B-mode set (or label map) and shows it.
	void adopt(std::unique_ptr<RawDataAlgorithm> algorithm);
	void onSelectionChanged();
	void onAnnotationAdded(InteractiveObject* object);
	void onAnnotationRemoved(InteractiveObject* object);
	void onPointsChanged(GlAnnotation* source);
	void onDataDeleted(Data* data);
	bool isLabelInRaw() const;

	std::vector<Eigen::Vector3d> mapped(const std::vector<Eigen::Vector3d>& points) const;
	int rawSetCount() const;
	int labelRow() const;
	/// The set of a table row (B-mode set, raw set, label map), or null.
	SharedImageSet* rowSet(int row) const;
	void exportSelection(bool toRaw);
	const FrameGeometry* bModeGeometry() const;
	void updateFan(const FrameGeometry& geometry);
	void removeFanOverlay();
	void detach(Mirror& mirror);
	void removeMirrors();
	void releaseConvertedSet(std::unique_ptr<SharedImageSet>& set);
	void releaseConvertedSets();
	void unwatchData();
	/// Lets go of the algorithm and everything made with it.
	void dropAlgorithm();
	void updateGroups();
	void updateDisplay();

	GUI::DisplayWidgetMulti* m_display = nullptr;
	GUI::ImageView2D* m_fanView = nullptr;    // the view the fan was added to
	std::unique_ptr<RawDataAlgorithm> m_algorithm;
	std::unique_ptr<GlFanGeometry> m_fanOverlay;
	GUI::ImageView2D* m_rawView = nullptr;
	std::unique_ptr<InteractiveOverlay> m_viewName;
	std::vector<Mirror> m_annotationMirrors;
	std::vector<std::unique_ptr<SharedImageSet>> m_convertedSets;
	std::shared_ptr<PointsOnData> m_landmarks;
	int m_bModeRow = 0;
	int m_rawRow = 1;
	bool m_initialized = false;
	std::vector<std::shared_ptr<SignalConnection>> m_dataConnections;
	std::shared_ptr<SignalConnection> m_selectionConnection;

	QCheckBox* m_checkBoxDisable = nullptr;
	QGroupBox* m_groupBoxVisualization = nullptr;
	QTableWidget* m_table = nullptr;
	QCheckBox* m_checkBoxShowFrameGeometry = nullptr;
	QGroupBox* m_groupBoxActions = nullptr;
	QPushButton* m_pushButtonSegment = nullptr;
	QPushButton* m_pushButtonExportBMode = nullptr;
	QPushButton* m_pushButtonExportRaw = nullptr;
	QLabel* m_labelInfo = nullptr;
};

}    // namespace Talvoren::US
