/*
 * Places image frames in space by letting tracking sequences stand in for the frames' own poses.
 * Pose reads go through the sequence in use, by frame index or by frame timestamp, and fall back
 * to the base class when there is none. Pose writes go the other way: moving the whole set changes
 * a registration, moving one frame changes a raw sample. Each owned sequence reports its edits
 * through trackingChanged, which this set turns into its own signals. Adding, removing and cloning
 * sequences also keep the live links between them consistent.
 */
#include "sdk/lib/TrackedSharedImageSet.h"

#include "sdk/core/Log.h"

#include <Eigen/LU>

namespace Talvoren {

TrackedSharedImageSet::TrackedSharedImageSet() = default;

TrackedSharedImageSet::~TrackedSharedImageSet()
{
	// Sent while the sequences still exist, so listeners meet a complete set.
	emitDeleted();
	// The sequences go before the receiver part: end the connections first.
	disconnectAll();
}

Data::Kind TrackedSharedImageSet::kind() const
{
	const Kind k = SharedImageSet::kind();
	return k == SingleImage ? ImageSet : k;
}

TrackingSequence* TrackedSharedImageSet::tracking(int i)
{
	if (i < 0)
		i = m_trackingUsed;
	// The bound check also covers the empty set, where m_trackingUsed is 0 but there is no
	// sequence 0.
	return i < numTracking() ? m_tracking[static_cast<size_t>(i)].get() : nullptr;
}

// Casting const away is sound because the other overload only looks up a pointer and changes
// nothing.
const TrackingSequence* TrackedSharedImageSet::tracking(int i) const { return const_cast<TrackedSharedImageSet*>(this)->tracking(i); }

void TrackedSharedImageSet::setUseTracking(int i)
{
	if (i < 0 || i >= numTracking() || i == m_trackingUsed)
		return;
	m_trackingUsed = i;
	emitFramesChanged();
	emitMatrixChanged();
}

void TrackedSharedImageSet::connectTracking(TrackingSequence& sequence)
{
	TrackingSequence* s = &sequence;
	// The sequence in use is looked up when the signal arrives, so changing m_trackingUsed needs
	// no reconnecting. The bounds go stale for any sequence.
	sequence.trackingChanged.connect(this, [this, s] {
		setBoundsOutOfDate();
		// Only the sequence in use moves the frames.
		if (s == tracking(-1))
			emitMatrixChanged();
	});
}

int TrackedSharedImageSet::addTracking(std::unique_ptr<TrackingSequence> sequence)
{
	if (!sequence)
		return -1;
	connectTracking(*sequence);
	// Must be set before sequences are linked: setRelativeTracking makes a live link only between
	// sequences with the same m_set.
	sequence->m_set = this;
	m_tracking.push_back(std::move(sequence));
	// Checks all sequences, not just the new one, since the newcomer may be the reference that an
	// older one holds as a copy.
	followReferencesLive();
	emitFramesChanged();
	// True for the first sequence added to an empty set: m_trackingUsed is 0 already, so that
	// sequence comes into use at once and the frames move.
	if (numTracking() - 1 == m_trackingUsed)
		emitMatrixChanged();
	return numTracking() - 1;
}

std::unique_ptr<TrackingSequence> TrackedSharedImageSet::removeTracking(int i)
{
	if (i < 0 || i >= numTracking())
		return nullptr;
	std::unique_ptr<TrackingSequence> result = std::move(m_tracking[static_cast<size_t>(i)]);
	m_tracking.erase(m_tracking.begin() + i);
	// The slot captures this set, so a sequence handed to the caller must not keep calling it.
	result->trackingChanged.disconnect(this);
	// Live links end at the set's border: both sides keep the poses they
	// had through a copy of the other.
	for (TrackingSequence* follower : std::vector<TrackingSequence*>(result->m_followers))
		follower->keepCopyOfReference();
	// The loop above walks a copy of m_followers because keepCopyOfReference takes each follower
	// out of the original list.
	result->keepCopyOfReference();
	result->m_set = nullptr;
	// With sequence 2 in use, removing 0 makes the index 1, still the same sequence; removing 2
	// itself makes it 0, and only then do the poses change.
	const bool wasUsed = m_trackingUsed == i;
	if (wasUsed)
		m_trackingUsed = 0;
	else if (m_trackingUsed > i)
		--m_trackingUsed;
	emitFramesChanged();
	if (wasUsed)
		emitMatrixChanged();
	return result;
}

int TrackedSharedImageSet::relativeTrackingIndex(int i) const
{
	const TrackingSequence* t = tracking(i < 0 ? m_trackingUsed : i);
	// Compared by address below, so a privately held copy of a reference matches nothing and gives
	// -1.
	const TrackingSequence* reference = t ? t->relativeTracking() : nullptr;
	for (int k = 0; reference && k < numTracking(); ++k)
		if (m_tracking[static_cast<size_t>(k)].get() == reference)
			return k;
	return -1;
}

void TrackedSharedImageSet::followReferencesLive()
{
	// A sequence that arrives with a copy of its reference (read from a file,
	// copied from another set) follows the set's own sequence of the same
	// poses instead, so that edits of the one reach the other.
	for (auto& t : m_tracking)
	{
		if (!t->holdsCopyOfReference())
			continue;
		// The refersTo test keeps a link from closing a cycle, which would make the walks along
		// references endless. The first match wins.
		for (auto& candidate : m_tracking)
			if (candidate != t && !candidate->refersTo(t.get()) && TrackingSequence::samePoses(*t->relativeTracking(), *candidate))
			{
				t->followLive(*candidate);
				break;
			}
	}
}

bool TrackedSharedImageSet::remove(int index, int count)
{
	// The base goes first: if it refuses, no samples may be dropped, or frames and samples would
	// fall out of step.
	if (!SharedImageSet::remove(index, count))
		return false;
	if (!m_useTimestamps)
		for (auto& sequence : m_tracking)
			sequence->remove(index, count);
	return true;
}

void TrackedSharedImageSet::setUseTimestamps(bool use)
{
	if (use == m_useTimestamps)
		return;
	m_useTimestamps = use;
	emitFramesChanged();
	emitMatrixChanged();
}

Eigen::Matrix4d TrackedSharedImageSet::matrix(int i) const
{
	const TrackingSequence* t = tracking(-1);
	if (!t)
		return SharedImageSet::matrix(i);
	const int r = resolveIndex(i);
	if (r < 0)
		return Eigen::Matrix4d::Identity();
	// The argument type picks the overload: a double time interpolates between samples, an int
	// index takes one sample. An index past the last sample is clamped, so frame 12 of a sequence
	// with 10 samples gets sample 9.
	if (m_useTimestamps)
		return t->matrix(timestamp(r));
	return t->matrix(r);
}

void TrackedSharedImageSet::setMatrix(const Eigen::Matrix4d& m, int i) { setMatrixToWorld(m, i, true); }

void TrackedSharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& m)
{
	TrackingSequence* t = tracking(-1);
	if (!t || empty())
	{
		SharedImageSet::setMatrixToWorld(m);
		return;
	}
	// With P = registration * raw * calibration as the focus pose, the new registration m * P^-1 *
	// registration turns P into m, and the other frames move along rigidly with respect to it.
	t->setRegistration(m * matrix(-1).inverse() * t->registration());
	emitFramesChanged();
}

