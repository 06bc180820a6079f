/*
 * Tests a bounded buffer of ultrasound frames that is filled either with a pose matrix per frame
 * or with timestamps against separately added tracking samples. Helpers build a buffer for either
 * mode, and frames are recognised by the number stored in their pixels. Many tests put the same
 * number into the x translation of the pose, so a frame that loses its own pose is noticed.
 * Refused calls report through the log, which a capture sink must be in place to record
 * beforehand. The last two tests run the same paths from several threads.
 */
#include "us/sweep/UltrasoundSweepRingBuffer.h"

#include "SweepTestSupport.h"
#include "sdk/core/Log.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FrameGeometryMetadata.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

/// A buffer tracked by index, ready for `insert(image, matrix)`.
std::unique_ptr<UltrasoundSweepRingBuffer> matrixBuffer(int size)
{
	auto buffer = std::make_unique<UltrasoundSweepRingBuffer>(size);
	buffer->addTracking(std::make_unique<TrackingSequence>());
	return buffer;
}

/// A buffer that samples its tracking at the frames' timestamps.
std::unique_ptr<UltrasoundSweepRingBuffer> timestampBuffer(int size, int sequences = 1)
{
	// Zero sequences is a valid request too; it gives a timestamped buffer without tracking, which
	// the index messages are tested with.
	auto buffer = std::make_unique<UltrasoundSweepRingBuffer>(size);
	for (int i = 0; i < sequences; ++i)
		buffer->addTracking(std::make_unique<TrackingSequence>());
	buffer->setUseTimestamps(true);
	return buffer;
}

// Lists the frame numbers in index order, which for this buffer runs from oldest to newest.
std::vector<uint32_t> tags(const UltrasoundSweepRingBuffer& buffer)
{
	std::vector<uint32_t> result;
	for (int i = 0; i < buffer.size(); ++i)
		result.push_back(frameTag(*buffer.get(i)));
	return result;
}

}    // namespace

TEST(UltrasoundSweepRingBuffer, RefusesSizesBelowOne)
{
	for (int n : {0, -3})
	{
		try
		{
			UltrasoundSweepRingBuffer buffer(n);
			// Reached only if the constructor did not throw, since the exception would skip this
			// line.
			ADD_FAILURE() << "size " << n << " was accepted";
		}
		catch (const std::invalid_argument& e)
		{
			EXPECT_EQ(std::string(e.what()), "UltrasoundSweepRingBuffer: Tried to set ring buffer size to " +
												 std::to_string(n) + ". Buffer size must be larger than 0.");
		}
	}
	UltrasoundSweepRingBuffer defaults;
	EXPECT_EQ(defaults.bufferSize(), 50);

	// Unlike the constructor, the setters do not throw on a bad value: they log at level 3 and
	// keep the previous setting.
	Log::CaptureSink log;
	defaults.setBufferSize(0);
	defaults.setTrimBufferTime(0.0);
	defaults.setTrimBufferTime(-1.0);
	EXPECT_EQ(defaults.bufferSize(), 50);
	EXPECT_DOUBLE_EQ(defaults.trimBufferTime(), 5.0);
	EXPECT_TRUE(log.contains(3, "Tried to set ring buffer size to 0. Buffer size must be larger than 0."));
	EXPECT_TRUE(log.contains(3, "Tried to set trim buffer time to 0. Trim buffer time must be greater than 0."));
	EXPECT_TRUE(log.contains(3, "Tried to set trim buffer time to -1. Trim buffer time must be greater than 0."));
}

TEST(UltrasoundSweepRingBuffer, KeepsNewestFramesWithTheirPoses)
{
	Log::CaptureSink log;
	auto buffer = matrixBuffer(3);
	// Five frames go into three places, so frames 0 and 1 are dropped and 2, 3 and 4 remain.
	for (uint32_t i = 0; i < 5; ++i)
		buffer->insert(makeFrame(4, 4, i), translationMatrix(i, 0, 0));

	EXPECT_EQ(tags(*buffer), (std::vector<uint32_t>{2, 3, 4}));
	// The poses of dropped frames leave with them: frame i still has pose i.
	ASSERT_EQ(buffer->tracking()->size(), 3);
	for (int i = 0; i < 3; ++i)
		EXPECT_DOUBLE_EQ(buffer->matrix(i)(0, 3), double(frameTag(*buffer->get(i))));
	// Dropping one old frame per insertion is the normal course and must not raise the warning
	// meant for surplus frames.
	EXPECT_FALSE(log.contains(1, "Buffer size has exceeded the limit!"));
	EXPECT_FALSE(log.contains(1, "Tracking size"));

	// Shrinking takes effect at once, without waiting for an insertion: frames 2 and 3 go with
	// their poses and the newest stays.
	buffer->setBufferSize(1);
	EXPECT_EQ(tags(*buffer), (std::vector<uint32_t>{4}));
	ASSERT_EQ(buffer->tracking()->size(), 1);
	EXPECT_DOUBLE_EQ(buffer->matrix(0)(0, 3), 4.0);
}

