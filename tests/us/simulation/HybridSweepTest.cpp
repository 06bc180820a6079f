// Sweeps and slices of the hybrid simulation: what the simulated sweep takes
// over from the sweep it follows, and the order of what is handed over.
#include "tests/us/simulation/HybridSimulationFixture.h"

#include "sdk/core/Progress.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/simulation/UltrasoundSimulationHybrid.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Four frames give the selection, cancel and last-frame checks something to tell apart: a strict
// subset, a loop that stops halfway and a final pose that differs from the first.
constexpr int kFrames = 4;
constexpr int kWidth = 8;    // the lines and samples of small simulated frames
constexpr int kHeight = 64;

// Frames of 3 x 60 mm whose top edge lies on the top of the volume (y = -40),
// stepping along z through it.
Eigen::Matrix4d framePose(int i)
{
	// No rotation, so image x and y are world x and y. The centre lies at y = -10 and half of 60
	// mm reaches up to -40. Along z the frames sit at -0.75, -0.25, 0.25 and 0.75, symmetric about
	// 0.
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(0.0, -10.0, -0.75 + 0.5 * i);
	return pose;
}

// Times are 10.0, 10.1, 10.2 and 10.3. They start away from 0 so that a frame that lost its time
// cannot pass for frame 0.
double frameTime(int i) { return 10.0 + 0.1 * i; }

enum class Timestamps
{
	// Frames and poses carry times and the sweep is told to use them.
	Used,
	// The times are stored exactly as for Used, but the sweep is told not to use them.
	PresentUnused,
	// Neither the images nor the poses get a time, and no decoy sequence is added.
	Absent,
};

/// A sweep of black frames over the fat-over-bone volume with a linear
/// geometry in pixels. With timestamps, a second tracking sequence is the
/// one in use, so that its index must be carried over too.
std::unique_ptr<UltrasoundSweep> hybridSweepMakeSweep(Timestamps timestamps, std::optional<bool> topDown)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	const bool timed = timestamps != Timestamps::Absent;
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int i = 0; i < kFrames; ++i)
	{
		ImageDescriptor desc(UByte, kWidth, kHeight, 1, 1);
		// Pixels are 3 / 8 = 0.375 mm wide and 60 / 64 = 0.9375 mm deep. Together with the pixel
		// geometry below they give the 3 x 60 mm that the result is checked for.
		desc.setSpacing(Eigen::Vector3d(3.0 / kWidth, 60.0 / kHeight, 1.0), true);
		auto image = std::make_shared<SharedImage>(std::shared_ptr<MemImage>(MemImage::create(desc)));
		if (timed)
		{
			sweep->add(image, frameTime(i));
			tracking->add(framePose(i), frameTime(i));
		}
		else
		{
			sweep->add(image);
			tracking->add(framePose(i));
		}
	}
	if (timed)
	{
		// The decoy goes in first and takes the index before the probe's. Its single identity pose
		// matches none of the frame poses, so following the wrong sequence shows up in the pose
		// checks.
		auto decoy = std::make_unique<TrackingSequence>("decoy");
		decoy->add(Eigen::Matrix4d::Identity(), 0.0);
		sweep->addTracking(std::move(decoy));
	}
	// The index returned by adding the sequence is what selects it, so the right one is in use
	// with or without the decoy.
	sweep->setUseTracking(sweep->addTracking(std::move(tracking)));
	sweep->setUseTimestamps(timestamps == Timestamps::Used);
	// The geometry is given in pixels: 8 wide, 64 deep, with its origin at the middle of the top
	// edge. Column 3.5 is the centre of columns 0 to 7, and row -0.5 is the upper border of row 0.
	auto geometry = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	geometry->setOffset(Eigen::Vector2d((kWidth - 1) / 2.0, -0.5));
	geometry->setWidth(kWidth);
	geometry->setDepth(kHeight);
	sweep->setFrameGeometry(std::move(geometry));
	// An empty optional leaves the property unset, which is a different input from an explicit
	// false.
	if (topDown)
		sweep->properties().setParam("topDown", *topDown);
	return sweep;
}

/// Cancels its tasks once they reach a step.
class CancellingProgress : public Progress
{
public:
	// `step` is the first step count at which the task is cancelled; steps below it pass
	// untouched.
	explicit CancellingProgress(int step) : m_step(step) {}

protected:
	void onTaskProgress(const Task& task) override
	{
		// Uses >= rather than ==, so a task that reports in larger strides and jumps past the step
		// is still cancelled.
		if (task.currentStep() >= m_step)
			cancel();
	}

private:
	int m_step;
};

