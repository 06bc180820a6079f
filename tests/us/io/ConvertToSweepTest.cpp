/*
 * Converts image sets and tracking into sweeps and checks which frames meet which tracking
 * samples, where the tracking comes from and what is carried over. Two helpers build the input:
 * frames makes tiny images, with or without times, and tracking makes poses whose x shift is their
 * index, so a pose reveals its sample. Tracking is looked for in a fixed order: the sequence
 * handed in, then a configured file, then sequences attached to the set, and failing these an
 * empty default. Each run is judged by its status, the sweep taken from the output and the log.
 */
#include "us/io/ConvertToSweep.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Frame i gets the time i * step, or none at all. The pixels play no part in these tests, so
// nothing fills them.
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

// Times run through first + (i * 7) % count. For 12 samples that is 0, 7, 2, 9, 4, 11 and so on,
// each value once. This needs a count that is not a multiple of 7, otherwise times repeat.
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
	// Status 2 means the frames could not be matched to the samples: the counts differ and either
	// the fit is off or the samples have no times to fit to. Status 3 means there is too little
	// tracking, here a single sample. Equal counts are paired by index and need no times.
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
		// Paired by index, frame 4 takes sample 4, whose x shift is 4.
		if (c.samples == c.frames)
			EXPECT_DOUBLE_EQ(sweep->matrix(4)(0, 3), 4.0);
		else
		{
			ASSERT_TRUE(sweep->useTimestamps());
			EXPECT_DOUBLE_EQ(sweep->timestamp(0), 0.0);
			// The fit spreads 10 frames evenly over the sorted tracking times 0 to 11, so frame i
			// lies at i * 11 / 9. Taking the last sample in storage order as the end would give 5
			// instead of 11.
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
	// Tracking starts at 100 while the frames run from 0 to 0.2, so the two clocks are far enough
	// apart to show whether the offset was applied.
	tracked.addTracking(tracking(3, true, 100.0));
	tracked.setUseTimestamps(true);
	{
		ConvertToSweep convert(&tracked);
		// The frames are shifted so that the first one meets the first tracking time: 0.2 becomes
		// 100.2.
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
		// The attached sequence is left out of the sweep altogether, not merely placed second.
		ASSERT_EQ(sweep->numTracking(), 1);
		EXPECT_DOUBLE_EQ(sweep->tracking()->timestamp(0), 7.0);
	}
	// Without tracking: built from the frames' own poses.
	auto plain = frames(4, false);
	{
		Log::CaptureSink log;
		ConvertToSweep convert(plain.get());
		// With no tracking there is no time to shift to, so the flag leads to a warning and the
		// conversion still succeeds.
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
	// With a frame in it the sweep is not turned down for being empty; it is refused because it
	// already is a sweep.
	sweepInput->add(std::shared_ptr<MemImage>(MemImage::create(ImageDescriptor(PixelType::UByte, 4, 4))));
	auto t = tracking(3, false);
	struct Case
	{
		const char* name;
		std::vector<Data*> data;
		bool expected;
	};
	// One image set is accepted, alone or with one tracking sequence. A second image set makes the
	// list unsuitable, with or without tracking beside it.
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

// The three sources start at different times, 7 for the explicit sequence, 50 for the file and 100
// for the attached one, so the first timestamp of the result names the source used.
TEST(ConvertToSweep, TrackingFileComesBetweenExplicitAndAttachedTracking)
{
	Talvoren::Test::TemporaryDirectory dir;
	const std::string file = (dir / "probe.txt").string();
	// Without this file the first case would quietly fall back to attached tracking, so a failed
	// save ends the test here.
	ASSERT_TRUE(TrackingSequenceIO::save(*tracking(3, true, 50.0), file));

	TrackedSharedImageSet tracked;
	auto source = frames(3, true, 0.1);
	tracked.swapWithImageSet(*source);
	tracked.addTracking(tracking(3, true, 100.0));
	tracked.setUseTimestamps(true);
	auto explicitTracking = tracking(3, true, 7.0);

	struct Case
	{
		const char* name;
		std::string file;
		TrackingSequence* explicitTracking;
		double firstTime;
		const char* note;
	};
	const Case cases[] = {
		{"the file wins over attached tracking", file, nullptr, 50.0, "Using tracking sequence which was loaded from file. All other sources will be ignored."},
		{"explicit tracking wins over the file", file, explicitTracking.get(), 7.0, "Tracking sequence is provided explicitly. All other sources will be ignored."},
		{"an unreadable file falls back to attached tracking", (dir / "absent.txt").string(), nullptr, 100.0, "Using tracking sequences attached to the image set"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Properties settings;
		settings.setParam("Tracking sequence file", c.file);
		ConvertToSweep convert(&tracked, c.explicitTracking);
		convert.configure(&settings);
		// Capturing starts after configure, so the messages checked below come from compute.
		Log::CaptureSink log;
		convert.compute();
		ASSERT_EQ(convert.status(), 0);
		EXPECT_FALSE(log.entries(Log::Diagnostic, "Convert to Sweep").empty());
		EXPECT_TRUE(log.contains(Log::Diagnostic, c.note));
		// The load error is expected exactly when the path is the absent one. The run still
		// succeeds, because attached tracking takes over.
		EXPECT_EQ(log.contains(Log::Error, "Could not load tracking from file " + (dir / "absent.txt").string()), c.file != file);
		auto sweep = convert.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		EXPECT_DOUBLE_EQ(sweep->tracking()->timestamp(0), c.firstTime);
	}
}

TEST(ConvertToSweep, OlderKeysConfigureTheReaderAsTheCurrentOnesDo)
{
	auto images = frames(2, false);
	Properties older;
	// Both older forms are set, a plain key and a block with a location, each with its own path.
	// The block's path wins.
	older.setParam("Tracking stream file", "/data/a.txt");
	older.addSubProperties("Tracking Stream")->setParam("location", "/data/b.txt");
	ConvertToSweep convert(images.get());
	convert.configure(&older);
	EXPECT_EQ(convert.trackingFile(), "/data/b.txt");

	Properties written;
	// Only the current names are written, so settings read from older keys are converted by
	// reading and writing them once.
	convert.configuration(&written);
	EXPECT_EQ(written.param<std::string>("Tracking sequence file", ""), "/data/b.txt");
	EXPECT_EQ(written.paramType("Tracking sequence file"), 10);
	EXPECT_EQ(written.paramAttribute("Tracking sequence file", "type"), "OpenFile");
	ASSERT_NE(written.subProperties("Tracking Sequence"), nullptr);
	EXPECT_FALSE(written.hasParam("Tracking stream file"));

	// A second converter must understand what the first one wrote, which closes the round trip.
	ConvertToSweep reread(images.get());
	reread.configure(&written);
	EXPECT_EQ(reread.trackingFile(), "/data/b.txt");

	// With a sequence handed in, no file is offered; without a reader, no block.
	auto t = tracking(2, false);
	// The sequence handed in takes precedence over a file, so a file setting would have no effect
	// and is left out of the configuration.
	ConvertToSweep withTracking(images.get(), t.get());
	Properties none;
	withTracking.configuration(&none);
	EXPECT_FALSE(none.hasParam("Tracking sequence file"));
	EXPECT_EQ(none.subProperties("Tracking Sequence"), nullptr);
}

TEST(ConvertToSweep, TheFramesGeometryIsKept)
{
	// The depth of 33 set through this helper serves as a marker that the fan in the sweep is the
	// one attached to the input.
	auto geometry = [](double depth) {
		auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
		g->setDepth(depth);
		g->setWidth(20.0);
		return g;
	};
	auto t = tracking(3, false);
	// The fan may be attached to the whole set or to its first frame; both must lead to the same
	// sweep.
	for (bool onElement : {false, true})
	{
		SCOPED_TRACE(onElement ? "on element 0" : "on the set");
		auto images = frames(3, false);
		auto component = std::make_unique<FrameGeometryMetadata>();
		component->setFrameGeometry(geometry(33.0));
		(onElement ? images->components(0) : images->components()).add(std::move(component));
		images->properties().setParam("probe", "L12");
		ConvertToSweep convert(images.get(), t.get());
		convert.compute();
		ASSERT_EQ(convert.status(), 0);
		auto sweep = convert.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		// The fan has to arrive in two places, as a component of the sweep and as the sweep's
		// active geometry, which is read two lines further down.
		const auto* kept = sweep->components().get<FrameGeometryMetadata>();
		ASSERT_TRUE(kept && kept->frameGeometry());
		EXPECT_DOUBLE_EQ(kept->frameGeometry()->depth(), 33.0);
		EXPECT_DOUBLE_EQ(sweep->frameGeometry().depth(), 33.0);
		EXPECT_EQ(sweep->properties().param<std::string>("probe", ""), "L12");
	}
}
