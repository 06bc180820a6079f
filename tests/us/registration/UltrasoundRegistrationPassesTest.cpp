// The registration's passes: the optimiser each pass gets, the runs on an
// ultrasound volume made from a CT-like volume, and the result table.
#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Progress.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/CsvTable.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/OptimizerNL.h"
#include "sdk/reg/ImageRegistration.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <unistd.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;
using Registration = UltrasoundRegistrationAlgorithm;

namespace {

/// CT-like values in world millimetres: blobs and a sloping plate.
double passesField(const Eigen::Vector3d& p)
{
	auto blob = [&](const Eigen::Vector3d& c, double r2) { return std::exp(-(p - c).squaredNorm() / r2); };
	return 40.0 + 300.0 * blob({-8, -4, 3}, 30.0) - 180.0 * blob({9, 5, -6}, 45.0) + 220.0 * blob({2, -10, -8}, 20.0) +
	       800.0 / (1.0 + std::exp(-(p.y() - 10.0 - 0.2 * p.x() + 0.1 * p.z()) * 0.8));
}

std::unique_ptr<SharedImageSet> passesVolume(const Eigen::Vector3i& dims, double spacing, const Eigen::Matrix4d& pose, Data::Modality modality,
                                             const std::function<double(const Eigen::Vector3d&)>& value)
{
	ImageDescriptor d(5126, dims.x(), dims.y(), dims.z(), 1);
	d.setSpacing(Eigen::Vector3d::Constant(spacing), true);
	const Eigen::Matrix4d toWorld = pose * d.pixelToImageMatrix();
	return makeVolume(dims, Eigen::Vector3d::Constant(spacing), modality, pose,
	                  [&](int x, int y, int z) { return value((toWorld * Eigen::Vector4d(x, y, z, 1.0)).head<3>()); });
}

struct PassesPair
{
	std::unique_ptr<SharedImageSet> ct = passesVolume({40, 40, 36}, 1.2, Eigen::Matrix4d::Identity(), Data::CT, passesField);
	std::unique_ptr<SharedImageSet> us =
	    passesVolume({30, 30, 26}, 1.2, Pose::eulerToMat(Eigen::Vector3d(1.0, -2.0, 0.5), Eigen::Vector3d(8.0, -5.0, 12.0)), Data::Ultrasound,
	                 [](const Eigen::Vector3d& p) {
		                 const double h = 0.05;
		                 Eigen::Vector3d g;
		                 for (int a = 0; a < 3; ++a)
		                 {
			                 Eigen::Vector3d e = Eigen::Vector3d::Zero();
			                 e[a] = h;
			                 g[a] = (passesField(p + e) - passesField(p - e)) / (2 * h);
		                 }
		                 return 0.25 * passesField(p) + 4.0 * g.norm() + 10.0;
	                 });
};

/// The result table's header and its one row, by column name.
std::map<std::string, std::string> passesTable(const std::filesystem::path& path)
{
	std::ifstream in(path);
	std::string header, row;
	std::getline(in, header);
	std::getline(in, row);
	std::map<std::string, std::string> cells;
	std::istringstream h(header), r(row);
	std::string name, value;
	while (std::getline(h, name, ';'))
	{
		std::getline(r, value, ';');
		cells[name] = value;
	}
	return cells;
}

std::filesystem::path passesTempFile(const std::string& name)
{
	const auto dir = std::filesystem::temp_directory_path() / ("talvoren-passes-" + std::to_string(::getpid()));
	std::filesystem::create_directories(dir);
	std::filesystem::remove(dir / name);
	return dir / name;
}

}    // namespace

