/*
 * Exercises frame selection, frame skipping, fan masking, analysis and resampling on straight
 * synthetic sweeps with a linear fan. Options are fields of the algorithm, set before compute,
 * which changes the sweep in place unless createNew is on. An algorithm object can run again after
 * a field was changed, and two tests rely on that. Poses needed for comparison are saved first,
 * because compute changes the sweep and kept frames get new indices.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/Selection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/processing/SweepProcessingAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Frames `step` mm apart along z, each w x h pixels of the given spacing,
// with a top-down linear fan over the whole frame (40 mm deep for 80 rows of 0.5 mm).
std::unique_ptr<UltrasoundSweep> straightSweep(int frames, double step, int w = 40, int h = 80, Eigen::Vector2d spacing = {0.5, 0.5})
{
	auto s = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	for (int f = 0; f < frames; ++f)
	{
		ImageDescriptor d(UByte, w, h, 1, 1);
		d.setSpacing(Eigen::Vector3d(spacing.x(), spacing.y(), 1.0), true);
		auto image = std::make_shared<TypedImage<unsigned char>>(d);
		for (int i = 0; i < w * h; ++i)
			image->pointer()[i] = static_cast<unsigned char>((i * 7 + f * 31) % 200 + 20);
		s->add(std::static_pointer_cast<MemImage>(image));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(2, 3) = step * f;
		tracking->add(pose);
	}
	s->addTracking(std::move(tracking));
	auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	// Image coordinates start in the middle of the frame, so the upper edge lies at minus half its
	// height: -80 * 0.5 / 2 = -20 mm.
	fan->setOffset(Eigen::Vector2d(0.0, -h * spacing.y() / 2));
	fan->setWidth(w * spacing.x());
	fan->setDepth(h * spacing.y());
	s->setFrameGeometry(std::move(fan));
	return s;
}

TEST(SweepProcessing, KeepsTheSelectedFrames)
{
	auto s = straightSweep(8, 1.0);
	Selection selection;
	selection.setSelected(2, true);
	selection.setSelected(5, true);
	s->setSelection(selection);
	const Eigen::Matrix4d pose5 = s->matrix(5);
	SweepProcessingAlgorithm algorithm(*s);
	algorithm.frameMode = SweepProcessingAlgorithm::SelectedFrames;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	ASSERT_EQ(s->size(), 2);
	EXPECT_TRUE(s->selection().isSelected(0) && s->selection().isSelected(1));
	EXPECT_EQ(s->focus(), 0);
	// Old frame 5 is now frame 1 and has to bring its own pose along.
	EXPECT_TRUE(s->matrix(1).isApprox(pose5));

}

// No selection means every frame, as in every other algorithm; emptying the
// sweep wrote a file that its reader calls damaged.
TEST(SweepProcessing, NoSelectionKeepsEveryFrameAndAStaleOneChangesNothing)
{
	auto unselected = straightSweep(3, 1.0);
	unselected->setSelection(Selection());
	SweepProcessingAlgorithm all(*unselected);
	all.frameMode = SweepProcessingAlgorithm::SelectedFrames;
	// The mask gives the run a visible effect, which shows that it went ahead with the frames
	// rather than stopping early.
	all.setMask = true;
	all.compute();
	EXPECT_EQ(all.status(), Algorithm::Success);
	EXPECT_EQ(unselected->size(), 3);
	EXPECT_EQ(unselected->selection().size(), 3);
	EXPECT_TRUE(unselected->mask(2));

	// A selection of frames the sweep no longer has would empty it.
	auto stale = straightSweep(3, 1.0);
	stale->setSelection(Selection({5, 7}));
	SweepProcessingAlgorithm none(*stale);
	none.frameMode = SweepProcessingAlgorithm::SelectedFrames;
	none.createNew = true;
	// The sink has to exist before compute to catch the error logged there.
	Log::CaptureSink log(Log::Error);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::InvalidInput);
	EXPECT_TRUE(log.contains(Log::Error, "the selection holds none of the sweep's 3 frames"));
	EXPECT_EQ(stale->size(), 3);
	EXPECT_TRUE(none.takeOutput().empty());
}

TEST(SweepProcessing, SkipsOversampledFrames)
{
	auto s = straightSweep(10, 0.2);
	SweepProcessingAlgorithm algorithm(*s);
	algorithm.skipFrames = true;
	algorithm.compute();
	// Frames at 0, 0.6, 1.2, 1.8 mm remain: two of every three go.
	ASSERT_EQ(s->size(), 4);
	for (int i = 1; i < s->size(); ++i)
	{
		// The extra parentheses keep the comma of block<3, 1> from splitting the macro's
		// arguments.
		EXPECT_GE(((s->matrix(i) - s->matrix(i - 1)).block<3, 1>(0, 3).norm()), 0.5);
	}
}

TEST(SweepProcessing, MaskLeavesOutTheTopMargin)
{
	auto s = straightSweep(2, 1.0);
	SweepProcessingAlgorithm algorithm(*s);
	algorithm.setMask = true;
	algorithm.maskTopMargin = 5.0;
	algorithm.compute();
	auto* mask = dynamic_cast<FanMask*>(s->mask(1).get());
	ASSERT_NE(mask, nullptr);
	EXPECT_EQ(s->mask(0), s->mask(1));
	// 0.5 mm rows: rows 0-9 lie in the first 5 mm below the probe.
	for (int row : {0, 5, 9})
	{
		EXPECT_EQ(mask->maskValue(Eigen::Vector3i(20, row, 0), Eigen::Vector4f::Zero()), 0) << row;
	}
	// Row centres lie at (row + 0.5) * 0.5 mm: row 9 at 4.75 mm is inside the margin, row 11 at
	// 5.75 mm below it. Row 10, next to the border, is not checked.
	for (int row : {11, 40, 78})
	{
		EXPECT_NE(mask->maskValue(Eigen::Vector3i(20, row, 0), Eigen::Vector4f::Zero()), 0) << row;
	}

	// Running with setMask off removes the masks of the earlier run instead of leaving them.
	algorithm.setMask = false;
	algorithm.compute();
	EXPECT_EQ(s->mask(0), nullptr);
	EXPECT_EQ(s->mask(1), nullptr);
}

TEST(SweepProcessing, AnalysisAndResampling)
{
	auto s = straightSweep(3, 1.0, 40, 60, {0.2, 0.3});
	const Eigen::Matrix4d pose = s->matrix(1);
	SweepProcessingAlgorithm algorithm(*s);
	// Besides returning the summary, analyze writes its proposal into resample and
	// resampleSpacing: the larger of 0.2 and 0.3.
	const std::string summary = algorithm.analyze();
	EXPECT_TRUE(algorithm.resample);
	EXPECT_DOUBLE_EQ(algorithm.resampleSpacing, 0.3);
	EXPECT_NE(summary.find("Elevational spacing: 1 top, 1 center, 1 bottom (mm)"), std::string::npos) << summary;
	double spacing = 0.0;
	int width = 256, height = 0;
	// With 1 as last argument the width is given, and spacing and height follow from it: 8 / 256 =
	// 0.03125 mm and 18 / 0.03125 = 576 rows. The results land in the locals, so compute below
	// still uses 0.3.
	algorithm.resamplingParameters(spacing, width, height, 1);
	EXPECT_DOUBLE_EQ(spacing, 8.0 / 256);
	EXPECT_EQ(height, static_cast<int>(18.0 / spacing + 0.5));

	algorithm.compute();
	// 8 / 0.3 = 26.7 is rounded to 27 columns, and 18 / 0.3 gives 60 rows.
	EXPECT_EQ(s->img(0)->descriptor().dimensions(), Eigen::Vector3i(27, 60, 1));
	EXPECT_TRUE(s->matrix(1).isApprox(pose));
	// The fan stays on the same tissue: the same millimetres, the new pixel grid.
	const auto g = s->frameGeometry(CoordinateSystem::Image);
	EXPECT_NEAR(g->asLinear()->depth(), 18.0, 1e-9);
	EXPECT_EQ(s->frameGeometry().imgDesc().dimensions(), Eigen::Vector3i(27, 60, 1));

	auto single = straightSweep(1, 1.0);
	SweepProcessingAlgorithm one(*single);
	// A single frame has no neighbour to measure a distance to.
	EXPECT_EQ(one.analyze().find("Elevational"), std::string::npos);

	// resample is still on from analyze, so the zero spacing comes into play and is refused.
	algorithm.resampleSpacing = 0.0;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);
}

}    // namespace
