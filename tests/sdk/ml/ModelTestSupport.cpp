/*
 * Builds the models, descriptions and frames that the engine tests run on. Three functions return
 * TorchScript writers with a one-line `forward`, which writeModule turns into a file. The text
 * from description names such a file and its output channels, and writeText stores it.
 * trackedFrames computes pixels and poses from indices alone, so repeated calls give equal input.
 */
#include "tests/sdk/ml/ModelTestSupport.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"

#include <gtest/gtest.h>

#include <fstream>

namespace Talvoren::ML::Test {

void useOneThread()
{
	if (auto torch = Engine::find("torch"))
		torch->setThreadCount(1);
}

TorchScriptWriter scalingModule(float factor)
{
	TorchScriptWriter writer("Scaling");
	writer.addParameter("factor", Tensor({1}, {factor}));
	writer.define("def forward(self, x):\n    return x * self.factor\n");
	return writer;
}

TorchScriptWriter repeatingModule(int copies)
{
	TorchScriptWriter writer("Repeating");
	writer.define("def forward(self, x):\n    return torch.cat([x] * " + std::to_string(copies) + ", 1)\n");
	return writer;
}

TorchScriptWriter complementModule()
{
	TorchScriptWriter writer("Complement");
	writer.define("def forward(self, x):\n    return torch.cat([x, 1.0 - x], 1)\n");
	return writer;
}

void writeModule(const TorchScriptWriter& writer, const std::filesystem::path& path)
{
	// A failed ASSERT returns from this function only, so the caller carries on in a test already
	// marked as failed.
	std::string error;
	ASSERT_TRUE(writer.saveToFile(path, error)) << error;
}

void writeText(const std::filesystem::path& path, const std::string& text)
{
	std::ofstream(path, std::ios::binary) << text;
}

std::string description(const std::string& modelFile, int channels, const std::string& extra)
{
	return "engine: torch\n"
		   "modelFile: " +
		modelFile +
		"\n"
		"outputs:\n"
		"  - prediction: image\n"
		"    channels: " +
		std::to_string(channels) + "\n" + extra;
}

std::unique_ptr<SharedImageSet> trackedFrames(int frames, int width, int height, double spacing)
{
	auto set = std::make_unique<SharedImageSet>();
	for (int f = 0; f < frames; ++f)
	{
		auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, width, height));
		// The remainder runs from 0 to 100, which keeps values between 0 and 1: x = 1, y = 2 in
		// frame 1 gives 7 + 26 + 29 = 62, stored as 0.62.
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				image->at(x, y) = static_cast<float>(((x * 7 + y * 13 + f * 29) % 101) / 100.0);
		image->setSpacing(Eigen::Vector3d(spacing, spacing, 1.0), true);
		const int index = set->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)), 0.05 * f);
		set->setMatrix(Pose::eulerToMat(std::vector<double>{12.0 + f, -4.0, 30.0 + 2.5 * f, 8.0, -15.0 + 3.0 * f, 20.0}), index);
	}
	return set;
}

}    // namespace Talvoren::ML::Test
