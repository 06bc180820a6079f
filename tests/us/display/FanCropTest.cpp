// Cropping to the fan and the settings of the two fan panels' algorithms:
// one crop rule for both, and values that cannot belong to a frame refused
// before anything changes.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestSupport.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/display/FrameGeometryPropertiesAlgorithm.h"
#include "us/display/SweepPropertiesAlgorithm.h"
#include "us/processing/SweepCroppingAlgorithm.h"
#include "us/sweep/FrameGeometryLinear.h"
#include "us/sweep/FrameGeometryMetadata.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

/// A linear pixel fan over the frame's pixel box from (x0, y0) to (x1, y1).
std::unique_ptr<FrameGeometryLinear> fanCropBoxFan(const ImageDescriptor& desc, double x0, double y0, double x1, double y1)
{
	auto g = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	g->setImgDesc(desc);
	g->setOffset({(x0 + x1) / 2, y0});
	g->setWidth(x1 - x0);
	g->setDepth(y1 - y0);
	return g;
}

/// A tracked sweep with a calibration, frames of w × h pixels.
std::unique_ptr<UltrasoundSweep> sweepOf(int w, int h)
{
	auto sweep = makeSweep(2, w, h, Eigen::Vector3d(0.3, 0.2, 1.0));
	Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
	calibration.block<3, 1>(0, 3) = Eigen::Vector3d(4, -2, 7);
	sweep->tracking(-1)->setCalibration(calibration);
	sweep->setName("sweep");
	return sweep;
}

struct CropCase
{
	const char* name;
	int width, height;
	double x0, y0, x1, y1;
	Eigen::Vector2i lower, upper;
};

// Pixel centres lie on whole numbers; a pixel stays when its centre lies
// inside the fan's box or on its border. A fan over the whole frame reaches
// from -0.5 to W - 0.5 and keeps every pixel; a box end a hair below a
// whole number (as it comes back from millimetres) keeps that row.
const CropCase kCrops[] = {
    {"a fan over the whole frame", 264, 185, -0.5, -0.5, 263.5, 184.5, {0, 0}, {0, 0}},
    {"a fan a hair inside the whole frame", 820, 616, -0.4999999999, -0.4999999999, 819.4999999999, 615.4999999999, {0, 0}, {0, 0}},
    {"a box ending a hair below row 140", 264, 185, 20.0, 10.0, 200.0, 139.99999999, {20, 10}, {63, 44}},
    {"edges between pixel centres", 64, 48, 4.5, 2.5, 59.5, 40.5, {5, 3}, {4, 7}},
    {"edges through pixel centres", 64, 48, 4.0, 2.0, 59.0, 40.0, {4, 2}, {4, 7}},
    {"edges just past pixel centres", 64, 48, 4.1, 2.9, 58.9, 40.1, {5, 3}, {5, 7}},
    {"a box reaching out of the frame", 640, 480, 10.7, -3.2, 600.2, 480.9, {11, 0}, {39, 0}},
};

}    // namespace

// The crop rule, and the frames both panels' algorithms crop with it.
TEST(FanCrop, BothFanAlgorithmsCropByOneRule)
{
	for (const CropCase& c : kCrops)
	{
		SCOPED_TRACE(c.name);
		auto forProperties = sweepOf(c.width, c.height);
		auto forGeometry = sweepOf(c.width, c.height);
		const ImageDescriptor desc = forProperties->get(0)->descriptor();
		const auto margins = SweepCroppingAlgorithm::fanCrop(*fanCropBoxFan(desc, c.x0, c.y0, c.x1, c.y1), Eigen::Vector2i(c.width, c.height));
		ASSERT_TRUE(margins.has_value());
		EXPECT_EQ(margins->lower, c.lower);
		EXPECT_EQ(margins->upper, c.upper);

		forProperties->setFrameGeometry(*fanCropBoxFan(desc, c.x0, c.y0, c.x1, c.y1));
		forGeometry->components().getOrCreate<FrameGeometryMetadata>().setFrameGeometry(fanCropBoxFan(desc, c.x0, c.y0, c.x1, c.y1));
		SweepPropertiesAlgorithm properties({forProperties.get()});
		properties.applyFan(SweepPropertiesAlgorithm::FanCrop);
		FrameGeometryPropertiesAlgorithm geometry({forGeometry.get()});
		geometry.applyFan(FrameGeometryPropertiesAlgorithm::CropToFan);
		const Eigen::Vector3i expected(c.width - c.lower.x() - c.upper.x(), c.height - c.lower.y() - c.upper.y(), 1);
		EXPECT_EQ(forProperties->get(0)->dimensions(), expected);
		EXPECT_EQ(forGeometry->get(0)->dimensions(), expected);
	}
}

// The sample spine recording imported with its pixel size, whose fan (the
// whole frame) comes back from millimetres a hair off the pixel borders:
// both algorithms keep all 820 x 616 pixels of every frame.
TEST(FanCropSampleData, ARealRecordingsWholeFrameFanKeepsEveryPixel)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	for (const bool properties : {true, false})
	{
		SCOPED_TRACE(properties ? "sweep properties" : "frame geometry properties");
		auto sweep = US::Test::importSpinePhantom(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"));
		ASSERT_TRUE(sweep);
		const Eigen::Matrix4d calibration = sweep->tracking(-1)->calibration();
		if (properties)
		{
			SweepPropertiesAlgorithm algorithm({sweep.get()});
			algorithm.applyFan(SweepPropertiesAlgorithm::FanCrop);
		}
		else
		{
			FrameGeometryPropertiesAlgorithm algorithm({sweep.get()});
			algorithm.applyFan(FrameGeometryPropertiesAlgorithm::CropToFan);
			EXPECT_EQ(algorithm.status(), Algorithm::Success);
		}
		for (int i = 0; i < sweep->size(); ++i)
			ASSERT_EQ(sweep->get(i)->dimensions(), Eigen::Vector3i(820, 616, 1)) << "frame " << i;
		EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(calibration));
	}
}

