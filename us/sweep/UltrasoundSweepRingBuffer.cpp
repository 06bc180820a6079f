/*
 * Limits a live sweep to a fixed number of frames, dropping the oldest as new ones arrive. Without
 * timestamps each frame brings its pose and the two leave together; with timestamps tracking is
 * fed separately and trimmed by age. Functions that need both mutexes take the image mutex first,
 * then the tracking mutex, and call each other while holding them, so the order must be kept and
 * the mutexes must be recursive. Insertion signals go out after the locks are released.
 */
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include "sdk/core/Log.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FrameGeometryMetadata.h"

#include <algorithm>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace Talvoren::US {

namespace {

const char* const kUltrasoundSweepRingBufferCategory = "UltrasoundSweepRingBuffer";

template <typename... Parts>
std::string joined(const Parts&... parts)
{
	std::ostringstream s;
	(s << ... << parts);
	return s.str();
}

/// How many leading samples of a sequence lie far enough before `t0` to go:
/// the estimate of an even sample rate, corrected backwards so that at least
/// `keep` of tracking stays before `t0`. Returns 0 when nothing should go and
/// -1 when the whole trimming pass should stop.
int samplesToTrim(const TrackingSequence& s, double t0, double keep)
{
	const int n = s.size();
	if (n == 0)
		return 0;
	const double first = s.timestamp(0);
	const double age = t0 - first;
	// Nothing goes until the oldest sample is twice `keep` old, so trimming happens in batches
	// rather than on each insertion. The negated test also stops on NaN.
	if (!(age >= 2.0 * keep))
		return -1;
	const double span = s.timestamp(n - 1) - first;
	// With 101 samples at 0 to 100 s, t0 = 50 and keep = 10, the estimate is 101 * 40 / 100 =
	// 40.4. Samples 0 to 39 go, and the oldest left is exactly 10 s before t0.
	double estimate = double(n - 1);
	// Equal first and last timestamps give no rate to estimate from: every
	// sample is as old as the first, so all but the last may go.
	if (span > 0.0)
		estimate = std::min(double(n) * ((age - keep) / span), double(n - 1));
	// Also catches NaN, which must not reach the conversion to int.
	if (!(estimate >= 0.0))
		estimate = 0.0;
	int k = int(estimate);
	// Uneven sampling can make the estimate too high. Going back ten at a time may keep a few
	// samples more than needed, but never cuts into `keep`.
	while (k > 1 && keep > t0 - s.timestamp(k))
		k = std::max(k - 10, 1);
	if (k == 1 && n > 1 && keep > t0 - s.timestamp(1))
		return -1;
	return k;
}

}    // namespace

UltrasoundSweepRingBuffer::UltrasoundSweepRingBuffer(int bufferSize)
	: m_bufferSize(bufferSize)
{
	if (bufferSize < 1)
		throw std::invalid_argument(joined("UltrasoundSweepRingBuffer: Tried to set ring buffer size to ", bufferSize,
										   ". Buffer size must be larger than 0."));
}

UltrasoundSweepRingBuffer::~UltrasoundSweepRingBuffer()
{
	frameInserted.disconnectAll();
}

int UltrasoundSweepRingBuffer::bufferSize() const
{
	return m_bufferSize;
}

void UltrasoundSweepRingBuffer::setTrimBufferTime(double time)
{
	// Written as a negation so that NaN is refused as well; the previous time stays in force.
	if (!(time > 0.0))
	{
		TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "Tried to set trim buffer time to " << time
								   << ". Trim buffer time must be greater than 0.";
		return;
	}
	m_trimBufferTime = time;
}

// Expects the caller to hold both mutexes.
void UltrasoundSweepRingBuffer::dropOldestFrames(int count)
{
	count = std::min(count, size());
	if (count <= 0)
		return;
	// On the matrix path sample i of the tracking in use is frame i's pose:
	// the samples of dropped frames go with them, so that the newest samples
	// stay aligned with the frames that remain.
	TrackingSequence* used = useTimestamps() ? nullptr : tracking(-1);
	// Worked out before the removals change size(). Dropping 3 of 10 frames with 10 samples gives
	// 10 - 7 = 3 samples to remove; with only 8 samples it is 1.
	const int surplus = used ? used->size() - (size() - count) : 0;
	for (int i = 0; i < count; ++i)
		remove(0);
	if (used && surplus > 0)
		used->remove(0, std::min(surplus, used->size()));
}