TEST(UltrasoundRegistrationPasses, EachPassGetsItsOwnOptimiser)
{
	PassesPair data;
	struct Case
	{
		const char* what;
		int mode, pass, dimension;
		bool compression, gating;
		int size, selected, type, logging;
		std::vector<std::string> lastNames;
	};
	const Case cases[] = {
	    {"translation search", 1, 0, 0, false, false, 6, 3, OptimizerNL::Direct, 1, {"Rotation Z"}},
	    {"translation search with gating", 1, 0, 0, false, true, 7, 3, OptimizerNL::Direct, 1, {"Gating Offset"}},
	    {"rigid before affine", 6, 1, 0, false, false, 6, 6, OptimizerNL::Bobyqa, 0, {"Rotation Z"}},
	    {"affine after rigid", 6, 2, 0, false, false, 12, 12, OptimizerNL::Bobyqa, 1, {"Shear YZ"}},
	    {"compression without a deformation", 2, 1, 0, true, false, 8, 8, OptimizerNL::Bobyqa, 1, {"Deformation 1", "Deformation 2"}},
	    {"a wider optimiser keeps calibration fixed", 7, 2, 24, true, false, 24, 14, OptimizerNL::Bobyqa, 1, {}},
	    {"translation before rigid", 3, 0, 0, false, false, 6, 3, OptimizerNL::Direct, 0, {"Rotation Z"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Flags<Registration::RegistrationMode>(c.mode));
		r.setSliceBased(c.compression);    // nothing attaches a deformation to an image set then
		r.setProbeCompression(c.compression);
		ASSERT_EQ(r.deformation(), nullptr);
		r.setOptimizeGatingOffset(c.gating);
		const auto o = r.buildRegistrationOptimizer(c.pass, c.dimension);
		ASSERT_EQ(o->dimension(), c.size);
		EXPECT_EQ(o->numberOfSelected(), c.selected);
		EXPECT_EQ(o->type(), c.type);
		EXPECT_EQ(o->loggingLevel(), c.logging);
		EXPECT_TRUE(o->progressBetter());
		if (!c.lastNames.empty())
			EXPECT_TRUE(std::equal(c.lastNames.rbegin(), c.lastNames.rend(), o->parameterNames().rbegin()));
		else
			EXPECT_EQ(o->parameterNames()[0], "Parameter 1");    // no names over another layout
		if (c.pass == 0)
		{
			EXPECT_EQ(o->lowerBounds(), std::vector<double>(size_t(c.size), -20.0));
			EXPECT_EQ(o->upperBounds(), std::vector<double>(size_t(c.size), 20.0));
			EXPECT_EQ(o->maxEvaluations(), 1000);
		}
		if (c.dimension == 24)
		{
			// Pose and scale first, the two compression entries last.
			for (int i = 0; i < 24; ++i)
				EXPECT_EQ(o->selection()[size_t(i)], i < 12 || i >= 22) << i;
		}
	}

	// The extended search only with a count of at least 2.
	for (int count : {1, 3})
	{
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Registration::LocalRigid);
		r.setExtendedSearch(5.0, count);
		const auto o = r.buildRegistrationOptimizer(1, 0);
		EXPECT_EQ(o->mode(), count >= 2 ? 1 : 0);
		EXPECT_EQ(o->steps(), std::vector<double>(6, 2.0));
	}
}

// Each side moving is a case of its own, so that the two minutes-long runs
// fall into different shards.
class UltrasoundRegistrationPassesEitherSide : public ::testing::TestWithParam<bool>
{
};

