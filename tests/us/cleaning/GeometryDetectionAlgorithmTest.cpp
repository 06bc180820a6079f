// The fan detection as an algorithm on sweeps: which frames it takes, how it
// reads sets stored bottom-up, what it gives the sweep, and the grabbed
// clips of the demo's recording with convex, linear and sector probes.
#include "sdk/core/Log.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/SharedImage.h"
#include "tests/us/cleaning/FanDetectionSupport.h"
#include "tests/us/cleaning/GrabbedClipSupport.h"
#include "us/processing/GeometryDetection.h"
#include "us/processing/GeometryDetectionAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometrySector.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Talvoren::US {
namespace {

namespace Fan = Talvoren::US::Test;

/// Opens the queued frames and the mask blackout to the tests.
class InspectedDetection : public GeometryDetectionAlgorithm
{
public:
	using GeometryDetectionAlgorithm::GeometryDetectionAlgorithm;
	using GeometryDetectionAlgorithm::maskImage;
	/// The first pixel of every queued frame: the index the test wrote there.
	std::vector<int> queuedTags() const
	{
		// A tag is one 8-bit pixel, so the indices are unambiguous only up to 255, that is, for
		// sweeps of at most 256 frames.
		std::vector<int> tags;
		for (const auto& f : m_frames)
			tags.push_back(f->at(0, 0));
		return tags;
	}
};

/// A sweep of small frames with a convex fan of changing speckle; frame i
/// carries i in its first pixel.
std::unique_ptr<UltrasoundSweep> fanSweep(int frames, bool topDown = true)
{
	// The fan's near arc has its middle at row -40 + 70 = 30 and its far arc reaches row -40 + 135
	// = 95, so both fit in the 100 rows. The first pixel lies about 63 degrees off the vertical
	// through the apex, outside the 35 degree fan, so the tag does not overwrite speckle.
	auto sweep = std::make_unique<UltrasoundSweep>();
	const auto shape = Fan::convexFan(80, -40, 70, 135, 35);
	for (int i = 0; i < frames; ++i)
	{
		auto frame = Fan::fanFrame(160, 100, shape, i);
		frame->at(0, 0) = static_cast<unsigned char>(i);
		if (!topDown)
		{
			// The flip moves the tag written above to the last row, so it is written again where
			// queuedTags reads it.
			ImageProcessing::computeFlipped(*frame, 1);
			frame->at(0, 0) = static_cast<unsigned char>(i);
		}
		sweep->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(frame))));
	}
	sweep->setModality(Data::Ultrasound);
	sweep->properties().setParam("topDown", topDown);
	return sweep;
}

// Half open: range(15, 20) gives 15 to 19, and the result is empty when from is not below to.
std::vector<int> range(int from, int to)
{
	std::vector<int> v;
	for (int i = from; i < to; ++i)
		v.push_back(i);
	return v;
}

TEST(GeometryDetectionAlgorithm, FramesComeFromTheFocusOrTheThinnedSelection)
{
	{
		SCOPED_TRACE("useSelection off: from the focus on, numFramesLimit at most");
		auto sweep = fanSweep(20);
		Selection s = Selection::fromAll(20);
		// Focus 15 leaves the frames 15 to 19, five in all, so the end of the sweep is reached
		// before the limit of 8.
		s.setFocus(15);
		sweep->setSelection(s);
		InspectedDetection algorithm(sweep.get());
		algorithm.useSelection = false;
		algorithm.compute();
		EXPECT_EQ(algorithm.queuedTags(), range(15, 20));
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
	}
	{
		SCOPED_TRACE("30 selected frames are thinned to at most 8; the set's own selection stays");
		auto sweep = fanSweep(30);
		sweep->setSelection(Selection::fromAll(30));
		InspectedDetection algorithm(sweep.get());
		algorithm.compute();
		const auto tags = algorithm.queuedTags();
		// A step of 4 would keep 8 of the 30 frames (0, 4, up to 28) and a step of 6 would keep 5;
		// the test fixes only this range and the first frame, not the step.
		EXPECT_LE(tags.size(), 8u);
		EXPECT_GE(tags.size(), 5u);
		EXPECT_EQ(tags.front(), 0);
		EXPECT_EQ(sweep->selection(), Selection::fromAll(30));
	}
	{
		SCOPED_TRACE("a limit of 1 thins nothing");
		auto sweep = fanSweep(10);
		sweep->setSelection(Selection({2, 5, 7}));
		InspectedDetection algorithm(sweep.get());
		// Thinning to one frame would leave nothing to compare, since pixels are found by their
		// change between frames; all three selected frames are used instead.
		algorithm.numFramesLimit = 1;
		algorithm.compute();
		EXPECT_EQ(algorithm.queuedTags(), (std::vector<int>{2, 5, 7}));
	}
	{
		SCOPED_TRACE("no selection: every frame, thinned");
		auto sweep = fanSweep(12);
		InspectedDetection algorithm(sweep.get());
		algorithm.compute();
		// Twelve frames exceed the limit of 8, and a step of 2 is the smallest that gets below it,
		// which leaves 6 frames rather than 8.
		EXPECT_EQ(algorithm.queuedTags(), (std::vector<int>{0, 2, 4, 6, 8, 10}));
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
	}
}

