// The learned-feature registration's networks: the trainers' short runs, the
// shipped files served by the plug-in, the features' dot product against
// LC2 on phantom cubes the networks never saw, and the same results through
// both engines.
#include "tools/models/FeaturesModel.h"

#include "sdk/core/RandomGenerator.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/ml/MachineLearningModel.h"
#include "tests/support/TestSupport.h"
#include "us/plugin/Repository_TalvorenUSModels.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>

using namespace Talvoren;
using namespace Talvoren::Tools::Models;
namespace fs = std::filesystem;

namespace {

struct FeaturesRepository
{
	FeaturesRepository() { Resource::addRepository(&repository); }
	~FeaturesRepository() { Resource::removeRepository(&repository); }
	Repository_TalvorenUSModels repository;
};

/// A cube's values as a float volume at the networks' spacing, in the units
/// the descriptions normalise from.
std::unique_ptr<SharedImageSet> featuresVolume(const std::vector<float>& values, int side, double scale, double shift)
{
	ImageDescriptor d(Float, side, side, side, 1);
	d.setSpacing(Eigen::Vector3d::Constant(featuresSpacing), true);
	auto image = std::make_shared<TypedImage<float>>(d);
	for (std::size_t i = 0; i < values.size(); ++i)
		image->pointer()[i] = static_cast<float>(values[i] * scale + shift);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::static_pointer_cast<MemImage>(image));
	return set;
}

double featuresCorrelation(const std::vector<double>& a, const std::vector<double>& b)
{
	double ma = 0, mb = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
		ma += a[i], mb += b[i];
	ma /= static_cast<double>(a.size());
	mb /= static_cast<double>(b.size());
	double ab = 0, aa = 0, bb = 0;
	for (std::size_t i = 0; i < a.size(); ++i)
	{
		ab += (a[i] - ma) * (b[i] - mb);
		aa += (a[i] - ma) * (a[i] - ma);
		bb += (b[i] - mb) * (b[i] - mb);
	}
	return ab / std::sqrt(aa * bb);
}

const char* const disaEntries[] = {
	"DISA/Features/DISA-US-Features.onnx", "DISA/Features/DISA-US-Features.pt", "DISA/Features/DISA-Volume-Features.onnx",
	"DISA/Features/DISA-Volume-Features.pt", "DISA/Features/us-ONNX.yaml", "DISA/Features/us-Torch.yaml",
	"DISA/Features/volume-ONNX.yaml", "DISA/Features/volume-Torch.yaml", "DISA/Weighting/Abdomen-ONNX.yaml",
	"DISA/Weighting/Abdomen-Torch.yaml", "DISA/Weighting/Abdomen.onnx", "DISA/Weighting/Abdomen.pt",
	"DISA/Weighting/Brain-ONNX.yaml", "DISA/Weighting/Brain-Torch.yaml", "DISA/Weighting/Brain.onnx",
	"DISA/Weighting/Brain.pt"};

// Cubes of each kind. On 40 (ten cubes swing the voxels' r by ±0.1 from
// seed to seed): measured r = 0.665 per voxel and 0.975 of the means on
// compounded sweeps, 0.608 and 0.938 on the imitation (the pair before, one
// group a step and negatives within 20 mm: 0.46 and 0.92, 0.33 and 0.81;
// the one before that, trained on far offsets only and without the CT's
// window: 0.30 and 0.48 on compounded sweeps, and a similarity flat along
// the probe's face). Fewer did not keep the margins of the pair before:
// its first 32 cubes of each gave 0.43 and 0.89 (compounded) and 0.31 and
// 0.70 (imitation, under its floor of 0.75), the first 20 0.405 (against
// its floor of 0.40) and 0.93, 0.30 and 0.66.
constexpr int featuresDotProductCompoundedCubes = 40;
constexpr int featuresDotProductImitationCubes = 40;

}    // namespace

TEST(FeaturesModel, RepositoryServesEveryShippedFeatureAndWeightingFile)
{
	FeaturesRepository models;
	for (const char* name : disaEntries)
	{
		SCOPED_TRACE(name);
		const std::optional<ByteBuffer> served = Resource::get(std::string("Models/") + name);
		ASSERT_TRUE(served);
		const fs::path file = Talvoren::Test::sourcePath() / "us/resources/models" / name;
		EXPECT_EQ(served->size(), fs::file_size(file));
		EXPECT_LT(fs::file_size(file), 1u << 20);
	}
}

