// The cone-phantom model: the trainer's short run, and the shipped model on
// sweeps of the phantom tool it never saw, run as the cone calibration runs
// it (from the plug-in's model repository, resampling scaled with the phantom).
#include "tools/models/ConesModel.h"

#include "sdk/core/Resource.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ResampleOperation.h"
#include "sdk/ml/Tensor.h"
#include "tests/support/TestSupport.h"
#include "tools/phantom/ConeRecording.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace Talvoren;
using namespace Talvoren::Tools;
using namespace Talvoren::Tools::Models;
namespace fs = std::filesystem;

namespace {

// Keeps the plug-in's model repository registered for one test.
struct ConesModelRepository
{
	ConesModelRepository() { Resource::addRepository(&repository); }
	~ConesModelRepository() { Resource::removeRepository(&repository); }
	Repository_TalvorenUSModels repository;
};

/// The sweep as a user gets it: written by the phantom tool's code, imported.
std::unique_ptr<US::UltrasoundSweep> conesModelImportedSweep(const ConeRecording& recording, int sweep, const fs::path& folder,
                                                             std::unique_ptr<SharedImageSet>& labels)
{
	const fs::path mha = folder / ("sweep" + std::to_string(sweep) + ".mha");
	const fs::path tvf = folder / ("sweep" + std::to_string(sweep) + "-labels.tvf");
	std::string error;
	if (!recording.write(sweep, mha, tvf, nullptr, &error))
	{
		ADD_FAILURE() << error;
		return nullptr;
	}
	US::FreehandUSFileIoAlgorithm importer;
	const Properties settings = recording.importSettings();
	importer.configure(&settings);
	importer.setLocation(mha.string());
	importer.compute();
	// The ground truth, on the model's grid as the model's preprocessing makes it.
	SharedImageSet truth;
	for (int f = 0; f < recording.frames(); ++f)
		truth.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(recording.renderFrame(sweep, f).labels)));
	truth.setModality(Data::Label);
	ML::ResampleOperation resample(Eigen::Vector3d(conesModelSpacing, conesModelSpacing, 1.0) * recording.settings().scale);
	std::shared_ptr<SharedImageSet> resampled = resample.process(truth.clone(SharedImageSet::CloneDeep));
	labels = resampled ? resampled->clone(SharedImageSet::CloneDeep) : nullptr;
	return importer.takeOutput().extractFirst<US::UltrasoundSweep>();
}

std::string conesModelBytes(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	EXPECT_TRUE(in) << path;
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

/// Dice of labels 1 and 2 over all frames.
std::array<double, 2> conesModelDice(const SharedImageSet& predicted, const SharedImageSet& truth)
{
	std::array<double, 2> both{}, sizes{};
	for (int f = 0; f < truth.size(); ++f)
	{
		const auto* p = dynamic_cast<const TypedImage<std::uint8_t>*>(predicted.get(f)->mem());
		const auto* t = dynamic_cast<const TypedImage<std::uint8_t>*>(truth.get(f)->mem());
		if (!p || !t || p->width() != t->width() || p->height() != t->height())
		{
			ADD_FAILURE() << "frame " << f << " is no 8-bit label map of the truth's size";
			return {};
		}
		for (int i = 0; i < p->width() * p->height(); ++i)
			for (int label = 1; label <= 2; ++label)
			{
				const bool inP = p->pointer()[i] == label, inT = t->pointer()[i] == label;
				both[label - 1] += inP && inT;
				sizes[label - 1] += int(inP) + int(inT);
			}
	}
	return {2.0 * both[0] / std::max(1.0, sizes[0]), 2.0 * both[1] / std::max(1.0, sizes[1])};
}

}    // namespace