class HybridSweep : public Talvoren::Test::HybridSimulationTest
{
protected:
	void SetUp() override
	{
		// The base set-up may skip or fail the test, and a return from it does not end this
		// function. Without the check below, the volume would be built for a test that will not
		// run.
		HybridSimulationTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		m_volume = Talvoren::Test::fatOverBone();
	}

	/// A small, fast simulation of the volume along `sweep`.
	std::unique_ptr<UltrasoundSimulationHybrid> simulation(UltrasoundSweep* sweep)
	{
		// Volume and sweep are handed over as bare pointers; the fixture and the calling test go
		// on owning them.
		auto s = std::make_unique<UltrasoundSimulationHybrid>(m_volume.get(), sweep);
		Talvoren::Test::useSmallFrames(*s);
		return s;
	}

	// Stays null when SetUp returned early. Each test gets a fresh volume, as gtest builds a new
	// fixture object per test.
	std::unique_ptr<SharedImageSet> m_volume;
};

}    // namespace

TEST_F(HybridSweep, TimestampsTrackingSelectionGeometryAndTopDownCarryOver)
{
	// One row pairs an input sweep with what must come out. Tracking is copied whole only when
	// timestamps are in use; image times survive whenever they exist; an unset topDown comes out
	// as true.
	struct Case
	{
		const char* name;
		Timestamps timestamps;
		std::optional<bool> topDown;
		// What the result holds.
		bool copiesTracking;
		bool usesTimestamps;
		bool imageTimestamps;
		bool topDownResult;
	};
	const Case cases[] = {
	    {"timestamps used", Timestamps::Used, false, true, true, true, false},
	    {"timestamps present but unused", Timestamps::PresentUnused, true, false, false, true, true},
	    {"timestamps absent", Timestamps::Absent, std::nullopt, false, false, false, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The selection is given as 3, 1, yet frames come out as 1, 3: it names a set of frames
		// and not an order.
		auto input = hybridSweepMakeSweep(c.timestamps, c.topDown);
		// Only frames 1 and 3, in their order.
		input->setSelection(Selection({3, 1}));
		auto sim = simulation(input.get());
		sim->compute();
		ASSERT_EQ(sim->status(), Algorithm::Success);
		auto result = sim->takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(result);
		ASSERT_EQ(result->size(), 2);
		// Maps a result index to its input frame: result 0 comes from frame 1 at z = -0.25, result
		// 1 from frame 3 at z = 0.75.
		const int simulated[] = {1, 3};
		// The selection is renumbered for the shorter sweep. Carrying over the indices 1 and 3
		// would point past its two frames.
		EXPECT_EQ(result->selection().selectedIndices(), (std::vector<int>{0, 1}));

		EXPECT_EQ(result->useTimestamps(), c.usesTimestamps);
		EXPECT_EQ(result->hasTimestamps(), c.imageTimestamps);
		if (c.copiesTracking)
		{
			// All sequences are compared, the decoy included, because the used index only means
			// the same thing if the list keeps its order and length.
			ASSERT_EQ(result->numTracking(), input->numTracking());
			EXPECT_EQ(result->trackingUsed(), input->trackingUsed());
			for (int t = 0; t < input->numTracking(); ++t)
				EXPECT_TRUE(result->tracking(t)->equals(*input->tracking(t))) << t;
		}
		else
		{
			// Otherwise the result gets one unnamed sequence with a pose per simulated frame and
			// no times, even in the case where the images do keep theirs.
			ASSERT_EQ(result->numTracking(), 1);
			EXPECT_EQ(result->tracking(0)->name(), "");
			EXPECT_EQ(result->tracking(0)->size(), 2);
			EXPECT_FALSE(result->tracking(0)->hasTimestamps());
		}
		for (int k = 0; k < 2; ++k)
		{
			// A copied probe sequence still holds four poses beside two frames, so taking pose k
			// for frame k would fail here: pose 0 lies at z = -0.75, while result 0 must lie at
			// -0.25.
			EXPECT_TRUE(result->matrixToWorld(k).isApprox(input->matrixToWorld(simulated[k]), 1e-12)) << k;
			if (c.imageTimestamps)
			{
				EXPECT_DOUBLE_EQ(result->timestamp(k), frameTime(simulated[k])) << k;
			}
		}

		// The pixel geometry comes back in image coordinates: 8 x 0.375 = 3 mm wide and 64 x
		// 0.9375 = 60 mm deep.
		const FrameGeometry& geometry = result->frameGeometry();
		EXPECT_EQ(geometry.coordinateSystem(), CoordinateSystem::Image);
		ASSERT_TRUE(geometry.isLinear());
		EXPECT_NEAR(geometry.asLinear()->width(), 3.0, 1e-9);
		EXPECT_NEAR(geometry.depth(), 60.0, 1e-9);
		// The fallback is the opposite of the expected value, so a property that is missing
		// altogether fails instead of passing by default.
		EXPECT_EQ(result->properties().param<bool>("topDown", !c.topDownResult), c.topDownResult);
		// Each frame is an image of its own, in the frame's size.
		EXPECT_NE(result->get(0), result->get(1));
		EXPECT_EQ(result->get(0)->mem()->dimensions(), Eigen::Vector3i(kWidth, kHeight, 1));
	}
}

TEST_F(HybridSweep, BothFlipsMirrorTheRaysWhileTheTrackingKeepsThePoses)
{
	auto input = hybridSweepMakeSweep(Timestamps::Absent, std::nullopt);
	auto plain = simulation(input.get());
	plain->compute();
	ASSERT_EQ(plain->status(), Algorithm::Success);
	auto unflipped = plain->takeOutput().extractFirst<UltrasoundSweep>();

	auto flipped = simulation(input.get());
	// The first two switches mirror image x and y, as the mirrored pose expected below shows.
	flipped->setFlip(true, true, false, false);
	flipped->compute();
	ASSERT_EQ(flipped->status(), Algorithm::Success);
	auto result = flipped->takeOutput().extractFirst<UltrasoundSweep>();
	// Both sweeps are checked here, before the first use of either pointer.
	ASSERT_TRUE(result && unflipped);
	ASSERT_EQ(result->size(), kFrames);
	for (int k = 0; k < kFrames; ++k)
		EXPECT_TRUE(result->matrixToWorld(k).isApprox(framePose(k), 1e-12)) << k;
	// The rays of the last frame were built on the mirrored pose.
	const Eigen::Matrix4d mirrored = framePose(kFrames - 1) * Eigen::Vector4d(-1.0, -1.0, 1.0, 1.0).asDiagonal();
	// Multiplying from the right negates the x and y axes and leaves the translation alone, so the
	// frame turns about its own centre at y = -10. After compute(), slice() holds the last
	// simulated frame, hence kFrames - 1.
	EXPECT_TRUE(flipped->slice().matrix().isApprox(mirrored, 1e-12));
	EXPECT_TRUE(plain->slice().matrix().isApprox(framePose(kFrames - 1), 1e-12));
	// Mirrored in depth the probe looks up from the middle of the bone, so
	// the frame is not the one looking down onto it.
	const auto* a = static_cast<const std::uint8_t*>(unflipped->get(0)->mem()->data());
	const auto* b = static_cast<const std::uint8_t*>(result->get(0)->mem()->data());
	// Compares the 8 x 64 = 512 bytes of frame 0; a single different pixel is enough.
	EXPECT_FALSE(std::equal(a, a + kWidth * kHeight, b));
}

TEST_F(HybridSweep, ACancelledTaskEndsTheLoopWithTheFramesSimulatedSoFar)
{
	auto input = hybridSweepMakeSweep(Timestamps::Used, std::nullopt);
	auto sim = simulation(input.get());
	// The cancel comes when step 2 is reported. Frames 0 and 1 are done by then and frame 2 is not
	// added.
	CancellingProgress progress(2);
	sim->setProgress(&progress);
	sim->compute();
	// Cancelling the task is not a failure: the status stays Success and the partial sweep can be
	// taken like a full one, here with the times 10.0 and 10.1.
	ASSERT_EQ(sim->status(), Algorithm::Success);
	auto result = sim->takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(result);
	ASSERT_EQ(result->size(), 2);
	for (int k = 0; k < 2; ++k)
		EXPECT_DOUBLE_EQ(result->timestamp(k), frameTime(k));
}

TEST_F(HybridSweep, TakeOutputHandsTheSweepFirstThenTheSliceAndEmptiesBoth)
{
	auto input = hybridSweepMakeSweep(Timestamps::Absent, std::nullopt);
	// 1.5 x 30 mm is half the sweep's frame size in both directions, while the image below still
	// has 8 x 64 pixels: the slice size changes the extent, not the pixel count.
	const Slice slice(framePose(1), 1.5, 30.0);
	struct Case
	{
		const char* name;
		bool sweep;
		bool slice;
	};
	for (const Case& c : {Case{"sweep", true, false}, Case{"slice", false, true}, Case{"sweep then slice", true, true}})
	{
		SCOPED_TRACE(c.name);
		auto sim = simulation(input.get());
		if (c.sweep)
		{
			sim->compute();
			ASSERT_EQ(sim->status(), Algorithm::Success);
		}
		// Needs no compute() before it, as the case "slice" shows.
		if (c.slice)
			sim->computeSlice(slice, &input->frameGeometry());
		OwningDataList output = sim->takeOutput();
		// Each part adds one entry, so "sweep then slice" gives 2, with the sweep at index 0 and
		// the slice at index 1.
		ASSERT_EQ(output.size(), int(c.sweep) + int(c.slice));
		if (c.sweep)
		{
			auto* sweep = dynamic_cast<UltrasoundSweep*>(output[0]);
			ASSERT_TRUE(sweep);
			EXPECT_EQ(sweep->size(), kFrames);
		}
		if (c.slice)
		{
			Data* last = output[output.size() - 1];
			// Rules out a sweep in the last place before the cast to the more general image set.
			ASSERT_FALSE(dynamic_cast<UltrasoundSweep*>(last));
			auto* frame = dynamic_cast<SharedImageSet*>(last);
			ASSERT_TRUE(frame);
			ASSERT_EQ(frame->size(), 1);
			EXPECT_EQ(frame->get(0)->mem()->dimensions(), Eigen::Vector3i(kWidth, kHeight, 1));
		}
		// The first call moved everything out, so a second one finds an empty list, and result()
		// has lost its frame as well.
		EXPECT_EQ(sim->takeOutput().size(), 0);
		EXPECT_FALSE(sim->result());
	}
}

TEST_F(HybridSweep, SliceChangedComparesPoseAndSizeWithTheLastSlice)
{
	auto input = hybridSweepMakeSweep(Timestamps::Absent, std::nullopt);
	auto sim = simulation(input.get());
	const Slice given(framePose(1), 1.5, 30.0);
	sim->computeSlice(given, &input->frameGeometry());
	auto frame = sim->result();
	ASSERT_TRUE(frame);
	// A further slice refreshes the same frame image.
	sim->computeSlice(Slice(framePose(2), 1.5, 30.0), nullptr);
	EXPECT_EQ(sim->result(), frame);
	// Makes `given` the last slice again. Without this call the comparison would be against
	// framePose(2), and the case "the same slice" would report a change.
	sim->computeSlice(given, nullptr);

	struct Case
	{
		const char* name;
		std::function<void(Slice&)> change;
		bool changed;
	};
	// There is no tolerance: a shift of 1e-9 counts. NaN compares unequal to everything, itself
	// included, so it reads as a change; it sits in the bottom row, which shows that the whole
	// matrix is compared and not just rotation and position.
	const Case cases[] = {
	    {"the same slice", [](Slice&) {}, false},
	    {"moved", [](Slice& s) { s.setPosition(s.position() + Eigen::Vector3d(0.0, 0.0, 1e-9)); }, true},
	    {"turned", [](Slice& s) { Eigen::Matrix4d m = s.matrix(); m(0, 1) = 0.01; s.setMatrix(m); }, true},
	    {"wider", [](Slice& s) { s.setWidth(s.width() + 0.5); }, true},
	    {"deeper", [](Slice& s) { s.setHeight(s.height() + 0.5); }, true},
	    {"not a number", [](Slice& s) { Eigen::Matrix4d m = s.matrix(); m(3, 0) = std::numeric_limits<double>::quiet_NaN(); s.setMatrix(m); }, true},
	};
	for (const Case& c : cases)
	{
		// Each case alters a fresh copy, so changes do not add up from one row to the next.
		Slice probe = given;
		c.change(probe);
		EXPECT_EQ(sim->sliceChanged(probe), c.changed) << c.name;
	}
}

