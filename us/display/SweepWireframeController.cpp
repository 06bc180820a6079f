/*
 * Keeps one wireframe object drawn in the window's first 3D view. The constructor connects the
 * sweep's selection and deletion signals, and `init` connects the settings and the geometry
 * signal. Apart from deletion, the handlers lead to `updateFan`, which creates the wireframe on
 * first use and pushes the current state into it. Deleting the sweep or the controller leads to
 * `removeWireframe` instead.
 */
#include "us/display/SweepWireframeController.h"

#include "sdk/display/GlVolumeView.h"
#include "sdk/display/ImageView3D.h"
#include "sdk/gui/DisplayWidgetMulti.h"
#include "sdk/gui/MainWindowBase.h"
#include "us/display/GlFanWireframe.h"
#include "us/display/SweepWireframeAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <algorithm>

namespace Talvoren::US {

namespace {

GlVolumeView* firstVolumeView(MainWindowBase* window)
{
	if (!window)
		return nullptr;
	GUI::ImageView3D* view = window->display().view3D(0);
	return view ? &view->volumeView() : nullptr;
}

}    // namespace

SweepWireframeController::SweepWireframeController(SweepWireframeAlgorithm* algorithm)
	: DefaultAlgorithmController(algorithm, "", true, false)
	, m_algorithm(algorithm)
{
	UltrasoundSweep* sweep = algorithm ? algorithm->sweep() : nullptr;
	if (!sweep)
		return;
	sweep->selectionChanged.connect(this, [this] {
		m_skip = effectiveSkip();
		updateFan();
	});
	// The wireframe must not outlive what it draws.
	sweep->deleted.connect(this, [this](Data*) {
		// Set first: the algorithm still holds the old pointer, and from here on `sweep()` answers
		// null, so a later settings change makes `updateFan` return early.
		m_sweepDeleted = true;
		removeWireframe();
	});
}

SweepWireframeController::~SweepWireframeController()
{
	removeWireframe();
}

void SweepWireframeController::removeWireframe()
{
	if (!m_wireframe)
		return;
	// The view was given a bare pointer, so it has to let go of the object before the reset
	// destroys it.
	if (GlVolumeView* view = firstVolumeView(mainWindowBase()))
		view->removeObject(m_wireframe.get());
	m_wireframe.reset();
	if (mainWindowBase())
		mainWindowBase()->display().update();
}

UltrasoundSweep* SweepWireframeController::sweep() const
{
	return m_sweepDeleted || !m_algorithm ? nullptr : m_algorithm->sweep();
}

int SweepWireframeController::effectiveSkip() const
{
	const UltrasoundSweep* sweep = this->sweep();
	const int selectionSkip = sweep ? sweep->selection().skip() : 0;
	// A selection skip of 2 with a minimum of 4 gives 4, a selection skip of 9 gives 9; once the
	// sweep is deleted the minimum alone counts.
	return std::max(selectionSkip, m_algorithm->minimumSkip.value());
}

void SweepWireframeController::rereadGeometry()
{
	if (m_wireframe)
		m_wireframe->updatePoints();
}

void SweepWireframeController::init()
{
	DefaultAlgorithmController::init();
	hideComputeButton(true);
	if (sweep())
		m_skip = effectiveSkip();
	m_algorithm->minimumSkip.changed.connect(this, [this] {
		const int skip = effectiveSkip();
		// With a selection skip of 10, moving the minimum from 4 to 6 leaves the result at 10, and
		// no redraw is needed.
		if (skip == m_skip)
			return;
		m_skip = skip;
		updateFan();
	});
	m_algorithm->color.changed.connect(this, [this] { updateFan(); });
	m_algorithm->connectSlices.changed.connect(this, [this] {
		rereadGeometry();
		updateFan();
	});
	m_algorithm->lineWidth.changed.connect(this, [this] {
		rereadGeometry();
		updateFan();
	});
	if (UltrasoundSweep* sweep = this->sweep())
		sweep->geometryChanged.connect(this, [this](const UltrasoundSweep*) {
			rereadGeometry();
			updateFan();
		});
	updateFan();
}

void SweepWireframeController::updateFan()
{
	UltrasoundSweep* sweep = this->sweep();
	if (!sweep)
		return;
	if (!m_wireframe)
		m_wireframe = std::make_unique<GlFanWireframe>(*sweep);
	m_wireframe->updateSkipFrames(m_skip);
	m_wireframe->setRange(sweep->selection().firstSelected(), sweep->selection().lastSelected());
	const Eigen::Vector4d& rgba = m_algorithm->color.value();
	m_wireframe->setColor(Eigen::Vector3d(rgba.head<3>()));
	m_wireframe->setAlpha(rgba[3]);
	m_wireframe->setConnectSlices(m_algorithm->connectSlices);
	m_wireframe->setLineWidth(m_algorithm->lineWidth.value());
	if (GlVolumeView* view = firstVolumeView(mainWindowBase()))
		view->addObject(m_wireframe.get());
	if (mainWindowBase())
		mainWindowBase()->display().update();
}

}    // namespace Talvoren::US