TEST(ConesModel, RepositoryServesTheShippedModelAndItsDescription)
{
	ConesModelRepository models;
	for (const char* name : {"ConesCalibration.yaml", "ConesCalibration.pt", "ConesCalibration-ONNX.yaml", "ConesCalibration.onnx"})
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

TEST(ConesModel, ShortTrainingLowersTheLossAndWritesAModelTheLibraryRuns)
{
	Talvoren::Test::TemporaryDirectory folder;
	TrainingOptions options;
	// Five steps take the loss from 2.08 to 1.99 (ten to 1.88); each step
	// costs about five CPU-seconds in the sanitizer build.
	options.steps = 5;
	options.frames = 8;
	TrainingReport report;
	std::string error;
	ASSERT_TRUE(conesModelTrainer.train(folder.path(), options, report, error)) << error;
	EXPECT_LT(report.lastLoss, report.firstLoss);
	ASSERT_EQ(report.files.size(), 4u);
	for (const fs::path& file : report.files)
		EXPECT_TRUE(fs::exists(file)) << file;

	ConeRecording::Settings settings;
	settings.frames = 3;
	settings.sweeps = 1;
	const ConeRecording recording(settings);
	SharedImageSet sweep;
	for (int f = 0; f < 3; ++f)
		sweep.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(recording.renderFrame(0, f).image)));
	// The module and its ONNX graph label the frames alike.
	std::vector<std::unique_ptr<SharedImageSet>> labels;
	for (const char* description : {"ConesCalibration.yaml", "ConesCalibration-ONNX.yaml"})
	{
		SCOPED_TRACE(description);
		const std::unique_ptr<ML::MachineLearningModel> model = ML::MachineLearningModel::create((folder.path() / description).string(), -1);
		ASSERT_TRUE(model);
		labels.push_back(model->predict(sweep));
		ASSERT_TRUE(labels.back());
		EXPECT_EQ(labels.back()->size(), 3);
		EXPECT_EQ(labels.back()->modality(), Data::Label);
	}
	for (int f = 0; f < 3; ++f)
	{
		const MemImage& a = *labels[0]->mem(f);
		const MemImage& b = *labels[1]->mem(f);
		ASSERT_EQ(a.descriptor().dimensions(), b.descriptor().dimensions());
		int differing = 0;
		for (int y = 0; y < a.height(); ++y)
			for (int x = 0; x < a.width(); ++x)
				differing += a.valueAsDouble(x, y) != b.valueAsDouble(x, y);
		// Only a pixel whose two largest logits tie within the engines' rounding may differ.
		EXPECT_LE(differing, 2) << "frame " << f;
	}
}

TEST(ConesModel, StartingFromTheShippedModuleCopiesItAndExportsTheSameNetworkAsOnnx)
{
	Talvoren::Test::TemporaryDirectory folder;
	TrainingOptions options;
	options.weights = Talvoren::Test::sourcePath() / "us/resources/models/ConesCalibration.pt";
	TrainingReport report;
	std::string error;
	ASSERT_TRUE(conesModelTrainer.train(folder.path(), options, report, error)) << error;
	// What `make models` would ship from these weights is what is shipped.
	for (const char* name : {"ConesCalibration.pt", "ConesCalibration.yaml", "ConesCalibration-ONNX.yaml", "ConesCalibration.onnx"})
	{
		SCOPED_TRACE(name);
		EXPECT_EQ(conesModelBytes(folder.path() / name), conesModelBytes(Talvoren::Test::sourcePath() / "us/resources/models" / name));
	}

	// A file that is no module, and a module of another network, are refused.
	options.weights = Talvoren::Test::sourcePath() / "us/resources/models/ConesCalibration.yaml";
	EXPECT_FALSE(conesModelTrainer.train(folder.path() / "text", options, report, error));
	EXPECT_NE(error.find("cannot read"), std::string::npos) << error;
	options.weights = Talvoren::Test::sourcePath() / "us/resources/models/BoneSegmentation.pt";
	EXPECT_FALSE(conesModelTrainer.train(folder.path() / "bone", options, report, error));
	EXPECT_NE(error.find("parameter"), std::string::npos) << error;
}

