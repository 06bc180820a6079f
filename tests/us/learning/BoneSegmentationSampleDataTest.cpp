#include "sdk/core/Log.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "tests/support/TestSupport.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "us/learning/BoneSegmentationBaseAlgorithm.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace Talvoren;

// A recording of a real spine phantom runs through the whole per-frame chain
// with a model made here (a smoothed brightness threshold on the frame
// scaled to 256 x 192: no learned model has seen a real spine). The test reports the frames that gave a line and
// their confidences; it asserts only that the run goes through cleanly.
TEST(BoneSegmentationSampleData, TheSpinePhantomRecordingRunsThrough)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	auto sweep = US::Test::importSpinePhantom(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"));
	ASSERT_TRUE(sweep);

	Talvoren::Test::TemporaryDirectory folder;
	ML::TorchScriptWriter writer("Bright");
	writer.addParameter("level", ML::Tensor({1}, {0.55f}));
	writer.addParameter("gain", ML::Tensor({1}, {25.0f}));
	writer.define("def forward(self, x):\n"
				  "    return torch.sigmoid((torch.avg_pool2d(x, 5, 1, 2) - self.level) * self.gain)\n");
	std::string error;
	ASSERT_TRUE(writer.saveToFile(folder / "Bright.pt", error)) << error;
	std::ofstream(folder / "Bright.yaml") << "engine: torch\nmodelFile: Bright.pt\n"
											 "input:\n  size: [256, 192]\n  normalization:\n    mode: range\n    range: [0, 255]\n"
											 "outputs:\n  - prediction: image\n    channels: 1\n";

	US::BoneSegmentationBaseAlgorithm bone(*sweep);
	bone.predictionModel = (folder / "Bright.yaml").string();
	ASSERT_TRUE(bone.init());
	Log::CaptureSink log(Log::Error);
	std::string report;
	int withLine = 0;
	for (int i = 0; i < sweep->size(); ++i)
	{
		bone.setCurrentFrame(sweep->getShared(i));
		bone.updatePrediction();
		bone.detection();
		bone.tracking();
		if (!bone.segmentedPoints().empty())
		{
			++withLine;
			char line[96];
			std::snprintf(line, sizeof line, " %d:%zu points, confidence %.3f;", i, bone.segmentedPoints().size(), bone.confidence());
			report += line;
		}
	}
	std::printf("SpinePhantomFreehand: %d of %d frames with a surface line:%s\n", withLine, sweep->size(), report.c_str());
	EXPECT_TRUE(log.entries().empty()) << log.entries().front().message;
}
