// The learned-feature registration around the platform's descriptor
// registration: selections, model choice, masking, weighting, progress,
// failures, records, probe deformation and pose writing. The networks are
// small ones the tests write; the OpenGL compounding and the OpenCL
// similarity run for real.
#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PointCorrespondences.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/PointsStorageComponent.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/ml/Engine.h"
#include "sdk/ml/TorchScriptWriter.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "sdk/reg/RegistrationResults.h"
#include "tests/sdk/ml/ModelTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/registration/SweepPointCorrAlgorithm.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Disa = UltrasoundDISARegistrationAlgorithm;

namespace {

/// Puts the engines back as the process had them (torch before onnx).
class EngineRegistry
{
public:
	EngineRegistry() : m_torch(ML::Engine::find("torch")), m_onnx(ML::Engine::find("onnx")) {}
	~EngineRegistry() { keep(true, true); }
	/// Leaves only the engines asked for registered.
	void keep(bool torch, bool onnx)
	{
		ML::Engine::unregisterEngine("torch");
		ML::Engine::unregisterEngine("onnx");
		if (torch && m_torch)
			ML::Engine::registerEngine(m_torch);
		if (onnx && m_onnx)
			ML::Engine::registerEngine(m_onnx);
	}

private:
	std::shared_ptr<ML::Engine> m_torch, m_onnx;
};

/// The tasks opened on it, with their step counts.
class TaskRecorder : public Progress
{
public:
	std::vector<std::pair<std::string, int>> tasks;

protected:
	void onTaskStarted(const Task& task) override { tasks.emplace_back(task.title(), task.steps()); }
};

bool logged(const Log::CaptureSink& log, int level, const std::string& text)
{
	for (const auto& e : log.entries())
		if (e.level == level && e.message == text)
			return true;
	return false;
}

bool loggedContaining(const Log::CaptureSink& log, int level, const std::string& text)
{
	for (const auto& e : log.entries())
		if (e.level == level && e.message.find(text) != std::string::npos)
			return true;
	return false;
}

class UltrasoundDISARegistrationTest : public RegistrationGlTest
{
protected:
	void SetUp() override
	{
		RegistrationGlTest::SetUp();
		if (IsSkipped() || HasFatalFailure())
			return;
		try
		{
			ClEnvironment::defaultEnvironment();
		}
		catch (const std::exception& e)
		{
			if (Talvoren::Test::openClRequired())
				FAIL() << "No OpenCL device although one is required: " << e.what();
			GTEST_SKIP() << "No OpenCL device: " << e.what();
		}
		ML::Test::useOneThread();
		ML::TorchScriptWriter complement("Complement");
		complement.define("def forward(self, x):\n    return torch.cat([x, 1.0 - x], 1)\n");
		ML::Test::writeModule(complement, m_folder / "Complement.pt");
		ML::TorchScriptWriter broken("Broken");
		broken.define("def forward(self, x):\n    return torch.sqrt(torch.cat([x, x], 1) * 0.0 - 1.0)\n");
		ML::Test::writeModule(broken, m_folder / "Broken.pt");
		const std::string features = "input:\n  dimension: 3\n  normalization:\n    mode: range\n    range: [0, 255]\n"
		                             "outputs:\n  - prediction: image\n    channels: 2\n";
		ML::Test::writeText(m_folder / "Features-Torch.yaml", "engine: torch\nmodelFile: Complement.pt\n" + features);
		ML::Test::writeText(m_folder / "Broken-Torch.yaml", "engine: torch\nmodelFile: Broken.pt\n" + features);
		ML::Test::writeModule(ML::Test::scalingModule(0.01f), m_folder / "Scaling.pt");
		ML::Test::writeText(m_folder / "Weight-Torch.yaml", ML::Test::description("Scaling.pt"));
		ML::Test::writeText(m_folder / "NoSuchModel-Torch.yaml", ML::Test::description("Missing.pt"));

		// The fan leaves the outer twelve columns on each side out.
		auto fan = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
		fan->setOffset(Eigen::Vector2d(31.5, -0.5));
		fan->setWidth(40);
		fan->setDepth(64);
		sweep->setFrameGeometry(std::move(fan));
		ct->setName("ct");
	}

	std::string model(const std::string& name) const { return (m_folder / name).string(); }

	/// The shipped-model-free settings: the test's feature network on both sides.
	void useTestModels(Disa& disa, const std::string& volumeModel = "Features-Torch.yaml") const
	{
		disa.p_spacing.setValue(2.0);
		disa.p_volumeModelPath.setValue(model(volumeModel));
		disa.p_ultrasoundModelPath.setValue(model("Features-Torch.yaml"));
	}

	static Eigen::Matrix4d sweepCentrePose()
	{
		Eigen::Matrix4d pose = turnedPose();
		pose.block<3, 1>(0, 3) += 10.0 * pose.block<3, 1>(0, 2);
		return pose;
	}

