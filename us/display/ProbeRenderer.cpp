/*
 * Moves a mesh model of the probe through a 3D view, following the tracked pose of a sweep.
 * Signals from the sweep and its tracking sequence lead to updateProbeFromSweep(), which reads the
 * tracking quality, sets colour and beep, and moves the mesh only when the quality reaches the
 * minimum. A geometry change may first load another model, for a convex or a linear probe. The
 * view uses m_glMesh and m_glMesh uses m_mesh through plain pointers, so each has to be detached
 * before what it points to goes away.
 */
#include "us/display/ProbeRenderer.h"

#include "sdk/core/Log.h"
#include "sdk/display/GlMesh.h"
#include "sdk/display/GlVolumeView.h"
#include "sdk/gui/Beep.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/MeshIO.h"
#include "sdk/lib/MeshIoAlgorithm.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include <QFile>
#include <QTimer>

namespace Talvoren::US {

namespace {

void drop(std::shared_ptr<SignalConnection>& connection)
{
	if (connection)
		connection->disconnect();
	connection.reset();
}

}    // namespace

ProbeRenderer::ProbeRenderer(UltrasoundSweep* sweep) : m_glMesh(std::make_unique<GlMesh>())
{
	m_glMesh->setColor(m_color);
	setSweep(sweep);
}

ProbeRenderer::~ProbeRenderer()
{
	if (m_view)
		m_view->removeObject(m_glMesh.get());
	// The callbacks capture this, so none of them may stay connected beyond the destructor.
	for (auto* c : {&m_selectionConnection, &m_dataConnection, &m_geometryConnection, &m_insertionConnection, &m_trackingConnection, &m_deletedConnection})
		drop(*c);
	m_beepTimer.reset();
	m_glMesh->setMesh(nullptr);
}

void ProbeRenderer::setSweep(UltrasoundSweep* sweep)
{
	// The pointer is set first because the calls below all read it. The model is loaded before the
	// pose is updated, so the new mesh ends up at the current pose.
	m_sweep = sweep;
	connectSweep();
	connectTracking();
	updateProbeFromFrameGeometry();
	updateProbeFromSweep();
}

void ProbeRenderer::connectSweep()
{
	// The tracking connection is not dropped here; connectTracking() replaces it.
	for (auto* c : {&m_selectionConnection, &m_dataConnection, &m_geometryConnection, &m_insertionConnection, &m_deletedConnection})
		drop(*c);
	if (!m_sweep)
		return;
	m_selectionConnection = m_sweep->selectionChanged.connect(this, [this] { updateProbeFromSweep(); });
	m_dataConnection = m_sweep->matrixChanged.connect(this, [this](Data*) { updateProbeFromSweep(); });
	m_geometryConnection = m_sweep->geometryChanged.connect(this, [this](const UltrasoundSweep*) { onGeometryChanged(); });
	if (auto* ring = dynamic_cast<UltrasoundSweepRingBuffer*>(m_sweep))
		m_insertionConnection = ring->frameInserted.connect(this, [this] { updateProbeFromSweep(); });
	// A sweep that goes away leaves the model where it was, followed no more.
	m_deletedConnection = m_sweep->deleted.connect(this, [this](Data*) {
		// m_deletedConnection is left out because its own callback is the one running.
		for (auto* c : {&m_selectionConnection, &m_dataConnection, &m_geometryConnection, &m_insertionConnection, &m_trackingConnection})
			drop(*c);
		m_sweep = nullptr;
		// The timer has to be stopped here: without a sweep, updateProbeFromSweep() returns before
		// it reaches the beep.
		if (m_beepTimer)
			m_beepTimer->stop();
	});
}

void ProbeRenderer::setTrackingIndex(int index)
{
	m_trackingIndex = index;
	connectTracking();
	updateProbeFromSweep();
}

void ProbeRenderer::connectTracking()
{
	drop(m_trackingConnection);
	if (!m_sweep)
		return;
	if (TrackingSequence* tracking = m_sweep->tracking(m_trackingIndex))
		m_trackingConnection = tracking->trackingChanged.connect(this, [this] { updateProbeFromSweep(); });
}

void ProbeRenderer::set3DView(GlVolumeView* view)
{
	if (m_view)
		m_view->removeObject(m_glMesh.get());
	m_view = view;
	if (m_view)
		m_view->addObject(m_glMesh.get());
}

void ProbeRenderer::setEnabled(bool enabled)
{
	// Disabling leaves the model at its last pose; enabling catches up at once instead of waiting
	// for the next signal.
	m_enabled = enabled;
	if (enabled)
		updateProbeFromSweep();
}

void ProbeRenderer::setVisible(bool visible)
{
	m_glMesh->setVisible(visible);
}

void ProbeRenderer::setLoadProbeMeshFromFrameGeometry(bool on)
{
	m_loadFromFrameGeometry = on;
	updateProbeFromFrameGeometry();
}

void ProbeRenderer::setProbeMesh(std::unique_ptr<Mesh>&& mesh)
{
	// The pose is saved and put back, so the new model stands where the old one did.
	const Eigen::Matrix4d pose = m_glMesh->matrix();
	m_mesh = std::move(mesh);
	m_glMesh->setMesh(m_mesh.get());
	m_glMesh->setMatrix(pose);
}

void ProbeRenderer::setColor(const Eigen::Vector3d& rgb)
{
	m_color = rgb;
	// Goes through applyTint() so that a model currently shown in the low quality colour keeps it.
	applyTint(currentQuality());
}

void ProbeRenderer::setLowQualityColor(const Eigen::Vector3d& rgb)
{
	m_lowQualityColor = rgb;
	applyTint(currentQuality());
}

void ProbeRenderer::setColorProbeOnLowQuality(bool on)
{
	m_colorOnLowQuality = on;
	applyTint(currentQuality());
}

void ProbeRenderer::setBeepOnLowQuality(bool on, int intervalMs)
{
	// Dropping the old timer first lets a repeated call change the interval. The new timer is not
	// started here: updateProbeFromSweep() starts it if the quality is too low.
	m_beepTimer.reset();
	if (!on)
		return;
	m_beepTimer = std::make_unique<QTimer>();
	m_beepTimer->setInterval(intervalMs);
	QObject::connect(m_beepTimer.get(), &QTimer::timeout, [] { Beep::beep(); });
	updateProbeFromSweep();
}

Eigen::Matrix4d ProbeRenderer::probeAxialShift() const
{
	if (!m_sweep || m_sweep->empty())
		return Eigen::Matrix4d::Identity();
	return m_sweep->frameGeometry(CoordinateSystem::Image)->transformation();
}

std::unique_ptr<Mesh> ProbeRenderer::loadModel(const std::string& path) const
{
	// Tries to parse the file's bytes first and falls back to MeshIoAlgorithm if the file cannot
	// be opened or parsed. Returns null when both ways fail.
	std::unique_ptr<Mesh> mesh;
	QFile file(QString::fromStdString(path));
	if (file.open(QIODevice::ReadOnly))
	{
		const QByteArray bytes = file.readAll();
		std::string error;
		mesh = MeshIO::load(std::string_view(bytes.constData(), static_cast<size_t>(bytes.size())), path, &error);
		if (!mesh)
			Log::log(Log::Warning, "ProbeRenderer", error);
	}
	if (!mesh)
	{
		MeshIoAlgorithm io;
		io.setLocation(path);
		io.compute();
		if (io.status() == 0)
			mesh = io.takeOutput().extractFirst<Mesh>();
	}
	return mesh;
}

void ProbeRenderer::updateProbeFromFrameGeometry()
{
	if (!m_sweep || m_sweep->empty())
		return;
	const bool convex = m_sweep->frameGeometry().isConvex();
	const std::string path = convex ? convexModelPath : linearModelPath;
	if (auto mesh = loadModel(path))
	{
		mesh->computeVertexNormals(Mesh::ByAreaAndAngle);
		setProbeMesh(std::move(mesh));
		m_convex = convex;
		m_glMesh->setMaterialMode(GlMesh::ColorMaterial);
		m_glMesh->setLighting(true, 0);
		m_glMesh->setShininess(0.5);
		m_glMesh->setColor(m_color);
	}
	else
		Log::log(Log::Error, "", "Failed to load ultrasound probe mesh model! Resource path: " + path);
	// Sent after a failed load too. In that case the previous mesh and m_convex stay unchanged.
	probeMeshChanged.emitSignal();
}

void ProbeRenderer::onGeometryChanged()
{
	if (!m_loadFromFrameGeometry || !m_sweep || m_sweep->empty())
		return;
	// Other edits of the fan keep the model: only a change of probe kind reloads it.
	if (!m_mesh || m_sweep->frameGeometry().isConvex() != m_convex)
		updateProbeFromFrameGeometry();
	updateProbeFromSweep();
}

// No sweep or no tracking sequence counts as 0.0, but an existing sequence without entries counts
// as 1.0.
double ProbeRenderer::currentQuality() const
{
	if (!m_sweep)
		return 0.0;
	const TrackingSequence* tracking = m_sweep->tracking(m_trackingIndex);
	if (!tracking)
		return 0.0;
	if (tracking->size() == 0)
		return 1.0;
	if (m_sweep->useTimestamps())
		return tracking->quality(m_sweep->timestamp(-1), dynamic_cast<const UltrasoundSweepRingBuffer*>(m_sweep) == nullptr, false);
	return tracking->quality(m_sweep->focus());
}

void ProbeRenderer::applyTint(double quality)
{
	const bool low = m_colorOnLowQuality && m_minimumQuality > quality;
	m_glMesh->setColor(low ? m_lowQualityColor : m_color);
}

void ProbeRenderer::updateProbeFromSweep()
{
	if (!m_enabled || !m_sweep)
		return;
	const double quality = currentQuality();
	applyTint(quality);
	if (m_beepTimer)
	{
		if (quality >= m_minimumQuality)
			m_beepTimer->stop();
		else if (!m_beepTimer->isActive())
			m_beepTimer->start();
	}
	// A quality equal to the minimum is good enough: with a minimum of 0.5, 0.5 stops the beep and
	// moves the model, while 0.49 starts the beep and leaves the model in place.
	if (quality < m_minimumQuality)
		return;    // frozen at the last good pose
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	if (const TrackingSequence* tracking = m_sweep->tracking(m_trackingIndex))
		pose = m_sweep->useTimestamps() ? tracking->matrix(m_sweep->timestamp(-1)) : tracking->matrix(m_sweep->focus());
	// The shift acts first, in the frame's image coordinates, and the tracked pose then carries
	// the result into the world; swapping the factors would move the model.
	m_glMesh->setMatrix(pose * probeAxialShift());
}

}    // namespace Talvoren::US
