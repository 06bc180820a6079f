#pragma once

#include "sdk/core/Signal.h"
#include "sdk/lib/Data.h"
#include "sdk/lib/TrackerID.h"

#include <Eigen/Core>

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren {

/// The poses a tracker reported for one sensor over time: raw samples
/// (sensor to tracker), each with an optional timestamp and a quality, plus
/// the registration (tracker to world), the calibration (image to sensor)
/// and a temporal offset between the tracker's and the images' clocks.
///
/// The pose of sample i is registration * raw(i) * calibration. Poses at a
/// time interpolate between the two samples around it (see `rawMatrix(double)`).
///
/// Every change of samples, timestamps, qualities, registration,
/// calibration, temporal offset or reference emits `trackingChanged` unless
/// the signal is blocked.
class TrackingSequence : public Data
{
public:
	explicit TrackingSequence(const std::string& name = {});
	/// Copies samples and settings (and a copy of the reference sequence);
	/// the copy belongs to no set and has no signal connections.
	TrackingSequence(const TrackingSequence& other);
	TrackingSequence& operator=(const TrackingSequence&) = delete;
	~TrackingSequence() override;

	Kind kind() const override { return TrackingStream; }

	/// Emitted after every change (see the class description).
	SignalImpl<> trackingChanged;
	/// Emits `trackingChanged`, and the same for the sequences following
	/// this one live, unless this one's signal is blocked.
	void emitTrackingChanged();

	/// Number of samples.
	int size() const { return static_cast<int>(m_raw.size()); }
	bool empty() const { return m_raw.empty(); }

	/// Appends a sample without timestamp.
	void add(const Eigen::Matrix4d& raw);
	/// Appends a sample with timestamp and quality; the sequence then has
	/// timestamps.
	void add(const Eigen::Matrix4d& raw, double timestamp, double quality = 1.0);
	/// Removes `count` samples starting at `first` (clamped to the samples).
	void remove(int first, int count = 1);
	/// Removes every sample and the timestamps.
	void clear();

	/// The sensor pose of sample i (of the sequence relative to its reference,
	/// when it has one); indices are clamped into the samples, identity when
	/// there is none.
	Eigen::Matrix4d rawMatrix(int i) const;
	/// The sensor pose at a time (see the class description).
	Eigen::Matrix4d rawMatrix(double time) const;
	/// Replaces the stored pose of sample i (ignored out of range).
	void setRawMatrix(int i, const Eigen::Matrix4d& raw);
	/// The stored pose of sample i as `setRawMatrix` and `add` take it, not
	/// combined with the reference; clamped like `rawMatrix`.
	Eigen::Matrix4d storedRawMatrix(int i) const;

	/// registration * rawMatrix(i) * calibration.
	Eigen::Matrix4d matrix(int i) const;
	/// registration * rawMatrix(time) * calibration.
	Eigen::Matrix4d matrix(double time) const;

	bool hasTimestamps() const { return m_hasTimestamps; }
	/// The stored timestamp of sample i (without the temporal offset); 0 out
	/// of range.
	double timestamp(int i) const;
	/// Sets the timestamp of sample i (ignored out of range); the sequence
	/// then has timestamps.
	void setTimestamp(int i, double value);
	const std::vector<double>& timestamps() const { return m_timestamps; }
	/// Forgets the timestamps.
	void clearTimestamps();

	/// Quality of sample i in [0, 1] (1 unless set); 0 without samples.
	double quality(int i) const;
	/// Quality at a time. With `checkRange`, a time outside the samples'
	/// time span gives 0; otherwise the nearest end sample's. Inside, the
	/// two samples around the time give their linear interpolation with
	/// `interpolate`, else the smaller of the two.
	double quality(double time, bool checkRange, bool interpolate) const;
	void setQuality(int i, double quality);

	const Eigen::Matrix4d& registration() const { return m_registration; }
	void setRegistration(const Eigen::Matrix4d& registration);
	const Eigen::Matrix4d& calibration() const { return m_calibration; }
	void setCalibration(const Eigen::Matrix4d& calibration);
	/// The largest translation (mm) a calibration or registration holds: a
	/// sensor or a tracker a kilometre from its image is a corrupted number
	/// (1e308 is finite, and every pose it enters overflows).
	static constexpr double maximumTranslation = 1e6;
	/// Why a matrix given as a calibration or registration cannot be one: an
	/// entry that is not finite, or a translation beyond `maximumTranslation`
	/// (as a clause: "its translation 1e+308 mm lies beyond ..."); empty when
	/// it can.
	static std::string transformationProblem(const Eigen::Matrix4d& matrix);
	/// Added to the sample timestamps to put them on the images' clock.
	double temporalOffset() const { return m_temporalOffset; }
	void setTemporalOffset(double offset);

	/// Expresses the sequence relative to a reference sequence: raw(t)
	/// becomes inverse(reference raw(t)) * own raw(t); null removes the
	/// reference. A reference in the same tracked image set is followed live:
	/// its edits (samples added, removed or moved) move this sequence too, and
	/// a change of it is reported as a change of this one. A reference from
	/// anywhere else is copied as it is now. A reference that is itself
	/// relative to this sequence is refused (logged).
	///
	/// A reference with as many samples as this sequence was recorded with it,
	/// sample for sample: sample i pairs with the reference's sample i, and at
	/// a time both are interpolated between the same two samples, on this
	/// sequence's clock. So offsets and rescales of this sequence's times, and
	/// samples appended to or removed from both, keep every pair together.
	/// Otherwise the reference is sampled at the same moment on its own clock
	/// when both have timestamps, else at the same index.
	void setRelativeTracking(const TrackingSequence* reference);
	const TrackingSequence* relativeTracking() const { return m_reference; }
	/// The reference's raw pose that sample i is combined with (clamped like
	/// `rawMatrix`); identity without a reference or samples.
	Eigen::Matrix4d referenceRawMatrix(int i) const;
	/// Whether this sequence, through its chain of references, depends on `other`.
	bool refersTo(const TrackingSequence* other) const;

	const TrackerID& trackerID() const { return m_trackerID; }
	void setTrackerID(const TrackerID& id);

	/// Mean position of the samples' poses (`matrix(i)`), 0 without samples.
	Eigen::Vector3d center() const;

	/// Describes the sequence in one line; without a stream it goes to the
	/// log (level 2, category "TrackingSequence").
	void printInfo(std::ostream* out = nullptr) const;

	/// Equal samples, timestamps, qualities, settings and reference (exact).
	bool equals(const TrackingSequence& other) const;

private:
	friend class TrackedSharedImageSet;

	/// Whether the reference was recorded with this sequence, sample for sample.
	bool pairedWithReference() const;
	/// Both give the same raw poses at every sample and time (samples,
	/// timestamps, temporal offset and references alike).
	static bool samePoses(const TrackingSequence& a, const TrackingSequence& b);
	/// Follows `reference` live from now on (no signal).
	void followLive(const TrackingSequence& reference);
	/// Ends a live link by taking a copy of the reference as it is now.
	void keepCopyOfReference();
	/// Drops the reference, live or copied, without a signal.
	void dropReference();
	/// Whether the reference is a private copy.
	bool holdsCopyOfReference() const { return m_ownReference != nullptr; }

	/// Own raw sample i combined with the reference.
	Eigen::Matrix4d combinedRaw(int i) const;
	/// Own raw pose at a time, interpolated.
	Eigen::Matrix4d ownRawAt(double time) const;
	/// The samples around a time: indices a <= b and the weight of b.
	void bracket(double time, int& a, int& b, double& weight) const;
	double sampleTime(int i) const;

	std::vector<Eigen::Matrix4d> m_raw;
	std::vector<double> m_timestamps;
	std::vector<double> m_quality;
	bool m_hasTimestamps = false;
	Eigen::Matrix4d m_registration = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d m_calibration = Eigen::Matrix4d::Identity();
	double m_temporalOffset = 0.0;
	/// A copy of a reference that lives elsewhere (or nowhere any more).
	std::unique_ptr<TrackingSequence> m_ownReference;
	/// The reference in use: a sequence of the same set, or m_ownReference.
	const TrackingSequence* m_reference = nullptr;
	/// Sequences of the same set that follow this one live.
	mutable std::vector<TrackingSequence*> m_followers;
	/// The tracked image set holding the sequence, set by it; null outside one.
	const void* m_set = nullptr;
	TrackerID m_trackerID;
};

/// Interpolates between two poses: translation and the non-rotational part
/// linearly, rotation along the shortest arc; weight 0 gives a, 1 gives b.
Eigen::Matrix4d interpolatePose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double weight);

}    // namespace Talvoren