void TrackedSharedImageSet::setMatrixToWorld(const Eigen::Matrix4d& m, int i, bool notify)
{
	TrackingSequence* t = tracking(-1);
	if (!t)
	{
		SharedImageSet::setMatrixToWorld(m, i, notify);
		return;
	}
	const int r = resolveIndex(i);
	if (r < 0)
		return;
	if (m_useTimestamps)
	{
		Log::log(3, "TrackedSharedImageSet",
				 "Cannot set the pose of one frame while the frames sample the tracking at their timestamps; change the tracking sequence instead.");
		return;
	}
	// Reads clamp the index but writes do not, so a frame that borrows the last sample has none of
	// its own to change.
	if (r >= t->size())
	{
		Log::logf(3, "TrackedSharedImageSet", "Cannot set the pose of frame {}: the tracking sequence in use has only {} samples.", r, t->size());
		return;
	}
	// Solves m = registration * raw * calibration for raw. With a reference, raw is reference^-1 *
	// own, so the own sample to store is reference * raw.
	Eigen::Matrix4d raw = t->registration().inverse() * m * t->calibration().inverse();
	if (t->relativeTracking())
		raw = t->referenceRawMatrix(r) * raw;
	// The sequence's own signal reports the new pose unless the caller asked for quiet.
	if (!notify)
	{
		// The blocker also keeps the connected slot from running, which is why the bounds are
		// marked out of date by hand.
		SignalBlocker quiet(t->trackingChanged);
		t->setRawMatrix(r, raw);
		setBoundsOutOfDate();
		return;
	}
	t->setRawMatrix(r, raw);
	emitFramesChanged();
}

