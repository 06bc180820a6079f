#pragma once

#include "sdk/core/Signal.h"

#include <Eigen/Core>

#include <memory>
#include <string>

class QTimer;

namespace Talvoren {
class GlMesh;
class GlVolumeView;
class Mesh;
}    // namespace Talvoren

namespace Talvoren::US {

class UltrasoundSweep;

/// A model of the ultrasound probe in a 3D view, at the pose the tracking
/// reports for the sweep's focus frame: the linear or the curved model as
/// the sweep's frame geometry says, read from the application's resources
/// ":/UltrasoundProbeModel.obj" and ":/UltrasoundProbeModelConvex.obj"
/// (millimetres, tip at the origin, beam along +y).
///
/// Below the minimum tracking quality the model is tinted, stays at its
/// last good pose, and (when asked for) a beep repeats. GUI thread only.
class ProbeRenderer : public SignalReceiver
{
public:
	static constexpr const char* linearModelPath = ":/UltrasoundProbeModel.obj";
	static constexpr const char* convexModelPath = ":/UltrasoundProbeModelConvex.obj";

	/// The sweep is not owned; null shows nothing until `setSweep`.
	explicit ProbeRenderer(UltrasoundSweep* sweep);
	~ProbeRenderer() override;
	ProbeRenderer(const ProbeRenderer&) = delete;
	ProbeRenderer& operator=(const ProbeRenderer&) = delete;

	/// Emitted after the model was (re)loaded for the frame geometry, also
	/// when loading failed.
	SignalImpl<> probeMeshChanged;

	/// Follows another sweep (null: none); a followed sweep that is deleted
	/// is dropped.
	void setSweep(UltrasoundSweep* sweep);
	UltrasoundSweep* sweep() const { return m_sweep; }
	/// Which tracking sequence of the sweep is used (-1: its default).
	void setTrackingIndex(int index);
	int trackingIndex() const { return m_trackingIndex; }
	/// Moves the model into another view (null: out of every view).
	void set3DView(GlVolumeView* view);
	GlVolumeView* view3D() const { return m_view; }
	/// Enabling places the model at once; while disabled updates are ignored.
	void setEnabled(bool enabled);
	bool isEnabled() const { return m_enabled; }
	void setVisible(bool visible);
	void setLoadProbeMeshFromFrameGeometry(bool on);
	/// Takes the mesh over and shows it, keeping the model's current pose.
	void setProbeMesh(std::unique_ptr<Mesh>&& mesh);
	const Mesh* probeMesh() const { return m_mesh.get(); }
	GlMesh& probeGlMesh() const { return *m_glMesh; }
	/// Whether the loaded model is the curved one.
	bool isConvex() const { return m_convex; }

	void setColor(const Eigen::Vector3d& rgb);
	void setLowQualityColor(const Eigen::Vector3d& rgb);
	void setColorProbeOnLowQuality(bool on);
	const Eigen::Vector3d& color() const { return m_color; }
	const Eigen::Vector3d& lowQualityColor() const { return m_lowQualityColor; }
	/// Qualities below this count as poor (used from the next update).
	void setMinimumQuality(double quality) { m_minimumQuality = quality; }
	double minimumQuality() const { return m_minimumQuality; }
	/// With `on`, a new timer beeps every `intervalMs` while the quality is
	/// poor; without, the beeping stops and the timer is removed.
	void setBeepOnLowQuality(bool on, int intervalMs = 500);
	/// The beep timer, or null when there is none.
	QTimer* beepTimer() const { return m_beepTimer.get(); }

	/// The frame geometry's placement of the probe tip in image coordinates
	/// (identity for no sweep or a sweep without frames).
	Eigen::Matrix4d probeAxialShift() const;
	/// The tracking quality of the focus frame (see the class description).
	double currentQuality() const;

private:
	void connectSweep();
	void connectTracking();
	void updateProbeFromFrameGeometry();
	void onGeometryChanged();
	void updateProbeFromSweep();
	void applyTint(double quality);
	std::unique_ptr<Mesh> loadModel(const std::string& path) const;

	std::unique_ptr<GlMesh> m_glMesh;
	std::unique_ptr<Mesh> m_mesh;
	GlVolumeView* m_view = nullptr;
	UltrasoundSweep* m_sweep = nullptr;
	int m_trackingIndex = -1;
	bool m_colorOnLowQuality = true;
	double m_minimumQuality = 0.2;
	Eigen::Vector3d m_lowQualityColor{0.8, 0.3, 0.3};
	Eigen::Vector3d m_color{0.7, 0.7, 0.7};
	std::unique_ptr<QTimer> m_beepTimer;
	bool m_enabled = true;
	bool m_loadFromFrameGeometry = true;
	bool m_convex = false;
	std::shared_ptr<SignalConnection> m_selectionConnection;
	std::shared_ptr<SignalConnection> m_dataConnection;
	std::shared_ptr<SignalConnection> m_geometryConnection;
	std::shared_ptr<SignalConnection> m_insertionConnection;
	std::shared_ptr<SignalConnection> m_trackingConnection;
	std::shared_ptr<SignalConnection> m_deletedConnection;
};

}    // namespace Talvoren::US
