#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/DataController.h"

#include <Eigen/Core>

#include <QMetaObject>
#include <QWidget>

#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

class QAction;
class QToolButton;

namespace Talvoren {
class Data;
class GlSlice;
class SharedImageSet;
namespace GUI {
class DisplayWidgetMulti;
class ImageView2D;
class View;
class ViewGroup;
}    // namespace GUI
}    // namespace Talvoren

namespace Talvoren::US {

class GlFanGeometry;
class GlUltrasoundRuler;
class LinkedSweepInteractionView2D;
class ProbeRenderer;
class UltrasoundSweep;

/// The "Sweep Display" panel beside the views while sweeps are shown.
///
/// For every view group of the host's display that shows a sweep (the first
/// sweep among the group's data serves the group) it switches the sweep on
/// and off in the MPR and 3D views, links the group's MPR views to the
/// sweep's focus frame (view 0 on the frame plane, view 1 across the frame
/// through its depth axis, view 2 across the depth axis) with a scroll
/// interaction on each, keeps a depth ruler and a fan outline on the views
/// and centres the views on the sweep. The per-sweep switches live in the
/// sweep's `SweepDisplayOptions`.
///
/// Everything runs on the thread that owns the panel (the GUI thread). A live
/// sweep announces new frames on the thread that inserts them: the panel
/// hands that announcement over to its own thread, queued, and collapses a
/// burst of announcements into one pending call.
class SweepDisplayDataController : public QWidget, public DataController, public SignalReceiver
{
	Q_OBJECT

public:
	explicit SweepDisplayDataController(const DataList& data);
	/// Leaves the views' matrices as they are; takes out the panel's
	/// interactions, rulers and fan outlines.
	~SweepDisplayDataController() override;

	/// False for empty data or data without a sweep; otherwise true, and with
	/// a non-null `out` a new panel owned by the caller.
	static bool createCompatible(const DataList& data, DataController** out);

	void init() override;
	void onVisibleDataChanged(const DataList& data) override;
	std::string title() const override { return "Sweep Display"; }
	bool supportsToolBar() const { return true; }

	// Linking (the view geometry is static so that renderers and the view
	// interaction use the same planes).

	/// The view matrix of link plane 1 (the frame plane), 2 (across the frame
	/// through the depth axis) or 3 (across the depth axis) for the sweep's
	/// focus frame, through the centre of its fan.
	static Eigen::Matrix4d getLinkedMprViewMatrix(const UltrasoundSweep& sweep, int linkPlane, bool secondPlaneSagittal);
	/// Whether the view plane passes within one pixel spacing of the fan apex
	/// (always for fans without an apex, and for sweeps without a focus image).
	static bool isLinkedMprViewMatrixAllowed(const UltrasoundSweep& sweep, const Eigen::Matrix4d& viewMatrix);
	/// The rotation of a link plane relative to the frame (axes in the frame's axes).
	static Eigen::Matrix4d linkModeRotation(int linkPlane, bool secondPlaneSagittal);
	/// The matrix with its rotation block made orthonormal when it is more
	/// than 1% away from a rotation (U Vᵀ of its SVD); translation kept.
	static Eigen::Matrix4d orthonormalizeRotation(const Eigen::Matrix4d& matrix);

	/// Puts the views on the link planes of the sweep's focus frame. The
	/// first time the sweep's views are linked, the views after the first
	/// (across the frame) are also centred on the whole sweep (`fitAcrossViews`).
	void setPlanes(UltrasoundSweep* sweep, std::vector<GUI::ImageView2D*> views, bool keep);
	/// Pans the views after the first to the middle of the sweep's selected
	/// fans and sizes them to hold them all, their planes (the slices' poses)
	/// as they are: nothing of the sweep is cut by a view's border.
	static void fitAcrossViews(const UltrasoundSweep& sweep, const std::vector<GUI::ImageView2D*>& views);
	void updateMPRLinking() { configureViews(); }
	/// Makes the unlinked default poses of `data` the group's reset matrices.
	void updateMPRResetMatrices(GUI::ViewGroup* group, Data* data);