TEST(GeometryDetectionAlgorithm, SetsStoredBottomUpAreReadMirroredAndGetABottomUpGeometry)
{
	auto sweep = fanSweep(4, false);
	// With the property gone the algorithm has to assume an orientation; it takes the set as
	// stored bottom-up, which the log line about flipping shows.
	sweep->properties().removeParam("topDown");
	GeometryDetectionAlgorithm algorithm(sweep.get());
	algorithm.applyGeometry = true;
	Log::CaptureSink log;
	algorithm.compute();
	EXPECT_TRUE(log.contains(Log::Diagnostic, "Temporarily flipping image"));
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	const FrameGeometry& g = sweep->frameGeometry();
	ASSERT_TRUE(g.isConvex());
	EXPECT_FALSE(g.isTopDown());
	EXPECT_NEAR(g.offset().y(), 100 - 30, 2.0);    // the near arc's middle, 30 rows above the bottom
	EXPECT_NEAR(g.offset().x(), 80.0, 1.0);
	// The box in the set's orientation: from its bottom row upwards.
	Eigen::Vector2i origin, size;
	algorithm.geometryBoundingBox(origin, size);
	// 70 * cos(35 degrees) = 57.3, less 40 gives 17.3. The expected box starts at row 100 - 1 - 17
	// = 82 and has the height -(96 - 17) = -79: a negative height means that the box runs towards
	// smaller rows, here to row 3.
	const double nearArcEnds = 70 * std::cos(35 * 3.14159265358979323846 / 180) - 40;    // 17.3 rows below the top, mirrored
	EXPECT_NEAR(origin.y(), 100 - 1 - std::floor(nearArcEnds), 1.0);
	EXPECT_NEAR(size.y(), -(96 - std::floor(nearArcEnds)), 1.0);
}

TEST(GeometryDetectionAlgorithm, OnlyEightBitUltrasoundSetsAreOffered)
{
	auto sweep = fanSweep(3);
	DataList one;
	one.add(sweep.get());
	EXPECT_TRUE(GeometryDetectionAlgorithm::createCompatible(one));
	DataList two;
	two.add(sweep.get());
	two.add(sweep.get());
	EXPECT_FALSE(GeometryDetectionAlgorithm::createCompatible(two));

	UltrasoundSweep wide;
	for (int i = 0; i < 2; ++i)
		wide.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint16_t>>(ImageDescriptor(5123, 8, 8, 1, 1)))));
	// Modality and the number of frames match a set accepted below, so only the 16-bit pixels can
	// cause the refusal.
	wide.setModality(Data::Ultrasound);
	DataList sixteen;
	sixteen.add(&wide);
	EXPECT_FALSE(GeometryDetectionAlgorithm::createCompatible(sixteen));

	SharedImageSet plain;
	for (int i = 0; i < 2; ++i)
		plain.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(5121, 8, 8, 1, 1)))));
	DataList other;
	other.add(&plain);
	EXPECT_FALSE(GeometryDetectionAlgorithm::createCompatible(other)) << "not ultrasound";
	// The list refers to the set itself, so the change is seen without adding it again; the
	// modality is the only difference between the two answers.
	plain.setModality(Data::Ultrasound);
	EXPECT_TRUE(GeometryDetectionAlgorithm::createCompatible(other));
}

TEST(GeometryDetectionAlgorithm, MovingTheFocusFarEnoughRecomputes)
{
	auto sweep = fanSweep(12);
	sweep->setSelection(Selection::fromAll(12));
	GeometryDetectionAlgorithm algorithm(sweep.get());
	// Thinning 12 frames to 4 takes a step of 3, and the focus has to move that far to start a new
	// run: going to 2 leaves the count at 0, going to 3 raises it to 1.
	algorithm.numFramesLimit = 4;
	int runs = 0;
	algorithm.outputChanged.connect([&] { ++runs; });
	Selection s = Selection::fromAll(12);
	s.setFocus(2);
	sweep->setSelection(s);
	EXPECT_EQ(runs, 0);
	s.setFocus(3);
	sweep->setSelection(s);
	EXPECT_EQ(runs, 1);
	algorithm.useSelection = false;
	s.setFocus(9);
	sweep->setSelection(s);
	EXPECT_EQ(runs, 1);
}

