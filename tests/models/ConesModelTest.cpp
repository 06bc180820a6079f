// The cone-phantom model: the trainer's short run, and the shipped model on
// sweeps of the phantom tool it never saw, run as the cone calibration runs
// it (from the plug-in's model repository, resampling scaled with the phantom).
#include "tools/models/ConesModel.h"

#include "sdk/core/Resource.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "sdk/ml/ResampleOperation.h"
#include "tests/support/TestSupport.h"
#include "tools/phantom/ConeRecording.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>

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
	for (const char* name : {"ConesCalibration.yaml", "ConesCalibration.pt"})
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
	options.steps = 20;
	options.frames = 8;
	TrainingReport report;
	std::string error;
	ASSERT_TRUE(conesModelTrainer.train(folder.path(), options, report, error)) << error;
	EXPECT_LT(report.lastLoss, report.firstLoss);
	ASSERT_EQ(report.files.size(), 2u);
	for (const fs::path& file : report.files)
		EXPECT_TRUE(fs::exists(file)) << file;

	const std::unique_ptr<ML::MachineLearningModel> model = ML::MachineLearningModel::create((folder.path() / "ConesCalibration.yaml").string(), -1);
	ASSERT_TRUE(model);
	ConeRecording::Settings settings;
	settings.frames = 3;
	settings.sweeps = 1;
	const ConeRecording recording(settings);
	SharedImageSet sweep;
	for (int f = 0; f < 3; ++f)
		sweep.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(recording.renderFrame(0, f).image)));
	const std::unique_ptr<SharedImageSet> labels = model->predict(sweep);
	ASSERT_TRUE(labels);
	EXPECT_EQ(labels->size(), 3);
	EXPECT_EQ(labels->modality(), Data::Label);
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
		settings.frames = 24;
		const ConeRecording recording(settings);
		const std::unique_ptr<ML::MachineLearningModel> model = ML::MachineLearningModel::create("Models/ConesCalibration.yaml", -1);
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