	void setSecondLinkPlaneSagittal(bool sagittal);
	bool secondLinkPlaneSagittal() const { return m_secondLinkPlaneSagittal; }
	void setEnableScanlineScrolling(bool enable);
	bool hasScanlineScrollingEnabled() const { return m_enableScanlineScrolling; }
	bool keepLinkConfig() const { return m_keepLinkConfig; }
	void setKeepLinkConfig(bool keep) { m_keepLinkConfig = keep; }
	/// Reaches only interactions made afterwards.
	void setLimitAxialScrollToSelection(bool limit) { m_limitAxialScrollToSelection = limit; }
	/// Reaches the existing interactions too.
	void setInvertFocusFrameScrollDir(bool invert);
	bool isFocusFrameScrollDirInverted() const { return m_invertFocusFrameScrollDir; }
	bool isMprLinked() const;
	bool isRulerVisible() const;

	// Overlays.

	/// Refreshes and shows or hides every ruler.
	void updateRuler();
	/// Moves every fan outline to its sweep's focus frame; with `updatePoints`
	/// also rebuilds its shape from the sweep's geometry.
	void updateFanGeometry(bool updatePoints);
	/// Colour (RGBA) and line width of existing and future fan outlines.
	void setFanStyle(const Eigen::Vector4d& color, float lineWidth);
	const Eigen::Vector4d& fanColor() const { return m_fanColor; }
	float fanLineWidth() const { return m_fanLineWidth; }
	/// The ruler and fan outline of a view, null when it has none.
	GlUltrasoundRuler* ruler(const GUI::ImageView2D* view) const;
	GlFanGeometry* fanGeometry(const GUI::ImageView2D* view) const;

	/// The remembered volume set that follows a gated sweep's cardiac phase.
	SharedImageSet* singleVolumeSet() const { return m_singleVolumeSet; }

	/// The first sweep among the group's data, or null.
	static UltrasoundSweep* sweepInViewGroup(const GUI::ViewGroup* group);
	/// The view's scroll interaction of this panel, or null.
	static LinkedSweepInteractionView2D* linkedSweepInteraction(const GUI::View* view);

	QToolButton* showButton() const { return m_showButton; }
	QToolButton* rulerButton() const { return m_rulerButton; }
	QToolButton* linkButton() const { return m_linkButton; }
	QToolButton* centerButton() const { return m_centerButton; }
	/// Shows the tracked probe's model in the 3D views of every group whose
	/// sweep has tracking, at its focus frame's pose (`ProbeRenderer`).
	QToolButton* probeButton() const { return m_probeButton; }
	/// The probe models shown now, one per 3D view of a group with a tracked sweep.
	const std::vector<std::unique_ptr<ProbeRenderer>>& probeRenderers() const { return m_probes; }
	QAction* showInMprAction() const { return m_showInMprAction; }
	QAction* showIn3dAction() const { return m_showIn3dAction; }

signals:
	void mprLinked(bool linked);

public slots:
	void onShow(bool on);
	void onLink(bool on);
	void on3dMode(bool);
	void onRuler(bool on);
	void onCenter();
	/// Other panels call it after they changed a sweep's geometry or pose.
	void onSelectionChanged();
	void onSettingsChanged();
	void onBlendFactorChanged();

protected:
	/// Brings the views up to date after a change of the set; `selection`
	/// when the change was one of its selection (perhaps of the focus alone).
	void selectionChanged(const SharedImageSet* set, bool selection = false);
	void matrixChanged(const Data* data);

private:
	/// Makes the probe models again for the groups' tracked sweeps, or none when the probe is off.
	void updateProbes();
	GUI::DisplayWidgetMulti* display() const;
	void readSettings();
	void updateGUI();
	/// Each group's sweep, with its display options created when missing.
	template <typename F>
	void forEachGroupSweep(F&& f) const;