	std::unique_ptr<UltrasoundSweep> sweep = makeSweep(20, 0.5, 64);
	std::unique_ptr<SharedImageSet> ct = makeVolume({24, 24, 24}, Eigen::Vector3d::Constant(2.0), Data::CT, sweepCentrePose(), [](int x, int y, int z) {
		return US::Test::field((sweepCentrePose() * Eigen::Vector4d(2.0 * (x - 11.5), 2.0 * (y - 11.5), 2.0 * (z - 11.5), 1.0)).head<3>());
	});
	Talvoren::Test::TemporaryDirectory m_folder;
};

/// An ultrasound volume of the field around the sweep's centre.
std::unique_ptr<SharedImageSet> ultrasoundVolume(double value = -1.0)
{
	const Eigen::Matrix4d pose = turnedPose() * Pose::eulerToMat(Eigen::Vector3d(1.0, 2.0, 9.0), Eigen::Vector3d(0.0, 0.0, 0.0));
	return makeVolume({16, 16, 12}, Eigen::Vector3d::Constant(2.0), Data::Ultrasound, pose, [&](int x, int y, int z) {
		return value >= 0.0 ? value : US::Test::field((pose * Eigen::Vector4d(2.0 * (x - 7.5), 2.0 * (y - 7.5), 2.0 * (z - 5.5), 1.0)).head<3>());
	});
}

}    // namespace

TEST_F(UltrasoundDISARegistrationTest, CompatibleSelections)
{
	auto us = ultrasoundVolume();
	auto mr = makeVolume({8, 8, 8}, Eigen::Vector3d::Ones(), Data::MR);
	struct Case
	{
		const char* name;
		DataList data;
		bool accepted;
		bool onSweep;
		SharedImageSet* moving;
	};
	const Case cases[] = {
		{"sweep and CT", {sweep.get(), ct.get()}, true, true, nullptr},
		{"ultrasound volume first", {us.get(), ct.get()}, true, false, us.get()},
		{"ultrasound volume second", {ct.get(), us.get()}, true, false, us.get()},
		{"no ultrasound volume", {mr.get(), ct.get()}, false, false, nullptr},
		{"sweep and two volumes", {sweep.get(), ct.get(), mr.get()}, false, false, nullptr},
		{"three volumes", {us.get(), ct.get(), mr.get()}, false, false, nullptr},
		{"a sweep alone", {sweep.get()}, false, false, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		EXPECT_EQ(Disa::createCompatible(c.data), c.accepted);
		Algorithm* made = nullptr;
		EXPECT_EQ(Disa::createCompatible(c.data, &made), c.accepted);
		std::unique_ptr<Algorithm> owned(made);
		if (!c.accepted)
		{
			EXPECT_EQ(made, nullptr);
			continue;
		}
		auto* disa = dynamic_cast<Disa*>(made);
		ASSERT_NE(disa, nullptr);
		EXPECT_EQ(disa->sweep(), c.onSweep ? sweep.get() : nullptr);
		EXPECT_EQ(disa->volume(), ct.get());
		EXPECT_EQ(disa->movingImages(), c.moving);
		EXPECT_EQ(disa->customWeight(), nullptr);
		EXPECT_EQ(disa->registrationAlgorithm(), nullptr);
	}
}

// Which weighting and feature models the registration asks for, by the
// engines registered and the settings; and the messages when neither engine is there.
TEST_F(UltrasoundDISARegistrationTest, ModelPathsFollowTheEnginesAndTheSettings)
{
	EngineRegistry engines;
	struct Case
	{
		bool torch, onnx;
		Disa::WeightType weighting;
		std::string weightModel, volumeModel;
		std::string weightPath, fixedModel, movingModel;
		bool weightMessage, engineMessage;
	};
	const std::string explicitVolume = model("Features-Torch.yaml");
	const Case cases[] = {
		{true, false, Disa::Abdominal, "", "", "Models/DISA/Weighting/Abdomen-Torch.yaml", "Models/DISA/Features/volume-Torch.yaml",
		 "Models/DISA/Features/us-Torch.yaml", false, false},
		{false, true, Disa::Abdominal, "", "", "Models/DISA/Weighting/Abdomen-ONNX.yaml", "Models/DISA/Features/volume-ONNX.yaml",
		 "Models/DISA/Features/us-ONNX.yaml", false, false},
		{true, true, Disa::Brain, "", "", "Models/DISA/Weighting/Brain-Torch.yaml", "Models/DISA/Features/volume-Torch.yaml",
		 "Models/DISA/Features/us-Torch.yaml", false, false},
		{false, false, Disa::Brain, "", "", "", "", "", true, true},
		{true, false, Disa::Generic, "", "", "", "Models/DISA/Features/volume-Torch.yaml", "Models/DISA/Features/us-Torch.yaml", false, false},
		{true, false, Disa::Generic, "my/weights.yaml", "", "my/weights.yaml", "Models/DISA/Features/volume-Torch.yaml",
		 "Models/DISA/Features/us-Torch.yaml", false, false},
		{false, false, Disa::Abdominal, "my/weights.yaml", explicitVolume, "my/weights.yaml", explicitVolume, explicitVolume, false, false},
		{true, true, Disa::Generic, "", explicitVolume, "", explicitVolume, explicitVolume, false, false},
	};
	auto us = ultrasoundVolume();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(fmt::format("torch {} onnx {} weighting {} weightModel '{}' volumeModel '{}'", c.torch, c.onnx, int(c.weighting),
		                         c.weightModel, c.volumeModel));
		engines.keep(c.torch, c.onnx);
		EXPECT_EQ(Disa::modelExtension(), c.torch ? "-Torch.yaml" : c.onnx ? "-ONNX.yaml" : "");
		Disa disa(*us, *ct, nullptr);
		disa.p_weighting.setValue(c.weighting);
		disa.p_weightModel.setValue(c.weightModel);
		disa.p_volumeModelPath.setValue(c.volumeModel);
		disa.p_ultrasoundModelPath.setValue(c.volumeModel);    // the test's network serves both sides
		Log::CaptureSink log;
		EXPECT_EQ(disa.weightModelPath(), c.weightPath);
		EXPECT_EQ(logged(log, Log::Error, "Weighting model cannot be used since neither ONNX or Torch engine is available"), c.weightMessage);
		Log::CaptureSink prepareLog;
		disa.prepare();
		EXPECT_EQ(logged(prepareLog, Log::Warning, "Neither ONNX or Torch engine is available!"), c.engineMessage);
		ASSERT_NE(disa.registrationAlgorithm(), nullptr);
		EXPECT_EQ(disa.registrationAlgorithm()->fixedModelPath(), c.fixedModel);
		EXPECT_EQ(disa.registrationAlgorithm()->movingModelPath(), c.movingModel);
	}
}

