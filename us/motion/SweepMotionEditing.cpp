// The editing operations of SweepMotion that its panel drives. They change
// the model, its fit and the settings; `compute` writes the poses afterwards.
#include "sdk/core/Log.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/TrackerID.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/motion/EveryFrameModel.h"
#include "us/motion/ParametricMotionModel.h"
#include "us/motion/PiecewiseMotionModel.h"
#include "us/motion/SimpleMotionModel.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

namespace Talvoren::US {

// Refits only when the model is new or a setting really differs, so repeating the same call leaves
// the current fit alone.
void SweepMotion::setRigidMotion(bool distributeSymmetrically)
{
	bool created = false;
	SimpleMotionModel* m = ensureSimpleMotionModel(created);
	if (!created && m->motionType() == SimpleMotionModel::Rigid && m->distributeSymmetrically() == distributeSymmetrically)
		return;
	m->setMotionType(SimpleMotionModel::Rigid);
	m->setDistributeSymmetrically(distributeSymmetrically);
	fitMotionModel();
}

// Follows the same pattern as setRigidMotion: an unchanged count and optimise flag on an existing
// model return before the refit.
void SweepMotion::setParametricMotionModel(int controlPoints, bool optimize)
{
	bool created = false;
	ParametricMotionModel* m = ensureMotionModel<ParametricMotionModel>(created);
	if (!created && m->numberOfControlPoints() == controlPoints && m->optimizeControlPoints() == optimize)
		return;
	m->setNumberOfControlPoints(controlPoints, optimize);
	fitMotionModel();
}

// The value 1 selects the every-frame model in world coordinates; other values select the
// piecewise model. An existing piecewise model is kept as it is, even if the selection has changed
// since, so pieces already added survive.
void SweepMotion::setPiecewiseModel(int value)
{
	if (value == 1)
	{
		setEveryFrameModel(EveryFrameModel::World, 1);
		return;
	}
	bool created = false;
	PiecewiseMotionModel* m = ensureMotionModel<PiecewiseMotionModel>(created);
	if (!created)
		return;
	m->setSelection(m_sweep.selection());
	fitMotionModel();
}

void SweepMotion::setEveryFrameModel(int coordinateMode, int averageInterval)
{
	bool fit = false;
	if (auto* attached = dynamic_cast<EveryFrameModel*>(m_motionModel.get()))
	{
		// The averaging interval counts only in trajectory mode. Going from 1 to 5 in world mode
		// stores the 5 below but causes no refit.
		if (coordinateMode != attached->coordinateMode() ||
			(coordinateMode == EveryFrameModel::Trajectory && averageInterval != attached->averageInterval()))
		{
			// Zeroed before the new mode is set, so that values belonging to the old coordinates
			// are not carried into the new ones.
			attached->setParameters(std::vector<double>(static_cast<size_t>(attached->numberOfParameters()), 0.0));
			fit = true;
		}
	}
	bool created = false;
	EveryFrameModel* m = ensureMotionModel<EveryFrameModel>(created);
	fit = fit || created;
	m->setAverageInterval(averageInterval);
	m->setCoordinateMode(static_cast<EveryFrameModel::CoordinateMode>(coordinateMode));
	m->setFocus(m_sweep.selection().focus());
	if (fit)
		fitMotionModel();
}

// Drops a piecewise model only, so that setPiecewiseModel starts a new one; other models stay.
void SweepMotion::clearPiecewiseModelControlPoints()
{
	if (dynamic_cast<PiecewiseMotionModel*>(m_motionModel.get()))
		m_motionModel.reset();
}

void SweepMotion::setAddMotion(bool on)
{
	if (on == m_addMotion)
		return;
	m_motionModel.reset();
	m_addMotion = on;
	// Still tracking writes into the sweep's own sequence: its registration
	// is the recorded one and stays, the motion is only added to the pose.
	if (on && !m_constantTracking)
		m_outputTracking->setRegistration(Eigen::Matrix4d::Identity());
}

// A negative index means no other stream. For an index of 0 or more without still tracking, the
// output registration is reset and the model stays. Otherwise the model is dropped, unless motion
// is being added.
void SweepMotion::setOtherMotion(int index)
{
	if (index == m_otherMotion)
		return;
	m_otherMotion = index;
	// The sweep's own sequence keeps its registration (the other stream's
	// poses are written through it).
	if (index >= 0 && !m_constantTracking)
		m_outputTracking->setRegistration(Eigen::Matrix4d::Identity());
	else if (!m_addMotion)
		m_motionModel.reset();
}

void SweepMotion::setTopShift(bool on)
{
	if (on == m_topShift)
		return;
	m_motionModel.reset();
	m_topShift = on;
}

void SweepMotion::setUseTracking(int index, bool useFirstAsErrorReference)
{
	if (index != m_referenceTrackingUsed)
	{
		// Reference poses are reloaded only when the stream changes. A model fitted to the old
		// ones is then dropped, except in add mode; the error reference flag alone never drops it.
		m_referenceTrackingUsed = index;
		m_trackedMatrices = trackingMatrices(index);
		if (!m_addMotion)
			m_motionModel.reset();
	}
	m_useFirstAsErrorReference = useFirstAsErrorReference;
}

void SweepMotion::acceptMotionAndAddNew()
{
	// Copied before the accepted sequence is renamed, so the copy keeps the earlier tracker ID.
	auto next = std::make_unique<TrackingSequence>(*m_outputTracking);
	if (m_motionModel)
		m_outputTracking->setTrackerID(TrackerID("0", "Model", m_motionModel->name()));
	const int frames = m_sweep.size();
	m_trackedMatrices.resize(static_cast<size_t>(frames));
	for (int i = 0; i < frames; ++i)
		m_trackedMatrices[static_cast<size_t>(i)] = m_outputTracking->matrix(i);
	Log::log(Log::Diagnostic, "", "Accepted TrackingSequence: " + m_outputTracking->trackerID().name());

	next->setRegistration(Eigen::Matrix4d::Identity());
	// The raw pointer is taken first, because next is empty once the sweep owns the sequence.
	TrackingSequence* output = next.get();
	m_sweep.addTracking(std::move(next));
	m_sweep.setUseTracking(m_sweep.numTracking() - 1);
	m_outputTracking = output;
	// The accepted poses are the new reference: later models are fitted to
	// them, so the one pose of a still sweep no longer stands beneath them.
	m_constantTracking = false;
	m_motionModel.reset();
}

// Returns false when there is no further piece or the model is of another kind. For frames 10 to
// 20 with the selection's focus at 10, a model focus of 14 moves to 15; at 20 the next would be
// 21, so it stops. A selection focus on the last frame steps backwards instead.
bool SweepMotion::addNewPiece(const Selection& selection, int n)
{
	if (auto* m = dynamic_cast<EveryFrameModel*>(m_motionModel.get()))
	{
		// Nothing selected gives no range to step through (and no frame -1 to step to).
		if (selection.size() == 0)
			return false;
		const int step = selection.focus() < selection.lastSelected() ? 1 : -1;
		const int f = m->focus() + step;
		if (f < selection.firstSelected() || f > selection.lastSelected())
			return false;
		m->setFocus(f);
		Selection single;
		single.setSingle(f);
		single.setFocus(f);
		// The sweep now has a single frame selected, so the caller must keep the full range
		// itself; passing this selection back in would end the stepping at once.
		m_sweep.setSelection(single);
		return true;
	}
	if (auto* p = dynamic_cast<PiecewiseMotionModel*>(m_motionModel.get()))
	{
		if (!p->addPiece(selection, n))
			return false;
		m_sweep.setSelection(p->selection());
		return true;
	}
	return false;
}

// Aligns the other streams with stream 0 at the focus by changing their registrations, then makes
// the previously active stream current again.
void SweepMotion::registerFocus()
{
	const int active = m_sweep.trackingUsed();
	auto useStream = [this](int k) {
		m_sweep.setUseTracking(k);
		if (static_cast<size_t>(k) < m_trackingUseTimestamps.size())
			m_sweep.setUseTimestamps(m_trackingUseTimestamps[static_cast<size_t>(k)]);
	};
	useStream(0);
	const Eigen::Matrix4d f0 = m_sweep.matrix();
	bool changed = false;
	// Stream 0 is the reference and the last one is left out, which is where acceptMotionAndAddNew
	// appends the output. With four streams, 1 and 2 are aligned.
	for (int k = 1; k + 1 < m_sweep.numTracking(); ++k)
	{
		useStream(k);
		const Eigen::Matrix4d fk = m_sweep.matrix();
		if (fk == f0)
			continue;
		// If fk is R * T, the new registration f0 * fk^-1 * R turns the pose into f0. For pure
		// shifts of 10 in f0 and 7 in fk, a registration of 2 becomes 5.
		TrackingSequence* t = m_sweep.tracking(k);
		t->setRegistration(f0 * fk.inverse() * t->registration());
		changed = true;
	}
	m_sweep.setUseTracking(active);
	m_sweep.setUseTimestamps(false);
	if (changed && !m_trackedMatrices.empty())
	{
		// The stored reference poses may stem from a stream just moved, so they are read again.
		m_trackedMatrices = trackingMatrices(m_referenceTrackingUsed);
		if (!m_addMotion)
			m_motionModel.reset();
	}
}

}    // namespace Talvoren::US
