/*
 * Merges small synthetic sweeps and checks how frames, times and poses line up in the result. Each
 * pose is a shift along x whose length follows from the sweep's first time, the frame and the
 * sequence, so one matrix entry tells where a sample came from. The merge works on pointers to
 * sweeps the tests own, which must outlive it, and takeOutput() hands the result over once. Inputs
 * are refused at two places: the factory looks at kind, number and tracking, compute() at the
 * image sizes.
 */
#include "us/io/MergeSweepsAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// A pure translation, so the entry (0, 3) can be read back as the label of a sample.
Eigen::Matrix4d shift(double x)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 3) = x;
	return m;
}

/// A sweep of `count` frames with timestamps first, first + 1, ... (or none),
/// tracked by `sequences` sequences of one sample per frame.
std::unique_ptr<UltrasoundSweep> mergeSweepsAlgorithmMakeSweep(int count, double first, bool timestamps, int sequences = 1, int height = 8)
{
	// Sample i of sequence s is shifted by first + i + s: with first 50, the second frame reads 51
	// in sequence 0 and 52 in sequence 1. Without timestamps, samples and frames belong together
	// by index alone, so their numbers must agree.
	auto sweep = std::make_unique<UltrasoundSweep>();
	for (int i = 0; i < count; ++i)
	{
		std::shared_ptr<MemImage> frame = MemImage::create(ImageDescriptor(PixelType::UByte, 8, height));
		if (timestamps)
			sweep->add(std::make_shared<SharedImage>(frame), first + i);
		else
			sweep->add(frame);
	}
	for (int s = 0; s < sequences; ++s)
	{
		auto t = std::make_unique<TrackingSequence>();
		for (int i = 0; i < count; ++i)
			if (timestamps)
				t->add(shift(first + i + s), first + i, 0.5);
			else
				t->add(shift(first + i + s));
		sweep->addTracking(std::move(t));
	}
	sweep->setUseTimestamps(timestamps);
	return sweep;
}

}    // namespace

TEST(MergeSweepsAlgorithm, TimestampedSweepsContinueOneTimeAxis)
{
	auto a = mergeSweepsAlgorithmMakeSweep(10, 0.0, true);
	auto b = mergeSweepsAlgorithmMakeSweep(5, 100.0, true);
	// Times 0 to 9 are followed by 100 to 104. The second sweep moves by -90, so its first frame
	// lands on 10, one step after the last frame of the first.
	MergeSweepsAlgorithm merge({a.get(), b.get()});
	merge.compute();
	ASSERT_EQ(merge.status(), Algorithm::Success);
	auto out = merge.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(out);
	ASSERT_EQ(out->size(), 15);
	for (int i = 0; i < 15; ++i)
		EXPECT_DOUBLE_EQ(out->timestamp(i), i);
	ASSERT_EQ(out->numTracking(), 1);
	const TrackingSequence& t = *out->tracking();
	ASSERT_EQ(t.size(), 15);
	EXPECT_DOUBLE_EQ(t.timestamp(10), 10.0);    // 100 shifted by -90
	// Only the time is shifted; the pose keeps the value it was recorded with.
	EXPECT_DOUBLE_EQ(t.rawMatrix(10)(0, 3), 100.0);
	EXPECT_TRUE(out->useTimestamps());
	EXPECT_EQ(out->selection().size(), 15);
	EXPECT_EQ(merge.takeOutput().size(), 0);
}

