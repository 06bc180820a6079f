// Motion estimated from the images of real and demo recordings.
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/reg/AnalyzeMotion.h"
#include "tests/support/TestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/motion/SweepMotionController.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <cstring>
#include <iostream>

using namespace Talvoren;

namespace {

/// The demo recording's frames at their true poses.
std::unique_ptr<SharedImageSet> demoFrames(const Tools::FreehandRecording& recording)
{
	auto set = std::make_unique<SharedImageSet>();
	const int width = recording.probe().width(), height = recording.probe().height();
	const double spacing = recording.probe().pixelSpacing();
	std::vector<std::vector<std::uint8_t>> pixels(static_cast<size_t>(recording.frames()));
	// Rendering the phantom is most of the time here.
#pragma omp parallel for schedule(dynamic)
	for (int i = 0; i < recording.frames(); ++i)
		pixels[size_t(i)] = recording.renderFrame(i);
	for (int i = 0; i < recording.frames(); ++i)
	{
		ImageDescriptor desc(5121, width, height, 1, 1);
		desc.setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
		auto image = std::make_shared<TypedImage<uint8_t>>(desc);
		std::memcpy(image->pointer(), pixels[size_t(i)].data(), pixels[size_t(i)].size());
		set->add(std::static_pointer_cast<MemImage>(image));
		set->setMatrix(recording.imageToWorld(i), i);
	}
	return set;
}

}    // namespace

TEST(AnalyzeMotionDemo, DecorrelationFollowsTheOutOfPlaneSpeed)
{
	const Tools::FreehandRecording recording(Tools::FreehandRecording::Settings{});
	auto frames = demoFrames(recording);
	ASSERT_EQ(frames->size(), 160);
	AnalyzeMotion analysis(frames.get());
	analysis.setOutput(true);
	analysis.compute();
	ASSERT_EQ(analysis.status(), Algorithm::Success);
	const std::vector<double> decorrelation = analysis.table().column(0), speed = analysis.matrixMotion(2);
	ASSERT_EQ(decorrelation.size(), 159u);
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
	std::vector<std::vector<double>> x;
	for (int mode : {0, 1, 2})
	{
		AnalyzeMotion analysis(sweep.get());
		analysis.setEstimatorMode(mode);
		analysis.compute();
		ASSERT_EQ(analysis.status(), Algorithm::Success);
		ASSERT_EQ(analysis.table().cols(), 5);
		for (int c = 0; c < 5; ++c)
			EXPECT_EQ(analysis.table().column(c).size(), 20u) << c;
		x.push_back(analysis.table().column(1));
	}
	// Somewhere the blocks disagree, and the three estimators read them differently.
	bool differ = false;
	for (size_t i = 0; i < 20; ++i)
		differ = differ || (x[0][i] != x[1][i] && x[1][i] != x[2][i] && x[0][i] != x[2][i]);
	EXPECT_TRUE(differ);
}