TEST(UltrasoundSweepRingBuffer, SizeOneReplacesInPlaceAndKeepsSelection)
{
	auto buffer = matrixBuffer(1);
	buffer->insert(makeFrame(4, 4, 10), translationMatrix(10, 0, 0));
	// With one place, each insertion swaps the content of index 0, so a selection of that index
	// must outlive the swap.
	buffer->setSelection(Selection({0}, 0));
	for (uint32_t i = 11; i < 14; ++i)
		buffer->insert(makeFrame(4, 4, i), translationMatrix(i, 0, 0));
	EXPECT_EQ(tags(*buffer), (std::vector<uint32_t>{13}));
	EXPECT_EQ(buffer->selection(), Selection({0}, 0));
	ASSERT_EQ(buffer->tracking()->size(), 1);
	EXPECT_DOUBLE_EQ(buffer->matrix(0)(0, 3), 13.0);
}

TEST(UltrasoundSweepRingBuffer, SurplusFramesAddedThroughTheBaseGoAtOnce)
{
	auto buffer = matrixBuffer(2);
	for (uint32_t i = 0; i < 5; ++i)
	{
		// Adding this way does not hold the buffer to its size, so five frames pile up in a buffer
		// for two. Each pose is added by hand to keep index i paired with frame i.
		buffer->add(makeFrame(4, 4, i));
		buffer->tracking()->add(translationMatrix(i, 0, 0));
	}
	Log::CaptureSink log;
	// One insertion clears the whole surplus: of six frames, 0 to 3 go and 4 and 5 stay, with
	// matching poses.
	buffer->insert(makeFrame(4, 4, 5), translationMatrix(5, 0, 0));
	EXPECT_TRUE(log.contains(1, "Buffer size has exceeded the limit!"));
	EXPECT_EQ(tags(*buffer), (std::vector<uint32_t>{4, 5}));
	EXPECT_DOUBLE_EQ(buffer->matrix(0)(0, 3), 4.0);
	EXPECT_DOUBLE_EQ(buffer->matrix(1)(0, 3), 5.0);
}

TEST(UltrasoundSweepRingBuffer, RefusedInsertionsChangeNothing)
{
	struct Case
	{
		const char* name;
		// Each case builds its own buffer, so a refused call cannot influence the next case.
		std::function<std::unique_ptr<UltrasoundSweepRingBuffer>()> make;
		std::function<void(UltrasoundSweepRingBuffer&)> call;
		int level;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"matrix insert with timestamps", [] { return timestampBuffer(3); },
		 [](auto& b) { b.insert(makeFrame(4, 4), Eigen::Matrix4d::Identity()); }, 3,
		 "Method insert(SharedImage* img, const mat4& m) cannot be used when useTimestamps flag is set. Use the insert "
		 "method with timestamp or set the useTimestamps flag to false."},
		{"matrix insert without tracking", [] { return std::make_unique<UltrasoundSweepRingBuffer>(3); },
		 [](auto& b) { b.insert(makeFrame(4, 4), Eigen::Matrix4d::Identity()); }, 3,
		 "Method insert(SharedImage* img, const mat4& m) cannot be used when there is no tracking. Use the insert "
		 "method with timestamp or add at least one tracking sequence."},
		{"timestamp insert without timestamps", [] { return matrixBuffer(3); },
		 [](auto& b) { b.insert(makeFrame(4, 4), 1.0); }, 3,
		 "Method insert(SharedImage* img, double time) cannot be used when tracking's timestamp synchronization is not "
		 "active. Use the insert method with tracking matrix or set the useTimestamps flag to true."},
		{"null image with matrix", [] { return matrixBuffer(3); },
		 [](auto& b) { b.insert(nullptr, Eigen::Matrix4d::Identity()); }, 1,
		 "Method insert(SharedImage* img, const mat4& m) was called with an empty image pointer."},
		{"null image with timestamp", [] { return timestampBuffer(3); }, [](auto& b) { b.insert(nullptr, 1.0); }, 1,
		 "Method insert(SharedImage* img, double time) was called with an empty image pointer."},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto buffer = c.make();
		int inserted = 0;
		// Connected before the call, so that a signal sent for a refused frame would be counted.
		buffer->frameInserted.connect([&] { ++inserted; });
		Log::CaptureSink log;
		c.call(*buffer);
		EXPECT_EQ(buffer->size(), 0);
		EXPECT_EQ(inserted, 0);
		// Using the wrong insert for the mode is logged at level 3, a null image at level 1.
		EXPECT_TRUE(log.contains(c.level, c.message));
	}
}

