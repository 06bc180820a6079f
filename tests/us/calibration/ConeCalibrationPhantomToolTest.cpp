// The cone calibration on the phantom tool's own sweeps, imported as a user
// imports them, with the tool's ground-truth label maps in place of the model.
#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/host/HostProcess.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "tests/support/TestSupport.h"
#include "tools/phantom/ConeRecording.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/calibration/UltrasoundConeCalibrationAlgorithm.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>


#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <fmt/format.h>
#include <fmt/ranges.h>

namespace Talvoren::US {
namespace {

namespace fs = std::filesystem;

/// The largest distance the two calibrations put a corner of the box around the fan apart.
double conePhantomToolCornerError(const UltrasoundSweep& sweep, const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	const Geometry::AlignedBox fan = sweep.frameGeometry().convertTo(CoordinateSystem::Image)->bounds();
	double worst = 0.0;
	for (const double x : {fan.lowerCorner().x(), fan.upperCorner().x()})
		for (const double y : {fan.lowerCorner().y(), fan.upperCorner().y()})
			worst = std::max(worst, ((found - truth) * Eigen::Vector4d(x, y, 0.0, 1.0)).head<3>().norm());
	return worst;
}

double conePhantomToolAngle(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	double translation = 0.0, rotation = 0.0;
	Pose::distance(truth, found, translation, rotation);
	return rotation;
}

class ConeCalibrationPhantomTool : public Talvoren::Test::GlTest
{
protected:
	Talvoren::Test::PluginShaderSources m_sources;
};

TEST_F(ConeCalibrationPhantomTool, ItsSweepsWithTheirLabelMapsGiveTheTipsAndTheCalibrationFromAWrongStart)
{
	const Talvoren::Test::TemporaryDirectory folder;
	Tools::ConeRecording::Settings settings;
	settings.seed = 11;
	// Frames 0.45 mm apart along the pass keep every section within a few
	// tenths of a millimetre of each apex; the label maps keep the tool's
	// 0.3 mm pixels (at 0.5 mm the highest pixel alone puts tips 0.6 to
	// 0.9 mm from their apexes).
	settings.frames = 190;
	const Tools::ConeRecording recording(settings);
	const Eigen::Matrix4d truth = recording.calibration();
	// A few millimetres and degrees off, as a calibration of another probe of the same type would be.
	const Eigen::Matrix4d start = truth * Pose::eulerToMat(std::vector<double>{3.0, -2.0, 2.5, 3.0, -2.0, 2.5});

	std::vector<std::unique_ptr<UltrasoundSweep>> sweeps;
	std::vector<std::unique_ptr<SharedImageSet>> labels;
	for (int s = 0; s < recording.sweeps(); ++s)
	{
		const fs::path mha = folder / ("sweep" + std::to_string(s) + ".mha");
		const fs::path tvf = folder / ("sweep" + std::to_string(s) + "-labels.tvf");
		std::string error;
		ASSERT_TRUE(recording.write(s, mha, tvf, nullptr, &error)) << error;
		FreehandUSFileIoAlgorithm importer;
		const Properties importSettings = recording.importSettings();
		importer.configure(&importSettings);
		importer.setLocation(mha.string());
		importer.compute();
		sweeps.push_back(importer.takeOutput().extractFirst<UltrasoundSweep>());
		ASSERT_TRUE(sweeps.back());
		ASSERT_TRUE(sweeps.back()->tracking(-1)->calibration().isApprox(truth, 1e-9));
		sweeps.back()->tracking(-1)->setCalibration(start);
		TalvorenFile file(tvf);
		std::unique_ptr<OwningDataList> loaded = file.load();
		ASSERT_TRUE(loaded) << file.error();
		labels.push_back(loaded->extractFirst<SharedImageSet>());
		ASSERT_TRUE(labels.back());
	}
	std::vector<UltrasoundSweep*> sweepPointers;
	std::vector<SharedImageSet*> labelPointers;
	for (size_t s = 0; s < sweeps.size(); ++s)
	{
		sweepPointers.push_back(sweeps[s].get());
		labelPointers.push_back(labels[s].get());
	}

	// Two straight passes leave the calibration open to a mirror solution;
	// the third, at another tilt, closes it, and the refinement of all three
	// has no flip to warn of.
	EXPECT_EQ(UltrasoundCalibration(sweepPointers[0], sweepPointers[1]).solvability(0.12, 20), UltrasoundCalibration::FlipAmbiguity);
	EXPECT_EQ(UltrasoundCalibration(sweepPointers).solvability(0.12, 20), UltrasoundCalibration::WellPosed);

	UltrasoundConeCalibrationAlgorithm algorithm(sweepPointers);
	ASSERT_TRUE(algorithm.setSegmentations(labelPointers));
	algorithm.imageFrames = 10;
	algorithm.imageBasedRepeats = 1;
	Log::CaptureSink log;
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), Algorithm::Success);
	EXPECT_FALSE(log.contains(Log::Warning, "might be flipped"));