TEST(GeometryDetectionAlgorithm, AFailureLeavesTheSweepAsItWas)
{
	// Still frames: nothing changes, nothing is found.
	auto sweep = std::make_unique<UltrasoundSweep>();
	// Clones of one frame share their speckle, so the difference between frames is zero
	// everywhere, although each frame alone shows a clear fan.
	const auto frame = Fan::fanFrame(160, 100, Fan::convexFan(80, -40, 70, 135, 35), 0);
	for (int i = 0; i < 3; ++i)
		sweep->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(frame->clone())));
	sweep->setModality(Data::Ultrasound);
	sweep->properties().setParam("topDown", true);
	// The sweep's geometry is read by reference, so a copy is needed to notice a change made by
	// the run.
	const auto before = sweep->frameGeometry().clone();
	InspectedDetection algorithm(sweep.get());
	EXPECT_EQ(algorithm.geometry(), nullptr);
	EXPECT_FALSE(algorithm.maskImage(sweep->mem(0))) << "no fan mask yet";
	algorithm.applyGeometry = true;
	algorithm.maskParameter = true;
	Log::CaptureSink log;
	algorithm.compute();
	EXPECT_NE(algorithm.status(), Algorithm::Success);
	EXPECT_TRUE(log.contains(Log::Error, "Could not detect a single US pixel"));
	EXPECT_TRUE(sweep->frameGeometry() == *before);
	EXPECT_EQ(sweep->mask(0), nullptr);
	// The placeholder answers, without extent.
	ASSERT_TRUE(algorithm.isGeometryAvailable());
	// isGeometryAvailable() is true here after a failed run, so callers must look at status(), or
	// at the zero width, to tell a detected fan from the placeholder.
	ASSERT_TRUE(algorithm.geometry()->isLinear());
	EXPECT_EQ(algorithm.geometry()->asLinear()->width(), 0.0);

	// An empty set does not run.
	UltrasoundSweep empty;
	GeometryDetectionAlgorithm none(&empty);
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::Error);
}

TEST(GeometryDetectionAlgorithm, SingleFramesUseTheClampedIntensityThreshold)
{
	// One frame whose fan is brighter than 232 everywhere: a threshold of
	// 1000 must not wrap around to 232.
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto frame = Fan::fanFrame(160, 100, Fan::rectangle(30, 10, 129, 89), 0);
	// fanFrame draws values from 40 to 250 and leaves 0 outside, so a nonzero pixel belongs to the
	// rectangle. Raised to 240, these pixels lie above 232, which is 1000 modulo 256, but not
	// above 255.
	for (auto& v : *frame)
		if (v)
			v = 240;
	sweep->add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(frame))));
	sweep->setModality(Data::Ultrasound);
	sweep->properties().setParam("topDown", true);
	GeometryDetectionAlgorithm algorithm(sweep.get());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	ASSERT_TRUE(algorithm.geometry()->isLinear());
	EXPECT_DOUBLE_EQ(algorithm.geometry()->asLinear()->width(), 100.0);
	algorithm.detector().intensityThreshold = 1000;
	algorithm.compute();
	EXPECT_NE(algorithm.status(), Algorithm::Success);
}

TEST(GeometryDetectionAlgorithm, SettingsOfTheAlgorithmAndItsDetectorAsFlatKeys)
{
	auto sweep = fanSweep(2);
	GeometryDetectionAlgorithm algorithm(sweep.get());
	Properties p;
	algorithm.configuration(&p);
	// The algorithm's own four settings come first, then the detector's five in the detector's
	// order. The list is flat, so a key used by both would collide.
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"numFramesLimit", "mask", "useSelection", "applyGeometry", "enableGrayscaleFilter", "enableDebugImage",
	                                          "geometryType", "closeRadius", "intensityThreshold"}));
	Properties change;
	// Kinds are stored by their position in the list Detect, Linear, Convex, Sector, counted from
	// 0, so 3 is Sector.
	change.setParam("geometryType", 3);
	change.setParam("numFramesLimit", 5);
	algorithm.configure(&change);
	EXPECT_EQ(algorithm.detector().geometryType, GeometryDetection::Sector);
	EXPECT_EQ(algorithm.numFramesLimit, 5);
}

