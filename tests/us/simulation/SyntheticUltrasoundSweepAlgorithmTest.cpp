/*
 * Checks the making of an artificial ultrasound sweep from two splines, one for the path of the
 * probe and one for the side it looks to. The tests set splines and options, call compute(), and
 * take the result out, after which the algorithm holds none. Poses, pixel sizes and fan shapes are
 * compared with values that follow from the straight test splines. The rest covers refused inputs
 * with their status and message, the saving of settings, and what happens when a spline set from
 * outside is destroyed.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/Spline.h"
#include "us/simulation/SyntheticUltrasoundSweepAlgorithm.h"
#include "us/sweep/FanMask.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// A 90 mm path along z and a parallel one 60 mm away along y. At equal positions the direction
// from one to the other is exactly +y. The algorithm gets their addresses, so they live at
// namespace scope.
const Spline straightTransducer({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 90)});
const Spline parallelDirection({Eigen::Vector3d(0, 60, 0), Eigen::Vector3d(0, 60, 90)});

// Empties the algorithm and gives null unless there was exactly one output, so a second call after
// one compute() returns null.
std::unique_ptr<UltrasoundSweep> sweepOf(SyntheticUltrasoundSweepAlgorithm& algorithm)
{
	OwningDataList list = algorithm.takeOutput();
	if (list.size() != 1)
		return nullptr;
	return list.extractFirst<UltrasoundSweep>();
}

// Points into the image memory of the sweep, so the sweep must outlive the pointer.
const std::uint8_t* syntheticUltrasoundSweepAlgorithmPixels(const UltrasoundSweep& sweep, int i)
{
	return static_cast<const std::uint8_t*>(sweep.get(i)->mem()->data());
}

}    // namespace

TEST(SyntheticUltrasoundSweepAlgorithm, LinearDefaultsFollowTheSplines)
{
	SyntheticUltrasoundSweepAlgorithm algorithm;
	algorithm.setTransducerSpline(&straightTransducer);
	algorithm.setDirectionSpline(&parallelDirection);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	auto sweep = sweepOf(algorithm);
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 10);
	EXPECT_TRUE(sweep->frameGeometry().isLinear());
	EXPECT_TRUE(sweep->properties().param<bool>("topDown", false));
	const Eigen::Vector3d spacing = sweep->get(0)->descriptor().spacing();
	// The spacing times the pixel count gives the frame size: 0.390625 x 128 = 50 mm wide and 150
	// / 3 = 50 mm deep.
	EXPECT_DOUBLE_EQ(spacing.x(), 0.390625);
	EXPECT_NEAR(spacing.y(), 1.0 / 3.0, 1e-12);
	for (int i = 0; i < 10; ++i)
	{
		SCOPED_TRACE(i);
		// Ten frames leave nine gaps, so the 2 seconds are divided by 9: the first frame is at 0
		// and the last at exactly 2.
		EXPECT_NEAR(sweep->timestamp(i), 2.0 * i / 9.0, 1e-12);
		const Eigen::Matrix4d pose = sweep->matrix(i);
		const Eigen::Vector3d y = pose.block<3, 1>(0, 1);
		EXPECT_NEAR((y - Eigen::Vector3d(0, 1, 0)).norm(), 0.0, 1e-9);
		// The frame stands across the path: its normal is the path direction.
		const Eigen::Vector3d normal = pose.block<3, 1>(0, 2);
		// Only the line of the normal is fixed, not its sign.
		EXPECT_NEAR(std::abs(normal.z()), 1.0, 1e-9);
		// The image origin is the frame centre, so the top edge is half of 50 mm above it, at y =
		// -25. That point, and not the centre, runs on the transducer spline: 90 mm over nine gaps
		// gives steps of 10 mm.
		const Eigen::Vector3d topCentre = (pose * Eigen::Vector4d(0, -25, 0, 1)).head<3>();
		EXPECT_NEAR((topCentre - Eigen::Vector3d(0, 0, 10.0 * i)).norm(), 0.0, 1e-6);
		const std::uint8_t* p = syntheticUltrasoundSweepAlgorithmPixels(*sweep, i);
		// A linear probe covers the whole frame, so all 128 x 150 = 19200 pixels are content.
		EXPECT_EQ(std::count(p, p + 128 * 150, 1), 128 * 150);
	}
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST(SyntheticUltrasoundSweepAlgorithm, ConvexFanIsContentAndMask)
{
	SyntheticUltrasoundSweepAlgorithm algorithm;
	algorithm.frameGeometry = SyntheticUltrasoundSweepAlgorithm::Convex;
	algorithm.setTransducerSpline(&straightTransducer);
	algorithm.setDirectionSpline(&parallelDirection);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	auto sweep = sweepOf(algorithm);
	ASSERT_TRUE(sweep);
	const auto* convex = sweep->frameGeometry().asConvex();
	ASSERT_NE(convex, nullptr);
	// The radii differ by the depth of 50. A chord of 50 at the short radius means 25 / 38.893 =
	// sin 40 degrees to either side of the middle.
	EXPECT_NEAR(convex->shortRadius(), 38.893, 1e-3);
	EXPECT_NEAR(convex->longRadius(), 88.893, 1e-3);
	EXPECT_NEAR(convex->offset().x(), 0.0, 1e-12);
	// The offset is the crown of the short arc seen from the image centre. The top edge is at
	// -59.099 / 2 = -29.550, and the arc's crown lies 38.893 x (1 - cos 40°) = 9.099 below it,
	// which gives -20.450.
	EXPECT_NEAR(convex->offset().y(), -20.450, 1e-3);
	const Eigen::Vector3d spacing = sweep->get(0)->descriptor().spacing();
	// The image just encloses the fan: 2 x 88.893 x sin 40° = 114.279 wide, and 88.893 - 38.893 x
	// cos 40° = 59.099 deep.
	EXPECT_NEAR(spacing.x() * 128, 114.279, 1e-3);
	EXPECT_NEAR(spacing.y() * 150, 59.099, 1e-3);
	EXPECT_NEAR(spacing.x(), 0.8928, 1e-4);
	EXPECT_NEAR(spacing.y(), 0.3940, 1e-4);

	const auto* mask = dynamic_cast<const FanMask*>(sweep->get(0)->mask().get());
	ASSERT_NE(mask, nullptr);
	const std::uint8_t* first = syntheticUltrasoundSweepAlgorithmPixels(*sweep, 0);
	EXPECT_EQ(first[0], 0);                 // corner outside the fan
	EXPECT_EQ(first[75 * 128 + 64], 1);    // centre inside
	// Compares a grid of 22 x 26 pixels with the mask. The steps 7 and 5 keep it quick while still
	// crossing both sides of the fan.
	for (int y = 0; y < 150; y += 7)
		for (int x = 0; x < 128; x += 5)
			ASSERT_EQ(first[y * 128 + x], mask->maskValue(Eigen::Vector3i(x, y, 0), Eigen::Vector4f::Zero())) << x << "," << y;
	// The content depends on the probe shape and not on the pose, so the later frames repeat the
	// first byte for byte.
	for (int i = 1; i < sweep->size(); ++i)
		ASSERT_TRUE(std::equal(first, first + 128 * 150, syntheticUltrasoundSweepAlgorithmPixels(*sweep, i)));
}

TEST(SyntheticUltrasoundSweepAlgorithm, InputChecksAndFrameFailures)
{
	const Spline onePoint({Eigen::Vector3d(0, 60, 45)});
	// Has two points and so passes the count check, but its length is 0.
	const Spline twoSame({Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(0, 0, 0)});
	const Spline empty;
	// Direction spline crossing the transducer sample of frame 3 (z = 30).
	const Spline crossing({Eigen::Vector3d(0, 30, 0), Eigen::Vector3d(0, -60, 90)});
	// Leads and trails the transducer on its own line, so the depth direction is +z for one and -z
	// for the other, parallel to the tangent in both.
	const Spline along({Eigen::Vector3d(0, 0, 100), Eigen::Vector3d(0, 0, 190)});
	const Spline behind({Eigen::Vector3d(0, 0, -100), Eigen::Vector3d(0, 0, -10)});

	// A row replaces the splines and may change settings after a good run. The last field tells
	// whether the output of that run is still there after the failure.
	struct Case
	{
		const char* name;
		const Spline* transducer;
		const Spline* direction;
		std::function<void(SyntheticUltrasoundSweepAlgorithm&)> setup;
		int status;
		std::string message;
		bool keepsEarlierOutput;
	};
	// Makes a setter for one public member. The inner lambda captures by value because it is
	// called long after this one has returned.
	const auto set = [](auto member, auto value) { return [=](SyntheticUltrasoundSweepAlgorithm& a) { (a.*member) = value; }; };
	// Every ordered comparison with NaN is false, so a test for "not above 0" written as <= 0
	// would let it through.
	const double nan = std::numeric_limits<double>::quiet_NaN();
	using A = SyntheticUltrasoundSweepAlgorithm;
	// Status 3 stands beside a missing spline, 2 beside an unusable value and 4 beside a lack of
	// memory. Refusals before the frames are built keep the earlier output; failures found at a
	// single frame have already dropped it.
	const Case cases[] = {
		{"no transducer", nullptr, &parallelDirection, {}, 3, "Transducer center spline is not defined yet.", true},
		{"one-point transducer", &onePoint, &parallelDirection, {}, 2, "Transducer center spline is not correctly defined. At least two points are required.", true},
		{"short transducer", &twoSame, &parallelDirection, {}, 2, "Transducer center spline is too short.", true},
		{"no direction", &straightTransducer, nullptr, {}, 3, "Direction spline is not defined yet.", true},
		{"one-point direction as reference", &straightTransducer, &onePoint, set(&A::sliceReference, A::Direction), 2,
		 "Direction spline is not correctly defined. At least two points are required.", true},
		{"one frame", &straightTransducer, &parallelDirection, set(&A::frameCount, 1), 2, "Number of frames must be at least two.", true},
		{"empty direction", &straightTransducer, &empty, {}, 2, "Direction spline has no points.", true},
		{"zero depth", &straightTransducer, &parallelDirection, set(&A::depth, 0.0), 2, "The setting 'depth' must be a finite number above 0.", true},
		{"nan width", &straightTransducer, &parallelDirection, set(&A::probeWidth, nan), 2, "The setting 'probeWidth' must be a finite number above 0.", true},
		{"negative duration", &straightTransducer, &parallelDirection, set(&A::sweepDuration, -1.0), 2, "The setting 'sweepDuration' must be a finite number above 0.", true},
		{"no pixels", &straightTransducer, &parallelDirection, set(&A::pixelsX, 0), 2, "The setting 'pixelsX' must lie between 1 and 8192.", true},
		{"too many pixels", &straightTransducer, &parallelDirection, set(&A::pixelsY, 8193), 2, "The setting 'pixelsY' must lie between 1 and 8192.", true},
		{"flat convex", &straightTransducer, &parallelDirection,
		 [](A& a) {
			 // The range of the angle is tied to a convex probe, so the shape is switched as well.
			 // Exactly 90 is already outside.
			 a.frameGeometry = A::Convex;
			 a.angle = 90.0;
		 },
		 2, "The setting 'angle' must lie between 0 and 90 degrees for a convex probe.", true},
		{"too much memory", &straightTransducer, &parallelDirection,
		 [](A& a) {
			 // Both pixel counts are at their upper limit and pass their own checks. The total is
			 // 2^26 pixels times 2^30 frames = 2^56, which no memory holds.
			 a.pixelsX = 8192;
			 a.pixelsY = 8192;
			 a.frameCount = 1 << 30;
		 },
		 4, "The 1073741824 frames of 8192 x 8192 pixels do not fit into memory.", true},
		{"sample on the direction spline", &straightTransducer, &crossing, {}, 2,
		 "Depth direction for frame 3 is numerically unstable. Try increasing the distance between the center and direction spline.", false},
		{"depth along the tangent", &straightTransducer, &along, {}, 2,
		 "Spline tangent and depth direction for frame 0 are almost identical, rendering image orientation unstable.", false},
		{"depth against the tangent", &straightTransducer, &behind, {}, 2,
		 "Spline tangent and depth direction for frame 0 are almost identical, rendering image orientation unstable.", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SyntheticUltrasoundSweepAlgorithm algorithm;
		// Small frames keep the successful run before each case cheap.
		algorithm.pixelsX = 16;
		algorithm.pixelsY = 16;
		algorithm.setTransducerSpline(&straightTransducer);
		algorithm.setDirectionSpline(&parallelDirection);
		algorithm.compute();    // an earlier output left untaken
		ASSERT_EQ(algorithm.status(), 0);
		algorithm.setTransducerSpline(c.transducer);
		algorithm.setDirectionSpline(c.direction);
		// Calling an empty std::function throws, and several rows have no set-up.
		if (c.setup)
			c.setup(algorithm);
		// Starts after the good run, so only messages of the failing one are counted.
		Log::CaptureSink capture(Log::Error);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), c.status);
		const auto errors = capture.entries(Log::Error, "SyntheticUltrasoundSweepAlgorithm");
		// Exactly one error: the first check that fails ends the run.
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, c.message);
		EXPECT_EQ(algorithm.takeOutput().size(), c.keepsEarlierOutput ? 1 : 0);
	}
}

TEST(SyntheticUltrasoundSweepAlgorithm, AcceptedShapesOfTheSplines)
{
	// A single direction point: every frame looks at it.
	const Spline target({Eigen::Vector3d(0, 60, 45)});
	// One point is enough here because the transducer is the slice reference. The table above
	// refuses a one-point direction spline once it is the reference itself.
	SyntheticUltrasoundSweepAlgorithm algorithm;
	algorithm.setTransducerSpline(&straightTransducer);
	algorithm.setDirectionSpline(&target);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	auto sweep = sweepOf(algorithm);
	for (int i = 0; i < sweep->size(); ++i)
	{
		const Eigen::Matrix4d pose = sweep->matrix(i);
		const Eigen::Vector3d top = (pose * Eigen::Vector4d(0, -25, 0, 1)).head<3>();
		const Eigen::Vector3d y = pose.block<3, 1>(0, 1);
		// Both vectors have length 1, so a dot product of 1 means they point the same way. For
		// frame 0 the way from the origin to (0, 60, 45) is 75 long, giving (0, 0.8, 0.6).
		EXPECT_NEAR(y.dot((target.controlPoints()[0] - top).normalized()), 1.0, 1e-9);
	}

	// Frames along the path contain the tangent.
	algorithm.slicesPerpendicular = false;
	algorithm.setDirectionSpline(&parallelDirection);
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	sweep = sweepOf(algorithm);
	// The path runs along z, so a frame that contains it has a normal without a z part. With
	// perpendicular slices the same value is 1 or -1.
	const Eigen::Vector3d normal = sweep->matrix(4).block<3, 1>(0, 2);
	EXPECT_NEAR(normal.z(), 0.0, 1e-9);
}

TEST(SyntheticUltrasoundSweepAlgorithm, ConfigurationAndSplineOwnership)
{
	SyntheticUltrasoundSweepAlgorithm algorithm;
	Properties p;
	// Six numbers make two points. The texts describe the same two splines as the ones at the top.
	p.addSubProperties("transducerSpline")->setParamText("points", "0 0 0 0 0 90");
	p.addSubProperties("directionSpline")->setParamText("points", "0 60 0 0 60 90");
	p.setParam("frameGeometry", 1);
	algorithm.configure(&p);
	Properties written;
	algorithm.configuration(&written);
	// The angle is offered only for a convex probe; value 1 is the second name in the list
	// "Linear,Convex".
	EXPECT_EQ(written.paramAttribute("angle", "hidden"), "false");
	EXPECT_EQ(written.paramAttribute("frameGeometry", "values"), "Linear,Convex");
	ASSERT_NE(written.subProperties("transducerSpline"), nullptr);
	EXPECT_EQ(written.subProperties("transducerSpline")->attribute("hidden"), "true");
	EXPECT_EQ(written.subProperties("directionSpline")->paramText("points"), p.subProperties("directionSpline")->paramText("points"));
	algorithm.frameGeometry = SyntheticUltrasoundSweepAlgorithm::Linear;
	// Clears the earlier result, so that what is compared below was written by this call alone.
	written.clear();
	algorithm.configuration(&written);
	EXPECT_EQ(written.paramAttribute("angle", "hidden"), "true");
	// Round trip: a second instance configured from the written settings must write the same ones,
	// splines included.
	SyntheticUltrasoundSweepAlgorithm copy;
	copy.configure(&written);
	Properties again;
	copy.configuration(&again);
	EXPECT_EQ(again, written);

	// Non-finite points are refused, the copy stays.
	Properties bad;
	// Has the right count of numbers, so only the NaN can be the reason for the refusal.
	bad.addSubProperties("transducerSpline")->setParamText("points", "0 0 0 0 nan 90");
	{
		Log::CaptureSink capture(Log::Warning);
		copy.configure(&bad);
		EXPECT_TRUE(capture.contains(Log::Warning, "'transducerSpline'"));
	}
	again.clear();
	copy.configuration(&again);
	// The refused spline leaves all settings as they were, the earlier points among them.
	EXPECT_EQ(again, written);

	// A set spline wins over the copy and is dropped when it goes away.
	auto outside = std::make_unique<Spline>(std::vector<Eigen::Vector3d>{Eigen::Vector3d(1, 0, 0), Eigen::Vector3d(1, 0, 50)});
	// Only the transducer is set from outside; the direction still comes from the configured
	// points.
	copy.setTransducerSpline(outside.get());
	copy.compute();
	ASSERT_EQ(copy.status(), 0);
	// eval() forces a plain vector. Without it the lambda would return an expression that refers
	// to the pose and the product, both gone by then.
	const auto topCentre = [](const UltrasoundSweep& sweep) { return (sweep.matrix(0) * Eigen::Vector4d(0, -25, 0, 1)).head<3>().eval(); };
	EXPECT_NEAR((topCentre(*sweepOf(copy)) - Eigen::Vector3d(1, 0, 0)).norm(), 0.0, 1e-9);
	// Destroys the spline while the algorithm still has it set. The next compute() must not touch
	// it and falls back to the configured copy, whose path starts at the origin instead of x = 1.
	outside.reset();
	copy.compute();
	ASSERT_EQ(copy.status(), 0);
	EXPECT_NEAR(topCentre(*sweepOf(copy)).norm(), 0.0, 1e-9);
}

TEST(SyntheticUltrasoundSweepAlgorithm, CompatibleWithNothingOrOneImageSet)
{
	Algorithm* created = nullptr;
	// An empty list is accepted, as the sweep needs no image. The created algorithm belongs to the
	// caller, who deletes it below.
	EXPECT_TRUE(SyntheticUltrasoundSweepAlgorithm::createCompatible(DataList{}, &created));
	ASSERT_NE(created, nullptr);
	EXPECT_EQ(static_cast<SyntheticUltrasoundSweepAlgorithm*>(created)->referenceImage(), nullptr);
	delete created;
	SharedImageSet a;
	SharedImageSet b;
	// Without a second argument the call only answers the question and hands nothing out.
	EXPECT_TRUE(SyntheticUltrasoundSweepAlgorithm::createCompatible(DataList{&a}));
	EXPECT_FALSE(SyntheticUltrasoundSweepAlgorithm::createCompatible(DataList{&a, &b}));
}
