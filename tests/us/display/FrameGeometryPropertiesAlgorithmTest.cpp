/*
 * Runs the fan algorithm on small made-up sweeps and checks cropping, blanking, masking and the
 * reading and writing of its configuration. The helpers build fans in pixel coordinates and store
 * them in a set's FrameGeometryMetadata component, which is where the algorithm finds them. It
 * changes the sets in place, so a test copies or clones the fan before applyFan() when it needs
 * the old state. The sets belong to the tests and the algorithm gets raw pointers, so each set is
 * declared before the algorithm that uses it.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;
using FrameGeometryPropertiesAlgorithmMode = FrameGeometryPropertiesAlgorithm::FanMode;

namespace {

// Looked up among the captured errors. The test expects it to be absent even when a crop has no
// pixels to remove.
const char* const cropRefusal = "Sweep cropping: nothing to do";

/// A linear pixel fan over the frame's pixel box from (x0, y0) to (x1, y1).
std::unique_ptr<FrameGeometryLinear> frameGeometryPropertiesAlgorithmBoxFan(const ImageDescriptor& desc, double x0, double y0, double x1, double y1)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	g->setImgDesc(desc);
	// The offset is the middle of the fan's top edge. For the box 10.7 .. 600.2 from -3.2 it
	// becomes (305.45, -3.2), and the width is 589.5.
	g->setOffset({(x0 + x1) / 2, y0});
	g->setWidth(x1 - x0);
	g->setDepth(y1 - y0);
	return g;
}

/// A convex pixel fan in the upper middle of the frame.
std::unique_ptr<FrameGeometryConvex> convexFan(const ImageDescriptor& desc)
{
	auto g = std::make_unique<FrameGeometryConvex>(CoordinateSystem::Pixel);
	g->setImgDesc(desc);
	// Centred across the frame: a 64 pixel wide frame gives the offset (32, 2). The radii are
	// fixed pixel counts and do not scale with the frame.
	g->setOffset({desc.width() / 2.0, 2.0});
	g->setShortRadius(6.0);
	g->setLongRadius(40.0);
	g->setOpeningAngle(35.0);
	return g;
}

// The pixel spacing differs between x and y (0.3 and 0.2), so a result that mixed up pixels and
// millimetres, or the two axes, would not match the expected numbers.
std::unique_ptr<UltrasoundSweep> sweepWith(int frames, int width, int height, const std::string& name = "sweep")
{
	auto sweep = makeSweep(frames, width, height, Eigen::Vector3d(0.3, 0.2, 1.0));
	sweep->setName(name);
	return sweep;
}

// The component takes over the fan. It is created if the set has none yet.
void setGeometry(SharedImageSet& set, std::unique_ptr<FrameGeometry> g)
{
	set.components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(std::move(g));
}

// The component must exist, since it is used without a check. The result is null when the
// component holds no fan, and it stays owned by the component, so the tests fetch it again after
// each change.
const FrameGeometry* frameGeometryPropertiesAlgorithmGeometryOf(const SharedImageSet& set)
{
	return set.components().get<FrameGeometryMetadata>()->frameGeometry();
}

}    // namespace

// The box sticks out of the 640 x 480 frame at the top and bottom, so only the columns shrink: 11
// .. 600 are 590 columns, while all 480 rows stay.
TEST(FrameGeometryPropertiesAlgorithmTest, CropCutsTheFramesToTheFanBox)
{
	auto sweep = sweepWith(2, 640, 480);
	const ImageDescriptor desc = sweep->get(0)->descriptor();
	setGeometry(*sweep, frameGeometryPropertiesAlgorithmBoxFan(desc, 10.7, -3.2, 600.2, 480.9));
	// Copied by value, because applyFan() changes the stored fan.
	const Eigen::Vector2d offsetBefore = frameGeometryPropertiesAlgorithmGeometryOf(*sweep)->offset();
	FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
	algorithm.applyFan(FrameGeometryPropertiesAlgorithm::CropToFan);
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->get(i)->dimensions(), Eigen::Vector3i(590, 480, 1));
	// The pixels whose centres lie inside 10.7 .. 600.2 are 11 .. 600: cropped
	// by (11, 0) below, the fan moves 11 pixels towards the origin and still
	// lies within the cropped frames (-0.3 .. 589.2 of -0.5 .. 589.5).
	ASSERT_NE(frameGeometryPropertiesAlgorithmGeometryOf(*sweep), nullptr);
	// Across, 305.45 - 11 = 294.45. Down, the expected value is not the old -3.2 but -0.5, the
	// upper border of pixel row 0, because the fan is also cut to the frame.
	const Eigen::Vector2d moved = offsetBefore - Eigen::Vector2d(11, 0);
	EXPECT_TRUE(near(frameGeometryPropertiesAlgorithmGeometryOf(*sweep)->offset(), Eigen::Vector2d(moved.x(), -0.5), 1e-9)) << frameGeometryPropertiesAlgorithmGeometryOf(*sweep)->offset().transpose();
}

// The first fan runs from -0.5 to 63.5 and 47.5, exactly the outer pixel borders of a 64 x 48
// frame. Having nothing to cut there must count as success and must not keep the second set from
// being cropped.
TEST(FrameGeometryPropertiesAlgorithmTest, AFanFillingTheFramesKeepsEveryPixelAndTheNextSetIsCropped)
{
	auto filled = sweepWith(1, 64, 48, "filled");
	setGeometry(*filled, frameGeometryPropertiesAlgorithmBoxFan(filled->get(0)->descriptor(), -0.5, -0.5, 63.5, 47.5));
	auto smaller = sweepWith(1, 64, 48, "smaller");
	setGeometry(*smaller, frameGeometryPropertiesAlgorithmBoxFan(smaller->get(0)->descriptor(), 4.5, -0.5, 59.5, 47.5));
	const auto before = frameGeometryPropertiesAlgorithmGeometryOf(*filled)->clone();
	FrameGeometryPropertiesAlgorithm algorithm({filled.get(), smaller.get()});
	// The sink has to exist before applyFan() to catch what it logs.
	Log::CaptureSink log(Log::Warning);
	algorithm.applyFan(FrameGeometryPropertiesAlgorithm::CropToFan);
	EXPECT_FALSE(log.contains(Log::Error, cropRefusal));
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_EQ(filled->get(0)->dimensions(), Eigen::Vector3i(64, 48, 1));
	EXPECT_EQ(*frameGeometryPropertiesAlgorithmGeometryOf(*filled), *before);
	// 4.5 .. 59.5 across holds the centres 5 .. 59.
	EXPECT_EQ(smaller->get(0)->dimensions(), Eigen::Vector3i(55, 48, 1));
	// The mode passed to applyFan() also ends up in the type parameter.
	EXPECT_EQ(algorithm.type.value(), FrameGeometryPropertiesAlgorithm::CropToFan);
}

TEST(FrameGeometryPropertiesAlgorithmTest, SetsWithoutGeometryOrFramesAreSkippedWithAWarning)
{
	auto empty = std::make_unique<UltrasoundSweep>();
	empty->setName("no frames");
	// This set has no frame to take a descriptor from, so one is made by hand. The set then has a
	// fan and lacks only frames, which keeps the two reasons for skipping apart.
	setGeometry(*empty, frameGeometryPropertiesAlgorithmBoxFan(ImageDescriptor(5121, 64, 48), 4.5, -0.5, 59.5, 47.5));
	auto noGeometry = sweepWith(1, 64, 48, "no geometry");
	auto good = sweepWith(2, 64, 48, "good");
	setGeometry(*good, convexFan(good->get(0)->descriptor()));
	FrameGeometryPropertiesAlgorithm algorithm({empty.get(), noGeometry.get(), good.get()});
	// The modes run one after another on the same sets, so the good set is already masked when it
	// is cropped, and cropped when it is blanked.
	for (FrameGeometryPropertiesAlgorithmMode mode : {FrameGeometryPropertiesAlgorithmMode::ToggleFanMask, FrameGeometryPropertiesAlgorithmMode::CropToFan, FrameGeometryPropertiesAlgorithmMode::BlankOutsideFan})
	{
		SCOPED_TRACE(int(mode));
		// A new sink for each mode keeps the count at two per call, one for each skipped set, in
		// the order of the list.
		Log::CaptureSink log(Log::Warning);
		algorithm.applyFan(mode);
		const auto warnings = log.entries(Log::Warning);
		// Fatal, because the next lines index into the list.
		ASSERT_EQ(warnings.size(), 2u);
		EXPECT_NE(warnings[0].message.find("\"no frames\""), std::string::npos) << warnings[0].message;
		EXPECT_NE(warnings[1].message.find("\"no geometry\""), std::string::npos) << warnings[1].message;
		// Skipping must not give the set a default fan.
		EXPECT_EQ(frameGeometryPropertiesAlgorithmGeometryOf(*noGeometry), nullptr);
		EXPECT_EQ(noGeometry->get(0)->dimensions(), Eigen::Vector3i(64, 48, 1));
	}
	// The good set went through all three.
	EXPECT_LT(good->get(0)->width(), 64);
}

// Blanking reserves 0 for pixels outside the fan, so a 0 inside has to be raised to at least 1.
// The pattern in frames 1 and 2 also wraps to 0, for example at (30, 46): 210 + 46 = 256.
TEST(FrameGeometryPropertiesAlgorithmTest, BlankingLeavesZeroOutsideTheFanAndNoZeroInside)
{
	auto sweep = sweepWith(3, 64, 48);
	// Frame 0 holds 0 everywhere, so its inside pixels must be raised.
	for (int i = 0; i < sweep->size(); ++i)
		for (int y = 0; y < 48; ++y)
			for (int x = 0; x < 64; ++x)
				sweep->get(i)->mem()->setValueFromDouble(i == 0 ? 0.0 : double((x * 7 + y) % 256), x, y);
	setGeometry(*sweep, convexFan(sweep->get(0)->descriptor()));
	// Made from the stored fan before the algorithm runs, so the expectation does not depend on
	// what blanking does to the set.
	const auto expected = FanMask(*frameGeometryPropertiesAlgorithmGeometryOf(*sweep)).createExplicitMask(*sweep->get(0), Mask::Binary255);
	FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
	algorithm.applyFan(FrameGeometryPropertiesAlgorithm::BlankOutsideFan);
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	int inside = 0;
	for (int i = 0; i < sweep->size(); ++i)
		for (int y = 0; y < 48; ++y)
			for (int x = 0; x < 64; ++x)
			{
				const double v = sweep->get(i)->mem()->valueAsDouble(x, y);
				if (expected->valueAsDouble(x, y) == 0.0)
					ASSERT_EQ(v, 0.0) << "frame " << i << " at " << x << ", " << y;
				else
				{
					ASSERT_GE(v, 1.0) << "frame " << i << " at " << x << ", " << y;
					++inside;
				}
			}
	// Guards against a mask that is empty or covers everything, with which the loop above would
	// prove little. The count runs over three frames of 3072 pixels, so the upper limit of 4608 is
	// half of them all.
	EXPECT_GT(inside, 300);
	EXPECT_LT(inside, 3 * 64 * 48 / 2);
}

// The first call puts one mask object on all frames, and the second removes whatever masks there
// are, even if they are not the same object.
TEST(FrameGeometryPropertiesAlgorithmTest, FanMaskIsSharedByAllFramesAndTogglesOff)
{
	auto sweep = sweepWith(4, 64, 48);
	setGeometry(*sweep, convexFan(sweep->get(0)->descriptor()));
	FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
	algorithm.applyFan(FrameGeometryPropertiesAlgorithm::ToggleFanMask);
	const std::shared_ptr<Mask> mask = sweep->mask(0);
	ASSERT_NE(dynamic_cast<FanMask*>(mask.get()), nullptr);
	for (int i = 1; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), mask);

	// A mask that another part put on a later frame goes as well.
	sweep->setMask(std::make_shared<FanMask>(*frameGeometryPropertiesAlgorithmGeometryOf(*sweep)), 2);
	algorithm.applyFan(FrameGeometryPropertiesAlgorithm::ToggleFanMask);
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), nullptr) << i;
}

TEST(FrameGeometryPropertiesAlgorithmTest, TypeFollowsEveryMode)
{
	auto sweep = sweepWith(1, 64, 48);
	setGeometry(*sweep, frameGeometryPropertiesAlgorithmBoxFan(sweep->get(0)->descriptor(), -0.5, -0.5, 63.5, 47.5));
	FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
	int changes = 0;
	algorithm.type.changed.connect([&] { ++changes; });
	// Seven calls with one repeat give six changes. The number 42 is stored like the others, and
	// the second 42 equals the current value and so sends no signal.
	for (int mode : {1, 2, 3, 0, 42, 42, 1})
	{
		algorithm.applyFan(static_cast<FrameGeometryPropertiesAlgorithmMode>(mode));
		EXPECT_EQ(int(algorithm.type.value()), mode);
	}
	EXPECT_EQ(changes, 6) << "the repeated 42 changes nothing";
	Properties config;
	// The type Nothing is left out of the configuration. Reading that configuration back must then
	// keep the current type, which is why it is set to another value before configure().
	algorithm.type = FrameGeometryPropertiesAlgorithmMode::Nothing;
	algorithm.configuration(&config);
	EXPECT_FALSE(config.hasParam("applyFan"));
	algorithm.type = FrameGeometryPropertiesAlgorithmMode::CropToFan;
	algorithm.configure(&config);
	EXPECT_EQ(algorithm.type.value(), FrameGeometryPropertiesAlgorithmMode::CropToFan) << "no \"applyFan\" keeps the type";
}

TEST(FrameGeometryPropertiesAlgorithmTest, ConfigureGivesEverySetTheGeometryInItsOwnFrame)
{
	auto small = sweepWith(1, 64, 48, "small");
	auto large = sweepWith(1, 128, 96, "large");
	// Only the large set gets this block, to show that topDown is written there as well as to the
	// set's own properties.
	large->properties().addSubProperties("MetaData");
	FrameGeometryPropertiesAlgorithm algorithm({small.get(), large.get()});

	Properties p;
	p.setParam("topDown", false);
	p.setParam("applyFan", 2);
	// Used alone, outside any set, just to write a fan in the form that configure() reads.
	FrameGeometryMetadata block;
	block.setFrameGeometry(convexFan(small->get(0)->descriptor()));
	block.configuration(p.addSubProperties("frameGeometry"));
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.type.value(), FrameGeometryPropertiesAlgorithmMode::CropToFan);
	// Mode 2 would have narrowed the 64 columns, so an unchanged width shows that the mode was
	// only stored.
	EXPECT_EQ(small->get(0)->width(), 64) << "configure applies nothing";
	for (SharedImageSet* set : {small.get(), large.get()})
	{
		SCOPED_TRACE(set->name());
		ASSERT_NE(frameGeometryPropertiesAlgorithmGeometryOf(*set), nullptr);
		ASSERT_TRUE(frameGeometryPropertiesAlgorithmGeometryOf(*set)->isConvex());
		// The block was written for the 64 x 48 frame, yet the large set's fan must carry its own
		// 128 x 96 descriptor.
		EXPECT_EQ(frameGeometryPropertiesAlgorithmGeometryOf(*set)->imgDesc(), set->get(0)->descriptor());
		// The default is the opposite value, so false can only come from a stored entry.
		EXPECT_EQ(set->properties().param<bool>("topDown", true), false);
	}
	EXPECT_EQ(large->properties().subProperties("MetaData")->param<bool>("topDown", true), false);

	// The older description wins over the current one.
	Properties legacy = p;
	// The copy still holds the convex fan under "frameGeometry", so a linear result below shows
	// which block was used.
	Properties* old = legacy.addSubProperties("Geometry");
	old->setParam("geometry", 0);
	old->setParam("centerX", 32.0);
	old->setParam("centerY", 40.0);
	old->setParam("length1", 20.0);
	old->setParam("length2", 30.0);
	algorithm.configure(&legacy);
	EXPECT_TRUE(frameGeometryPropertiesAlgorithmGeometryOf(*small)->isLinear());
	EXPECT_TRUE(frameGeometryPropertiesAlgorithmGeometryOf(*large)->isLinear());

	// What `configuration` writes reads back.
	Properties written;
	algorithm.configuration(&written);
	EXPECT_EQ(written.param<int>("applyFan", 0), 2);
	EXPECT_EQ(written.param<bool>("topDown", true), false);
	// Same frame size as the small set, because a fan takes on the descriptor of the set it is
	// given to and the comparison below includes it.
	auto other = sweepWith(1, 64, 48, "other");
	FrameGeometryPropertiesAlgorithm reader({other.get()});
	reader.configure(&written);
	ASSERT_NE(frameGeometryPropertiesAlgorithmGeometryOf(*other), nullptr);
	EXPECT_EQ(*frameGeometryPropertiesAlgorithmGeometryOf(*other), *frameGeometryPropertiesAlgorithmGeometryOf(*small));
}

// The sweep is accepted without a fan: having the component is enough. A plain image set lacks it,
// and one unsuitable entry makes the whole list fail.
TEST(FrameGeometryPropertiesAlgorithmTest, CreateCompatibleWantsImageSetsWithTheComponent)
{
	auto sweep = sweepWith(1, 16, 16);
	SharedImageSet plain;
	TrackingSequence tracking;
	Algorithm* created = nullptr;
	EXPECT_FALSE(FrameGeometryPropertiesAlgorithm::createCompatible(DataList(), &created));
	EXPECT_FALSE(FrameGeometryPropertiesAlgorithm::createCompatible(DataList({sweep.get(), &tracking}), &created));
	EXPECT_FALSE(FrameGeometryPropertiesAlgorithm::createCompatible(DataList({sweep.get(), &plain}), &created));
	// A refusal leaves the output pointer untouched.
	EXPECT_EQ(created, nullptr);
	ASSERT_TRUE(FrameGeometryPropertiesAlgorithm::createCompatible(DataList({sweep.get()}), &created));
	// The caller owns the created algorithm.
	std::unique_ptr<Algorithm> owned(created);
	EXPECT_EQ(static_cast<FrameGeometryPropertiesAlgorithm*>(created)->images().front(), sweep.get());

	// The constructor checks its input itself, so creating the algorithm directly with no sets, or
	// with a set lacking the component, throws.
	EXPECT_THROW(FrameGeometryPropertiesAlgorithm({}), std::runtime_error);
	EXPECT_THROW(FrameGeometryPropertiesAlgorithm({&plain}), std::runtime_error);
}