TEST(UltrasoundSweepRingBuffer, FirstFrameAnnouncesTheGeometryOnce)
{
	auto buffer = matrixBuffer(2);
	int geometrySignals = 0;
	int inserted = 0;
	buffer->geometryChanged.connect([&](const UltrasoundSweep* s) {
		EXPECT_EQ(s, buffer.get());
		++geometrySignals;
	});
	buffer->frameInserted.connect([&] { ++inserted; });
	// Four insertions into two places also cover dropping: from the third on old frames leave, yet
	// the geometry is not announced again.
	for (uint32_t i = 0; i < 4; ++i)
		buffer->insert(makeFrame(4, 4, i), Eigen::Matrix4d::Identity());
	EXPECT_EQ(inserted, 4);
	EXPECT_EQ(geometrySignals, 1);
}

TEST(UltrasoundSweepRingBuffer, SlotsRunWithoutTheLocks)
{
	// A slot that waits for a reader on another thread would dead-lock if the
	// buffer still held its locks while emitting.
	auto buffer = matrixBuffer(4);
	// No size can be -1, so this value remains only if the slot never got its result.
	int seenByReader = -1;
	buffer->frameInserted.connect([&] {
		// The snapshot is taken on another thread because a recursive lock would let the inserting
		// thread through and hide the problem.
		auto reader = std::async(std::launch::async, [&] { return int(buffer->snapshot().frames.size()); });
		ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
		seenByReader = reader.get();
	});
	buffer->insert(makeFrame(4, 4, 1), Eigen::Matrix4d::Identity());
	EXPECT_EQ(seenByReader, 1);
}

TEST(UltrasoundSweepRingBuffer, TrimsTrackingFarBehindTheOldestFrame)
{
	struct Case
	{
		const char* name;
		double firstSample;          // samples every 1.0 from here up to 110
		std::vector<double> frames;  // frame timestamps (the first is the oldest)
		bool trimAll;
		double expectedFirstInUse;
		double expectedFirstOther;
	};
	// Tracking is cut to one window T before the oldest frame, but only once it reaches back more
	// than two. From 80 the reach is 100 - 80 = 20, above 10, so samples before 95 go; from 91 it
	// is 9, so nothing goes.
	const std::vector<Case> cases = {
		// 31 samples 80 ... 110, oldest frame at 100, T = 5: 15 samples go.
		{"worked example", 80, {100, 101}, true, 95, 95},
		{"less than twice the window", 91, {100}, true, 91, 91},
		{"only the sequence in use", 80, {100}, false, 95, 80},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto buffer = timestampBuffer(10, 2);
		// Without this, the insertions below could trim already and the explicit call would not be
		// what is tested.
		buffer->setAutoTrim(false);
		buffer->setTrimAllTrackings(c.trimAll);
		// Both sequences get identical samples, so a difference after trimming can come only from
		// the trimAll setting. Whole-number steps are exact in a double, so the sample at 110 is
		// included.
		for (int s = 0; s < 2; ++s)
			for (double t = c.firstSample; t <= 110.0; t += 1.0)
				buffer->addTrackingMatrix(translationMatrix(t, 0, 0), t, 1.0, 0, s);
		for (double t : c.frames)
			buffer->insert(makeFrame(4, 4, uint32_t(t)), t);
		buffer->trimTrackingData();
		EXPECT_DOUBLE_EQ(buffer->tracking(0)->timestamp(0), c.expectedFirstInUse);
		EXPECT_DOUBLE_EQ(buffer->tracking(1)->timestamp(0), c.expectedFirstOther);
		// Trimming works from the old end only; the newest sample stays.
		EXPECT_DOUBLE_EQ(buffer->tracking(0)->timestamp(buffer->tracking(0)->size() - 1), 110.0);
	}
}