	// Under the true calibration every tip lies on an apex.
	double worstTip = 0.0;
	EXPECT_GE(algorithm.tips().size(), 12u);
	for (const DetectedTip& tip : algorithm.tips())
	{
		const Eigen::Matrix4d registration = sweeps[static_cast<size_t>(tip.sweep)]->tracking(-1)->registration();
		const Eigen::Vector3d world = (registration * tip.trackingMatrix * truth * tip.imagePosition.homogeneous()).head<3>();
		double nearest = 1e9;
		for (int c = 0; c < static_cast<int>(recording.phantom().cones().size()); ++c)
			nearest = std::min(nearest, (world - recording.apexInWorld(c)).norm());
		worstTip = std::max(worstTip, nearest);
		// The tip is the cone's highest labelled pixel, not its apex: the
		// label maps mark the pixels whose centre lies in a cone, so that
		// pixel lies below the apex by up to a pixel plus twice the distance
		// at which the frame misses the apex, and the height's smoothing over
		// five frames of a tilted pass adds up to 0.4 mm. Measured 0.5 to
		// 0.82 mm on these sweeps (0.3 mm pixels, frames 0.44 mm apart);
		// half a millimetre is out of reach of that rule, and the refinement
		// takes the calibration to a quarter millimetre anyway.
		EXPECT_LT(nearest, 1.0) << "tip of sweep " << tip.sweep << " on frame " << tip.frame << " at height " << tip.height;
	}
	EXPECT_GE(algorithm.matches().size(), 4u);
	// The tips alone already give the calibration roughly: the best RANSAC
	// candidate, before the image content rates and refines it. The tips
	// barely see a shift along the image's depth (the passes look down on the
	// plate at 3 to 12 degrees), so it is off mostly along that axis.
	ASSERT_FALSE(algorithm.candidates().empty());
	const Eigen::Matrix4d candidate = algorithm.candidates().front().calibration;
	const double candidateMillimetres = conePhantomToolCornerError(*sweeps[0], candidate, truth);
	const double candidateDegrees = conePhantomToolAngle(candidate, truth);
	EXPECT_LT(candidateMillimetres, 2.0);
	EXPECT_LT(candidateDegrees, 2.0);
	const Eigen::Matrix4d found = sweeps[0]->tracking(-1)->calibration();
	const double millimetres = conePhantomToolCornerError(*sweeps[0], found, truth);
	const double degrees = conePhantomToolAngle(found, truth);
	EXPECT_LT(millimetres, 1.0);
	EXPECT_LT(degrees, 1.0);
	for (const auto& sweep : sweeps)
		EXPECT_TRUE(sweep->tracking(-1)->calibration().isApprox(found, 0.0));
	// Sweeps of a phantom that stood still agree: their matched tips meet
	// well within the bound above which the run warns of a bumped phantom.
	const auto disagreement = UltrasoundConeCalibrationAlgorithm::largestDisagreement(algorithm.matches(), found);
	EXPECT_LT(disagreement.median, UltrasoundConeCalibrationAlgorithm::tipsAgreeWithin);
	EXPECT_FALSE(log.contains(Log::Warning, "disagree"));
	std::printf("[ cone calibration, tool sweeps ] %zu tips, worst %.3f mm from an apex; %zu matches; started %.2f mm / %.2f deg off, "
	            "first candidate %.3f mm / %.3f deg, refined %.3f mm / %.3f deg; largest pair median of the tips %.3f mm\n",
	            algorithm.tips().size(), worstTip, algorithm.matches().size(), conePhantomToolCornerError(*sweeps[0], start, truth),
	            conePhantomToolAngle(start, truth), candidateMillimetres, candidateDegrees, millimetres, degrees, disagreement.median);
}