void TrackedSharedImageSet::setRegistration(const Eigen::Matrix4d& registration)
{
	if (TrackingSequence* t = tracking(-1))
		t->setRegistration(registration);
}

int TrackedSharedImageSet::width() const
{
	const Image* f = img(-1);
	return f ? f->width() : 0;
}

int TrackedSharedImageSet::height() const
{
	const Image* f = img(-1);
	return f ? f->height() : 0;
}

double TrackedSharedImageSet::sizeX() const
{
	const Image* f = img(-1);
	return f ? f->width() * f->spacing()[0] : 0.0;
}

double TrackedSharedImageSet::sizeY() const
{
	const Image* f = img(-1);
	return f ? f->height() * f->spacing()[1] : 0.0;
}

void TrackedSharedImageSet::setSize(double sizeX, double sizeY, bool allFrames)
{
	const SharedImage* focusFrame = get(-1);
	// Written as a negated comparison so that NaN is turned away as well.
	if (!focusFrame || !(sizeX > 0.0) || !(sizeY > 0.0))
		return;
	const int fw = focusFrame->width(), fh = focusFrame->height();
	for (int i = 0; i < size(); ++i)
	{
		SharedImage* f = get(i);
		if (!allFrames && (f->width() != fw || f->height() != fh))
			continue;
		// A frame 640 pixels wide with sizeX 32 gets a spacing of 0.05. Frames of other pixel
		// sizes get other spacings but the same physical size.
		const Eigen::Vector3d spacing(sizeX / f->width(), sizeY / f->height(), f->spacing()[2]);
		f->setSpacing(spacing, f->isMetric());
	}
	emitFramesChanged();
	emitMatrixChanged();
}

void TrackedSharedImageSet::swapWithImageSet(SharedImageSet& other) { swapFrames(other); }

SharedImageSet* TrackedSharedImageSet::createCloneContainer() const { return new TrackedSharedImageSet(); }

void TrackedSharedImageSet::cloneInternal(SharedImageSet& copy, CloneFlags flags) const
{
	SharedImageSet::cloneInternal(copy, flags);
	auto* tracked = dynamic_cast<TrackedSharedImageSet*>(&copy);
	if (!tracked)
		return;
	// Offsets the indexes below, in case the copy holds sequences already.
	const int first = tracked->numTracking();
	for (const auto& t : m_tracking)
		tracked->addTracking(std::make_unique<TrackingSequence>(*t));
	// The copies follow each other as the originals do.
	for (int i = 0; i < numTracking(); ++i)
		if (const int r = relativeTrackingIndex(i); r >= 0)
			tracked->tracking(first + i)->followLive(*tracked->tracking(first + r));
	// Assigned directly and after the sequences are in place, so no change signals are sent for
	// them.
	tracked->m_trackingUsed = m_trackingUsed;
	tracked->m_useTimestamps = m_useTimestamps;
}

void TrackedSharedImageSet::updateFramePose(int i) const
{
	// Once there is tracking, matrix(i) does not read the frame's own pose, so writing the result
	// back cannot feed into the next call.
	if (!tracking(-1))
		return;
	// The frame's own pose mirrors the tracking, so that code holding only
	// the frame (world-to-pixel mappings) sees the tracked pose.
	frameAt(i)->setMatrix(matrix(i));
}

}    // namespace Talvoren
