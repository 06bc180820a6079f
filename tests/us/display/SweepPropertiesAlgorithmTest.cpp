/*
 * Checks how SweepPropertiesAlgorithm changes the size, calibration, fan geometry, pixels and
 * masks of sweeps, and which of its settings survive a round trip through Properties. The tests
 * build small tracked sweeps, drive the algorithm through configure, compute or a direct call, and
 * then read the sweeps back. The sweeps belong to the tests and are declared before the algorithm,
 * which receives raw pointers to them. LogCapture sees only what is logged during its lifetime, so
 * it is created before the call under test.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "tests/us/sweep/GeometryTestSupport.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::US {
namespace {

using Test::frameDescriptor;

// `n` frames of w × h bright pixels of `spacing` mm, tracked with a
// calibration that has a rotation, so that shifts along the frame's y show.
std::unique_ptr<UltrasoundSweep> sweepPropertiesAlgorithmMakeSweep(int n = 3, int w = 32, int h = 80, double spacing = 0.5)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	for (int f = 0; f < n; ++f)
	{
		auto image = std::make_shared<TypedImage<unsigned char>>(frameDescriptor(w, h, Eigen::Vector2d(spacing, spacing)));
		// Frame 0 is black and the others hold 200, which lets the mask test tell black image
		// content from pixels blanked outside the fan.
		std::fill(image->pointer(), image->pointer() + w * h, static_cast<unsigned char>(f == 0 ? 0 : 200));
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(2, 3) = f;
		tracking->add(pose);
	}
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	// With this turn of 0.5 rad, a shift of -5 along the frame's y becomes about (2.40, -4.39) in
	// sensor coordinates. A shift applied on the wrong side of the calibration would therefore
	// give another result.
	calibration.block<3, 3>(0, 0) = Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	calibration.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
	// Has to happen before the sequence is moved into the sweep, since the local pointer is empty
	// afterwards.
	tracking->setCalibration(calibration);
	sweep->addTracking(std::move(tracking));
	return sweep;
}

// A linear fan in pixels: tip at (cx, top), `width` wide and `depth` deep.
std::unique_ptr<FrameGeometryLinear> pixelFan(const UltrasoundSweep& sweep, double cx, double top, double width, double depth)
{
	// Takes the image descriptor from frame 0, so the sweep needs at least one frame.
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	g->setImgDesc(sweep.get(0)->descriptor());
	g->setOffset({cx, top});
	g->setWidth(width);
	g->setDepth(depth);
	return g;
}

// Records log entries from construction to destruction. The sink holds a pointer to this object,
// so the destructor removes it before the entries vanish.
struct LogCapture
{
	LogCapture() { sink = Log::addSink([this](const Log::Entry& e) { entries.push_back(e); }, Log::Diagnostic); }
	~LogCapture() { Log::removeSink(sink); }
	// Besides level and text, the category must match, so equal messages from other sources do not
	// count. Tests compare with 1, which catches a repeated message as well as a missing one.
	int count(int level, const std::string& message) const
	{
		int n = 0;
		for (const auto& e : entries)
			n += e.level == level && e.message == message && e.category == "SweepPropertiesAlgorithm";
		return n;
	}
	std::vector<Log::Entry> entries;
	int sink = 0;
};

Eigen::Matrix4d calibrationOf(const UltrasoundSweep& s)
{
	return s.tracking(-1)->calibration();
}

// Where the calibration puts the image point p (in sensor coordinates).
Eigen::Vector3d sensorPoint(const Eigen::Matrix4d& calibration, const Eigen::Vector3d& p)
{
	// homogeneous() appends a 1 so that the translation takes part, and head<3>() drops it again.
	return (calibration * p.homogeneous()).head<3>();
}

// Construction alone adds the sequence, as neither configure nor compute is called. A sweep that
// already has tracking keeps its single sequence.
TEST(SweepPropertiesAlgorithm, GivesSweepsWithoutTrackingAnEmptySequence)
{
	UltrasoundSweep bare;
	auto tracked = sweepPropertiesAlgorithmMakeSweep();
	SweepPropertiesAlgorithm algorithm(&bare, tracked.get());
	ASSERT_EQ(bare.numTracking(), 1);
	EXPECT_EQ(bare.tracking(-1)->name(), "");
	EXPECT_EQ(tracked->numTracking(), 1);
	EXPECT_EQ(algorithm.sweep(), &bare);
	EXPECT_EQ(algorithm.sweeps().size(), 2u);
}

// An offset of 10 moves the calibration by -5, so the image point (0, 7) lands where (0, 2) did
// before. Offsets that are not finite must leave the calibration as it was and log an error.
TEST(SweepPropertiesAlgorithm, HeightShiftMovesEveryCalibrationByHalfTheOffsetAlongTheFramesY)
{
	struct Case
	{
		double offset;
		bool applied;
		double expectedY;
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	const double inf = std::numeric_limits<double>::infinity();
	for (const Case& c : {Case{10.0, true, -5.0}, Case{0.0, true, 0.0}, Case{-4.0, true, 2.0}, Case{nan, false, 0.0}, Case{inf, false, 0.0}})
	{
		auto a = sweepPropertiesAlgorithmMakeSweep();
		auto b = sweepPropertiesAlgorithmMakeSweep();
		// Serves as the reference for both sweeps, because the helper builds them identically.
		const Eigen::Matrix4d before = calibrationOf(*a);
		SweepPropertiesAlgorithm algorithm(a.get(), b.get());
		LogCapture log;
		Properties p;
		p.setParam("calibrationHeightOffset", c.offset);
		algorithm.configure(&p);
		for (const UltrasoundSweep* s : {a.get(), b.get()})
		{
			// The image point (0, y) now lands where (0, y + expectedY) did.
			const Eigen::Vector3d moved = sensorPoint(calibrationOf(*s), Eigen::Vector3d(0, 7, 0));
			const Eigen::Vector3d expected = sensorPoint(before, Eigen::Vector3d(0, 7 + c.expectedY, 0));
			EXPECT_LT((moved - expected).norm(), 1e-12) << c.offset;
			EXPECT_TRUE(calibrationOf(*s).allFinite()) << c.offset;
		}
		if (c.applied)
		{
			// Streaming writes 10 as "10", whereas std::to_string would give "10.000000" and miss
			// the message.
			std::ostringstream text;
			text << c.offset;
			// One entry is expected although two sweeps change, so the message belongs to the
			// configure call and not to each sweep. An offset of 0 is logged too.
			EXPECT_EQ(log.count(Log::Info, "Calibration-height-shift is applied on US sweeps. Offset was " + text.str() + "mm"), 1) << c.offset;
		}
		else
			EXPECT_EQ(log.count(Log::Error, "Calibration-height offset must be a finite value."), 1) << c.offset;
	}
}

// The expected shift is half of old minus new height: 40 mm stretched by 2 gives (40 - 80) / 2 =
// -20, and by 0.5 gives (40 - 20) / 2 = 10. Factors that are zero, negative or not finite are
// refused.
TEST(SweepPropertiesAlgorithm, VerticalStretchResizesAndKeepsTheTopOfTheFramesInPlace)
{
	struct Case
	{
		double factor;
		double height;     // mm, of a 40 mm frame
		double shiftY;     // of the calibration
	};
	const double nan = std::numeric_limits<double>::quiet_NaN();
	for (const Case& c : {Case{1.0, 40.0, 0.0}, Case{2.0, 80.0, -20.0}, Case{0.5, 20.0, 10.0}})
	{
		auto sweep = sweepPropertiesAlgorithmMakeSweep();
		ASSERT_DOUBLE_EQ(sweep->sizeY(), 40.0);
		const Eigen::Matrix4d before = calibrationOf(*sweep);
		SweepPropertiesAlgorithm algorithm({sweep.get()});
		LogCapture log;
		algorithm.applyVerticalStretch(c.factor);
		EXPECT_NEAR(sweep->sizeY(), c.height, 1e-9) << c.factor;
		// 32 pixels of 0.5 mm stay 16 mm wide, as the stretch acts on the height alone.
		EXPECT_NEAR(sweep->sizeX(), 16.0, 1e-9) << c.factor;
		const Eigen::Vector3d moved = sensorPoint(calibrationOf(*sweep), Eigen::Vector3d::Zero());
		EXPECT_LT((moved - sensorPoint(before, Eigen::Vector3d(0, c.shiftY, 0))).norm(), 1e-12) << c.factor;
		std::ostringstream text;
		text << c.factor;
		EXPECT_EQ(log.count(Log::Info, "Vertical stretch is applied on US sweeps. Value: " + text.str()), 1);
	}
	for (double refused : {0.0, -1.0, nan, std::numeric_limits<double>::infinity()})
	{
		auto sweep = sweepPropertiesAlgorithmMakeSweep();
		const Eigen::Matrix4d before = calibrationOf(*sweep);
		SweepPropertiesAlgorithm algorithm({sweep.get()});
		LogCapture log;
		Properties p;
		p.setParam("verticalStretch", refused);
		algorithm.configure(&p);
		EXPECT_DOUBLE_EQ(sweep->sizeY(), 40.0) << refused;
		// Compared exactly, because a refused factor must not touch the matrix, not even by
		// recomputing it.
		EXPECT_EQ(calibrationOf(*sweep), before) << refused;
		EXPECT_EQ(log.count(Log::Error, "Stretch factor must be a positive value."), 1) << refused;
	}
}

// The two blocks describe fans of different types, so the type found on the sweep afterwards tells
// which block was read.
TEST(SweepPropertiesAlgorithm, TheLegacyGeometryBlockWinsAndLeavesSweepsWithoutImagesAlone)
{
	auto sweep = sweepPropertiesAlgorithmMakeSweep();
	UltrasoundSweep empty;
	SweepPropertiesAlgorithm algorithm(std::vector<UltrasoundSweep*>{sweep.get(), &empty});
	Properties p;
	Properties* legacy = p.addSubProperties("Geometry");
	legacy->setParam("linear", true);
	legacy->setParam("centerX", 16.0);
	legacy->setParam("centerY", 80.0);
	legacy->setParam("length1", 20.0);
	legacy->setParam("length2", 60.0);
	FrameGeometryConvex convex(CoordinateSystem::Pixel);
	convex.setImgDesc(sweep->get(0)->descriptor());
	// A fan that opens: one that covers nothing is refused as a setting.
	convex.setShortRadius(10.0);
	convex.setLongRadius(50.0);
	convex.setOpeningAngle(30.0);
	// Writes the current block through its own configuration method, so the test need not know the
	// parameter names.
	FrameGeometryMetadata other;
	other.setFrameGeometry(convex);
	other.configuration(p.addSubProperties("frameGeometry"));
	algorithm.configure(&p);
	EXPECT_NE(dynamic_cast<const FrameGeometryLinear*>(&sweep->frameGeometry()), nullptr);
	// Accepts a sweep with no metadata component as well as one whose component holds no geometry.
	EXPECT_EQ(empty.components().get<FrameGeometryMetadata>() ? empty.components().get<FrameGeometryMetadata>()->frameGeometry() : nullptr,
		nullptr);

	// Without the legacy block the current form is read.
	Properties current;
	other.configuration(current.addSubProperties("frameGeometry"));
	algorithm.configure(&current);
	EXPECT_NE(dynamic_cast<const FrameGeometryConvex*>(&sweep->frameGeometry()), nullptr);
}

// configure only stores the mode, so the size is still 32 × 80 until compute runs. The second
// compute shows that the crop follows the sweep's present fan and not the one seen first.
TEST(SweepPropertiesAlgorithm, CropToTheFanWaitsForComputeAndCropsAgainOnEveryCompute)
{
	auto sweep = sweepPropertiesAlgorithmMakeSweep(3, 32, 80);
	sweep->setFrameGeometry(pixelFan(*sweep, 15.5, 9.5, 20.0, 40.0));
	SweepPropertiesAlgorithm algorithm({sweep.get()});
	Properties p;
	// The value 2 selects FanCrop, as the check of fanMode() below confirms.
	p.setParam("applyFan", 2);
	algorithm.configure(&p);
	EXPECT_EQ(sweep->width(), 32);
	EXPECT_EQ(sweep->height(), 80);
	EXPECT_EQ(algorithm.fanMode(), SweepPropertiesAlgorithm::FanCrop);

	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Success);
	const int width = sweep->width();
	const int height = sweep->height();
	EXPECT_LT(width, 32);
	EXPECT_LT(height, 80);
	// The fan is 20 pixels wide and 40 deep. The tolerance of 2 leaves room for rounding the box
	// to whole pixels.
	EXPECT_NEAR(width, 20, 2);
	EXPECT_NEAR(height, 40, 2);

	// A narrower fan on the cropped frames is cropped to on the next run.
	const Eigen::Vector2d tip = sweep->frameGeometry(CoordinateSystem::Pixel)->offset();
	// The tip is read again after the crop, since pixel positions of the uncropped frames no
	// longer apply. Half the width and depth make a further crop visible.
	sweep->setFrameGeometry(pixelFan(*sweep, tip.x(), tip.y(), 10.0, 20.0));
	algorithm.compute();
	EXPECT_LT(sweep->width(), width);
	EXPECT_LT(sweep->height(), height);
}

// The fan spans x from -34.5 to 65.5 and y from -10 to 190, which encloses the 32 × 40 frame, so
// the crop must leave the size as it is.
TEST(SweepPropertiesAlgorithm, ACropBoxBeyondTheImageIsClampedToTheImage)
{
	auto sweep = sweepPropertiesAlgorithmMakeSweep(2, 32, 40);
	// Tip above the image and a fan far wider and deeper than the frames.
	sweep->setFrameGeometry(pixelFan(*sweep, 15.5, -10.0, 100.0, 200.0));
	SweepPropertiesAlgorithm algorithm({sweep.get()});
	// Called directly, applyFan crops at once and needs no compute.
	algorithm.applyFan(SweepPropertiesAlgorithm::FanCrop);
	EXPECT_EQ(sweep->width(), 32);
	EXPECT_EQ(sweep->height(), 40);
}

// The first toggle sets a mask and the second removes it, so the blanking that follows starts from
// unmasked frames.
TEST(SweepPropertiesAlgorithm, MaskModesToggleASharedFanMaskAndBlankTheOutside)
{
	auto sweep = sweepPropertiesAlgorithmMakeSweep(3, 32, 40);
	sweep->setFrameGeometry(pixelFan(*sweep, 15.5, -0.5, 16.0, 41.0));
	SweepPropertiesAlgorithm algorithm({sweep.get()});
	algorithm.applyFan(SweepPropertiesAlgorithm::FanToggleMask);
	ASSERT_TRUE(sweep->mask(0));
	for (int i = 1; i < sweep->size(); ++i)
		EXPECT_EQ(sweep->mask(i), sweep->mask(0)) << "all frames share one mask";
	algorithm.compute();    // the stored mode toggles again
	for (int i = 0; i < sweep->size(); ++i)
		EXPECT_FALSE(sweep->mask(i)) << i;

	algorithm.applyFan(SweepPropertiesAlgorithm::FanZeroOutside);
	// The frames are fetched after the blanking, so the checks read the images that the sweep
	// holds now.
	const auto* frame0 = sweep->typed(0);
	const auto* frame1 = sweep->typed(1);
	ASSERT_TRUE(frame0 && frame1);
	// Column 2 lies outside the 16 pixel wide fan, column 15 inside; frame 0
	// was black and now has 1 inside.
	EXPECT_EQ(frame1->pointer()[20 * 32 + 2], 0);
	// Element 20 * 32 + 15 = 655 is column 15 of row 20. The fan spans columns 7.5 to 23.5.
	EXPECT_EQ(frame1->pointer()[20 * 32 + 15], 200);
	// Lifting black content inside the fan to 1 keeps it distinct from the 0 outside.
	EXPECT_EQ(frame0->pointer()[20 * 32 + 15], 1);
	EXPECT_EQ(frame0->pointer()[20 * 32 + 2], 0);
}

// The written tree has to hold the corrected calibration but not the offset that led to it. If
// both were stored, loading the tree would shift the calibration a second time.
TEST(SweepPropertiesAlgorithm, ConfigurationCarriesStateButNoOneShotCorrections)
{
	auto a = sweepPropertiesAlgorithmMakeSweep();
	a->properties().setParam("topDown", false);
	a->properties().addSubProperties("MetaData");
	a->setFrameGeometry(pixelFan(*a, 15.5, 3.5, 12.0, 30.0));
	a->setSize(20.0, 50.0, true);
	SweepPropertiesAlgorithm first({a.get()});
	Properties shift;
	shift.setParam("calibrationHeightOffset", 10.0);
	shift.setParam("verticalStretch", 1.0);
	shift.setParam("applyFan", 1);
	first.configure(&shift);
	Properties written;
	first.configuration(&written);
	EXPECT_FALSE(written.hasParam("calibrationHeightOffset"));
	EXPECT_FALSE(written.hasParam("verticalStretch"));
	EXPECT_EQ(written.param<int>("applyFan", 0), 1);

	auto b = sweepPropertiesAlgorithmMakeSweep();
	auto c = sweepPropertiesAlgorithmMakeSweep();
	// Taken after the first configure, so it already contains the shift of -5.
	const Eigen::Matrix4d calibrationA = calibrationOf(*a);
	SweepPropertiesAlgorithm second(std::vector<UltrasoundSweep*>{b.get(), c.get()});
	second.configure(&written);
	for (UltrasoundSweep* s : {b.get(), c.get()})
	{
		EXPECT_NEAR(s->sizeX(), 20.0, 1e-9);
		EXPECT_NEAR(s->sizeY(), 50.0, 1e-9);
		// The default is true, so a parameter that was not carried over fails the check.
		EXPECT_EQ(s->properties().param<bool>("topDown", true), false);
		EXPECT_TRUE(s->frameGeometry(CoordinateSystem::Pixel)->isSimilar(a->frameGeometry(CoordinateSystem::Pixel).get(), false, 1e-6));
		// The shifted calibration is carried as it is, not shifted once more.
		EXPECT_LT((calibrationOf(*s) - calibrationA).norm(), 1e-12);
	}
	// The value 1 written by the first algorithm arrives here as FanToggleMask.
	EXPECT_EQ(second.fanMode(), SweepPropertiesAlgorithm::FanToggleMask);

	// A null tree does nothing either way.
	second.configure(nullptr);
	second.configuration(nullptr);
}

// All sweeps in a selection must agree, and the spacing case shows that a difference of 1e-9
// already counts. An empty selection and one containing a plain image set are refused.
TEST(SweepPropertiesAlgorithm, CreateCompatibleWantsAlikeSweepsOnly)
{
	auto a = sweepPropertiesAlgorithmMakeSweep();
	auto b = sweepPropertiesAlgorithmMakeSweep();
	auto finer = sweepPropertiesAlgorithmMakeSweep(3, 32, 80, 0.5 + 1e-9);
	auto untracked = sweepPropertiesAlgorithmMakeSweep();
	// The helper adds one sequence, so removing index 0 leaves the sweep untracked.
	untracked->removeTracking(0);
	SharedImageSet plain;
	plain.add(std::make_shared<SharedImage>(std::make_shared<TypedImage<unsigned char>>(frameDescriptor(8, 8))));
	struct Case
	{
		const char* what;
		DataList data;
		bool compatible;
	};
	const std::vector<Case> cases = {
		{"nothing", {}, false},
		{"one sweep", {a.get()}, true},
		{"two alike sweeps", {a.get(), b.get()}, true},
		{"a sweep and a plain image set", {a.get(), &plain}, false},
		{"spacings 1e-9 apart", {a.get(), finer.get()}, false},
		{"tracked and untracked", {a.get(), untracked.get()}, false},
	};
	for (const Case& c : cases)
	{
		// With a null target the call only answers whether the data fits, and the second call asks
		// for the algorithm as well. Both must agree.
		EXPECT_EQ(SweepPropertiesAlgorithm::createCompatible(c.data, nullptr), c.compatible) << c.what;
		Algorithm* created = nullptr;
		SweepPropertiesAlgorithm::createCompatible(c.data, &created);
		// Takes ownership of what was created. For refused data the pointer keeps its initial
		// null.
		std::unique_ptr<Algorithm> owned(created);
		EXPECT_EQ(owned != nullptr, c.compatible) << c.what;
	}
}

// Storing the mode and writing the configuration must both work without frames, and the failure
// appears as a status once compute runs.
TEST(SweepPropertiesAlgorithm, AFanOperationOnASweepWithoutFramesFailsTheRunNotTheProgram)
{
	UltrasoundSweep empty;
	SweepPropertiesAlgorithm algorithm({&empty});
	LogCapture log;
	Properties p;
	p.setParam("applyFan", 3);
	algorithm.configure(&p);
	Properties written;
	EXPECT_NO_THROW(algorithm.configuration(&written));
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	// The capture also covers configure and configuration, so a count of 1 means that those calls
	// did not log the error in addition to compute.
	EXPECT_EQ(log.count(Log::Error, "Cannot create frame geometry on empty UltrasoundSweep"), 1);
}

}    // namespace
}    // namespace Talvoren::US
