// The bone-surface model: the trainer's short run, the shipped model served
// by the plug-in, the same map through both engines, and its accuracy on
// recordings of the phantom tool it never saw, run as the per-frame bone
// segmentation runs it.
#include "tools/models/BoneModel.h"

#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "tests/support/TestSupport.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/learning/BoneSegmentationBaseAlgorithm.h"
#include "us/plugin/Repository_TalvorenUSModels.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace Talvoren;
using namespace Talvoren::Tools;
using namespace Talvoren::Tools::Models;
namespace fs = std::filesystem;

namespace {

struct BoneModelRepository
{
	BoneModelRepository() { Resource::addRepository(&repository); }
	~BoneModelRepository() { Resource::removeRepository(&repository); }
	Repository_TalvorenUSModels repository;
};

/// The recording's frames at the poses it reports, and its label maps.
struct BoneModelFrames
{
	std::unique_ptr<SharedImageSet> frames = std::make_unique<SharedImageSet>();
	std::unique_ptr<SharedImageSet> labels;
};

BoneModelFrames boneModelFrames(const FreehandRecording& recording)
{
	BoneModelFrames result;
	const ConvexProbe& probe = recording.probe();
	for (int f = 0; f < recording.frames(); ++f)
	{
		ImageDescriptor descriptor(UByte, probe.width(), probe.height(), 1, 1);
		descriptor.setSpacing(Eigen::Vector3d(probe.pixelSpacing(), probe.pixelSpacing(), 1.0), true);
		auto image = std::make_shared<TypedImage<std::uint8_t>>(descriptor);
		const std::vector<std::uint8_t> pixels = recording.renderFrame(f);
		std::copy(pixels.begin(), pixels.end(), image->pointer());
		const int index = result.frames->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(image)));
		result.frames->setMatrix(recording.recordedImageToWorld(f), index);
	}
	result.labels = recording.labelSet(nullptr);
	return result;
}

double boneModelMedian(std::vector<double> values)
{
	if (values.empty())
		return std::nan("");
	std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2), values.end());
	return values[values.size() / 2];
}

}    // namespace

TEST(BoneModel, RepositoryServesTheShippedModelsAndTheirDescriptions)
{
	BoneModelRepository models;
	for (const char* name : {"BoneSegmentation-Torch.yaml", "BoneSegmentation-ONNX.yaml", "BoneSegmentation.pt", "BoneSegmentation.onnx"})
	{
		SCOPED_TRACE(name);
		EXPECT_TRUE(models.repository.contains(std::string("Models/") + name));
		const std::optional<ByteBuffer> served = Resource::get(std::string("Models/") + name);
		ASSERT_TRUE(served);
		const fs::path file = Talvoren::Test::sourcePath() / "us/resources/models" / name;
		EXPECT_EQ(served->size(), fs::file_size(file));
		EXPECT_LT(fs::file_size(file), 1u << 20);
	}
}