// ---- The grabbed clips of the demo's recording ----

struct ClipCase
{
	Tools::GrabbedClip::Settings::Probe probe;
	const char* name;
};

class GrabbedClipDetection : public testing::TestWithParam<ClipCase>
{
};

TEST_P(GrabbedClipDetection, FindsTheFanOfTheTruthAndMasksTheFrames)
{
	// The demo's clip for the convex probe; shorter clips for the others.
	std::unique_ptr<UltrasoundSweep> sweep;
	Properties truth;
	if (GetParam().probe == Tools::GrabbedClip::Settings::Probe::Convex)
	{
		// A clone, because the run below writes a geometry and masks into the sweep, and other
		// tests take theirs from grabbedSweep() too.
		sweep = Fan::grabbedSweep().clone();
		truth = Fan::grabbedTruth();
	}
	else
	{
		Tools::GrabbedClip::Settings settings;
		settings.scannerFrames = 4;
		settings.probe = GetParam().probe;
		const Tools::GrabbedClip clip(settings);
		sweep = clip.sweep();
		truth = clip.truth();
	}
	ASSERT_GE(sweep->size(), 4);
	sweep->setModality(Data::Ultrasound);
	// The min keeps the last index inside a short clip: a sweep of 4 frames gives 0 to 3, one of
	// 20 gives 0 to 7.
	sweep->setSelection(Selection::fromFirstLastSkip(0, std::min(7, sweep->size() - 1), 0));    // up to 8 selected frames

	GeometryDetectionAlgorithm algorithm(sweep.get());
	algorithm.applyGeometry = true;
	algorithm.maskParameter = true;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	const FrameGeometry& g = sweep->frameGeometry();
	EXPECT_TRUE(g.isTopDown());
	const double spacing = truth.param<double>("pixelSpacing", 0.0);
	const std::string kind = truth.param<std::string>("fanKind", "");
	if (kind == "linear")
	{
		ASSERT_TRUE(g.isLinear());
		const Eigen::Vector4i fan = truth.param<Eigen::Vector4i>("fan", Eigen::Vector4i::Zero());
		EXPECT_NEAR(g.asLinear()->width(), fan[2], 2.0);
		EXPECT_NEAR(g.asLinear()->depth(), fan[3], 2.0);
		// The middle lies between the first and the last column, hence the - 1: a fan of 5 columns
		// from 10 covers 10 to 14 and has its middle at 12.
		EXPECT_NEAR(g.offset().x(), fan[0] + 0.5 * (fan[2] - 1), 2.0);
		EXPECT_NEAR(g.offset().y(), fan[1], 2.0);
	}
	else
	{
		const Eigen::Vector2d apex = truth.param<Eigen::Vector2d>("fanApex", Eigen::Vector2d::Zero());
		// The truth keeps its radii in physical units, so they are divided by the pixel spacing;
		// the apex is already in pixels.
		const Eigen::Vector2d radii = truth.param<Eigen::Vector2d>("fanRadii", Eigen::Vector2d::Zero()) / spacing;
		const double angle = truth.param<double>("fanOpeningAngle", 0.0);
		const auto found = FrameGeometryUtils::apex(g);
		ASSERT_TRUE(found);
		EXPECT_NEAR(found->x(), apex.x(), 2.0);
		EXPECT_NEAR(found->y(), apex.y(), 2.0);
		double shortRadius = 0, longRadius = 0, opening = 0;
		if (kind == "convex")
		{
			ASSERT_TRUE(g.isConvex());
			shortRadius = g.asConvex()->shortRadius();
			longRadius = g.asConvex()->longRadius();
			opening = g.asConvex()->openingAngle();
		}
		else
		{
			ASSERT_TRUE(g.isSector());
			shortRadius = g.asSector()->shortRadius();
			longRadius = g.asSector()->longRadius();
			opening = g.asSector()->openingAngle();
			EXPECT_NEAR(g.asSector()->bottomCurvature(), truth.param<double>("fanBottomCurvature", 0.0), 0.02);
		}
		EXPECT_NEAR(shortRadius, radii.x(), 2.0);
		EXPECT_NEAR(longRadius, radii.y(), 2.0);
		EXPECT_NEAR(opening, angle, 1.0);
	}
	// Every frame shares one fan mask of the geometry.
	const auto mask = std::dynamic_pointer_cast<FanMask>(sweep->mask(0));
	ASSERT_NE(mask, nullptr);
	// Compares the pointers, not the contents: frames with equal but separate masks would fail.
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), mask);
	EXPECT_TRUE(mask->geometry().isSimilar(g.convertTo(CoordinateSystem::Image).get(), false, 1e-6));
}