#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
using Talvoren::Test::ProcessResult;

// Frames per sweep of the command-line run: the fewest with which the
// model's label maps still give every cone's tip.
constexpr const char* conePhantomToolFrames = "90";

ProcessResult conePhantomToolHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

std::unique_ptr<UltrasoundSweep> conePhantomToolLoad(const fs::path& path)
{
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile file(path);
	std::unique_ptr<OwningDataList> loaded = file.load();
	EXPECT_TRUE(loaded) << file.error();
	return loaded ? loaded->extractFirst<UltrasoundSweep>() : nullptr;
}

// As a user runs it: the tool's sweeps imported with a calibration a few
// millimetres and degrees off, calibrated by the shipped model on the command
// line ("phantomScale" tells the model the phantom's size).
TEST_F(ConeCalibrationPhantomTool, TheCommandLineRecoversTheCalibrationWithTheShippedModel)
{
	struct Case
	{
		const char* scale;
		const char* seed;
		const char* truth;    // the probe's true calibration, as the tool takes it
		/// How far the calibration the sweeps are imported with lies from the truth (mm, degrees).
		std::vector<double> offset;
	};
	// One phantom and truth, used nowhere else in the tests, of the eight that
	// bench/ConeCalibrationSeedsBench runs at the guide's settings (the guide's
	// own seed 7 runs in its page's test). The phantom at twice the size needs
	// more frames than these 90: with them its run ended 4 mm / 1.7 degrees off.
	const Case cases[] = {{"1", "83", "3,-57,16,84,-3,-171", {3.0, -2.0, 2.5, 3.0, -2.0, 2.5}}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string("scale ") + c.scale);
		const Talvoren::Test::TemporaryDirectory folder;
		const ProcessResult made = Talvoren::Test::runProcess(
		    TALVOREN_PHANTOM_EXECUTABLE, {"cones", (folder / "scan").string(), "--sweeps", "3", "--seed", c.seed, "--frames", conePhantomToolFrames,
		                                  "--frame-width", "224", "--scale", c.scale, "--calibration", c.truth});
		ASSERT_EQ(made.exitCode, 0) << made.err;
		std::string error;
		const std::unique_ptr<Properties> truthFile = PropertiesIO::readFile(folder / "scan/truth.xml", &error);
		ASSERT_TRUE(truthFile) << error;
		std::vector<double> truthParameters;
		ASSERT_TRUE(truthFile->param("calibration", truthParameters));
		const Eigen::Matrix4d truth = Pose::eulerToMat(truthParameters);
		const Eigen::Matrix4d start = truth * Pose::eulerToMat(c.offset);
		const std::string off = fmt::format("calibration={}", fmt::join(Pose::matToEuler(start), " "));

		std::vector<std::string> run = {"run", "US.UltrasoundConeCalibration"};
		for (int s = 0; s < 3; ++s)
		{
			const std::string sweep = (folder / fmt::format("s{}.tvf", s)).string();
			const ProcessResult imported = conePhantomToolHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
			                                                    fmt::format("location={}", (folder / fmt::format("scan/sweep{}.mha", s)).string()),
			                                                    "--set", off, "-o", sweep});
			ASSERT_EQ(imported.exitCode, 0) << imported.err;
			run.push_back(sweep);
		}
		// The shipped network as its ONNX graph (the same labels, several times faster).
		run.insert(run.end(), {"--set", std::string("phantomScale=") + c.scale, "--set", "modelPath=Models/ConesCalibration-ONNX.yaml"});
		for (int s = 0; s < 3; ++s)
			run.insert(run.end(), {"-o", (folder / fmt::format("c{}.tvf", s)).string()});
		const auto began = std::chrono::steady_clock::now();
		const ProcessResult calibrated = conePhantomToolHost(run);
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
		ASSERT_EQ(calibrated.exitCode, 0) << calibrated.err;
		EXPECT_EQ(calibrated.err.find("might be flipped"), std::string::npos) << calibrated.err;
		const std::unique_ptr<UltrasoundSweep> first = conePhantomToolLoad(folder / "c0.tvf");
		ASSERT_TRUE(first);
		const Eigen::Matrix4d found = first->tracking(-1)->calibration();
		for (int s = 1; s < 3; ++s)
		{
			const std::unique_ptr<UltrasoundSweep> other = conePhantomToolLoad(folder / fmt::format("c{}.tvf", s));
			ASSERT_TRUE(other);
			EXPECT_TRUE(other->tracking(-1)->calibration().isApprox(found, 1e-9)) << "every sweep carries the one calibration";
		}
		const double millimetres = conePhantomToolCornerError(*first, found, truth);
		const double degrees = conePhantomToolAngle(found, truth);
		EXPECT_LT(millimetres, 1.5);
		EXPECT_LT(degrees, 1.5);
		std::printf("[ cone calibration, command line, seed %s, scale %s ] started %.2f mm / %.2f deg off, found %.3f mm / %.3f deg in %.0f s\n", c.seed, c.scale,
		            conePhantomToolCornerError(*first, start, truth), conePhantomToolAngle(start, truth), millimetres, degrees, seconds);
	}
}