// A shipped model trained on frames the phantom no longer renders (its
// fascia, its bone echo or the labels changed since) is stale: `make models`
// would give another network. Each description carries the fingerprint of
// its model's first training frames; rendering those again is cheap, the
// training is not.
TEST(BoneModel, ShippedModelsWereTrainedOnTheFramesThePhantomRendersNow)
{
	struct Case
	{
		const char* model;
		std::vector<BoneExample> (*examples)(int frames);
		std::vector<const char*> descriptions;
	};
	const Case cases[] = {
	    {"bone", &boneTrainingExamples, {"BoneSegmentation-Torch.yaml", "BoneSegmentation-ONNX.yaml"}},
	    {"weighting", &weightingTrainingExamples,
	     {"DISA/Weighting/Abdomen-Torch.yaml", "DISA/Weighting/Abdomen-ONNX.yaml", "DISA/Weighting/Brain-Torch.yaml", "DISA/Weighting/Brain-ONNX.yaml"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.model);
		const std::string now = boneExamplesFingerprint(c.examples(boneFingerprintFrames));
		for (const char* description : c.descriptions)
		{
			SCOPED_TRACE(description);
			const fs::path file = Talvoren::Test::sourcePath() / "us/resources/models" / description;
			std::ifstream in(file);
			ASSERT_TRUE(in) << file;
			const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
			EXPECT_EQ(boneFingerprintOf(text), now) << "the phantom renders the model's training frames differently now: "
			                                           "retrain it (make models MODELS=" << c.model << ") and commit its files";
		}
	}
}

TEST(BoneModel, ShortTrainingLowersTheLossAndWritesModelsForBothEngines)
{
	Talvoren::Test::TemporaryDirectory folder;
	TrainingOptions options;
	// Five steps take the loss from 1.90 to 1.62 (eight to 1.07); each step
	// costs seconds in the sanitizer build.
	options.steps = 5;
	options.frames = 8;
	TrainingReport report;
	std::string error;
	ASSERT_TRUE(boneModelTrainer.train(folder.path(), options, report, error)) << error;
	EXPECT_LT(report.lastLoss, report.firstLoss);
	ASSERT_EQ(report.files.size(), 4u);
	for (const fs::path& file : report.files)
		EXPECT_TRUE(fs::exists(file)) << file;
	SharedImageSet noFrames;
	for (const char* description : {"BoneSegmentation-Torch.yaml", "BoneSegmentation-ONNX.yaml"})
	{
		US::BoneSegmentationBaseAlgorithm bone(noFrames);
		bone.predictionModel = (folder.path() / description).string();
		EXPECT_TRUE(bone.init()) << description;
	}
}

TEST(BoneModel, ShippedModelGivesTheSameMapThroughBothEngines)
{
	BoneModelRepository models;
	FreehandRecording::Settings settings;
	settings.seed = 4711;
	settings.frames = 3;
	for (bool linear : {false, true})
	{
		SCOPED_TRACE(linear ? "linear" : "convex");
		settings.linear = linear;
		BoneModelFrames data = boneModelFrames(FreehandRecording(settings));
		US::BoneSegmentationBaseAlgorithm torchBone(*data.frames), onnxBone(*data.frames);
		onnxBone.predictionModel = "Models/BoneSegmentation-ONNX.yaml";
		ASSERT_TRUE(torchBone.init());
		ASSERT_TRUE(onnxBone.init());
		torchBone.setCurrentFrame(data.frames->getShared(1));
		onnxBone.setCurrentFrame(data.frames->getShared(1));
		const auto a = torchBone.computePredictionMap().image, b = onnxBone.computePredictionMap().image;
		ASSERT_TRUE(a && b);
		const auto* p = dynamic_cast<const TypedImage<float>*>(a->mem());
		const auto* q = dynamic_cast<const TypedImage<float>*>(b->mem());
		ASSERT_TRUE(p && q);
		ASSERT_EQ(p->width(), q->width());
		ASSERT_EQ(p->height(), q->height());
		double largest = 0.0, highest = 0.0;
		for (int i = 0; i < p->width() * p->height(); ++i)
		{
			largest = std::max(largest, static_cast<double>(std::abs(p->pointer()[i] - q->pointer()[i])));
			highest = std::max(highest, static_cast<double>(p->pointer()[i]));
		}
		EXPECT_LE(largest, 1e-4);
		EXPECT_GT(highest, 0.5) << "the map shows no bone at all";
	}
}

namespace {

/// What the shipped model finds in one recording, run frame by frame as the
/// per-frame segmentation runs it.
struct BoneModelRun
{
	int withBone = 0;            ///< frames whose labels show bone
	double precision = 0.0;      ///< mean over the frames showing bone (a frame without a line counts 0)
	double recall = 0.0;
	double median = 0.0;         ///< median distance (mm) of the line's points to the bone's upper edge
	int withoutBone = 0;         ///< frames whose labels show no bone
	int falseLines = 0;          ///< frames without bone that got a line at or above the quality threshold
	double worstConfidence = -1.0;    ///< the highest confidence on a frame without bone
};

BoneModelRun boneModelRun(const FreehandRecording::Settings& settings)
{
	BoneModelRun run;
	BoneModelFrames data = boneModelFrames(FreehandRecording(settings));
	if (!data.labels || data.labels->size() != data.frames->size())
	{
		ADD_FAILURE() << "the recording has no label map per frame";
		return run;
	}
	US::BoneSegmentationBaseAlgorithm bone(*data.frames, data.labels.get());
	if (!bone.init())
	{
		ADD_FAILURE() << "the shipped model does not load";
		return run;
	}
	std::vector<double> distances;
	for (int f = 0; f < data.frames->size(); ++f)
	{
		const MemImage& labels = *data.labels->get(f)->mem();
		const ImageDescriptor& d = labels.descriptor();
		// The bone's surface: the upper edge of its bright band.
		const auto isBone = [&](int x, int y) { return labels.valueAsDouble(x, y) == static_cast<double>(FreehandRecording::BoneSurface); };
		std::vector<Eigen::Vector3d> bonePixels;
		for (int y = 0; y < d.height(); ++y)
			for (int x = 0; x < d.width(); ++x)
				if (isBone(x, y) && (y == 0 || !isBone(x, y - 1)))
					bonePixels.push_back(d.pixelToImage(Eigen::Vector3d(x, y, 0.0)));
		bone.setCurrentFrame(data.frames->getShared(f));
		bone.updatePrediction();
		bone.detection();
		bone.tracking();
		if (bonePixels.empty())
		{
			++run.withoutBone;
			if (!bone.segmentedPoints().empty())
			{
				run.worstConfidence = std::max(run.worstConfidence, static_cast<double>(bone.confidence()));
				if (bone.confidence() >= bone.qualityThreshold)
					++run.falseLines;
			}
			continue;
		}
		++run.withBone;
		const Eigen::Matrix4d worldToFrame = data.frames->matrix(f).inverse();
		std::vector<Eigen::Vector3d> inFrame;
		for (const Eigen::Vector3d& point : bone.segmentedPoints())
			inFrame.push_back((worldToFrame * point.homogeneous()).head<3>());
		const auto score = US::BoneSegmentationBaseAlgorithm::scoreFrame(inFrame, labels);
		if (score.scored())
		{
			run.precision += score.precision();
			run.recall += score.recall();
		}
		for (const Eigen::Vector3d& point : inFrame)
		{
			double nearest = 1e9;
			for (const Eigen::Vector3d& pixel : bonePixels)
				nearest = std::min(nearest, (pixel - point).head<2>().norm());
			distances.push_back(nearest);
		}
	}
	if (run.withBone > 0)
	{
		run.precision /= run.withBone;
		run.recall /= run.withBone;
	}
	run.median = boneModelMedian(distances);
	return run;
}

}    // namespace

// Recordings of seeds the trainer never draws from, of either probe, with
// the bone shallow and deep, sloping either way, under thin and thick fat.
TEST(BoneModel, ShippedModelFindsTheBoneSurfaceOfRecordingsItNeverSaw)
{
	BoneModelRepository models;
	struct Case
	{
		const char* name;
		std::uint64_t seed;
		bool linear;
		double boneDepth, slopeAcross, slopeAlong, fatDepth;
	};
	const Case cases[] = {
	    {"convex, the tool's own phantom", 90210, false, 47.0, -0.08, 0.05, 8.0},
	    {"linear, the tool's own phantom", 90210, true, 47.0, -0.08, 0.05, 8.0},
	    {"convex, a shallow bone sloping the other way", 90211, false, 33.0, 0.12, -0.04, 11.0},
	    {"linear, a shallow bone under thick fat", 90212, true, 27.0, 0.06, 0.08, 13.0},
	    {"linear, a deep bone under thin fat", 90213, true, 53.0, -0.12, 0.0, 5.0},
	    {"convex, a bone half-way down", 90214, false, 40.0, 0.0, -0.08, 6.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		FreehandRecording::Settings settings;
		settings.seed = c.seed;
		settings.frames = 12;
		settings.linear = c.linear;
		settings.phantom.boneDepth = c.boneDepth;
		settings.phantom.boneSlopeAcross = c.slopeAcross;
		settings.phantom.boneSlopeAlong = c.slopeAlong;
		settings.phantom.fatDepth = c.fatDepth;
		const BoneModelRun run = boneModelRun(settings);
		std::printf("bone model, %s, seed %llu: %d frames showing bone, mean precision %.3f, mean recall %.3f, median line distance %.2f mm\n",
		            c.name, static_cast<unsigned long long>(c.seed), run.withBone, run.precision, run.recall, run.median);
		ASSERT_GT(run.withBone, settings.frames / 2);
		EXPECT_GE(run.precision, 0.9);
		EXPECT_GE(run.recall, 0.8);
		EXPECT_LE(run.median, 1.0);
		EXPECT_EQ(run.falseLines, 0);
	}
}

// A bone below the fan's reach: the frames show skin, fat, fascia, a vessel
// and the bright inclusion, and no line may be drawn on any of them (or only
// one of a confidence below the quality threshold). On the linear probe the
// fascia crosses the whole frame, a bright thin line like the bone's echo
// without its shadow: a model that learnt the line and not the shadow draws
// it, at any depth of the fat.
TEST(BoneModel, ShippedModelDrawsNoLineOnFramesWithoutBone)
{
	BoneModelRepository models;
	struct Case
	{
		const char* name;
		std::uint64_t seed;
		bool linear;
		double boneDepth;
		double fatDepth = Phantom::Shape{}.fatDepth;
		double tilt = HandheldTrajectory::defaultTilt;
	};
	const Case cases[] = {
	    {"convex, the bone at 55 mm", 90215, false, 55.0},
	    {"convex, no bone within reach", 90216, false, 80.0},
	    {"linear, no bone within reach", 90217, true, 72.0},
	    {"linear, no bone within reach, the fascia 4 mm deep", 777000, true, 70.0, 4.0, 0.0},
	    {"linear, no bone within reach, the fascia 12 mm deep, tilted", 777006, true, 76.0, 12.4, 6.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		FreehandRecording::Settings settings;
		settings.seed = c.seed;
		settings.frames = 12;
		settings.linear = c.linear;
		settings.phantom.boneDepth = c.boneDepth;
		settings.phantom.fatDepth = c.fatDepth;
		settings.motion.tilt = c.tilt;
		const BoneModelRun run = boneModelRun(settings);
		std::printf("bone model, %s, seed %llu: %d of %d frames without bone, %d with a false line (highest confidence %.3f)\n", c.name,
		            static_cast<unsigned long long>(c.seed), run.withoutBone, settings.frames, run.falseLines, run.worstConfidence);
		EXPECT_GT(run.withoutBone, settings.frames / 2);
		EXPECT_EQ(run.falseLines, 0);
	}
}

// The model has never seen a real spine: the run must go through cleanly, and
// the frames that gave a line are reported with their confidences.
TEST(BoneModelSampleData, ShippedModelRunsThroughTheSpinePhantomRecording)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	BoneModelRepository models;
	auto sweep = US::Test::importSpinePhantom(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"));
	ASSERT_TRUE(sweep);
	US::BoneSegmentationBaseAlgorithm bone(*sweep);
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
	std::printf("SpinePhantomFreehand, shipped bone model: %d of %d frames with a surface line:%s\n", withLine, sweep->size(), report.c_str());
	EXPECT_TRUE(log.entries().empty()) << log.entries().front().message;
}