// The lambda turns the name into the test's suffix; GoogleTest needs such names to be unique and
// made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Probes, GrabbedClipDetection,
                         testing::Values(ClipCase{Tools::GrabbedClip::Settings::Probe::Convex, "convex"},
                                         ClipCase{Tools::GrabbedClip::Settings::Probe::Linear, "linear"},
                                         ClipCase{Tools::GrabbedClip::Settings::Probe::Sector, "sector"}),
                         [](const testing::TestParamInfo<ClipCase>& info) { return std::string(info.param.name); });

TEST(GeometryDetectionAlgorithm, TheClipStoredBottomUpGivesTheBottomUpGeometry)
{
	auto sweep = Fan::grabbedSweep().clone();
	for (int i = 0; i < sweep->size(); ++i)
		ImageProcessing::computeFlipped(*sweep->mem(i), 1);
	sweep->properties().setParam("topDown", false);
	sweep->setModality(Data::Ultrasound);
	sweep->setSelection(Selection::fromFirstLastSkip(0, 7, 0));
	GeometryDetectionAlgorithm algorithm(sweep.get());
	algorithm.applyGeometry = true;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	const FrameGeometry& g = sweep->frameGeometry();
	ASSERT_TRUE(g.isConvex());
	EXPECT_FALSE(g.isTopDown());
	const Eigen::Vector2d apex = Fan::grabbedTruth().param<Eigen::Vector2d>("fanApex", Eigen::Vector2d::Zero());
	const auto found = FrameGeometryUtils::apex(g);
	ASSERT_TRUE(found);
	EXPECT_NEAR(found->x(), apex.x(), 2.0);
	// A flip sends row y to 599 - y on the 600 rows of the screen, and the same holds for an apex
	// above the screen: row -10 would go to 609.
	EXPECT_NEAR(found->y(), 599 - apex.y(), 2.0);
	EXPECT_NEAR(g.asConvex()->openingAngle(), Fan::grabbedTruth().param<double>("fanOpeningAngle", 0.0), 1.0);
}

TEST(GeometryDetectionAlgorithm, AnotherFanRebuildsTheMask)
{
	auto sweep = fanSweep(4);
	InspectedDetection algorithm(sweep.get());
	algorithm.applyGeometry = true;
	algorithm.maskParameter = true;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	// Holding the old mask keeps it alive, so a new one cannot land at the same address and pass
	// for it.
	const auto first = sweep->mask(0);
	ASSERT_NE(first, nullptr);
	// The blackout keeps the fan and clears the rest.
	auto copy = std::unique_ptr<MemImage>(sweep->mem(1)->clone());
	// (0, 99) is about 160 pixels from the apex at (80, -40), beyond the far radius of 135; (80,
	// 60) is 100 pixels from it and inside the fan.
	copy->setValueFromDouble(200, 0, 99);
	copy->setValueFromDouble(200, 80, 60);
	EXPECT_TRUE(algorithm.maskImage(copy.get()));
	EXPECT_EQ(copy->valueAsDouble(0, 99), 0.0);
	EXPECT_EQ(copy->valueAsDouble(80, 60), 200.0);

	// Same frames again: the same mask.
	algorithm.compute();
	EXPECT_EQ(sweep->mask(0), first);
	// Another fan: a new mask.
	const auto shape = Fan::convexFan(80, -50, 80, 145, 35);
	// The new apex is 10 rows higher and both radii are 10 longer, so the arcs' middles stay at
	// rows 30 and 95. Only the curvature and the side edges differ, and this must be enough for a
	// new mask.
	for (int i = 0; i < 4; ++i)
		sweep->replace(i, std::shared_ptr<MemImage>(Fan::fanFrame(160, 100, shape, i)));
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_NE(sweep->mask(0), first);
	ASSERT_TRUE(sweep->frameGeometry().isConvex());
	EXPECT_NEAR(sweep->frameGeometry().asConvex()->shortRadius(), 80.0, 2.0);
	const auto mask = std::dynamic_pointer_cast<FanMask>(sweep->mask(0));
	ASSERT_NE(mask, nullptr);
	EXPECT_TRUE(mask->geometry().isSimilar(sweep->frameGeometry().convertTo(CoordinateSystem::Image).get(), false, 1e-6));
}

}    // namespace
}    // namespace Talvoren::US