TEST(UltrasoundSweepRingBuffer, TrimmingCopesWithEmptyAndInstantTracking)
{
	auto buffer = timestampBuffer(10, 3);
	// Sequence 0 is empty, sequence 1 has all samples at one instant long
	// before the frames, sequence 2 a single sample.
	for (int i = 0; i < 5; ++i)
		buffer->addTrackingMatrix(Eigen::Matrix4d::Identity(), 50.0, 1.0, 0, 1);
	buffer->addTrackingMatrix(Eigen::Matrix4d::Identity(), 60.0, 1.0, 0, 2);
	// With the default window of 5, samples before 90 are beyond twice the window, which covers
	// everything in sequences 1 and 2. A sequence that has samples still keeps one, so five become
	// one and the single one stays.
	buffer->insert(makeFrame(4, 4), 100.0);    // auto-trim runs here
	EXPECT_EQ(buffer->tracking(0)->size(), 0);
	EXPECT_EQ(buffer->tracking(1)->size(), 1);
	EXPECT_EQ(buffer->tracking(2)->size(), 1);

	Log::CaptureSink log;
	auto untimed = matrixBuffer(2);
	untimed->trimTrackingData();
	EXPECT_TRUE(log.contains(3, "Tried to trim tracking data without timestamps."));
}

TEST(UltrasoundSweepRingBuffer, ReadsTrackingBySequenceIndex)
{
	auto buffer = timestampBuffer(4);
	Log::CaptureSink log;
	// The sequence exists but is empty: the result is empty and, as the count of entries further
	// down shows, nothing is logged at level 3.
	EXPECT_FALSE(buffer->lastTrackingMatrix().has_value());
	buffer->addTrackingMatrix(translationMatrix(1, 0, 0), 1.0, 0.5);
	buffer->addTrackingMatrix(translationMatrix(3, 0, 0), 3.0, 1.0);
	EXPECT_DOUBLE_EQ((*buffer->lastTrackingMatrix())(0, 3), 3.0);
	double quality = -1.0;
	// Time 2.0 lies halfway between the samples at 1.0 and 3.0, so the interpolated x is halfway
	// between 1 and 3.
	auto m = buffer->trackingMatrix(2.0, -1, &quality);
	ASSERT_TRUE(m.has_value());
	EXPECT_NEAR((*m)(0, 3), 2.0, 1e-12);
	EXPECT_GE(quality, 0.5);

	EXPECT_FALSE(buffer->trackingMatrix(2.0, 7).has_value());
	buffer->addTrackingMatrix(Eigen::Matrix4d::Identity(), 4.0, 1.0, 0, 7);
	// One entry for each of the two calls with index 7, the read and the add.
	EXPECT_EQ(log.entries(3, "UltrasoundSweepRingBuffer").size(), 2u);
	EXPECT_TRUE(log.contains(3, "No tracking sequence for index 7"));

	// "The sequence in use" (-1) is named by the index it stands for.
	timestampBuffer(4, 0)->addTrackingMatrix(Eigen::Matrix4d::Identity(), 4.0, 1.0);
	timestampBuffer(4, 0)->lastTrackingMatrix();
	timestampBuffer(4, 0)->trackingMatrix(1.0);
	// The three calls on buffers without tracking add one entry each to the two from before.
	EXPECT_EQ(log.entries(3, "UltrasoundSweepRingBuffer").size(), 5u);
	EXPECT_FALSE(log.contains(3, "index -1"));
	EXPECT_TRUE(log.contains(3, "No tracking sequence for index 0"));
}

TEST(UltrasoundSweepRingBuffer, CloneIsAPlainSweep)
{
	auto buffer = matrixBuffer(3);
	for (uint32_t i = 0; i < 4; ++i)
		buffer->insert(makeFrame(4, 4, i), translationMatrix(i, 0, 0));
	auto copy = buffer->cloneSnapshot();
	// Through a reference to the base class, typeid reports the dynamic type of the copy, which
	// must not be the ring buffer.
	const SharedImageSet& copied = *copy;
	EXPECT_EQ(typeid(copied), typeid(UltrasoundSweep));
	ASSERT_EQ(copy->size(), 3);
	// Of frames 0 to 3 the first was dropped, so index 2 holds frame 3.
	EXPECT_DOUBLE_EQ(copy->matrix(2)(0, 3), 3.0);
	const auto plain = buffer->clone();
	const SharedImageSet& plainCopy = *plain;
	EXPECT_EQ(typeid(plainCopy), typeid(UltrasoundSweep));
}

