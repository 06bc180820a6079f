#pragma once

#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"

#include <memory>
#include <vector>

namespace Talvoren {

/// An image set whose frame poses come from tracking: it owns tracking
/// sequences, one of which is in use.
///
/// Frame i's world pose is registration * raw(i) * calibration of the
/// sequence in use, with raw(i) taken by index, or at the frame's timestamp
/// when the set uses timestamps. Without a tracking sequence the frames keep
/// their own poses.
///
/// A sequence relative to another sequence of the set follows it live (see
/// `TrackingSequence::setRelativeTracking`); clones keep those links among
/// their copies, a sequence added with a copy of a reference that the set
/// holds with the same poses follows the set's one, and a sequence removed
/// from the set (or whose reference is removed) keeps a copy instead.
class TrackedSharedImageSet : public SharedImageSet
{
public:
	TrackedSharedImageSet();
	~TrackedSharedImageSet() override;

	/// A tracked series of 2D frames is an image set whatever its length;
	/// volumes follow the base's rule.
	Kind kind() const override;

	int numTracking() const { return static_cast<int>(m_tracking.size()); }
	/// Tracking sequence i; -1 is the one in use. Null when absent.
	TrackingSequence* tracking(int i = -1);
	const TrackingSequence* tracking(int i = -1) const;
	/// Index of the sequence in use (0 while there is none).
	int trackingUsed() const { return m_trackingUsed; }
	/// Chooses the sequence in use (ignored out of range).
	void setUseTracking(int i);
	/// Takes over a sequence (null is ignored); returns its index.
	int addTracking(std::unique_ptr<TrackingSequence> sequence);
	/// Removes and hands back sequence i (null out of range); the index in
	/// use stays on the same sequence when it can, else moves to 0.
	std::unique_ptr<TrackingSequence> removeTracking(int i);

	/// Index of the sequence that sequence i (-1: the one in use) is relative
	/// to and follows live; -1 when it has no reference in this set.
	int relativeTrackingIndex(int i = -1) const;
	using SharedImageSet::remove;
	/// Removes the frames and, while poses are taken by index, the same
	/// samples of every tracking sequence, so that the remaining frames keep
	/// their poses. With timestamps in use the samples stay (they serve by time).
	bool remove(int index, int count) override;

	/// Whether frames sample the tracking at their timestamps.
	bool useTimestamps() const { return m_useTimestamps; }
	void setUseTimestamps(bool use);

	/// Frame i's world pose (see the class description); -1 the focus frame.
	Eigen::Matrix4d matrix(int i = -1) const override;
	/// Sets frame i's world pose: with tracking by index, the raw sample is
	/// changed so that the frame gets the pose; with timestamps in use this
	/// is refused with a warning, since one sample serves many times.
	void setMatrix(const Eigen::Matrix4d& matrix, int i = -1) override;
	using SharedImageSet::setMatrixToWorld;
	/// Moves the whole set: with tracking, through the registration of the
	/// sequence in use, so that the focus frame gets the pose.
	void setMatrixToWorld(const Eigen::Matrix4d& matrix) override;
	void setMatrixToWorld(const Eigen::Matrix4d& matrix, int i, bool notify = true) override;

	/// Sets the registration of the sequence in use (ignored without one).
	void setRegistration(const Eigen::Matrix4d& registration);

	/// Width and height of the focus frame in pixels, 0 when empty.
	int width() const;
	int height() const;
	/// Width and height of the focus frame in millimetres, 0 when empty.
	double sizeX() const;
	double sizeY() const;
	/// Gives the frames the physical size sizeX * sizeY millimetres by
	/// changing their spacing (slice spacing unchanged): every frame with
	/// `allFrames`, else only frames of the focus frame's pixel size.
	virtual void setSize(double sizeX, double sizeY, bool allFrames = true);

	/// Takes over the frames, timestamps, frame components and selection of
	/// another set, which gets this set's in exchange.
	void swapWithImageSet(SharedImageSet& other);

protected:
	SharedImageSet* createCloneContainer() const override;
	void cloneInternal(SharedImageSet& copy, CloneFlags flags) const override;
	void updateFramePose(int i) const override;

private:
	void connectTracking(TrackingSequence& sequence);
	void followReferencesLive();

	std::vector<std::unique_ptr<TrackingSequence>> m_tracking;
	int m_trackingUsed = 0;
	bool m_useTimestamps = false;
};

}    // namespace Talvoren