void UltrasoundSweepRingBuffer::addImageToBuffer(std::shared_ptr<SharedImage> image)
{
	std::lock_guard imageLock(m_imageMutex);
	std::lock_guard trackingLock(m_trackingMutex);
	// The number of frames that must go to make room for one more: 0 with 9 of 10 places taken, 1
	// when full. It reaches 2 only if the set already holds more than the limit.
	const int d = size() - m_bufferSize + 1;
	if (d >= 2)
	{
		TALVOREN_LOG(1, kUltrasoundSweepRingBufferCategory) << "Buffer size has exceeded the limit!";
	}
	// Put back after the exchange, so the selection stays on the same buffer positions while the
	// frames move through them.
	const Selection kept = selection();
	if (m_bufferSize == 1 && d == 1)
	{
		// Replaced in place, so a buffer of one frame never becomes empty in between.
		replace(0, std::move(image));
		// The replaced frame's pose leaves with it.
		if (!useTimestamps())
			if (TrackingSequence* used = tracking(-1); used && used->size() > 0)
				used->remove(0, used->size());
		setSelection(kept);
		return;
	}
	if (d > 0)
		dropOldestFrames(d);
	SharedImageSet::add(std::move(image));
	if (d > 0)
		setSelection(kept);
}

// Emits the component's own signal, which reaches its direct listeners and, through
// onGeometryChanged, the sweep's. To be called without the locks.
void UltrasoundSweepRingBuffer::announceFirstFrame()
{
	if (auto* component = components().get<FrameGeometryMetadata>())
		component->geometryChanged.emitSignal(component);
}

void UltrasoundSweepRingBuffer::insert(std::shared_ptr<SharedImage> image, const Eigen::Matrix4d& matrix)
{
	if (!image)
	{
		TALVOREN_LOG(1, kUltrasoundSweepRingBufferCategory) << "Method insert(SharedImage* img, const mat4& m) was called with an empty image pointer.";
		return;
	}
	bool wasEmpty = false;
	{
		std::unique_lock imageLock(m_imageMutex);
		std::unique_lock trackingLock(m_trackingMutex);
		// Must be read before the image is added.
		wasEmpty = size() == 0;
		if (useTimestamps())
		{
			TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "Method insert(SharedImage* img, const mat4& m) cannot be used when "
										  "useTimestamps flag is set. "
									   << "Use the insert method with timestamp or set the useTimestamps flag to false.";
			return;
		}
		TrackingSequence* used = tracking(-1);
		// Checked before the image goes in, so a refused call leaves the buffer unchanged.
		if (!used)
		{
			TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "Method insert(SharedImage* img, const mat4& m) cannot be used when there "
										  "is no tracking. "
									   << "Use the insert method with timestamp or add at least one tracking sequence.";
			return;
		}
		// The order matters in a full buffer of 10: this drops frame 0 with its pose, leaving 10
		// frames and 9 poses, and the add below completes the pair.
		addImageToBuffer(std::move(image));
		used->add(matrix);
		if (size() != used->size())
		{
			TALVOREN_LOG(1, kUltrasoundSweepRingBufferCategory) << "Image buffer size: " << size() << " Tracking size: " << used->size();
		}
	}
	// Slots run without the locks, so they may read the buffer or wait for
	// another thread that inserts.
	frameInserted.emitSignal();
	if (wasEmpty)
		announceFirstFrame();
}

void UltrasoundSweepRingBuffer::insert(std::shared_ptr<SharedImage> image, double timestamp)
{
	if (!image)
	{
		TALVOREN_LOG(1, kUltrasoundSweepRingBufferCategory) << "Method insert(SharedImage* img, double time) was called with an empty image pointer.";
		return;
	}
	bool wasEmpty = false;
	{
		std::unique_lock imageLock(m_imageMutex);
		std::unique_lock trackingLock(m_trackingMutex);
		wasEmpty = size() == 0;
		if (!useTimestamps())
		{
			TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "Method insert(SharedImage* img, double time) cannot be used when "
										  "tracking's timestamp synchronization is not active. "
									   << "Use the insert method with tracking matrix or set the useTimestamps flag to true.";
			return;
		}
		addImageToBuffer(std::move(image));
		// The new frame is the last one, whatever was dropped to make room.
		SharedImageSet::setTimestamp(timestamp, size() - 1);
		if (size() != int(timestamps().size()))
		{
			TALVOREN_LOG(1, kUltrasoundSweepRingBufferCategory) << "SharedImageSet timestamps are not consistent with the image vector."
									   << "Images count: " << size() << " Timestamps count: " << timestamps().size();
		}
		// Comes after the timestamp is set, because trimming measures from the oldest frame's
		// time, which in a buffer of one is the new frame's.
		if (m_autoTrim)
			trimTrackingData();
	}
	frameInserted.emitSignal();
	if (wasEmpty)
		announceFirstFrame();
}

