// The model tool's U-Net: its size, its training, and the TorchScript module
// it exports, which the engine "torch" must run as libtorch ran the network.
#include "tools/models/UNet.h"

#include "sdk/core/RandomGenerator.h"
#include "tests/support/TestSupport.h"

#include <ATen/Parallel.h>
#include <torch/torch.h>

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Talvoren;
using namespace Talvoren::Tools::Models;

namespace {

/// Images of bright discs on speckle-like noise, the discs as targets:
/// class indices (N, H, W) or, for one output, values (N, 1, H, W).
UNetBatch unetTestDiscs(std::uint64_t seed, int count, int side, bool oneOutput)
{
	Random::Generator random(seed);
	torch::Tensor images = torch::zeros({count, 1, side, side});
	torch::Tensor labels = torch::zeros({count, side, side}, torch::kLong);
	for (int n = 0; n < count; ++n)
	{
		const double cx = random.getUniformReal(4.0, side - 4.0), cy = random.getUniformReal(4.0, side - 4.0);
		const double r = random.getUniformReal(3.0, side / 4.0);
		for (int y = 0; y < side; ++y)
			for (int x = 0; x < side; ++x)
			{
				const bool inside = std::hypot(x - cx, y - cy) < r;
				images[n][0][y][x] = static_cast<float>((inside ? 0.7 : 0.2) + random.getNormal(0.0, 0.08));
				labels[n][y][x] = inside ? 1 : 0;
			}
	}
	return {images, oneOutput ? labels.unsqueeze(1).to(torch::kFloat) : labels, {}};
}

}    // namespace

TEST(UNet, CountsItsParametersAndRefusesShapesWithoutLayers)
{
	// Three levels of 8, 16 and 32 channels on one input, three classes:
	// 3·3 convolutions down (1→8, 8→8, 8→16, 16→16, 16→32, 32→32), up
	// (48→16, 16→16, 24→8, 8→8) and the 1·1 output (8→3), with biases.
	const UNet net(UNetShape{3, 8, 1, 3}, 1);
	const std::int64_t expected = 9 * (1 * 8 + 8 * 8 + 8 * 16 + 16 * 16 + 16 * 32 + 32 * 32 + 48 * 16 + 16 * 16 + 24 * 8 + 8 * 8) + 8 * 3 +
	                              (8 + 8 + 16 + 16 + 32 + 32 + 16 + 16 + 8 + 8 + 3);
	EXPECT_EQ(net.parameterCount(), expected);
	EXPECT_LE(net.parameterCount(), 100000);
	EXPECT_EQ(net.parameters().front().first, "down0_conv0_weight");

	// The same seed draws the same weights; another seed others.
	const UNet again(UNetShape{3, 8, 1, 3}, 1), other(UNetShape{3, 8, 1, 3}, 2);
	EXPECT_TRUE(torch::equal(net.parameters()[4].second, again.parameters()[4].second));
	EXPECT_FALSE(torch::equal(net.parameters()[4].second, other.parameters()[4].second));

	for (const UNetShape& wrong : {UNetShape{0, 8, 1, 3}, UNetShape{3, 0, 1, 3}, UNetShape{3, 8, 0, 3}, UNetShape{3, 8, 1, 0}})
		EXPECT_THROW(UNet(wrong, 1), std::invalid_argument);
}

TEST(UNet, ExportedModuleGivesTheNetworksOutputThroughTheEngine)
{
	at::set_num_threads(1);
	Talvoren::Test::TemporaryDirectory folder;
	struct Case
	{
		UNetShape shape;
		int width;
		int height;
	};
	// Sizes that do not halve evenly make the upsampling meet odd skip sizes.
	const Case cases[] = {
	    {{3, 8, 1, 3}, 37, 29},
	    {{2, 4, 2, 1}, 16, 16},
	    {{1, 6, 1, 2}, 9, 12},
	    {{4, 4, 1, 4}, 41, 33},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << c.shape.levels << " levels, " << c.shape.outputChannels << " outputs");
		const UNet net(c.shape, 7);
		torch::manual_seed(3);
		const torch::Tensor sample = torch::rand({1, c.shape.inputChannels, c.height, c.width});
		std::string error;
		double largest = -1.0;
		ASSERT_TRUE(net.exportModule(folder.path() / "net.pt", sample, error, 1e-5, &largest)) << error;
		EXPECT_GE(largest, 0.0);
		EXPECT_LE(largest, 1e-5);
	}

	// A tolerance nothing meets is reported as a difference.
	const UNet net(UNetShape{2, 4, 1, 2}, 7);
	std::string error;
	EXPECT_FALSE(net.exportModule(folder.path() / "net.pt", torch::rand({1, 1, 8, 8}) * 100.0, error, -1.0));
	EXPECT_NE(error.find("differs from the trained network"), std::string::npos) << error;
	// A path that is a folder cannot take the file.
	EXPECT_FALSE(net.exportModule(folder.path(), torch::rand({1, 1, 8, 8}), error));
}

TEST(UNet, TrainingLowersTheLossForClassesAndForOneProbability)
{
	at::set_num_threads(1);
	for (const bool oneOutput : {false, true})
	{
		SCOPED_TRACE(oneOutput ? "one output" : "two classes");
		UNet net(UNetShape{2, 4, 1, oneOutput ? 1 : 2}, 11);
		UNetTraining training;
		training.steps = 30;
		training.learningRate = 1e-2;
		int calls = 0;
		training.onStep = [&](int step, float) { EXPECT_EQ(step, calls++); };
		const std::vector<float> losses = net.train([&](int step) { return unetTestDiscs(100 + step, 4, 24, oneOutput); }, training);
		ASSERT_EQ(losses.size(), 30u);
		EXPECT_EQ(calls, 30);
		const float firstThree = (losses[0] + losses[1] + losses[2]) / 3.0f;
		const float lastThree = (losses[27] + losses[28] + losses[29]) / 3.0f;
		EXPECT_LT(lastThree, 0.7f * firstThree);
	}
}

// Weights of one train exactly as no weights; background pixels that weigh
// more end with a lower probability than the same network gives them
// trained without weights (what keeps a bone model off the fascia).
TEST(UNet, PixelWeightsSteerTheCrossEntropyOfOneProbability)
{
	at::set_num_threads(1);
	UNetTraining training;
	training.steps = 20;
	training.learningRate = 1e-2;
	const auto weighted = [](int step, double background) {
		UNetBatch batch = unetTestDiscs(200 + step, 4, 24, true);
		batch.weights = torch::where(batch.targets > 0.5f, torch::ones_like(batch.targets), torch::full_like(batch.targets, background));
		return batch;
	};
	UNet plain(UNetShape{2, 4, 1, 1}, 13), ones(UNetShape{2, 4, 1, 1}, 13), heavy(UNetShape{2, 4, 1, 1}, 13);
	const std::vector<float> plainLosses = plain.train([&](int step) { return unetTestDiscs(200 + step, 4, 24, true); }, training);
	EXPECT_EQ(ones.train([&](int step) { return weighted(step, 1.0); }, training), plainLosses);
	heavy.train([&](int step) { return weighted(step, 10.0); }, training);

	const UNetBatch unseen = unetTestDiscs(999, 4, 24, true);
	const torch::Tensor background = unseen.targets < 0.5f;
	const auto backgroundProbability = [&](const UNet& net) {
		torch::NoGradGuard noGrad;
		return torch::sigmoid(net.forward(unseen.images)).masked_select(background).mean().item<double>();
	};
	EXPECT_LT(backgroundProbability(heavy), 0.8 * backgroundProbability(plain));
}