TEST(ConesModel, TheShippedOnnxGraphGivesTheModulesLogits)
{
	ConesModelRepository models;
	std::vector<std::unique_ptr<ML::Engine::Model>> networks;
	for (const auto& [engineName, file] : {std::pair{"torch", "Models/ConesCalibration.pt"}, std::pair{"onnx", "Models/ConesCalibration.onnx"}})
	{
		SCOPED_TRACE(file);
		const std::optional<ByteBuffer> bytes = Resource::get(file);
		ASSERT_TRUE(bytes);
		const std::shared_ptr<ML::Engine> engine = ML::Engine::find(engineName);
		ASSERT_TRUE(engine);
		std::string error;
		networks.push_back(engine->load(ByteBufferView(bytes->data(), bytes->size()), error));
		ASSERT_TRUE(networks.back()) << error;
	}
	// Fresh frames at the model's pixel size, cut to a multiple of 4 pixels.
	for (int index : {0, 1})
	{
		const ConesExample example = renderConesExample(903, index);
		const int width = example.width / 4 * 4, height = example.height / 4 * 4;
		ML::Tensor input({1, 1, height, width});
		for (int y = 0; y < height; ++y)
			for (int x = 0; x < width; ++x)
				input.data()[static_cast<size_t>(y) * width + x] = example.image[static_cast<size_t>(y) * example.width + x];
		ML::Tensor fromModule, fromGraph;
		std::string error;
		ASSERT_TRUE(networks[0]->forward(input, fromModule, error)) << error;
		ASSERT_TRUE(networks[1]->forward(input, fromGraph, error)) << error;
		ASSERT_EQ(fromModule.shape(), fromGraph.shape());
		double largest = 0.0;
		for (size_t i = 0; i < fromModule.numberOfValues(); ++i)
			largest = std::max(largest, static_cast<double>(std::abs(fromModule.data()[i] - fromGraph.data()[i]) / std::max(1.0f, std::abs(fromModule.data()[i]))));
		std::printf("cones model, frame %d (%d x %d): ONNX graph against module, largest difference %.2g\n", index, width, height, largest);
		EXPECT_LE(largest, 1e-4);
	}
}

TEST(ConesModel, ShippedModelLabelsPlateAndConesOfFreshSweeps)
{
	ConesModelRepository models;
	Talvoren::Test::TemporaryDirectory folder;
	struct Case
	{
		std::uint64_t seed;
		double scale;
	};
	// Seeds the trainer never draws its frames from; the larger phantom is
	// seen through a resampling scaled with it, as the calibration does.
	const Case cases[] = {{901, 1.0}, {902, 2.0}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "seed " << c.seed << " scale " << c.scale);
		ConeRecording::Settings settings;
		settings.seed = c.seed;
		settings.scale = c.scale;
		settings.sweeps = 3;
		// Dice measured on 12 frames per sweep: plate 0.969–0.984, cones
		// 0.982–0.988 (on 24 frames: 0.968–0.984 and 0.983–0.989).
		settings.frames = 12;
		const ConeRecording recording(settings);
		// The module's ONNX graph (the same logits, see above), which runs several times faster.
		const std::unique_ptr<ML::MachineLearningModel> model = ML::MachineLearningModel::create("Models/ConesCalibration-ONNX.yaml", -1);
		ASSERT_TRUE(model);
		int resamplings = 0;
		for (const std::shared_ptr<ML::Operation>& operation : model->preprocessingSequence().operations())
			if (auto* resample = dynamic_cast<ML::ResampleOperation*>(operation.get()))
			{
				resample->targetSpacing = Eigen::Vector3d(resample->targetSpacing.value() * c.scale);
				++resamplings;
			}
		EXPECT_EQ(resamplings, 1);
		for (int s = 0; s < settings.sweeps; ++s)
		{
			SCOPED_TRACE(testing::Message() << "sweep " << s);
			std::unique_ptr<SharedImageSet> truth;
			const std::unique_ptr<US::UltrasoundSweep> sweep = conesModelImportedSweep(recording, s, folder.path(), truth);
			ASSERT_TRUE(sweep && truth);
			const std::unique_ptr<SharedImageSet> predicted = model->predict(*sweep);
			ASSERT_TRUE(predicted);
			// What the calibration relies on: one label map per frame over the frame's extent.
			ASSERT_EQ(predicted->size(), sweep->size());
			for (int f = 0; f < sweep->size(); ++f)
				EXPECT_TRUE(predicted->get(f)->mem()->descriptor().extent().isApprox(sweep->get(f)->mem()->descriptor().extent(), 1e-9));
			const std::array<double, 2> dice = conesModelDice(*predicted, *truth);
			std::printf("cones model, seed %llu scale %g sweep %d: Dice plate %.3f, cones %.3f\n", static_cast<unsigned long long>(c.seed), c.scale, s,
			            dice[0], dice[1]);
			EXPECT_GE(dice[0], 0.9);
			EXPECT_GE(dice[1], 0.8);
		}
	}
}