// A seed's examples do not depend on the compiler: the shipped networks
// learned from those of a g++ build, and clang builds test them on examples
// of other seeds. Each random vector takes its components from the last to
// the first; the CT offsets of a seed's first group stay put.
TEST(FeaturesModel, ExamplesDrawTheirRandomNumbersInAFixedOrder)
{
	for (const std::uint64_t seed : {1ULL, 777ULL, 20261215ULL})
	{
		SCOPED_TRACE(seed);
		Random::Generator drawn(seed), expected(seed);
		const Eigen::Vector3d point = featuresPointIn(drawn, Eigen::Vector3d(-30.0, 4.0, -22.0), Eigen::Vector3d(30.0, 52.0, 22.0));
		const double z = expected.getUniformReal(-22.0, 22.0);
		const double y = expected.getUniformReal(4.0, 52.0);
		const double x = expected.getUniformReal(-30.0, 30.0);
		EXPECT_EQ(point, Eigen::Vector3d(x, y, z));
		const Eigen::Vector3d direction = featuresDirection(drawn);
		const double dz = expected.getNormal();
		const double dy = expected.getNormal();
		const double dx = expected.getNormal();
		EXPECT_EQ(direction, Eigen::Vector3d(dx, dy, dz).normalized());
	}

	const std::vector<FeaturesExample> group = renderFeaturesExamples(777, featuresGroupSize, 9);
	ASSERT_EQ(group.size(), static_cast<std::size_t>(featuresGroupSize));
	// Truth; along the face; in depth; any direction (mm).
	const std::array<double, 3> offsets[featuresGroupSize] = {
		{0.0, 0.0, 0.0}, {-4.137188683110, 0.0, -1.141806306113}, {0.0, 0.735868685202, 0.0}, {5.055910008970, 6.270822213550, 7.275552421960}};
	for (int k = 0; k < featuresGroupSize; ++k)
	{
		for (int a = 0; a < 3; ++a)
			EXPECT_NEAR(group[k].offset[a], offsets[k][a], 1e-9) << "example " << k << ", axis " << a;
	}
}

TEST(FeaturesModel, TrialSettingsThatAreNotNumbersInTheirRangeAreRefusedBeforeTraining)
{
	struct Case
	{
		const char* name;
		const char* value;
		bool holds;
	};
	const Case cases[] = {
	    {"FV_FAR_SHARE", "0.5", true},
	    {"FV_FAR_SHARE", "0", true},
	    {"FV_FAR_SHARE", "1", true},
	    {"FV_FAR", "40", true},
	    {"FV_FAR_WEIGHT", "0.25", true},
	    {"FV_SELECT_BARS", "2", true},
	    {"FV_RATE", "3e-3", true},
	    {"FV_JUDGE_SEEDS", "2024,7,99", true},
	    {"FV_JUDGE_PRESSED_SEED", "31", true},
	    {"FV_FAR_SHARE", "abc", false},
	    {"FV_FAR_SHARE", "nan", false},
	    {"FV_FAR_SHARE", "-0.1", false},
	    {"FV_FAR_SHARE", "1.5", false},
	    {"FV_FAR_SHARE", "inf", false},
	    {"FV_FAR_SHARE", "0.5x", false},
	    {"FV_FAR_SHARE", " 0.5", false},
	    {"FV_FAR_WEIGHT", "-1", false},
	    {"FV_FAR_WEIGHT", "1e400", false},
	    {"FV_FAR_WEIGHT", "nan", false},
	    {"FV_FAR", "0", false},
	    {"FV_RATE", "0", false},
	    {"FV_EMA", "1", false},
	    {"FV_GROUPS", "0", false},
	    {"FV_GROUPS", "2.5", false},
	    {"FV_SELECT_BARS", "3", false},
	    {"FV_JUDGE_GLOBAL", "1.5", false},
	    {"FV_JUDGE_SEEDS", "31,,57", false},
	    {"FV_JUDGE_SEEDS", "31;57", false},
	    {"FV_JUDGE_SEEDS", "-31", false},
	    {"FV_JUDGE_PRESSED_SEED", "31,57", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.name) + "=" + c.value);
		std::string error;
		const bool holds = checkFeaturesSettings([&](const char* name) { return std::string(name) == c.name ? c.value : nullptr; }, error);
		EXPECT_EQ(holds, c.holds) << error;
		if (!c.holds)
			EXPECT_EQ(error.rfind(std::string(c.name) + " takes ", 0), 0u) << error;
	}
	std::string error;
	EXPECT_FALSE(checkFeaturesSettings([](const char* name) { return std::string(name) == "FV_FAR_SHARE" ? "abc" : nullptr; }, error));
	EXPECT_EQ(error, "FV_FAR_SHARE takes a share from 0 to 1, not \"abc\".");
	EXPECT_TRUE(checkFeaturesSettings([](const char*) -> const char* { return nullptr; }, error));
}

