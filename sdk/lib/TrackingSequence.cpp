/*
 * Stores raw tracker samples with times and qualities and turns them into poses, by index or
 * interpolated at a time. Three parallel vectors hold the samples and must stay the same length. A
 * sequence may be relative to another, either through a live link that both ends know about or
 * through a private copy; its raw poses are then taken in the reference's frame. Changes to the
 * poses end in emitTrackingChanged, which passes them on to the sequences that follow live.
 */
#include "sdk/lib/TrackingSequence.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <fmt/format.h>

#include <algorithm>
#include <ostream>

namespace Talvoren {

namespace {

/// Splits a linear map into a rotation and the rest (A = R * S).
void polar(const Eigen::Matrix3d& a, Eigen::Matrix3d& r, Eigen::Matrix3d& s)
{
	r = Pose::polarRotation(a);
	// The transpose of a rotation is its inverse, so r * s gives a back.
	s = r.transpose() * a;
}

}    // namespace

// Blends rotation by slerp and the remaining scale or shear and the translation linearly, so the
// rotation part stays a true rotation. Weights at or beyond the ends return that pose unchanged.
// For translations 0 and 10 and weight 0.25 the result is 2.5.
Eigen::Matrix4d interpolatePose(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double weight)
{
	if (weight <= 0.0)
		return a;
	if (weight >= 1.0)
		return b;
	Eigen::Matrix3d ra, sa, rb, sb;
	polar(a.topLeftCorner<3, 3>(), ra, sa);
	polar(b.topLeftCorner<3, 3>(), rb, sb);
	const Eigen::Quaterniond qa(ra), qb(rb);
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = qa.slerp(weight, qb).toRotationMatrix() * ((1.0 - weight) * sa + weight * sb);
	m.topRightCorner<3, 1>() = (1.0 - weight) * a.topRightCorner<3, 1>() + weight * b.topRightCorner<3, 1>();
	return m;
}

TrackingSequence::TrackingSequence(const std::string& name) { setName(name); }

// Copies the whole chain of references, so the copy depends on no other sequence. It joins no set
// and takes over no followers. m_reference is initialised from m_ownReference, which therefore has
// to be declared before it.
TrackingSequence::TrackingSequence(const TrackingSequence& other)
	: Data(other)
	, m_raw(other.m_raw)
	, m_timestamps(other.m_timestamps)
	, m_quality(other.m_quality)
	, m_hasTimestamps(other.m_hasTimestamps)
	, m_registration(other.m_registration)
	, m_calibration(other.m_calibration)
	, m_temporalOffset(other.m_temporalOffset)
	, m_ownReference(other.m_reference ? std::make_unique<TrackingSequence>(*other.m_reference) : nullptr)
	, m_reference(m_ownReference.get())
	, m_trackerID(other.m_trackerID)
{
}

TrackingSequence::~TrackingSequence()
{
	emitDeleted();
	// A set takes its sequences down together; neither side of a live link
	// may point at the other once it is gone.
	for (TrackingSequence* follower : m_followers)
		follower->m_reference = nullptr;
	m_followers.clear();
	// If the reference was destroyed first, it has already set m_reference to null, so no list of
	// a dead object is touched.
	dropReference();
}

void TrackingSequence::emitTrackingChanged()
{
	// Blocking this sequence's signal silences its followers as well.
	if (trackingChanged.isBlocked())
		return;
	trackingChanged.emitSignal();
	// A copy of the list: a slot may relink sequences.
	const std::vector<TrackingSequence*> followers = m_followers;
	// Their poses are computed from this one, so they changed too. The recursion ends because
	// references form no cycle.
	for (TrackingSequence* follower : followers)
		follower->emitTrackingChanged();
}

void TrackingSequence::add(const Eigen::Matrix4d& raw)
{
	m_raw.push_back(raw);
	// Repeats the last time, so that the times stay in order for the search in bracket.
	m_timestamps.push_back(m_hasTimestamps && m_timestamps.size() > 0 ? m_timestamps.back() : 0.0);
	m_quality.push_back(1.0);
	emitTrackingChanged();
}

void TrackingSequence::add(const Eigen::Matrix4d& raw, double timestamp, double quality)
{
	m_raw.push_back(raw);
	m_timestamps.push_back(timestamp);
	m_quality.push_back(quality);
	m_hasTimestamps = true;
	emitTrackingChanged();
}

void TrackingSequence::remove(int first, int count)
{
	const int n = size();
	first = std::clamp(first, 0, n);
	// The range is cut to the samples there are: with 10 samples, remove(8, 5) drops samples 8 and
	// 9.
	const int last = std::clamp(first + std::max(count, 0), first, n);
	if (first == last)
		return;
	m_raw.erase(m_raw.begin() + first, m_raw.begin() + last);
	m_timestamps.erase(m_timestamps.begin() + first, m_timestamps.begin() + last);
	m_quality.erase(m_quality.begin() + first, m_quality.begin() + last);
	emitTrackingChanged();
}

void TrackingSequence::clear()
{
	// Only the samples go; registration, calibration, temporal offset and reference stay.
	m_raw.clear();
	m_timestamps.clear();
	m_quality.clear();
	m_hasTimestamps = false;
	emitTrackingChanged();
}

// Equal length is taken to mean that sample i of both belongs to the same moment, whatever their
// timestamps say.
bool TrackingSequence::pairedWithReference() const { return m_reference && m_reference->size() == size(); }

Eigen::Matrix4d TrackingSequence::referenceRawMatrix(int i) const
{
	// The empty case must leave before the clamp, whose upper bound would be -1.
	if (!m_reference || m_raw.empty())
		return Eigen::Matrix4d::Identity();
	i = std::clamp(i, 0, size() - 1);
	if (pairedWithReference())
		return m_reference->rawMatrix(i);
	// Sample the reference at the same moment when both know time, else by index.
	return m_hasTimestamps && m_reference->hasTimestamps() ? m_reference->rawMatrix(sampleTime(i)) : m_reference->rawMatrix(i);
}

// Expresses the own sample in the reference's frame: with the reference shifted by 10 along x and
// the own sample by 13, the result is a shift of 3. The index must be in range.
Eigen::Matrix4d TrackingSequence::combinedRaw(int i) const
{
	const Eigen::Matrix4d& own = m_raw[static_cast<size_t>(i)];
	if (!m_reference)
		return own;
	return referenceRawMatrix(i).inverse() * own;
}

Eigen::Matrix4d TrackingSequence::rawMatrix(int i) const
{
	if (m_raw.empty())
		return Eigen::Matrix4d::Identity();
	return combinedRaw(std::clamp(i, 0, size() - 1));
}

double TrackingSequence::sampleTime(int i) const
{
	// Without timestamps the index serves as the time, so time 2.5 lies halfway between samples 2
	// and 3.
	if (!m_hasTimestamps)
		return static_cast<double>(i);
	return m_timestamps[static_cast<size_t>(i)] + m_temporalOffset;
}

// Finds the two samples around a time and the weight of the later one. Needs at least one sample.
// Before the first or after the last sample, both indexes name that end and the weight is 0. With
// times 0, 10 and 20, time 14 gives samples 1 and 2 and weight 0.4.
void TrackingSequence::bracket(double time, int& a, int& b, double& weight) const
{
	const int n = size();
	weight = 0.0;
	if (time <= sampleTime(0))
	{
		a = b = 0;
		return;
	}
	if (time >= sampleTime(n - 1))
	{
		a = b = n - 1;
		return;
	}
	// First sample later than the time; samples are taken to be in time order.
	int lo = 0, hi = n - 1;
	// Throughout, sample lo is not later than the time and sample hi is later; the two early
	// returns make this true at the start.
	while (hi - lo > 1)
	{
		const int mid = lo + (hi - lo) / 2;
		if (sampleTime(mid) <= time)
			lo = mid;
		else
			hi = mid;
	}
	a = lo;
	b = hi;
	const double span = sampleTime(b) - sampleTime(a);
	// Two samples with the same time would otherwise divide by zero.
	weight = span > 0.0 ? (time - sampleTime(a)) / span : 0.0;
}

Eigen::Matrix4d TrackingSequence::ownRawAt(double time) const
{
	int a = 0, b = 0;
	double w = 0.0;
	bracket(time, a, b, w);
	return interpolatePose(m_raw[static_cast<size_t>(a)], m_raw[static_cast<size_t>(b)], w);
}

Eigen::Matrix4d TrackingSequence::rawMatrix(double time) const
{
	if (m_raw.empty())
		return Eigen::Matrix4d::Identity();
	// Unpaired sequences each look up the time among their own samples, with their own offset.
	if (!pairedWithReference())
	{
		const Eigen::Matrix4d own = ownRawAt(time);
		return m_reference ? Eigen::Matrix4d(m_reference->rawMatrix(time).inverse() * own) : own;
	}
	// The pair moves on this sequence's clock: both between the same samples.
	int a = 0, b = 0;
	double w = 0.0;
	bracket(time, a, b, w);
	const Eigen::Matrix4d own = interpolatePose(m_raw[static_cast<size_t>(a)], m_raw[static_cast<size_t>(b)], w);
	// The reference's timestamps are not consulted here; its poses are blended with the indexes
	// and weight found on this sequence's clock.
	return interpolatePose(m_reference->rawMatrix(a), m_reference->rawMatrix(b), w).inverse() * own;
}

// The sample as stored, without the reference that rawMatrix would divide out.
Eigen::Matrix4d TrackingSequence::storedRawMatrix(int i) const
{
	if (m_raw.empty())
		return Eigen::Matrix4d::Identity();
	return m_raw[static_cast<size_t>(std::clamp(i, 0, size() - 1))];
}

void TrackingSequence::setRawMatrix(int i, const Eigen::Matrix4d& raw)
{
	if (i < 0 || i >= size())
		return;
	// Replaces the stored sample, so with a reference the caller must pass the own pose, not the
	// relative one.
	m_raw[static_cast<size_t>(i)] = raw;
	emitTrackingChanged();
}

// Read from right to left: calibration acts on a point first, then the tracked pose, then
// registration.
Eigen::Matrix4d TrackingSequence::matrix(int i) const { return m_registration * rawMatrix(i) * m_calibration; }

Eigen::Matrix4d TrackingSequence::matrix(double time) const { return m_registration * rawMatrix(time) * m_calibration; }

double TrackingSequence::timestamp(int i) const
{
	if (i < 0 || i >= size())
		return 0.0;
	// The stored time, without the temporal offset that sampleTime adds.
	return m_timestamps[static_cast<size_t>(i)];
}

void TrackingSequence::setTimestamp(int i, double value)
{
	if (i < 0 || i >= size())
		return;
	m_timestamps[static_cast<size_t>(i)] = value;
	// One time makes the whole sequence timed. Samples not yet given one still hold 0.0, so set
	// them all, in ascending order, before sampling by time.
	m_hasTimestamps = true;
	emitTrackingChanged();
}

void TrackingSequence::clearTimestamps()
{
	// Zeroed rather than emptied, to keep the vector as long as the samples.
	std::fill(m_timestamps.begin(), m_timestamps.end(), 0.0);
	m_hasTimestamps = false;
	emitTrackingChanged();
}

double TrackingSequence::quality(int i) const
{
	if (m_raw.empty())
		return 0.0;
	return m_quality[static_cast<size_t>(std::clamp(i, 0, size() - 1))];
}

double TrackingSequence::quality(double time, bool checkRange, bool interpolate) const
{
	if (m_raw.empty())
		return 0.0;
	// Without the range check, times outside the recording get the quality of the nearest end.
	if (checkRange && (time < sampleTime(0) || time > sampleTime(size() - 1)))
		return 0.0;
	int a = 0, b = 0;
	double w = 0.0;
	bracket(time, a, b, w);
	const double qa = m_quality[static_cast<size_t>(a)];
	const double qb = m_quality[static_cast<size_t>(b)];
	if (a == b || w == 0.0)
		return qa;
	// For qualities 0.8 and 0.4 at weight 0.25, interpolating gives 0.7; otherwise the worse
	// neighbour counts, 0.4.
	return interpolate ? (1.0 - w) * qa + w * qb : std::min(qa, qb);
}

void TrackingSequence::setQuality(int i, double quality)
{
	if (i < 0 || i >= size())
		return;
	m_quality[static_cast<size_t>(i)] = quality;
	emitTrackingChanged();
}

void TrackingSequence::setRegistration(const Eigen::Matrix4d& registration)
{
	m_registration = registration;
	emitTrackingChanged();
}

std::string TrackingSequence::transformationProblem(const Eigen::Matrix4d& matrix)
{
	// Comes first because a comparison with NaN would not catch it. The setters do not call this
	// check, so callers with outside values must.
	if (!matrix.allFinite())
		return "it must be 16 finite numbers";
	if (const double largest = matrix.topRightCorner<3, 1>().cwiseAbs().maxCoeff(); largest > maximumTranslation)
		return fmt::format("its translation of {:g} mm is out of range: it must be at most {:g} mm along each axis", largest, maximumTranslation);
	return {};
}

void TrackingSequence::setCalibration(const Eigen::Matrix4d& calibration)
{
	m_calibration = calibration;
	emitTrackingChanged();
}

void TrackingSequence::setTemporalOffset(double offset)
{
	m_temporalOffset = offset;
	emitTrackingChanged();
}

void TrackingSequence::setRelativeTracking(const TrackingSequence* reference)
{
	if (reference == this)
		return;
	// Refusing this keeps the chain of references free of cycles, on which refersTo and the signal
	// recursion rely.
	if (reference && reference->refersTo(this))
	{
		Log::logf(Log::Warning, "TrackingSequence", "Cannot track '{}' relative to '{}', which is relative to it already.", name(), reference->name());
		return;
	}
	dropReference();
	// Only a common set allows a live link; otherwise a private copy is taken, and later edits of
	// the original do not reach it. A null reference leaves the sequence standing alone.
	if (reference && m_set && reference->m_set == m_set)
		followLive(*reference);
	else if (reference)
	{
		m_ownReference = std::make_unique<TrackingSequence>(*reference);
		m_reference = m_ownReference.get();
	}
	emitTrackingChanged();
}

bool TrackingSequence::refersTo(const TrackingSequence* other) const
{
	// References cannot form a cycle, so the chain ends.
	for (const TrackingSequence* r = m_reference; r; r = r->m_reference)
		if (r == other)
			return true;
	return false;
}

// Links without checking for cycles and without a signal; both are up to the caller.
void TrackingSequence::followLive(const TrackingSequence& reference)
{
	dropReference();
	m_reference = &reference;
	reference.m_followers.push_back(this);
}

void TrackingSequence::keepCopyOfReference()
{
	if (!m_reference || m_ownReference)
		return;
	// Copied before the link is dropped, since dropping it clears m_reference.
	auto copy = std::make_unique<TrackingSequence>(*m_reference);
	dropReference();
	m_ownReference = std::move(copy);
	m_reference = m_ownReference.get();
}

void TrackingSequence::dropReference()
{
	// Only a live link is entered in the reference's follower list; a private copy is simply
	// destroyed.
	if (m_reference && !m_ownReference)
	{
		auto& followers = m_reference->m_followers;
		followers.erase(std::remove(followers.begin(), followers.end(), this), followers.end());
	}
	m_reference = nullptr;
	m_ownReference.reset();
}

// Compares only what raw poses depend on, through the whole chain; registration, calibration,
// quality and name may differ.
bool TrackingSequence::samePoses(const TrackingSequence& a, const TrackingSequence& b)
{
	if (a.m_raw != b.m_raw || a.m_hasTimestamps != b.m_hasTimestamps || a.m_temporalOffset != b.m_temporalOffset)
		return false;
	if (a.m_hasTimestamps && a.m_timestamps != b.m_timestamps)
		return false;
	// Either both have no reference or they do not match.
	if (!a.m_reference || !b.m_reference)
		return !a.m_reference && !b.m_reference;
	return a.m_reference == b.m_reference || samePoses(*a.m_reference, *b.m_reference);
}

void TrackingSequence::setTrackerID(const TrackerID& id) { m_trackerID = id; }

// The mean of the frame origins in world space, with registration and calibration applied; zero
// without samples.
Eigen::Vector3d TrackingSequence::center() const
{
	Eigen::Vector3d sum = Eigen::Vector3d::Zero();
	if (m_raw.empty())
		return sum;
	for (int i = 0; i < size(); ++i)
		sum += matrix(i).topRightCorner<3, 1>();
	return sum / static_cast<double>(size());
}

void TrackingSequence::printInfo(std::ostream* out) const
{
	std::string text = fmt::format("Tracking sequence '{}' ({}): {} samples", name(), m_trackerID.ID(), size());
	if (m_hasTimestamps && !m_raw.empty())
		text += fmt::format(", time {} ... {}", m_timestamps.front(), m_timestamps.back());
	if (m_temporalOffset != 0.0)
		text += fmt::format(", temporal offset {}", m_temporalOffset);
	if (m_reference)
		text += fmt::format(", relative to '{}'", m_reference->name());
	if (out)
	{
		*out << text << '\n';
		return;
	}
	Log::log(2, "TrackingSequence", text);
}

// Stricter than samePoses: quality, registration, calibration, name and tracker count too, and
// references are compared by content, so a live link can equal a copy.
bool TrackingSequence::equals(const TrackingSequence& other) const
{
	if ((m_reference == nullptr) != (other.m_reference == nullptr))
		return false;
	if (m_reference && !m_reference->equals(*other.m_reference))
		return false;
	return name() == other.name() && m_raw == other.m_raw && m_hasTimestamps == other.m_hasTimestamps &&
		   (!m_hasTimestamps || m_timestamps == other.m_timestamps) && m_quality == other.m_quality && m_registration == other.m_registration &&
		   m_calibration == other.m_calibration && m_temporalOffset == other.m_temporalOffset && m_trackerID == other.m_trackerID;
}

}    // namespace Talvoren