TEST_P(UltrasoundRegistrationPassesEitherSide, RigidAndAffinePassesFindTheCtAndWriteTheirColumns)
{
	const bool usMoving = GetParam();
	PassesPair data;
	const Eigen::Matrix4d offset = Pose::eulerToMat(Eigen::Vector3d(2.0, -1.5, 1.5), Eigen::Vector3d(2.0, -2.0, 1.5));
	SharedImageSet& moving = usMoving ? *data.us : *data.ct;
	const Eigen::Matrix4d truth = moving.matrix(0);
	moving.setMatrix(offset * truth, 0);
	Registration r(*data.us, *data.ct, nullptr);
	r.setUltrasoundIsMoving(usMoving);
	r.setMode(Flags<Registration::RegistrationMode>(Registration::LocalRigid | Registration::LocalAffine));
	const auto table = passesTempFile(usMoving ? "us.csv" : "ct.csv");
	r.setResultFilename(table.string());
	r.setCaseName("phantom case");
	Log::CaptureSink log(Log::Info);
	r.compute();
	ASSERT_EQ(r.status(), Algorithm::Success);
	// The ultrasound here is made from the field and its exact gradient,
	// the CT's gradient is sampled: LC2 is a little higher at a slightly
	// stretched and sheared pose (0.99775 against 0.99674 at the truth),
	// which the affine pass finds. Measured where the ultrasound lies,
	// the mean error over the corners of its box: 0.9-1.0 mm (before the
	// affine search refined its parameters it stopped after its first
	// model, near where the rigid pass had left it).
	const ImageDescriptor& box = data.us->img(0)->descriptor();
	double corners = 0.0;
	for (int c = 0; c < 8; ++c)
	{
		const Eigen::Vector4d corner((c & 1) ? box.width() - 1 : 0, (c & 2) ? box.height() - 1 : 0, (c & 4) ? box.slices() - 1 : 0, 1.0);
		const Eigen::Vector4d image = box.pixelToImageMatrix() * corner;
		// Where the corner lies against the CT, found and true.
		const Eigen::Vector4d found = usMoving ? Eigen::Vector4d(moving.matrix(0) * image)
		                                       : Eigen::Vector4d(truth * moving.matrix(0).inverse() * data.us->matrix(0) * image);
		const Eigen::Vector4d right = usMoving ? Eigen::Vector4d(truth * image) : Eigen::Vector4d(data.us->matrix(0) * image);
		corners += (found - right).head<3>().norm() / 8.0;
	}
	EXPECT_LT(corners, 1.5);
	const Eigen::Matrix4d found = moving.matrix(0);
	moving.setMatrix(truth, 0);
	ImageRegistration atTruth(*data.us, *data.ct);
	atTruth.setPreprocessingOptions(16);
	const double lc2AtTruth = atTruth.parametric()->currentSimilarity();
	moving.setMatrix(found, 0);
	EXPECT_TRUE(log.contains(Log::Info, "Computing pass 2"));
	EXPECT_TRUE(log.contains(Log::Info, "Computing pass 3"));
	EXPECT_FALSE(log.contains(Log::Info, "Computing pass 1"));

	const auto cells = passesTable(table);
	EXPECT_EQ(cells.at("Case"), "phantom case");
	EXPECT_EQ(cells.at("Vol-SX"), "1.2");
	for (const char* column : {"SM-Init", "SM-Opt2", "SM-Opt3", "RelTrans", "RelRot", "Time"})
		EXPECT_EQ(cells.count(column), 1u) << column;
	for (const char* column : {"SM-Opt1", "Error", "Inter-RelTrans", "US Volume"})
		EXPECT_EQ(cells.count(column), 0u) << column;
	EXPECT_GT(std::stod(cells.at("SM-Opt3")), std::stod(cells.at("SM-Init")));
	// Each pass ends where the measure is at least as high as at the truth.
	EXPECT_GT(std::stod(cells.at("SM-Opt2")), lc2AtTruth - 1e-4);
	EXPECT_GT(std::stod(cells.at("SM-Opt3")), lc2AtTruth);
	const double moved = std::stod(cells.at("RelTrans"));
	EXPECT_GT(moved, 0.5);
	EXPECT_LT(moved, 10.0);
}

INSTANTIATE_TEST_SUITE_P(UltrasoundRegistrationPasses, UltrasoundRegistrationPassesEitherSide, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "UltrasoundMoving" : "CtMoving"; });