TEST(FeaturesModel, ShortTrainingsLowerTheLossAndWriteModelsForBothEngines)
{
	struct Case
	{
		const ModelTrainer* trainer;
		int steps, examples;
		std::vector<const char*> descriptions;
	};
	// Each group of four cubes costs about a second in the sanitizer build.
	// The feature pair's loss over a step's four groups falls from 8.25 at
	// the first step to 6.35 after 5 (5.38 after 8, 5.13 after 10). The
	// weighting network's falls steadily: 2.00 to 1.62 after 5 steps (1.60
	// after 10, 1.44 after 20).
	const Case cases[] = {
		{&featuresModelTrainer, 5, 8, {"DISA/Features/us-Torch.yaml", "DISA/Features/us-ONNX.yaml", "DISA/Features/volume-Torch.yaml", "DISA/Features/volume-ONNX.yaml"}},
		{&weightingModelTrainer, 5, 8, {"DISA/Weighting/Abdomen-Torch.yaml", "DISA/Weighting/Brain-ONNX.yaml"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.trainer->name);
		Talvoren::Test::TemporaryDirectory folder;
		TrainingOptions options;
		options.steps = c.steps;
		options.frames = c.examples;
		TrainingReport report;
		std::string error;
		ASSERT_TRUE(c.trainer->train(folder.path(), options, report, error)) << error;
		EXPECT_LT(report.lastLoss, report.firstLoss);
		for (const fs::path& file : report.files)
			EXPECT_TRUE(fs::exists(file)) << file;
		for (const char* description : c.descriptions)
			EXPECT_TRUE(ML::MachineLearningModel::create((folder.path() / description).string(), ML::ImagePrediction)) << description;
	}
}

// The dot product follows LC2 where the networks were never trained: fresh
// phantoms, places, turns and CT offsets, on cubes of sweeps rendered and
// compounded as the registration compounds them and on the CPU's imitation
// of such cubes, voxel by voxel and as the cubes' means (groups of one
// ultrasound cube beside its CT at the truth and moved). The shipped pair is
// trained for the means' change with the CT's place, which a registration
// needs, more than for the voxel-by-voxel fit. The networks of both engines
// are loaded once for the two kinds of cubes.
class FeaturesDotProduct : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		models = std::make_unique<FeaturesRepository>();
		for (int k = 0; k < 2; ++k)
		{
			usModels[k] = ML::MachineLearningModel::create(std::string("Models/DISA/Features/us-") + engines[k] + ".yaml", ML::ImagePrediction);
			ctModels[k] = ML::MachineLearningModel::create(std::string("Models/DISA/Features/volume-") + engines[k] + ".yaml", ML::ImagePrediction);
		}
	}
	static void TearDownTestSuite()
	{
		for (int k = 0; k < 2; ++k)
			usModels[k].reset(), ctModels[k].reset();
		models.reset();
	}

	void SetUp() override
	{
		for (int k = 0; k < 2; ++k)
			ASSERT_TRUE(usModels[k] && ctModels[k]) << engines[k];
	}

	/// Both engines' features of every cube, the dot product of the first
	/// engine's against LC2 per inner voxel and as the cubes' means, and the
	/// engines' largest difference; printed and held to the floors.
	static void expectFollowsLC2(const char* name, const std::vector<FeaturesExample>& cubes, double voxelFloor, double cubeFloor)
	{
		std::vector<double> dots, lc2, cubeDots, cubeLc2;
		double largestEngineDifference = 0.0;
		const int inner = side - 2 * margin;
		dots.reserve(cubes.size() * static_cast<std::size_t>(inner * inner * inner));
		lc2.reserve(dots.capacity());
		// The cubes of a group share their ultrasound cube: its features are
		// computed once for the group (the networks give the same values for
		// the same input), the CT's for every cube.
		std::unique_ptr<SharedImageSet> f[2][2];
		const std::vector<float>* featuredUltrasound = nullptr;
		for (const FeaturesExample& cube : cubes)
		{
			const std::size_t first = dots.size();
			const bool sameUltrasound = featuredUltrasound && *featuredUltrasound == cube.ultrasound;
			const auto ct = featuresVolume(cube.ct, side, featuresCtHigh - featuresCtLow, featuresCtLow);
			const float* values[2][2] = {};
			for (int k = 0; k < 2; ++k)
			{
				if (!sameUltrasound)
					f[k][0] = usModels[k]->predict(*featuresVolume(cube.ultrasound, side, 255.0, 0.0));
				f[k][1] = ctModels[k]->predict(*ct);
				ASSERT_TRUE(f[k][0] && f[k][1]);
				for (int s = 0; s < 2; ++s)
				{
					const MemImage& features = *f[k][s]->mem(0);
					ASSERT_EQ(features.dimensions(), Eigen::Vector3i(side, side, side));
					ASSERT_EQ(features.type(), PixelType::Float);
					ASSERT_EQ(features.channels(), f[0][0]->mem(0)->channels());
					values[k][s] = static_cast<const float*>(features.data());
				}
			}
			featuredUltrasound = &cube.ultrasound;
			const int channels = f[0][0]->mem(0)->channels();
			for (int z = margin; z < side - margin; ++z)
				for (int y = margin; y < side - margin; ++y)
					for (int x = margin; x < side - margin; ++x)
					{
						const std::size_t voxel = (static_cast<std::size_t>(z) * side + y) * side + x;
						const std::size_t at = voxel * static_cast<std::size_t>(channels);
						double dot = 0.0;
						for (int ch = 0; ch < channels; ++ch)
						{
							for (int s = 0; s < 2; ++s)
								largestEngineDifference = std::max(
									largestEngineDifference, std::abs(static_cast<double>(values[0][s][at + ch]) - static_cast<double>(values[1][s][at + ch])));
							dot += static_cast<double>(values[0][0][at + ch]) * static_cast<double>(values[0][1][at + ch]);
						}
						dots.push_back(dot);
						lc2.push_back(cube.lc2[voxel]);
					}
			const double count = static_cast<double>(dots.size() - first);
			cubeDots.push_back(std::accumulate(dots.begin() + static_cast<std::ptrdiff_t>(first), dots.end(), 0.0) / count);
			cubeLc2.push_back(std::accumulate(lc2.begin() + static_cast<std::ptrdiff_t>(first), lc2.end(), 0.0) / count);
		}
		const double r = featuresCorrelation(dots, lc2), rCubes = featuresCorrelation(cubeDots, cubeLc2);
		std::printf("%s: dot product against LC2 on %zu unseen voxels of %zu cubes: r = %.3f, of the cubes' means r = %.3f; engines differ by at most %.2g\n",
		            name, dots.size(), cubes.size(), r, rCubes, largestEngineDifference);
		EXPECT_GE(r, voxelFloor);
		EXPECT_GE(rCubes, cubeFloor);
		EXPECT_LE(largestEngineDifference, 1e-4);
	}

	static constexpr int side = 24, margin = featuresPatchRadius;
	static constexpr const char* engines[2] = {"Torch", "ONNX"};
	static inline std::unique_ptr<FeaturesRepository> models;
	static inline std::unique_ptr<ML::MachineLearningModel> usModels[2], ctModels[2];
};

TEST_F(FeaturesDotProduct, FollowsLC2OnCompoundedSweepsOfUnseenPhantomsThroughBothEngines)
{
	std::vector<FeaturesExample> cubes;
	try
	{
		cubes = renderCompoundedFeaturesExamples(777, featuresDotProductCompoundedCubes, side, 10);
	}
	catch (const std::exception& e)
	{
		if (Talvoren::Test::contextRequired())
			FAIL() << e.what();
		GTEST_SKIP() << e.what();
	}
	expectFollowsLC2("compounded sweeps", cubes, 0.40, 0.85);
}

TEST_F(FeaturesDotProduct, FollowsLC2OnTheImitationOfUnseenPhantomsThroughBothEngines)
{
	expectFollowsLC2("imitation", renderFeaturesExamples(777, featuresDotProductImitationCubes, side), 0.28, 0.75);
}
