#pragma once

#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Core>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace Talvoren {
class SharedImage;
}

namespace Talvoren::US {

/// A sweep for live streams that keeps only its newest frames.
///
/// Acquisition code may push frames (and tracking samples) from a thread of
/// its own. Two recursive locks guard the buffer: the image lock (frames,
/// timestamps, selection) and the tracking lock (tracking sequences); whenever
/// both are held the image lock is taken first. Readers on other threads must
/// go through `snapshot()` or `cloneSnapshot()`: the inherited sweep interface
/// is not guarded. `frameInserted` and the geometry announcement of the first
/// frame are emitted after both locks are released, on the inserting thread;
/// the set's own change signals (frames, tracking) fire where the change
/// happens, under the locks, and their slots must not wait for other threads.
///
/// Frames are inserted either with a tracking matrix (when the set does not use
/// timestamps; the matrix becomes the frame's sample in the tracking in use and
/// leaves with it) or with a timestamp (tracking then arrives separately through
/// `addTrackingMatrix` and is trimmed to a window behind the oldest frame).
class UltrasoundSweepRingBuffer : public UltrasoundSweep
{
public:
	/// Throws std::invalid_argument when `bufferSize` is below 1.
	explicit UltrasoundSweepRingBuffer(int bufferSize = 50);
	~UltrasoundSweepRingBuffer() override;

	/// Frames with their poses and timestamps, taken consistently at one moment.
	struct Snapshot
	{
		std::vector<std::shared_ptr<SharedImage>> frames;
		std::vector<Eigen::Matrix4d> poses;    ///< world matrix of each frame
		std::vector<double> timestamps;    ///< empty when the frames carry none
	};

	virtual void insert(std::shared_ptr<SharedImage> image, const Eigen::Matrix4d& matrix);
	virtual void insert(std::shared_ptr<SharedImage> image, double timestamp);
	virtual void setBufferSize(int size);
	virtual int bufferSize() const;

	void setAutoTrim(bool autoTrim) { m_autoTrim = autoTrim; }
	bool autoTrim() const { return m_autoTrim; }
	void setTrimAllTrackings(bool all) { m_trimAllTrackings = all; }
	bool trimAllTrackings() const { return m_trimAllTrackings; }
	/// Length of tracking kept before the oldest frame; must be greater than 0.
	void setTrimBufferTime(double time);
	double trimBufferTime() const { return m_trimBufferTime; }

	/// Appends a tracking sample to a sequence (negative index: the one in use).
	void addTrackingMatrix(const Eigen::Matrix4d& matrix, double timestamp, double quality = 1.0, int flags = 0,
						   int trackingIndex = -1);
	std::optional<Eigen::Matrix4d> lastTrackingMatrix(int trackingIndex = -1) const;
	std::optional<Eigen::Matrix4d> trackingMatrix(double time, int trackingIndex = -1, double* quality = nullptr) const;

	/// Drops tracking samples far behind the oldest frame (timestamp mode only).
	void trimTrackingData();

	/// The current frames and their poses, consistent with each other even
	/// while another thread inserts.
	Snapshot snapshot() const;
	/// A plain sweep copied under the buffer's locks.
	std::unique_ptr<UltrasoundSweep> cloneSnapshot() const;

	SignalImpl<> frameInserted;

protected:
	void addImageToBuffer(std::shared_ptr<SharedImage> image);

private:
	/// Removes the `count` oldest frames and, on the matrix path, their
	/// tracking samples. Both locks must be held.
	void dropOldestFrames(int count);
	/// Announces the geometry again after the first frame arrived.
	void announceFirstFrame();

	mutable std::recursive_mutex m_imageMutex;
	mutable std::recursive_mutex m_trackingMutex;
	// Settings may be changed from any thread without the locks.
	std::atomic<int> m_bufferSize;
	std::atomic<bool> m_autoTrim{true};
	std::atomic<bool> m_trimAllTrackings{true};
	std::atomic<double> m_trimBufferTime{5.0};
};

}    // namespace Talvoren::US
