// Motion estimated from the images of real and demo recordings.
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/AnalyzeMotion.h"
#include "tests/support/TestSupport.h"
#include "tests/us/motion/DemoRecordingFrames.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/motion/SweepMotionController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <iostream>

using namespace Talvoren;


// Compares a motion measure taken from the images alone with the speed known from the tracking.
// Frames that move faster out of the image plane should resemble each other less.
TEST(AnalyzeMotionDemo, DecorrelationFollowsTheOutOfPlaneSpeed)
{
	const Tools::FreehandRecording recording(Tools::FreehandRecording::Settings{});
	auto frames = Talvoren::Test::demoRecordingFrames(recording);
	ASSERT_EQ(frames->size(), 160);
	AnalyzeMotion analysis(frames.get());
	// Image output has to be requested before compute for takeOutput to deliver the two image sets
	// checked below.
	analysis.setOutput(true);
	analysis.compute();
	ASSERT_EQ(analysis.status(), Algorithm::Success);
	const std::vector<double> decorrelation = analysis.table().column(0), speed = analysis.matrixMotion(2);
	// Values belong to pairs of neighbouring frames, so 160 frames give 159 of them.
	ASSERT_EQ(decorrelation.size(), 159u);
	// A rank correlation needs only a rising relation, not a linear one, so the decorrelation does
	// not have to be calibrated to a speed.
	const double rho = US::SweepMotionController::spearmanCorrelation(decorrelation, speed);
	std::cout << "  Spearman correlation of the decorrelation with the tracked out-of-plane speed: " << rho << "\n";
	EXPECT_GT(rho, 0.3);
	OwningDataList output = analysis.takeOutput();
	const auto images = output.extractAllImages();
	ASSERT_EQ(images.size(), 2u);
	EXPECT_EQ(images[0]->size(), 159);
	EXPECT_EQ(images[1]->size(), 159);
}

TEST(AnalyzeMotionSampleData, SpinePhantomGivesFiveColumnsAndTheEstimatorsDiffer)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	US::FreehandUSFileIoAlgorithm import;
	import.setLocation(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha").string());
	import.compute();
	ASSERT_EQ(import.status(), Algorithm::Success);
	auto sweep = import.takeOutput().extractFirst<US::UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	AnalyzeMotion analysis(sweep.get());
	analysis.compute();
	ASSERT_EQ(analysis.status(), Algorithm::Success);
	ASSERT_EQ(analysis.table().cols(), 5);
	for (int c = 0; c < 5; ++c)
		EXPECT_EQ(analysis.table().column(c).size(), 20u) << c;

	// On one pair the blocks disagree, and the three estimators read them differently.
	auto plane = [&](int i) {
		// Copies the frame row by row, so pixel (x, y) lands at y * width + x; with a width of
		// 100, pixel (3, 2) goes to 203.
		const MemImage* mem = sweep->mem(i);
		std::vector<float> v(size_t(mem->width()) * size_t(mem->height()));
		for (int y = 0; y < mem->height(); ++y)
			for (int x = 0; x < mem->width(); ++x)
				v[size_t(y) * size_t(mem->width()) + size_t(x)] = float(mem->valueAsDouble(x, y));
		return v;
	};
	const auto a = plane(10), b = plane(11);
	// Filled in the order of the modes 0, 1 and 2, which the output below names mean, median and
	// mode.
	std::vector<double> x;
	for (int mode : {0, 1, 2})
		x.push_back(AnalyzeMotion::analyzePair(a, b, sweep->mem(10)->width(), sweep->mem(10)->height(), {}, mode, false).flowX);
	std::cout << "  flow x of frames 10 to 11 by mean, median, mode: " << x[0] << ", " << x[1] << ", " << x[2] << " pixels\n";
	EXPECT_NE(x[0], x[1]);
	EXPECT_NE(x[1], x[2]);
	// The third comparison is needed because two inequalities in a row would still allow the first
	// and last values to be equal.
	EXPECT_NE(x[0], x[2]);
}