TEST(UltrasoundRegistrationPasses, ModeZeroStillWritesItsColumnsAndAnUnwritableTableFails)
{
	PassesPair data;
	{
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Flags<Registration::RegistrationMode>(0));
		r.p_initializationMode.setValue(Registration::PredictionMaps);
		const auto table = passesTempFile("mode0.csv");
		r.setResultFilename(table.string());
		r.compute();
		ASSERT_EQ(r.status(), Algorithm::Success);
		const auto cells = passesTable(table);
		for (const char* column : {"Case", "Vol-SX", "Vol-SY", "Vol-SZ", "Inter-RelTrans", "Inter-RelRot", "RelTrans", "RelRot", "Time"})
			EXPECT_EQ(cells.count(column), 1u) << column;
		EXPECT_EQ(cells.at("Inter-RelTrans"), "0");
		EXPECT_EQ(cells.count("SM-Init"), 0u);
	}
	{
		const Eigen::Matrix4d start = data.ct->matrix(0);
		data.ct->setMatrix(Pose::eulerToMat(Eigen::Vector3d(1.0, 0.0, 0.0), Eigen::Vector3d::Zero()) * start, 0);
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Registration::LocalRigid);
		const std::string path = "/nonexistent-folder/for/results.csv";
		r.setResultFilename(path);
		Log::CaptureSink log(Log::Error);
		r.compute();
		EXPECT_EQ(r.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::Error, path));
		double t = 0.0, rot = 0.0;
		Pose::distance(start, data.ct->matrix(0), t, rot);
		EXPECT_LT(t, 0.5);    // the pose found stays
	}
	{
		// A cancelled run appends no row that would read as a finished run's.
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Registration::LocalRigid);
		const auto table = passesTempFile("cancelled.csv");
		std::filesystem::remove(table);
		r.setResultFilename(table.string());
		Progress progress;
		progress.cancel();
		r.setProgress(&progress);
		Log::CaptureSink log(Log::Warning);
		r.compute();
		r.setProgress(nullptr);
		EXPECT_FALSE(std::filesystem::exists(table));
		EXPECT_TRUE(log.contains(Log::Warning, "no row was written to " + table.string()));
	}
}

TEST(UltrasoundRegistrationPasses, SpecialCasesOfTheRun)
{
	PassesPair data;
	// Gating asked for on inputs without gated frames: model 0, but the
	// optimiser still carries the entry.
	{
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Registration::LocalRigid);
		r.setOptimizeGatingOffset(true);
		ASSERT_TRUE(r.prepareData());
		auto* registration = dynamic_cast<ImageRegistration*>(r.prepareRegAlgorithm(1));
		ASSERT_NE(registration, nullptr);
		EXPECT_EQ(registration->transformationModel(), ImageRegistration::Linear);
		EXPECT_EQ(registration->preprocessingOptions(), 16);
		ASSERT_NE(r.optimizer(), nullptr);
		EXPECT_EQ(r.optimizer()->parameterNames().back(), "Gating Offset");
		// The object is reused by the next pass, with that pass's optimiser.
		EXPECT_EQ(r.prepareRegAlgorithm(2), registration);
		EXPECT_EQ(r.optimizer()->dimension(), 13);
		EXPECT_TRUE(registration->parametric()->affine());
	}
	// The ultrasound moving with compression: the CT moves in the pass (the
	// registration moves image 2), then goes back and the ultrasound takes
	// the change.
	{
		const Eigen::Matrix4d usStart = data.us->matrix(0);
		data.us->setMatrix(Pose::eulerToMat(Eigen::Vector3d(1.5, 0.0, -1.0), Eigen::Vector3d(0.0, 1.0, 0.0)) * usStart, 0);
		const Eigen::Matrix4d ctStart = data.ct->matrix(0);
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Registration::LocalRigid);
		r.setUltrasoundIsMoving(true);
		r.setProbeCompression(true);
		r.compute();
		ASSERT_EQ(r.status(), Algorithm::Success);
		EXPECT_TRUE(data.ct->matrix(0).isApprox(ctStart, 1e-12));
		double t = 0.0, rot = 0.0;
		Pose::distance(usStart, data.us->matrix(0), t, rot);
		EXPECT_LT(t, 0.5);
		// The compression acts on the CT where the probe is, so the pass
		// fits one beside the pose on these volumes that hold none and
		// leaves about 0.7 of the 1 degree turn's error (within 0.5 before
		// the compression was read at world points: it never bent the CT).
		EXPECT_LT(rot, 0.8);
	}
	// Slice-based passes render the frames of a sweep: an ultrasound volume
	// alone gives status 1 with a message.
	{
		Registration r(*data.us, *data.ct, nullptr);
		r.setMode(Registration::LocalRigid);
		r.setSliceBased(true);
		Log::CaptureSink log(Log::Error);
		r.compute();
		EXPECT_EQ(r.status(), Algorithm::Error);
		EXPECT_TRUE(log.contains(Log::Error, "needs a sweep"));
	}
}