// A fan far larger than any frame (a typing error, 1e308 wide) is refused
// with a message: by the crop rule, by both algorithms' configuration (which
// then changes nothing and fails the run) and by a crop of a sweep that has
// such a fan already.
TEST(FanCrop, AbsurdFansAreRefusedBeforeAnyPixelMoves)
{
	auto sweep = sweepOf(64, 48);
	const ImageDescriptor desc = sweep->get(0)->descriptor();
	sweep->setFrameGeometry(*fanCropBoxFan(desc, 4.5, 2.5, 59.5, 40.5));
	const std::unique_ptr<FrameGeometry> before = sweep->frameGeometry().clone();

	auto absurd = fanCropBoxFan(desc, 4.5, 2.5, 59.5, 40.5);
	absurd->setWidth(1e308);
	std::string why;
	EXPECT_FALSE(SweepCroppingAlgorithm::fanCrop(*absurd, Eigen::Vector2i(64, 48), &why).has_value());
	EXPECT_NE(why.find("more than"), std::string::npos) << why;

	Properties settings;
	FrameGeometryMetadata written;
	written.setFrameGeometry(absurd->clone());
	written.configuration(settings.addSubProperties("frameGeometry"));
	settings.setParam("applyFan", 2);
	{
		Log::CaptureSink log(Log::Warning);
		SweepPropertiesAlgorithm properties({sweep.get()});
		properties.configure(&settings);
		properties.compute();
		EXPECT_EQ(properties.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::Error, "does not fit the frames")) << "no message";
	}
	{
		Log::CaptureSink log(Log::Warning);
		FrameGeometryPropertiesAlgorithm geometry({sweep.get()});
		geometry.configure(&settings);
		geometry.compute();
		EXPECT_EQ(geometry.status(), Algorithm::InvalidInput);
		EXPECT_TRUE(log.contains(Log::Error, "does not fit the frames")) << "no message";
	}
	EXPECT_EQ(sweep->frameGeometry(), *before);
	EXPECT_EQ(sweep->get(0)->dimensions(), Eigen::Vector3i(64, 48, 1));

	// Put there by other means, the fan is refused by the crop itself.
	sweep->setFrameGeometry(*absurd);
	SweepPropertiesAlgorithm properties({sweep.get()});
	properties.configure(&settings);    // refused: the geometry block is the absurd one
	Properties crop;
	crop.setParam("applyFan", 2);
	properties.configure(&crop);
	properties.compute();
	EXPECT_EQ(properties.status(), Algorithm::InvalidInput);
	FrameGeometryPropertiesAlgorithm geometry({sweep.get()});
	geometry.applyFan(FrameGeometryPropertiesAlgorithm::CropToFan);
	EXPECT_EQ(geometry.status(), Algorithm::InvalidInput);
	EXPECT_EQ(sweep->get(0)->dimensions(), Eigen::Vector3i(64, 48, 1));
}

// Sizes and stretch are checked by the frame size they give, not only by
// the factor: a setting that makes the frames infinite, empty or absurd is
// refused with a message naming it, and nothing of the configuration is
// applied (a later accepted configuration applies again).
TEST(FanCrop, SweepPropertiesRefuseSizesNoFrameCanHave)
{
	struct SizeCase
	{
		std::vector<std::pair<std::string, double>> settings;
		const char* named;
	};
	const double infinity = std::numeric_limits<double>::infinity();
	const SizeCase cases[] = {
	    {{{"verticalStretch", 1e308}}, "verticalStretch"},
	    {{{"verticalStretch", 1e-9}}, "verticalStretch"},
	    {{{"verticalStretch", -2.0}}, "verticalStretch"},
	    {{{"sizeX", infinity}, {"sizeY", 30.0}}, "sizeX"},
	    {{{"sizeX", 0.0}, {"sizeY", -1.0}}, "frame size"},
	    {{{"sizeX", 1e12}, {"sizeY", 30.0}}, "frame size"},
	    {{{"sizeX", 20.0}}, "sizeY"},
	    {{{"calibrationHeightOffset", 1e300}, {"sizeX", 20.0}, {"sizeY", 30.0}}, "calibrationHeightOffset"},
	};
	for (const SizeCase& c : cases)
	{
		SCOPED_TRACE(c.named);
		auto sweep = sweepOf(64, 48);
		const double sizeX = sweep->sizeX(), sizeY = sweep->sizeY();
		const Eigen::Matrix4d calibration = sweep->tracking(-1)->calibration();
		Properties settings;
		for (const auto& [key, value] : c.settings)
			settings.setParam(key, value);
		Log::CaptureSink log(Log::Warning);
		SweepPropertiesAlgorithm algorithm({sweep.get()});
		algorithm.configure(&settings);
		EXPECT_TRUE(log.contains(Log::Error, c.named)) << "the message does not name " << c.named;
		EXPECT_DOUBLE_EQ(sweep->sizeX(), sizeX);
		EXPECT_DOUBLE_EQ(sweep->sizeY(), sizeY);
		EXPECT_EQ(sweep->tracking(-1)->calibration(), calibration);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::InvalidInput);

		Properties fine;
		fine.setParam("verticalStretch", 2.0);
		algorithm.configure(&fine);
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		EXPECT_DOUBLE_EQ(sweep->sizeY(), 2.0 * sizeY);
	}
}