	void connectToSignals();
	void disconnectSignals();
	void connectToInteraction();
	/// Runs `matrixChanged` for a sweep on the panel's thread: directly when
	/// called there, else queued, one pending call for a burst.
	void sweepChangedOnAnyThread(const UltrasoundSweep* sweep, bool selection = false);
	/// The focus of the sweep alone moved: the views that show anything of
	/// its focus frame are drawn again (not the MPR views, unlinked and
	/// without the frame's fan outline, nor the 3D views without the probe or
	/// the frame's outline).
	void focusMoved(const UltrasoundSweep& sweep);
	void runPendingChanges();
	void onDataAboutToBeRemoved(Data* data);
	void onViewRemovedOrDeleted(GUI::View* view);
	void removeCustomerViewInteractions();

	void configureViews();
	void clearView(GUI::ImageView2D* view, const Eigen::Matrix4d& matrix);
	void restoreResetMatrices(bool forget, const std::vector<GUI::ImageView2D*>& views);

	std::vector<std::pair<GUI::ImageView2D*, UltrasoundSweep*>> overlayViews() const;
	void createRulers();
	void clearRulers();
	void createFanGeometries();
	void clearFanGeometries();
	void updateFanStyle(GlFanGeometry* fan) const;
	bool checkMprRulerVisible(UltrasoundSweep* sweep, GlSlice* slice) const;
	void mprViewChanged(UltrasoundSweep* sweep, GlSlice* slice);

	QToolButton* m_showButton = nullptr;
	QToolButton* m_rulerButton = nullptr;
	QToolButton* m_linkButton = nullptr;
	QToolButton* m_centerButton = nullptr;
	QToolButton* m_probeButton = nullptr;
	std::vector<std::unique_ptr<ProbeRenderer>> m_probes;
	QAction* m_showInMprAction = nullptr;
	QAction* m_showIn3dAction = nullptr;

	SharedImageSet* m_singleVolumeSet = nullptr;
	bool m_rulerOnRightSide = false;
	bool m_hadSweeps = false;
	std::vector<QMetaObject::Connection> m_interactionConnections;
	/// The sweeps served since the last visible-data change, each once.
	std::vector<UltrasoundSweep*> m_sweeps;
	std::vector<std::shared_ptr<SignalConnection>> m_connections;

	std::unordered_map<GUI::ImageView2D*, Eigen::Matrix4d> m_mprResetMatrices;
	/// Per sweep, the frame pose `setPlanes` applied last (absent: none yet).
	std::unordered_map<const UltrasoundSweep*, Eigen::Matrix4d> m_linkedFramePoses;
	bool m_secondLinkPlaneSagittal = false;
	bool m_enableScanlineScrolling = true;
	bool m_keepLinkConfig = true;
	bool m_limitAxialScrollToSelection = false;
	bool m_invertFocusFrameScrollDir = false;
	bool m_imageMoving = false;
	bool m_centredOnce = false;

	std::unordered_map<GUI::ImageView2D*, std::unique_ptr<GlUltrasoundRuler>> m_rulers;
	std::unordered_map<GUI::ImageView2D*, std::unique_ptr<GlFanGeometry>> m_fanGeometries;
	Eigen::Vector4d m_fanColor{1.0, 0.0, 1.0, 1.0};
	float m_fanLineWidth = 1.0f;

	// Announcements of live sweeps from other threads, waiting for the panel's thread.
	std::mutex m_pendingMutex;
	std::vector<std::pair<const UltrasoundSweep*, bool>> m_pending;    // and whether only its selection changed
	// Each connected sweep's frame count and selected frames when the views
	// last followed it, to tell a move of the focus alone from a change of
	// the frames.
	std::unordered_map<const UltrasoundSweep*, std::pair<int, std::vector<int>>> m_selectedFrames;
};

}    // namespace Talvoren::US