namespace {

/// A tree holding the settings at their paths ("block/key").
Properties passesSettings(const std::vector<std::pair<std::string, std::string>>& settings)
{
	Properties tree;
	for (const auto& [path, value] : settings)
	{
		Properties* block = &tree;
		size_t start = 0;
		for (size_t slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1)
			block = block->subProperties(path.substr(start, slash - start), true);
		block->setParamText(path.substr(start), value);
	}
	return tree;
}

}    // namespace

// The "Registration Algorithm" block, in the layout the volume registration
// writes ("Optimizer" and "similarity" right under it): a few optimiser
// settings reach the pass of a single local pass (the rest of the pass's
// optimiser stays), and whatever the current passes do not use is said, by
// name, instead of being dropped without a word.
TEST(UltrasoundRegistrationPasses, TheBlocksSettingsReachTheSingleLocalPassOrAreSaidUnused)
{
	PassesPair data;
	struct Case
	{
		const char* what;
		int mode;
		bool sliceBased;
		std::vector<std::pair<std::string, std::string>> block;
		int maxEval;           // of the pass's optimiser (-1: not prepared)
		const char* unused;    // text of the notice, empty: none
	};
	const Case cases[] = {
	    {"rigid pass", 2, false, {{"Optimizer/maxEval", "5"}}, 5, ""},
	    {"affine pass", 4, false, {{"Optimizer/maxEval", "5"}, {"Optimizer/relTolX", "0.001"}}, 5, ""},
	    {"translation then rigid", 3, false, {{"Optimizer/maxEval", "5"}}, 1000,
	     "\"Registration Algorithm/Optimizer/maxEval\" is not used: with transformationMode 3 each pass builds its own optimiser"},
	    {"no pass", 0, false, {{"Optimizer/type", "28"}}, -1, "no pass runs (transformationMode is 0)"},
	    {"slice-based", 2, true, {{"similarity/mode", "2"}}, -1, "the slice-based passes (sliceBased) do not read this block"},
	    {"patch radius", 2, false, {{"similarity/patchSize", "5"}, {"similarity/useImg2Mask", "1"}}, 1000,
	     "\"Registration Algorithm/similarity/patchSize\" is not used: the passes take the LC2 patch radius from advanced/lc2PatchRadius"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		Registration r(*data.us, *data.ct, nullptr);
		std::vector<std::pair<std::string, std::string>> settings = {{"transformationMode", std::to_string(c.mode)},
		                                                             {"sliceBased", c.sliceBased ? "1" : "0"}};
		for (const auto& [path, value] : c.block)
			settings.emplace_back("Registration Algorithm/" + path, value);
		const Properties tree = passesSettings(settings);
		Log::CaptureSink log(Log::Warning);
		SettingRefusals::Collector collector;
		r.configure(&tree);
		EXPECT_TRUE(collector.refusals().empty());
		if (*c.unused)
			EXPECT_TRUE(log.contains(Log::Warning, c.unused)) << (log.entries().empty() ? "" : log.entries().front().message);
		else
			EXPECT_EQ(log.count(Log::Warning), 0u) << log.entries().front().message;
		if (c.maxEval < 0)
			continue;
		ASSERT_NE(r.prepareRegAlgorithm(c.mode == 4 ? 2 : 1), nullptr);
		ASSERT_NE(r.optimizer(), nullptr);
		EXPECT_EQ(r.optimizer()->maxEvaluations(), c.maxEval);
		// The pass's own layout and method stay.
		EXPECT_EQ(r.optimizer()->dimension(), c.mode == 4 ? 12 : 6);
		EXPECT_EQ(dynamic_cast<OptimizerNL*>(r.optimizer())->type(), OptimizerNL::Bobyqa);
		EXPECT_EQ(r.optimizer()->parameterNames()[5], "Rotation Z");
	}

	// A run keeps to the budget (the pass built its own optimiser and ran
	// 191 evaluations before), and the block is written back as read.
	for (int mode : {2, 4})
	{
		SCOPED_TRACE(mode);
		Registration r(*data.us, *data.ct, nullptr);
		const Properties tree = passesSettings({{"transformationMode", std::to_string(mode)}, {"Registration Algorithm/Optimizer/maxEval", "5"}});
		r.configure(&tree);
		r.compute();
		ASSERT_EQ(r.status(), Algorithm::Success);
		EXPECT_LE(r.optimizer()->numberOfEvaluations(), 6);    // the start's cost is counted beside the method's five
		EXPECT_GT(r.optimizer()->numberOfEvaluations(), 0);
		Properties written;
		r.configuration(&written);
		ASSERT_NE(written.subProperties("Registration Algorithm"), nullptr);
		EXPECT_EQ(AcceptedSettings::paths(*written.subProperties("Registration Algorithm")), std::vector<std::string>{"Optimizer/maxEval"});
	}
}

// The help listed the block's optimiser as a bare optimiser of six
// parameters (absTolX 0, no step) while the local passes take 0.01 and, in
// the rigid pass, steps of 2. It now gives each value a pass uses, in the
// meaning of a key left empty (a value written would be taken as given); a
// list's length follows the pass, the deformation and the gating offset, so
// the lists are described in words, and giving every value the help shows
// runs the pass exactly as without them.
TEST(UltrasoundRegistrationPasses, TheHelpGivesTheOptimiserEachLocalPassUsesAndItsValuesChangeNothing)
{
	PassesPair data;
	struct Case
	{
		int mode;
		bool compression;
		const char* step;    // how the help's step row describes this pass's steps
		std::vector<double> steps;
	};
	const Case cases[] = {
	    {2, false, "with transformationMode 2, 2 for each parameter", std::vector<double>(6, 2.0)},
	    {2, true, "with transformationMode 2, 2 for each parameter", std::vector<double>(8, 2.0)},
	    {4, false, "with 4, none: the method's first step, 1 for each parameter", {}},
	    {4, true, "with 4, none: the method's first step, 1 for each parameter", {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(::testing::Message() << "transformationMode " << c.mode << (c.compression ? " with compression" : ""));
		const int pass = c.mode == 4 ? 2 : 1;
		const std::vector<std::pair<std::string, std::string>> settings = {{"transformationMode", std::to_string(c.mode)},
		                                                                   {"probeCompression", c.compression ? "1" : "0"}};
		Properties used;
		Properties help;
		{
			Registration fresh(*data.us, *data.ct, nullptr);
			const Properties tree = passesSettings(settings);
			fresh.configure(&tree);
			const Properties accepted = AcceptedSettings::of(fresh);
			ASSERT_NE(accepted.subProperties("Registration Algorithm"), nullptr);
			ASSERT_NE(accepted.subProperties("Registration Algorithm")->subProperties("Optimizer"), nullptr);
			help = *accepted.subProperties("Registration Algorithm")->subProperties("Optimizer");
			ASSERT_NE(fresh.prepareRegAlgorithm(pass), nullptr);
			fresh.optimizer()->configuration(&used);
			EXPECT_EQ(fresh.optimizer()->steps(), c.steps);
			EXPECT_EQ(fresh.optimizer()->numberOfSelected(), fresh.optimizer()->dimension());
		}
		EXPECT_NE(help.paramAttribute("absTolX", "label").find("the pass's own: 0.01"), std::string::npos) << help.paramAttribute("absTolX", "label");
		EXPECT_NE(help.paramAttribute("step", "label").find(c.step), std::string::npos) << help.paramAttribute("step", "label");
		EXPECT_NE(help.paramAttribute("selection", "label").find("every parameter"), std::string::npos);
		std::vector<std::pair<std::string, std::string>> given = settings;
		for (const std::string& key : help.paramKeys())
		{
			SCOPED_TRACE(key);
			EXPECT_EQ(help.paramText(key), std::optional<std::string>("")) << "left empty: the pass's own";
			const std::string label = help.paramAttribute(key, "label");
			if (label.find("one value per parameter") != std::string::npos)
				continue;    // a list, said in words
			const std::string lead = "the pass's own: ";
			const size_t at = label.rfind(lead);
			ASSERT_NE(at, std::string::npos) << label;
			const std::string value = label.substr(at + lead.size());
			EXPECT_EQ(value, used.paramText(key).value_or("")) << "the pass uses " << used.paramText(key).value_or("");
			given.emplace_back("Registration Algorithm/Optimizer/" + key, value);
		}

		// Every value the help shows, given: nothing refused, the same optimiser.
		Registration r(*data.us, *data.ct, nullptr);
		const Properties tree = passesSettings(given);
		SettingRefusals::Collector collector;
		r.configure(&tree);
		EXPECT_TRUE(collector.refusals().empty());
		ASSERT_NE(r.prepareRegAlgorithm(pass), nullptr);
		Properties again;
		r.optimizer()->configuration(&again);
		for (const std::string& key : used.paramKeys())
			EXPECT_EQ(again.paramText(key), used.paramText(key)) << key;
	}
}

// What the pass's reader refuses is refused while configuring, naming the
// key as the reader knows it; a method that needs gradients would fail the
// pass (before, it left the pose alone and reported success).
TEST(UltrasoundRegistrationPasses, BadValuesInTheBlockAreRefusedWhileConfiguring)
{
	PassesPair data;
	struct Case
	{
		const char* path;
		const char* value;
		const char* key;
	};
	const Case cases[] = {
	    {"Optimizer/maxEval", "-5", "maxEval"},           {"Optimizer/type", "999", "type"},        {"Optimizer/type", "11", "type"},
	    {"Optimizer/step", "1 2 3", "step"},              {"Optimizer/maxTime", "-1", "maxTime"}, {"similarity/patchSize", "-3", "patchSize"},
	    {"similarity/mode", "9", "mode"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.path) + "=" + c.value);
		Registration r(*data.us, *data.ct, nullptr);
		const Properties tree = passesSettings({{"transformationMode", "2"}, {std::string("Registration Algorithm/") + c.path, c.value}});
		SettingRefusals::Collector collector;
		r.configure(&tree);
		ASSERT_EQ(collector.refusals().size(), 1u);
		EXPECT_EQ(collector.refusals().front().key, c.key);
		EXPECT_EQ(collector.refusals().front().value, c.value);
	}

	// Through the API the pass fails with the method's reason.
	Registration r(*data.us, *data.ct, nullptr);
	const Properties tree = passesSettings({{"transformationMode", "2"}, {"Registration Algorithm/Optimizer/type", "11"}});
	r.configure(&tree);
	const Eigen::Matrix4d before = data.ct->matrix(0);
	Log::CaptureSink log(Log::Error);
	r.compute();
	EXPECT_EQ(r.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "needs the gradient of the cost"));
	EXPECT_TRUE(data.ct->matrix(0).isApprox(before, 1e-12));
}