TEST(MergeSweepsAlgorithm, OtherLayoutsGetOnePosePerFrame)
{
	struct Case
	{
		const char* name;
		bool secondTimestamped;
		int secondSequences;
		bool expectTimestamps;
	};
	// When the tracking layouts differ, the sequences cannot simply be joined. The result has one
	// sequence with one sample a frame, paired by index, so useTimestamps() is false even where
	// the samples carry times.
	for (const Case c : {Case{"one without timestamps", false, 1, false}, Case{"different sequence counts", true, 2, true}})
	{
		SCOPED_TRACE(c.name);
		auto a = mergeSweepsAlgorithmMakeSweep(3, 0.0, true);
		auto b = mergeSweepsAlgorithmMakeSweep(2, 50.0, c.secondTimestamped, c.secondSequences);
		MergeSweepsAlgorithm merge({a.get(), b.get()});
		merge.compute();
		ASSERT_EQ(merge.status(), Algorithm::Success);
		auto out = merge.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(out);
		ASSERT_EQ(out->size(), 5);
		ASSERT_EQ(out->numTracking(), 1);
		EXPECT_FALSE(out->useTimestamps());
		const TrackingSequence& t = *out->tracking();
		ASSERT_EQ(t.size(), 5);
		EXPECT_EQ(t.hasTimestamps(), c.expectTimestamps);
		// Frame 3 is the first one of the second sweep. The value 50 shows that its first sequence
		// was used, as the other would give 51.
		EXPECT_DOUBLE_EQ(out->matrix(3)(0, 3), 50.0);
		if (c.expectTimestamps)
		{
			// The time 50 has moved to 3, right after the first sweep's 0, 1, 2.
			EXPECT_DOUBLE_EQ(t.timestamp(3), 3.0);
			EXPECT_DOUBLE_EQ(t.quality(3), 0.5);
		}
		else
			EXPECT_DOUBLE_EQ(out->timestamp(3), 0.0);
	}
}

TEST(MergeSweepsAlgorithm, RefusedInputs)
{
	auto a = mergeSweepsAlgorithmMakeSweep(3, 0.0, true);
	auto small = mergeSweepsAlgorithmMakeSweep(3, 0.0, true, 1, 6);
	Log::CaptureSink log;
	// Frames of 8 × 8 and 8 × 6 pixels. The factory accepts this same pair in the table below, so
	// compute() has to find the difference.
	MergeSweepsAlgorithm sizes({a.get(), small.get()});
	sizes.compute();
	EXPECT_EQ(sizes.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(log.contains(Log::Error, "Input images have different image sizes, cannot merge them!"));
	EXPECT_EQ(sizes.takeOutput().size(), 0);
	// A run that fails after one that worked hands out nothing either.
	{
		// The frames of an input are swapped for smaller ones between two runs. The first result
		// is not taken, so the failing run must discard it.
		auto other = mergeSweepsAlgorithmMakeSweep(2, 0.0, true);
		MergeSweepsAlgorithm again({a.get(), other.get()});
		again.compute();
		ASSERT_EQ(again.status(), Algorithm::Success);
		for (int i = 0; i < other->size(); ++i)
			other->get(i)->assign(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::UByte, 8, 6))));
		again.compute();
		EXPECT_EQ(again.status(), Algorithm::InvalidInput);
		EXPECT_EQ(again.takeOutput().size(), 0);
	}
	MergeSweepsAlgorithm none({});
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::IncompleteInput);

	auto untracked = mergeSweepsAlgorithmMakeSweep(3, 0.0, true, 0);
	auto mismatched = mergeSweepsAlgorithmMakeSweep(3, 0.0, false);
	// Leaves two samples for three frames. This matters because the sweep has no timestamps to
	// pair them by.
	mismatched->tracking()->remove(0);
	TrackingSequence notImage;
	struct Case
	{
		const char* name;
		std::vector<Data*> data;
		bool expected;
	};
	const Case cases[] = {
		{"two sweeps", {a.get(), small.get()}, true},
		{"a single set", {a.get()}, false},
		{"with a non-image item", {a.get(), small.get(), &notImage}, false},
		{"a set without tracking", {a.get(), untracked.get()}, false},
		{"samples by index do not match the frames", {a.get(), mismatched.get()}, false},
	};
	for (const Case& c : cases)
	{
		DataList list;
		for (Data* d : c.data)
			list.add(d);
		Algorithm* created = nullptr;
		EXPECT_EQ(MergeSweepsAlgorithm::createCompatible(list, &created), c.expected) << c.name;
		// On refusal the pointer stays null, which makes the delete below harmless; otherwise the
		// test owns the created algorithm.
		EXPECT_EQ(created != nullptr, c.expected) << c.name;
		delete created;
	}
}