// The explicit feature models are used as a pair: one alone is refused
// while configuring (keeping its old value) and, set directly, fails the
// run with a message naming both keys. A weighting model that cannot be
// loaded is said and the run goes on unweighted; on an ultrasound volume
// no weighting model runs.
TEST_F(UltrasoundDISARegistrationTest, ExplicitModelsAreAPairAndAnUnusableWeightModelIsSaid)
{
	auto us = ultrasoundVolume();
	const std::string features = model("Features-Torch.yaml");
	const std::string pairMessage = "The feature models cannot be used: {} is used only together with {}, as the two feature models are "
	                                "trained as a pair: give both, or neither for the shipped ones.";
	struct Case
	{
		const char* name;
		bool onSweep;
		std::string ultrasoundModel, volumeModel, weightModel;
		std::string refusedKey;
		int status;
		std::string message;    // logged as an error
	};
	const Case cases[] = {
		{"both feature models", true, features, features, "", "", 0, ""},
		{"the ultrasound model alone", true, features, "", "", "ultrasoundModelPath", 1,
		 fmt::format(fmt::runtime(pairMessage), "ultrasoundModelPath", "volumeModelPath")},
		{"the volume model alone", false, "", features, "", "volumeModelPath", 1,
		 fmt::format(fmt::runtime(pairMessage), "volumeModelPath", "ultrasoundModelPath")},
		// Asked for and not possible: the run stops instead of running unweighted.
		{"a weighting model that cannot be loaded", true, features, features, model("NoSuchModel-Torch.yaml"), "", 1,
		 "The weighting model " + model("NoSuchModel-Torch.yaml") +
		     " could not be loaded, so nothing was registered; give a model description (.yaml) that loads, or set weighting to 0 and leave "
		     "weightModel empty to register without weights."},
		{"a weighting model on an ultrasound volume", false, features, features, model("Weight-Torch.yaml"), "", 0, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<Disa> disa = c.onSweep ? std::make_unique<Disa>(*sweep, *ct, nullptr) : std::make_unique<Disa>(*us, *ct, nullptr);
		disa->p_spacing.setValue(2.0);
		Properties settings;
		settings.setParam("ultrasoundModelPath", c.ultrasoundModel);
		settings.setParam("volumeModelPath", c.volumeModel);
		settings.setParam("weightModel", c.weightModel);
		{
			SettingRefusals::Collector collector;
			disa->configure(&settings);
			if (c.refusedKey.empty())
				EXPECT_TRUE(collector.isClean());
			else
			{
				ASSERT_EQ(collector.refusals().size(), 1u);
				EXPECT_EQ(collector.refusals()[0].key, c.refusedKey);
				EXPECT_EQ(collector.refusals()[0].value, features);
				EXPECT_EQ((c.refusedKey == "ultrasoundModelPath" ? disa->p_ultrasoundModelPath : disa->p_volumeModelPath).value(), "");
			}
		}
		// As a program would set them, past the check of `configure`.
		disa->p_ultrasoundModelPath.setValue(c.ultrasoundModel);
		disa->p_volumeModelPath.setValue(c.volumeModel);
		const Eigen::Matrix4d sweepBefore = sweep->matrixToWorld(), usBefore = us->matrixToWorld();
		Log::CaptureSink log;
		disa->compute();
		EXPECT_EQ(disa->status(), c.status);
		std::vector<std::string> errors;
		for (const auto& e : log.entries())
			if (e.level == Log::Error && e.category == "UltrasoundDISARegistrationAlgorithm")
				errors.push_back(e.message);
		EXPECT_EQ(errors, c.message.empty() ? std::vector<std::string>() : std::vector<std::string>{c.message});
		EXPECT_EQ(disa->weight(), nullptr);
		if (c.status != 0)
		{
			EXPECT_TRUE(sweep->matrixToWorld() == sweepBefore);
			EXPECT_TRUE(us->matrixToWorld() == usBefore);
			EXPECT_EQ(disa->movingImages() == nullptr, c.onSweep) << "failed before compounding";
		}
	}
}

// Progress steps, the weight sweep kept until the weighting changes, the
// caller's weight replaced by the model's (and given back when the model's
// goes), and the options handed to the descriptor registration.
TEST_F(UltrasoundDISARegistrationTest, WeightsMaskingAndProgressFollowTheSettings)
{
	auto callerWeight = makeVolume({8, 8, 8}, Eigen::Vector3d::Constant(4.0), Data::AnyModality, sweepCentrePose());
	struct Case
	{
		const char* name;
		SharedImageSet* weight;
	};
	for (const Case& c : {Case{"no caller weight", nullptr}, Case{"caller weight", callerWeight.get()}})
	{
		SCOPED_TRACE(c.name);
		Disa disa(*sweep, *ct, c.weight);
		useTestModels(disa);
		TaskRecorder progress;
		disa.setProgress(&progress);
		auto steps = [&] {
			for (const auto& [title, count] : progress.tasks)
				if (title == "DISA Registration")
					return count;
			return 0;
		};

		// Generic: no weighting model.
		ASSERT_TRUE(disa.prepare());
		EXPECT_EQ(steps(), 3);
		EXPECT_EQ(disa.weight(), nullptr);
		EXPECT_EQ(disa.customWeight(), c.weight);
		EXPECT_EQ(disa.registrationAlgorithm()->p_weighMovingByCoverage.value(), c.weight == nullptr);

		// A weighting model runs once, its compounding becomes the weight.
		disa.p_weightModel.setValue(model("Weight-Torch.yaml"));
		progress.tasks.clear();
		ASSERT_TRUE(disa.prepare());
		EXPECT_EQ(steps(), c.weight ? 3 : 4);
		UltrasoundSweep* weight = disa.weight();
		ASSERT_NE(weight, nullptr);
		EXPECT_EQ(weight->size(), sweep->size());
		ASSERT_NE(disa.customWeight(), nullptr);
		EXPECT_NE(disa.customWeight(), c.weight);
		if (c.weight)
			EXPECT_FALSE(disa.registrationAlgorithm()->p_weighMovingByCoverage.value());
		ASSERT_NE(disa.registrationAlgorithm()->registrationAlgorithm(), nullptr);
		EXPECT_DOUBLE_EQ(disa.registrationAlgorithm()->registrationAlgorithm()->p_weightThreshold.value(), 0.05);

		progress.tasks.clear();
		ASSERT_TRUE(disa.prepare());
		EXPECT_EQ(steps(), 3);
		EXPECT_EQ(disa.weight(), weight);    // predicted once

		// Changing the weighting drops the weight sweep; a model that cannot
		// be made leaves none and stops the preparation.
		disa.p_weightModel.setValue(model("NoSuchModel-Torch.yaml"));
		disa.p_weighting.setValue(Disa::Abdominal);
		EXPECT_EQ(disa.weight(), nullptr);
		Log::CaptureSink log;
		EXPECT_FALSE(disa.prepare());
		EXPECT_TRUE(logged(log, Log::Error,
		                   "The weighting model " + model("NoSuchModel-Torch.yaml") +
		                       " could not be loaded, so nothing was registered; give a model description (.yaml) that loads, or set "
		                       "weighting to 0 and leave weightModel empty to register without weights."));
		EXPECT_EQ(disa.weight(), nullptr);

		// The spacing follows into the descriptor registration.
		disa.p_spacing.setValue(3.0);
		EXPECT_DOUBLE_EQ(disa.registrationAlgorithm()->p_spacing.value(), 3.0);
	}
}

// Without a weight, the moving side counts only where everything within
// the margin holds data (features that see the step to the empty background
// carry the data's outline, not tissue), and no further in: a voxel just
// beyond the margin counts. Data in a ball, so that the edge runs every way.
TEST_F(UltrasoundDISARegistrationTest, TheCoverageWeightLeavesOutTheMarginAlongTheEdgeOfTheData)
{
	const int n = 24;
	auto ball = makeVolume({n, n, n}, Eigen::Vector3d::Constant(2.0), Data::Ultrasound, sweepCentrePose(), [](int x, int y, int z) {
		return Eigen::Vector3d(x - 11.5, y - 10.0, z - 12.5).norm() < 9.0 ? 100.0 : 0.0;
	});
	const MemImage& data = *ball->mem(0);
	// The distance (in voxels, the largest along an axis) to the nearest voxel without data.
	auto distanceToEdge = [&](int x, int y, int z) {
		for (int r = 0;; ++r)
			for (int dz = -r; dz <= r; ++dz)
				for (int dy = -r; dy <= r; ++dy)
					for (int dx = -r; dx <= r; ++dx)
					{
						const Eigen::Vector3i q(x + dx, y + dy, z + dz);
						if ((q.array() < 0).any() || (q.array() >= n).any() || data.valueAsDouble(q.x(), q.y(), q.z()) <= 0.0)
							return r;
					}
	};
	for (int margin : {0, 2, 3})
	{
		SCOPED_TRACE(margin);
		DescriptorsRegistrationAlgorithm descriptors(*ct, *ball);
		descriptors.p_spacing.setValue(2.0);
		descriptors.p_coverageMargin.setValue(margin);
		descriptors.setModelPaths(model("Features-Torch.yaml"), model("Features-Torch.yaml"));
		descriptors.compute();
		ASSERT_EQ(descriptors.status(), 0);
		const SharedImageSet* weight = descriptors.weightInUse();
		ASSERT_NE(weight, nullptr);
		const MemImage& w = *weight->mem(0);
		ASSERT_EQ(w.dimensions(), data.dimensions());
		int wrong = 0, counted = 0;
		for (int z = 0; z < n; ++z)
			for (int y = 0; y < n; ++y)
				for (int x = 0; x < n; ++x)
				{
					const bool shouldCount = distanceToEdge(x, y, z) > margin;
					counted += shouldCount ? 1 : 0;
					wrong += (w.valueAsDouble(x, y, z) > 0.0) != shouldCount ? 1 : 0;
				}
		EXPECT_GT(counted, 100);
		EXPECT_EQ(wrong, 0);
	}
}

// The fan mask goes on a copy: the recording is byte for byte what it was,
// after preparing and after a registration.
TEST_F(UltrasoundDISARegistrationTest, TheSweepsPixelsStayAsRecorded)
{
	std::vector<std::vector<uint8_t>> before;
	for (int i = 0; i < sweep->size(); ++i)
	{
		const auto* p = static_cast<const uint8_t*>(sweep->mem(i)->data());
		before.emplace_back(p, p + sweep->mem(i)->descriptor().byteSize());
	}
	ASSERT_NE(before[3][0], 0);    // outside the fan: masking would blank it
	Disa disa(*sweep, *ct, nullptr);
	useTestModels(disa);
	disa.p_weightModel.setValue(model("Weight-Torch.yaml"));
	disa.compute();
	ASSERT_EQ(disa.status(), 0);
	disa.prepare();
	for (int i = 0; i < sweep->size(); ++i)
	{
		const auto* p = static_cast<const uint8_t*>(sweep->mem(i)->data());
		EXPECT_EQ(std::memcmp(p, before[i].data(), before[i].size()), 0) << i;
	}
	// The weighting model saw the masked copy.
	EXPECT_EQ(disa.weight()->mem(0)->valueAsDouble(0, 10), 0.0);
	EXPECT_GT(disa.weight()->mem(0)->valueAsDouble(32, 10), 0.0);
}

// Every failure ends in status 1 with its message, with the pose as it was
// and nothing recorded; none throws.
TEST_F(UltrasoundDISARegistrationTest, FailuresEndInStatusOneWithTheirMessage)
{
	auto us = ultrasoundVolume();
	UltrasoundSweep noFrames;
	struct Case
	{
		const char* name;
		bool onSweep;
		UltrasoundSweep* sweep;
		std::string volumeModel;
		Disa::Mode mode;
		bool landmarks;
		int level;
		std::string message;
	};
	const Case cases[] = {
		{"landmarks on an image set", false, nullptr, "Features-Torch.yaml", Disa::LocalRegistration, true, Log::Error,
		 "Point correspondences only supported for sweeps, not for volumes"},
		{"global search with a model whose output is NaN", true, sweep.get(), "Broken-Torch.yaml", Disa::GlobalRegistration, false,
		 Log::Error, "The descriptor registration cannot be prepared: the feature model"},
		{"local search with a model whose output is NaN", true, sweep.get(), "Broken-Torch.yaml", Disa::LocalRegistration, false,
		 Log::Error, "The descriptor registration cannot be prepared: the feature model"},
		{"sweep without frames", true, &noFrames, "Features-Torch.yaml", Disa::LocalRegistration, false, Log::Error, "Error in compounding sweep"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<Disa> disa =
			c.onSweep ? std::make_unique<Disa>(*c.sweep, *ct, nullptr) : std::make_unique<Disa>(*us, *ct, nullptr);
		useTestModels(*disa, c.volumeModel);
		disa->p_mode.setValue(c.mode);
		disa->p_considerPointCorrespondences.setValue(c.landmarks);
		RegistrationResults results;
		disa->setRegistrationResults(&results);
		const Eigen::Matrix4d usBefore = us->matrixToWorld();
		const Eigen::Matrix4d sweepBefore = c.sweep ? c.sweep->matrixToWorld() : Eigen::Matrix4d::Identity();
		Log::CaptureSink log;
		EXPECT_NO_THROW(disa->compute());
		EXPECT_EQ(disa->status(), 1);
		EXPECT_TRUE(loggedContaining(log, c.level, c.message));
		EXPECT_TRUE(results.empty());
		EXPECT_TRUE(us->matrixToWorld() == usBefore);
		if (c.sweep)
			EXPECT_TRUE(c.sweep->matrixToWorld() == sweepBefore);
		EXPECT_NO_THROW(disa->initializePose());
	}
}

// How a global search from a far start ends is said in its closing line:
// from near the CT at level 2; from where the sweep starts outside the CT
// (no similarity at the start) at level 3 with the reason; from beyond the
// search's reach it fails and says why, moving nothing.
TEST_F(UltrasoundDISARegistrationTest, AFarStartSaysHowItEndedOrWhyTheSearchFailed)
{
	struct Case
	{
		const char* name;
		double offset;    // mm along the sweep's frames' x axis, away from the CT
		int status;
		int level;
		std::string starts;
		std::string has;
	};
	const Case cases[] = {
		{"near", 5.0, 0, Log::Info, "DISA Global: moved ", "similarity "},
		{"starting outside the CT", 50.0, 0, Log::Warning, "DISA Global: moved ",
		 "The result is doubtful: at its start less than a tenth of the ultrasound lay inside the volume"},
		{"beyond the search's reach", 200.0, 1, Log::Error, "Global search failed: no pose within 30 mm and 20\u00b0 of the start",
		 "mm from the volume's); bring the ultrasound nearer the volume first"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto far = makeSweep(20, 0.5, 64);
		far->setFrameGeometry(sweep->frameGeometry());
		Eigen::Matrix4d away = Eigen::Matrix4d::Identity();
		away.block<3, 1>(0, 3) = c.offset * turnedPose().block<3, 1>(0, 0);
		far->setRegistration(away * far->tracking(-1)->registration());
		Disa disa(*far, *ct, nullptr);
		useTestModels(disa);
		disa.p_mode.setValue(Disa::GlobalRegistration);
		RegistrationResults results;
		disa.setRegistrationResults(&results);
		const Eigen::Matrix4d before = far->matrixToWorld();
		Log::CaptureSink log;
		disa.compute();
		EXPECT_EQ(disa.status(), c.status);
		std::vector<Log::Entry> closing;
		for (const auto& e : log.entries())
			if (e.category == "UltrasoundDISARegistrationAlgorithm" && e.message.rfind(c.starts, 0) == 0)
				closing.push_back(e);
		ASSERT_EQ(closing.size(), 1u);
		EXPECT_EQ(closing[0].level, c.level) << closing[0].message;
		EXPECT_NE(closing[0].message.find(c.has), std::string::npos) << closing[0].message;
		if (c.status != 0)
		{
			EXPECT_TRUE(results.empty());
			EXPECT_TRUE(far->matrixToWorld() == before);
		}
		std::printf("[ learned features, %s ] %s\n", c.name, closing[0].message.c_str());
	}
}

// A run writes its pose and records it under its mode's name with its
// settings: on a sweep after a local search (also fitting the probe's
// compression, and with landmark pairs), and on an ultrasound volume
// without any weighted voxel, where there is nothing to optimise and the
// pose stays as it was.
TEST_F(UltrasoundDISARegistrationTest, RunsAreRecordedUnderTheirModeName)
{
	auto empty = ultrasoundVolume(0.0);
	struct Case
	{
		const char* name;
		bool onSweep;
		bool expectFeatureMaps;
		bool probe;
		bool landmarks;
	};
	const Case cases[] = {{"local search on a sweep", true, true, false, false},
	                      {"with the probe's compression", true, true, true, false},
	                      {"with landmark pairs", true, true, false, true},
	                      {"nothing to register", false, false, false, false}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::unique_ptr<Disa> disa = c.onSweep ? std::make_unique<Disa>(*sweep, *ct, nullptr) : std::make_unique<Disa>(*empty, *ct, nullptr);
		useTestModels(*disa);
		disa->p_probeDeformation.setValue(c.probe);
		disa->p_considerPointCorrespondences.setValue(c.landmarks);
		RegistrationResults results;
		disa->setRegistrationResults(&results);
		const Eigen::Matrix4d before = empty->matrixToWorld();
		std::vector<std::string> messages;
		const int sink = Log::addSink([&](const Log::Entry& e) { messages.push_back(e.message); }, Log::Info);
		disa->compute();
		Log::removeSink(sink);
		// The fitted compression is reported, and only when it was fitted.
		EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
		                        [](const std::string& m) { return m.rfind("Probe compression fitted: amplitude ", 0) == 0; }),
		          c.probe ? 1 : 0);
		ASSERT_EQ(disa->status(), 0);
		ASSERT_NE(disa->registrationAlgorithm(), nullptr);
		EXPECT_EQ(disa->registrationAlgorithm()->registrationAlgorithm() != nullptr, c.expectFeatureMaps);
		if (c.expectFeatureMaps)
			EXPECT_EQ(disa->registrationAlgorithm()->registrationAlgorithm()->deformation() != nullptr, c.probe);
		EXPECT_EQ(disa->landmarkAlgorithm() != nullptr, c.landmarks);
		ASSERT_EQ(results.size(), 1);
		const RegistrationResults::Entry& entry = results.entry(0);
		EXPECT_EQ(entry.name, "DISA Local");
		EXPECT_FALSE(entry.groundTruth);
		ASSERT_EQ(entry.data.size(), 2u);
		EXPECT_EQ(entry.data[0], c.onSweep ? static_cast<Data*>(sweep.get()) : empty.get());
		EXPECT_EQ(entry.data[1], ct.get());
		for (const char* key : {"spacing", "mode", "weighting", "probeDeformation", "considerPointCorrespondences", "ultrasoundModelPath",
		                        "volumeModelPath", "weightModel"})
			EXPECT_TRUE(entry.settings.hasParam(key)) << key;
		if (!c.onSweep)
		{
			EXPECT_TRUE(empty->matrixToWorld() == before);
			EXPECT_TRUE(entry.poses[0] == before);
		}
		else
			EXPECT_TRUE(entry.poses[0].isApprox(sweep->matrixToWorld()));
	}
}

// Switching the probe deformation off takes the volume's model away and
// switching it on puts the same object back; a volume that carries one
// starts with the setting on.
// The pairs penalty keeps its landmark sets on the sweep and the volume while
// the registration lives (where a panel places pairs); what the run added
// and left empty goes with it, and what the user had, or placed, stays.
TEST_F(UltrasoundDISARegistrationTest, ARunLeavesNoEmptyLandmarkSetsOnTheData)
{
	enum Before
	{
		NothingStored,
		UsersEmptySet,
		UsersOtherSet,
	};
	struct Case
	{
		const char* name;
		Before before;
		bool placePairs;                  ///< pairs placed while the registration lives
		bool ctStorageAfter;              ///< the CT still has point storage
		std::vector<std::string> ctSets;  ///< the CT's set names afterwards
		bool sweepStorageAfter;
	};
	const Case cases[] = {
	    {"nothing stored before", NothingStored, false, false, {}, false},
	    {"the user's empty set on the CT", UsersEmptySet, false, true, {"SweepPointCorr"}, false},
	    {"another set of the user's on the CT", UsersOtherSet, false, true, {"Marks"}, false},
	    {"pairs placed during the run", NothingStored, true, true, {"SweepPointCorr"}, true},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::shared_ptr<PointsOnImage> users;
		if (c.before != NothingStored)
			users = ct->components().getOrCreate<PointsStorageComponent>().getOrCreate<PointsOnImage>(
				ct.get(), c.before == UsersEmptySet ? "SweepPointCorr" : "Marks");
		{
			Disa disa(*sweep, *ct, nullptr);
			useTestModels(disa);
			disa.p_considerPointCorrespondences.setValue(true);
			disa.compute();
			ASSERT_EQ(disa.status(), 0);
			SweepPointCorrAlgorithm* landmarks = disa.landmarkAlgorithm();
			ASSERT_NE(landmarks, nullptr);
			// Stored while the registration lives, so that a panel shares them.
			const auto* storage = ct->components().get<PointsStorageComponent>();
			ASSERT_NE(storage, nullptr);
			EXPECT_EQ(storage->get(landmarks->pointSetName()), landmarks->volumePoints());
			if (c.before == UsersEmptySet)
				EXPECT_EQ(landmarks->volumePoints(), users);
			if (c.placePairs)
			{
				landmarks->sweepPoints()->addImagePoint(Eigen::Vector3d(1.0, 2.0, 0.0), 3);
				landmarks->volumePoints()->addWorldPoint(landmarks->sweepPoints()->point(0));
			}
		}
		const auto* ctStorage = ct->components().get<PointsStorageComponent>();
		ASSERT_EQ(ctStorage != nullptr, c.ctStorageAfter);
		if (ctStorage)
			EXPECT_EQ(ctStorage->names(), c.ctSets);
		if (c.before == UsersEmptySet)
			EXPECT_EQ(ctStorage->get("SweepPointCorr"), users);
		const auto* sweepStorage = sweep->components().get<PointsStorageComponent>();
		ASSERT_EQ(sweepStorage != nullptr, c.sweepStorageAfter);
		if (sweepStorage)
			EXPECT_EQ(sweepStorage->get("SweepPointCorr")->size(), 1);
		ct->components().remove<PointsStorageComponent>();
		sweep->components().remove<PointsStorageComponent>();
	}
}

TEST_F(UltrasoundDISARegistrationTest, ProbeDeformationOffAndOnRestoresTheSameObject)
{
	auto probe = std::make_shared<GlProbeDeformation>();
	ct->setDeformation(probe, -1);
	Disa disa(*sweep, *ct, nullptr);
	EXPECT_TRUE(disa.p_probeDeformation.value());
	EXPECT_EQ(ct->deformation(-1), probe);
	disa.p_probeDeformation.setValue(false);
	EXPECT_EQ(ct->deformation(-1), nullptr);
	disa.p_probeDeformation.setValue(true);
	EXPECT_EQ(ct->deformation(-1), probe);

	ct->setDeformation(nullptr, -1);
	Disa plain(*sweep, *ct, nullptr);
	EXPECT_FALSE(plain.p_probeDeformation.value());
}

// `setRegistration` on both kinds, and `initializePose` putting the
// ultrasound onto the volume's centre, with the poses before and after recorded.
TEST_F(UltrasoundDISARegistrationTest, SetRegistrationAndInitializePoseMoveTheUltrasound)
{
	auto us = ultrasoundVolume();
	Disa onImages(*us, *ct, nullptr);
	useTestModels(onImages);
	Log::CaptureSink log;
	EXPECT_FALSE(onImages.setRegistration(Eigen::Matrix4d::Identity()));
	EXPECT_TRUE(logged(log, Log::Error, "setRegistration can only be called if the algorithm was constructed on a sweep"));
	const Eigen::Matrix3d rotation = us->matrixToWorld().block<3, 3>(0, 0);
	onImages.initializePose();
	EXPECT_TRUE((us->matrixToWorld().block<3, 1>(0, 3).isApprox(ct->matrixToWorld().block<3, 1>(0, 3))));
	EXPECT_TRUE((us->matrixToWorld().block<3, 3>(0, 0).isApprox(rotation)));
	EXPECT_EQ(onImages.registrationAlgorithm()->poseHistory().size(), 2);

	Disa onSweep(*sweep, *ct, nullptr);
	useTestModels(onSweep);
	ASSERT_TRUE(onSweep.prepare());
	SharedImageSet* firstCompounding = onSweep.movingImages();
	Eigen::Matrix4d registration = Eigen::Matrix4d::Identity();
	registration.block<3, 1>(0, 3) = Eigen::Vector3d(3.0, -4.0, 5.0);
	EXPECT_TRUE(onSweep.setRegistration(registration));
	EXPECT_TRUE(sweep->tracking(-1)->registration() == registration);
	ASSERT_NE(onSweep.movingImages(), nullptr);
	EXPECT_NE(onSweep.registrationAlgorithm()->registrationAlgorithm(), nullptr);
	EXPECT_EQ(&onSweep.registrationAlgorithm()->movingVolume(), onSweep.movingImages());
	(void)firstCompounding;

	onSweep.initializePose();
	Eigen::Matrix4d box;
	Eigen::Vector3d extent;
	sweep->localBoundingBox(true, true, box, extent);
	const double offCentre = (box.block<3, 1>(0, 3) - ct->matrixToWorld().block<3, 1>(0, 3)).norm();
	EXPECT_LT(offCentre, 1e-6);
	EXPECT_TRUE((box.block<3, 3>(0, 0).isApprox(Eigen::Matrix3d::Identity(), 1e-9)));
	// The compounding follows the sweep through the pose link.
	EXPECT_GE(onSweep.registrationAlgorithm()->poseHistory().size(), 1);
}

namespace {

/// Root mean square distance of the landmark pairs, in millimetres.
double landmarkError(const SweepPointCorrAlgorithm& landmarks)
{
	return landmarks.correspondences().computePairwiseDistances(PointCorrespondences::RootMeanSquare);
}

}    // namespace

// With `considerPointCorrespondences` the registration is held to the
// landmark pairs of the sweep and the volume, the ones the landmark panel
// and US.SweepPointCorr keep under the same name: four pairs marked at the
// truth bring a sweep started 6 mm and 5 degrees away back onto them (the
// test's features alone leave it far off: measured 26.8 mm of landmark
// error, the penalty 0.27 mm), and four pairs that put the volume's
// landmarks 4 mm off move the result 4 mm that way (measured 4.15 mm).
TEST_F(UltrasoundDISARegistrationTest, LandmarkPairsHoldTheRegistrationToThem)
{
	// Marked at the truth: four points spread over the frames' planes.
	SweepPointCorrAlgorithm marking(*sweep, *ct);
	const int frames[4] = {2, 7, 12, 17};
	const Eigen::Vector3d onFrame[4] = {{-6.0, -8.0, 0.0}, {7.0, -3.0, 0.0}, {-5.0, 6.0, 0.0}, {6.0, 9.0, 0.0}};
	for (int i = 0; i < 4; ++i)
	{
		marking.sweepPoints()->addImagePoint(onFrame[i], frames[i]);
		marking.volumePoints()->addWorldPoint(marking.sweepPoints()->point(i));
	}
	const Eigen::Matrix4d truth = sweep->tracking(-1)->registration();
	const Eigen::Vector3d centre = sweepCentrePose().block<3, 1>(0, 3);
	// 6 mm and about 5 degrees, turned about the sweep's centre.
	Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(4.0, -3.0, 3.2), Eigen::Vector3d(3.0, -2.0, 3.0));
	offset.block<3, 1>(0, 3) += centre - offset.block<3, 3>(0, 0) * centre;
	const Eigen::Matrix4d start = offset * truth;
	struct Case
	{
		const char* name;
		bool penalty;
		Eigen::Vector3d volumeShift;    ///< moves the volume's landmarks away from the truth
	};
	const Case cases[] = {{"features alone", false, Eigen::Vector3d::Zero()},
	                      {"landmarks at the truth", true, Eigen::Vector3d::Zero()},
	                      {"landmarks 4 mm off", true, Eigen::Vector3d(4.0, 0.0, 0.0)}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		for (int i = 0; i < 4; ++i)
		{
			sweep->setRegistration(truth);
			marking.volumePoints()->setWorldPoint(i, marking.sweepPoints()->point(i) + c.volumeShift);
		}
		sweep->setRegistration(start);
		const double before = landmarkError(marking);
		Disa disa(*sweep, *ct, nullptr);
		useTestModels(disa);
		disa.p_considerPointCorrespondences.setValue(c.penalty);
		disa.compute();
		ASSERT_EQ(disa.status(), 0);
		ASSERT_EQ(disa.landmarkAlgorithm() != nullptr, c.penalty);
		if (c.penalty)
			EXPECT_EQ(disa.landmarkAlgorithm()->correspondences().size(), 4);
		const double after = landmarkError(marking);
		// How far the sweep's centre ended from the truth.
		const Eigen::Vector3d moved = (sweep->tracking(-1)->registration() * truth.inverse() * centre.homogeneous()).head<3>() - centre;
		std::printf("%s: landmark error %.2f -> %.2f mm, centre moved %.2f %.2f %.2f mm from the truth\n", c.name, before, after, moved.x(), moved.y(),
		            moved.z());
		if (!c.penalty)
		{
			EXPECT_GT(after, 2.0);
			continue;
		}
		EXPECT_LT(after, 1.0);
		EXPECT_NEAR(moved.x(), c.volumeShift.x(), 1.0);
	}
}