void UltrasoundSweepRingBuffer::setBufferSize(int n)
{
	if (n < 1)
	{
		TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "Tried to set ring buffer size to " << n << ". Buffer size must be larger than 0.";
		return;
	}
	std::lock_guard imageLock(m_imageMutex);
	std::lock_guard trackingLock(m_trackingMutex);
	const int frames = size();
	m_bufferSize = n;
	// Shrinking drops the oldest frames at once; growing only raises the limit. The oldest
	// remaining frame is then a later one, so more tracking may have become old enough to trim.
	if (frames > n)
	{
		dropOldestFrames(frames - n);
		if (m_autoTrim && useTimestamps())
			trimTrackingData();
	}
}

void UltrasoundSweepRingBuffer::addTrackingMatrix(const Eigen::Matrix4d& matrix, double timestamp, double quality,
												  int value, int trackingIndex)
{
	// No frame is touched, so the tracking mutex is enough. A negative index means the sequence in
	// use, looked up under the lock.
	std::lock_guard trackingLock(m_trackingMutex);
	const int index = trackingIndex < 0 ? trackingUsed() : trackingIndex;
	TrackingSequence* s = tracking(index);
	if (!s)
	{
		TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "No tracking sequence for index " << index;
		return;
	}
	s->add(matrix, timestamp, quality);
}

std::optional<Eigen::Matrix4d> UltrasoundSweepRingBuffer::lastTrackingMatrix(int trackingIndex) const
{
	std::lock_guard trackingLock(m_trackingMutex);
	const int index = trackingIndex < 0 ? trackingUsed() : trackingIndex;
	const TrackingSequence* s = tracking(index);
	if (!s)
	{
		TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "No tracking sequence for index " << index;
		return std::nullopt;
	}
	// An empty sequence gives no value and no message, whereas a missing one is logged.
	if (s->size() == 0)
		return std::nullopt;
	return s->matrix(s->size() - 1);
}

std::optional<Eigen::Matrix4d> UltrasoundSweepRingBuffer::trackingMatrix(double time, int trackingIndex, double* quality) const
{
	std::lock_guard trackingLock(m_trackingMutex);
	const int index = trackingIndex < 0 ? trackingUsed() : trackingIndex;
	const TrackingSequence* s = tracking(index);
	if (!s)
	{
		TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "No tracking sequence for index " << index;
		return std::nullopt;
	}
	// Written only when the sequence exists; otherwise the caller's variable keeps its value.
	if (quality)
		*quality = s->quality(time, false, false);
	return s->matrix(time);
}

void UltrasoundSweepRingBuffer::trimTrackingData()
{
	std::lock_guard imageLock(m_imageMutex);
	std::lock_guard trackingLock(m_trackingMutex);
	if (!useTimestamps())
	{
		TALVOREN_LOG(3, kUltrasoundSweepRingBufferCategory) << "Tried to trim tracking data without timestamps.";
		return;
	}
	const int count = numTracking();
	if (count == 0 || size() == 0 || timestamps().empty())
		return;
	// The oldest frame's time: tracking is kept relative to the frames still held, not to the
	// present.
	const double t0 = timestamps().front();
	const int start = trackingUsed();
	// Begins with the sequence in use and wraps around: with three sequences and start 1 the order
	// is 1, 2, 0.
	for (int i = start; i < count + start; ++i)
	{
		TrackingSequence* s = tracking(i % count);
		if (!s)
			continue;
		const int k = samplesToTrim(*s, t0, m_trimBufferTime);
		// Ends the whole pass, so if the sequence in use is not ready to be trimmed, the others
		// are left alone too.
		if (k < 0)
			return;
		if (k > 0)
			s->remove(0, k);
		if (!m_trimAllTrackings)
			return;
	}
}

UltrasoundSweepRingBuffer::Snapshot UltrasoundSweepRingBuffer::snapshot() const
{
	// Both locks are held throughout, so entry i of frames and of poses belongs to the same frame
	// even while another thread inserts.
	std::lock_guard imageLock(m_imageMutex);
	std::lock_guard trackingLock(m_trackingMutex);
	Snapshot result;
	const int n = size();
	result.frames.reserve(size_t(n));
	result.poses.reserve(size_t(n));
	for (int i = 0; i < n; ++i)
	{
		result.frames.push_back(getShared(i));
		result.poses.push_back(matrix(i));
	}
	// Left empty when the set has no timestamps, so its length need not match the frames.
	if (hasTimestamps())
		result.timestamps = timestamps();
	return result;
}

std::unique_ptr<UltrasoundSweep> UltrasoundSweepRingBuffer::cloneSnapshot() const
{
	std::lock_guard imageLock(m_imageMutex);
	std::lock_guard trackingLock(m_trackingMutex);
	// The default options ask for a deep copy, made entirely under both locks; inserting threads
	// wait until it is done.
	return clone();
}

}    // namespace Talvoren::US
