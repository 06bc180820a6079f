#include "us/io/ConvertToSweep.h"

#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

std::unique_ptr<SharedImageSet> frames(int count, bool timestamps, double step = 1.0)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < count; ++i)
	{
		std::shared_ptr<MemImage> frame = MemImage::create(ImageDescriptor(PixelType::UByte, 4, 4));
		if (timestamps)
			set->add(std::make_shared<SharedImage>(frame), i * step);
		else
			set->add(frame);
	}
	set->setModality(Data::Ultrasound);
	return set;
}

std::unique_ptr<TrackingSequence> tracking(int count, bool timestamps, double first = 0.0)
{
	auto t = std::make_unique<TrackingSequence>();
	for (int i = 0; i < count; ++i)
	{
		Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
		m(0, 3) = i;
		// Shuffled times: the fit must sort them.
		if (timestamps)
			t->add(m, first + (i * 7) % count);
		else
			t->add(m);
	}
	return t;
}

}    // namespace

TEST(ConvertToSweep, FramesMapOntoTracking)
{
	struct Case
	{
		const char* name;
		int frames;
		bool frameTimes;
		int samples;
		bool sampleTimes;
		bool fit;
		int status;
	};
	const Case cases[] = {
		{"one to one", 10, false, 10, false, true, 0},
		{"fewer frames, no fit", 10, false, 12, true, false, 2},
		{"fewer frames, fit", 10, false, 12, true, true, 0},
		{"fit without tracking times", 10, false, 12, false, true, 2},
		{"timestamped frames, tracking without times", 3, true, 5, false, false, 2},
		{"too little tracking", 3, false, 1, false, false, 3},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto images = frames(c.frames, c.frameTimes);
		auto t = tracking(c.samples, c.sampleTimes);
		ConvertToSweep convert(images.get(), t.get());
		convert.fitImageSetToTracking = c.fit;
		convert.compute();
		EXPECT_EQ(convert.status(), c.status);
		auto sweep = convert.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_EQ(sweep != nullptr, c.status == 0);    // a failed run hands out nothing
		if (!sweep)
			continue;
		EXPECT_EQ(sweep->size(), c.frames);
		EXPECT_EQ(sweep->selection().size(), c.frames);
		if (c.samples == c.frames)
			EXPECT_DOUBLE_EQ(sweep->matrix(4)(0, 3), 4.0);
		else
		{
			ASSERT_TRUE(sweep->useTimestamps());
			EXPECT_DOUBLE_EQ(sweep->timestamp(0), 0.0);
			EXPECT_NEAR(sweep->timestamp(1), 11.0 / 9.0, 1e-12);
			EXPECT_NEAR(sweep->timestamp(9), 11.0, 1e-9);
		}
	}
}

TEST(ConvertToSweep, SourcesOffsetsAndEmptyInput)
{
	// Attached tracking of a tracked set, with the timestamp offset.
	TrackedSharedImageSet tracked;
	auto source = frames(3, true, 0.1);
	tracked.swapWithImageSet(*source);
	tracked.addTracking(tracking(3, true, 100.0));
	tracked.setUseTimestamps(true);
	{
		ConvertToSweep convert(&tracked);
		convert.offsetImageTimestampsToTrackingTime = true;
		convert.compute();
		ASSERT_EQ(convert.status(), 0);
		auto sweep = convert.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		EXPECT_NEAR(sweep->timestamp(2), 100.2, 1e-12);
	}
	// The explicit sequence wins over the attached one.
	auto explicitTracking = tracking(3, true, 7.0);
	{
		ConvertToSweep convert(&tracked, explicitTracking.get());
		convert.compute();
		auto sweep = convert.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		ASSERT_EQ(sweep->numTracking(), 1);
		EXPECT_DOUBLE_EQ(sweep->tracking()->timestamp(0), 7.0);
	}
	// Without tracking: built from the frames' own poses.
	auto plain = frames(4, false);
	{
		Log::CaptureSink log;
		ConvertToSweep convert(plain.get());
		convert.offsetImageTimestampsToTrackingTime = true;
		convert.compute();
		EXPECT_EQ(convert.status(), 0);
		EXPECT_TRUE(log.contains(Log::Warning, "No tracking attached creating default empty tracking"));
		EXPECT_TRUE(log.contains(Log::Warning, "Timestamp offset flag ignored."));
	}
	SharedImageSet empty;
	Log::CaptureSink log;
	ConvertToSweep convert(&empty);
	convert.compute();
	EXPECT_EQ(convert.status(), 3);
	EXPECT_TRUE(log.contains(Log::Error, "Unsuitable input: the algorithm expects at least one 2D image"));
	EXPECT_EQ(convert.takeOutput().size(), 0);

	// Compatibility.
	auto sweepInput = std::make_unique<UltrasoundSweep>();
	sweepInput->add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 4))));
	auto t = tracking(3, false);
	struct Case
	{
		const char* name;
		std::vector<Data*> data;
		bool expected;
	};
	const Case cases[] = {
		{"frames", {plain.get()}, true},
		{"frames and tracking", {plain.get(), t.get()}, true},
		{"two image sets", {plain.get(), source.get()}, false},
		{"three items", {plain.get(), t.get(), source.get()}, false},
		{"a sweep", {sweepInput.get()}, false},
	};
	for (const Case& c : cases)
	{
		DataList list;
		for (Data* d : c.data)
			list.add(d);
		EXPECT_EQ(ConvertToSweep::createCompatible(list), c.expected) << c.name;
	}
}