// Two sweeps of the phantom (each a straight pass at its own azimuth and
// tilt) ended 18 to 28 mm off with exit status 0 and only "might be flipped"
// warnings. They leave the calibration free along one axis: the run refuses
// them from their poses, says what sweeps would do, and writes nothing; the
// sweeps stay as they were.
TEST_F(ConeCalibrationPhantomTool, TwoSweepsAreRefusedWithWhatWouldDetermineTheCalibration)
{
	auto bytes = [](const fs::path& path) {
		std::ifstream in(path, std::ios::binary);
		return std::string(std::istreambuf_iterator<char>(in), {});
	};
	for (const char* seed : {"41", "31"})
	{
		SCOPED_TRACE(std::string("seed ") + seed);
		const Talvoren::Test::TemporaryDirectory folder;
		const ProcessResult made = Talvoren::Test::runProcess(
		    TALVOREN_PHANTOM_EXECUTABLE, {"cones", (folder / "scan").string(), "--sweeps", "2", "--seed", seed, "--frames", "90", "--frame-width", "224"});
		ASSERT_EQ(made.exitCode, 0) << made.err;
		std::vector<std::string> run = {"run", "US.UltrasoundConeCalibration", "--set", "modelPath=Models/ConesCalibration-ONNX.yaml"};
		std::vector<std::string> before;
		for (int s = 0; s < 2; ++s)
		{
			const std::string sweep = (folder / fmt::format("s{}.tvf", s)).string();
			const ProcessResult imported = conePhantomToolHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
			                                                    fmt::format("location={}", (folder / fmt::format("scan/sweep{}.mha", s)).string()),
			                                                    "--set", "calibration=8 -57 14.5 88 1 -167.5", "-o", sweep});
			ASSERT_EQ(imported.exitCode, 0) << imported.err;
			run.push_back(sweep);
			before.push_back(bytes(sweep));
		}
		for (int s = 0; s < 2; ++s)
			run.insert(run.end(), {"-o", (folder / fmt::format("c{}.tvf", s)).string()});
		const ProcessResult calibrated = conePhantomToolHost(run);
		EXPECT_EQ(calibrated.exitCode, 1) << calibrated.err;
		EXPECT_NE(calibrated.err.find("The 2 sweeps leave the calibration undetermined"), std::string::npos) << calibrated.err;
		EXPECT_NE(calibrated.err.find("Record at least three sweeps, each at an azimuth of its own"), std::string::npos) << calibrated.err;
		EXPECT_EQ(calibrated.err.find("might be flipped"), std::string::npos) << calibrated.err;
		for (int s = 0; s < 2; ++s)
		{
			EXPECT_FALSE(fs::exists(folder / fmt::format("c{}.tvf", s)));
			EXPECT_EQ(bytes(folder / fmt::format("s{}.tvf", s)), before[static_cast<size_t>(s)]);
		}
	}
}
#endif

}    // namespace
}    // namespace Talvoren::US