// A producer thread fills the buffer while a reader takes snapshots: every
// snapshot holds consecutive frames in order, each with its own pose, and the
// buffer ends with the newest frames.
TEST(UltrasoundSweepRingBuffer, ConcurrentFillingKeepsFramesAndPosesTogether)
{
	constexpr uint32_t total = 10000;
	// Size 1 covers replacement in place, the larger sizes the dropping of the oldest frame.
	for (int size : {1, 7, 50})
	{
		SCOPED_TRACE(size);
		auto buffer = matrixBuffer(size);
		std::atomic<bool> done{false};
		// Atomic because the slot counts on the producer thread while the total is read on this
		// one.
		std::atomic<int> inserted{0};
		buffer->frameInserted.connect([&] { ++inserted; });

		std::thread producer([&] {
			// The fill is the frame number modulo 256, so frame 300 is filled with 44. It marks
			// the pixels behind the four tag bytes.
			for (uint32_t i = 0; i < total; ++i)
				buffer->insert(makeFrame(8, 8, i, uint8_t(i)), translationMatrix(double(i), 0, 0));
			done = true;
		});

		int snapshots = 0;
		bool consistent = true;
		// The second condition guarantees at least one snapshot even if the producer finishes
		// before the loop starts.
		while (!done || snapshots == 0)
		{
			auto snap = buffer->snapshot();
			++snapshots;
			// While the buffer is filling, a snapshot may be smaller than the capacity but never
			// larger, and it needs one pose per frame.
			if (snap.frames.size() != snap.poses.size() || snap.frames.size() > size_t(size))
				consistent = false;
			for (size_t k = 0; k < snap.frames.size() && consistent; ++k)
			{
				const uint32_t tag = frameTag(*snap.frames[k]);
				const auto* pixels = static_cast<const uint8_t*>(snap.frames[k]->mem()->data());
				// Pixel 63 is the last of the 8 x 8 frame, so a match shows that the end of the
				// image belongs to the same frame as its tag.
				if (snap.poses[k](0, 3) != double(tag) || pixels[63] != uint8_t(tag))
					consistent = false;
				// Neighbours must differ by exactly one; a gap or a repeat means the snapshot
				// caught the buffer in the middle of a change.
				if (k > 0 && tag != frameTag(*snap.frames[k - 1]) + 1)
					consistent = false;
			}
		}
		producer.join();
		EXPECT_TRUE(consistent);
		EXPECT_EQ(inserted.load(), int(total));

		auto last = buffer->snapshot();
		ASSERT_EQ(last.frames.size(), size_t(size));
		for (int k = 0; k < size; ++k)
		{
			// With size 7 the frames left are 9993 to 9999.
			EXPECT_EQ(frameTag(*last.frames[size_t(k)]), total - uint32_t(size) + uint32_t(k));
			EXPECT_DOUBLE_EQ(last.poses[size_t(k)](0, 3), double(total - uint32_t(size) + uint32_t(k)));
		}
		EXPECT_EQ(buffer->tracking()->size(), size);
	}
}

// Frames with timestamps from one thread, tracking from another: the frames
// keep their timestamps in order and the tracking stays trimmed.
TEST(UltrasoundSweepRingBuffer, ConcurrentTimestampedFramesAndTracking)
{
	auto buffer = timestampBuffer(20);
	// A window of 0.5 is short against the roughly 40 time units covered, so trimming has work to
	// do during the run.
	buffer->setTrimBufferTime(0.5);
	std::atomic<bool> stop{false};
	std::thread tracker([&] {
		for (int i = 0; i < 4000; ++i)
			buffer->addTrackingMatrix(translationMatrix(i * 0.01, 0, 0), i * 0.01);
	});
	std::thread reader([&] {
		while (!stop)
		{
			auto snap = buffer->snapshot();
			// Strictly increasing, so a duplicated timestamp fails as well as a swapped one.
			for (size_t k = 1; k < snap.timestamps.size(); ++k)
				ASSERT_LT(snap.timestamps[k - 1], snap.timestamps[k]);
		}
	});
	for (int i = 0; i < 2000; ++i)
		buffer->insert(makeFrame(4, 4, uint32_t(i)), i * 0.02);
	// The reader loops until told to stop, so the flag must be set before it is joined; both
	// threads must end before the buffer they use goes away.
	tracker.join();
	stop = true;
	reader.join();
	EXPECT_EQ(buffer->size(), 20);
	// Of 2000 frames the last 20 remain, so the oldest is number 1980, at time 39.6.
	EXPECT_DOUBLE_EQ(buffer->timestamp(0), 1980 * 0.02);
	// The tracker may have added samples after the trim of the last insertion, so one more is
	// needed before checking the limit.
	buffer->trimTrackingData();
	// No more than twice the window behind the oldest frame survives a trim.
	EXPECT_GE(buffer->tracking()->timestamp(0), buffer->timestamp(0) - 2 * 0.5 - 1e-9);
}
