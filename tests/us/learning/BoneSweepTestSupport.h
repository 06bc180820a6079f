/*
 * Builds the inputs for tests that run a network over tracked ultrasound sweeps: a model whose
 * output equals its input, and synthetic sweeps with a bright row at a chosen height. Because the
 * model passes pixels through, the grey values drawn into a frame are also the probabilities it
 * yields. Image and pose of a frame are made in the same loop pass from the same index, so the two
 * streams stay paired.
 */
#pragma once

#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace Talvoren::US::BoneSweepTest {

/// The probability map is the frame itself.
inline std::string boneSweepIdentityModel(const std::filesystem::path& folder)
{
	ML::TorchScriptWriter writer("Same");
	writer.addParameter("factor", ML::Tensor({1}, {1.0f}));
	writer.define("def forward(self, x):\n    return x * self.factor\n");
	std::string error;
	// A failed save is recorded without stopping: the yaml is still written and its path returned.
	EXPECT_TRUE(writer.saveToFile(folder / "Same.pt", error)) << error;
	std::ofstream(folder / "Same.yaml") << "engine: torch\nmodelFile: Same.pt\noutputs:\n  - prediction: image\n    channels: 1\n";
	return (folder / "Same.yaml").string();
}

struct BoneSweepFrame
{
	// Counted from 0; a value outside 0 to 23 matches no row and leaves the frame pure background.
	int boneRow = 12;
	float background = 0.05f;
};

/// A tracked sweep of 32 × 24 float frames (1 mm pixels), each with a bright
/// bone row across the middle columns, moving 1 mm per frame along a turned
/// axis, with timestamps and tracking qualities.
inline std::unique_ptr<UltrasoundSweep> boneSweep(const std::vector<BoneSweepFrame>& frames, const std::vector<double>& qualities = {})
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>();
	const Eigen::Matrix4d base = Pose::eulerToMat(std::vector<double>{10.0, -20.0, 35.0, 12.0, -7.0, 30.0});
	for (size_t i = 0; i < frames.size(); ++i)
	{
		auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, 32, 24));
		image->setSpacing(Eigen::Vector3d(1.0, 1.0, 1.0), true);
		for (int y = 0; y < 24; ++y)
			for (int x = 0; x < 32; ++x)
				image->at(x, y) = y == frames[i].boneRow && x >= 4 && x < 28 ? 1.0f : frames[i].background;
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)), 100.0 + 0.05 * static_cast<double>(i));
		Eigen::Matrix4d step = Eigen::Matrix4d::Identity();
		step(2, 3) = static_cast<double>(i);
		// The pose gets the same timestamp as its image, 100.15 for i = 3. Frames beyond the end
		// of the qualities list get quality 1.0.
		tracking->add(base * step, 100.0 + 0.05 * static_cast<double>(i), i < qualities.size() ? qualities[i] : 1.0);
	}
	sweep->addTracking(std::move(tracking));
	sweep->setUseTimestamps(true);
	return sweep;
}

inline std::vector<BoneSweepFrame> boneSweepFrames(int n)
{
	return std::vector<BoneSweepFrame>(static_cast<size_t>(n));
}

}    // namespace Talvoren::US::BoneSweepTest
