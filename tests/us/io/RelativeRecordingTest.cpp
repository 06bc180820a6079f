// A recording of a probe tracked relative to a reference marker, put through
// what users do with recordings: merging, shifting the tracker's clock and
// reading its times in milliseconds. Every frame must stay paired with the
// reference sample taken at its own moment.

#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestSupport.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/io/MergeSweepsAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace Talvoren::US {
namespace {

std::unique_ptr<UltrasoundSweep> importRecording(const std::function<void(Properties&)>& settings = {})
{
	Properties p;
	p.setParam("location", Talvoren::Test::sampleFile("tracked-us/TransformInterpolationTest.igs.mha").string());
	if (settings)
		settings(p);
	FreehandUSFileIoAlgorithm import;
	import.configure(&p);
	import.compute();
	EXPECT_EQ(import.status(), Algorithm::Success);
	auto sweep = import.takeOutput().extractFirst<UltrasoundSweep>();
	if (sweep)
	{
		// The probe relative to the reference, recorded together, one sample a frame.
		EXPECT_EQ(sweep->tracking()->trackerID().name(), "ProbeToTrackerTransform");
		EXPECT_EQ(sweep->relativeTrackingIndex(), 1);
		EXPECT_TRUE(sweep->useTimestamps());
	}
	return sweep;
}

/// Largest distance between the frame origins of two sweeps' frames.
double largestShift(const UltrasoundSweep& a, int firstOfA, const UltrasoundSweep& b, const std::function<Eigen::Matrix4d(int)>& expected)
{
	double largest = 0.0;
	for (int i = 0; i < b.size(); ++i)
		largest = std::max(largest, (a.matrix(firstOfA + i).block<3, 1>(0, 3) - expected(i).block<3, 1>(0, 3)).norm());
	return largest;
}

TEST(RelativeRecordingSampleData, MergedRecordingsKeepEveryFrameOnItsReference)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/TransformInterpolationTest.igs.mha");
	auto first = importRecording();
	auto second = importRecording();
	ASSERT_TRUE(first && second);
	MergeSweepsAlgorithm merge({first.get(), second.get()});
	merge.compute();
	ASSERT_EQ(merge.status(), Algorithm::Success);
	auto merged = merge.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(merged);
	ASSERT_EQ(merged->size(), 2 * first->size());
	EXPECT_EQ(merged->relativeTrackingIndex(), 1);
	EXPECT_LT(largestShift(*merged, 0, *first, [&](int i) { return first->matrix(i); }), 1e-6);
	EXPECT_LT(largestShift(*merged, first->size(), *second, [&](int i) { return second->matrix(i); }), 1e-6);
}

TEST(RelativeRecordingSampleData, TemporalOffsetsAndMillisecondsMoveThePairsTogether)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/TransformInterpolationTest.igs.mha");
	auto plain = importRecording();
	ASSERT_TRUE(plain);
	const TrackingSequence& tracking = *plain->tracking();

	// The tracker's clock 50 ms ahead: each frame shows the pair of 50 ms earlier.
	const double offset = 0.05;
	auto shifted = importRecording([&](Properties& p) { p.setParam("temporal", offset); });
	ASSERT_TRUE(shifted);
	EXPECT_LT(largestShift(*shifted, 0, *plain, [&](int i) { return tracking.matrix(plain->timestamp(i) - offset); }), 1e-6);

	// The same times read as milliseconds: the frames stay where they were.
	auto milliseconds = importRecording([](Properties& p) { p.setParam("timestampsInMs", true); });
	ASSERT_TRUE(milliseconds);
	EXPECT_NEAR(milliseconds->timestamp(0) * 1000.0, plain->timestamp(0), 1e-6);
	EXPECT_LT(largestShift(*milliseconds, 0, *plain, [&](int i) { return plain->matrix(i); }), 1e-6);
}

}    // namespace
}    // namespace Talvoren::US
