// A known calibration found again from two crossing sweeps of the phantom,
// the way a user runs it: recorded by the phantom tool, imported with a
// calibration that is off, calibrated by the command line.
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/core/Pose.h"
#include "tests/host/HostProcess.h"
#include "tests/sdk/gl/GlTest.h"
#include "tests/us/sweep/PluginShaderSources.h"
#include "us/calibration/UltrasoundCalibration.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <numbers>
#include <optional>
#include <utility>

#ifdef TALVOREN_PHANTOM_EXECUTABLE
namespace Talvoren::US {
namespace {

using Talvoren::Test::ProcessResult;
using Talvoren::Test::TemporaryDirectory;

ProcessResult imageCalibrationHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

std::unique_ptr<OwningDataList> loadFile(const std::filesystem::path& path)
{
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile in(path);
	auto loaded = in.load();
	EXPECT_TRUE(loaded) << in.error();
	return loaded;
}

UltrasoundSweep* firstSweep(OwningDataList* data)
{
	if (!data || data->getAll<UltrasoundSweep>().empty())
		return nullptr;
	return data->getAll<UltrasoundSweep>().front();
}

// The largest distance between a fan corner placed by two calibrations: the
// corners of the box around the fan, which the whole fan lies within.
double fanCornerError(const UltrasoundSweep& sweep, const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	const Geometry::AlignedBox fan = sweep.frameGeometry().convertTo(CoordinateSystem::Image)->bounds();
	double largest = 0.0;
	for (const double x : {fan.lowerCorner().x(), fan.upperCorner().x()})
		for (const double y : {fan.lowerCorner().y(), fan.upperCorner().y()})
			largest = std::max(largest, ((found - truth) * Eigen::Vector4d(x, y, 0.0, 1.0)).head<3>().norm());
	return largest;
}

double rotationError(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	const Eigen::Matrix3d relative = found.topLeftCorner<3, 3>().transpose() * truth.topLeftCorner<3, 3>();
	return Eigen::AngleAxisd(relative).angle() * 180.0 / std::numbers::pi;
}

class ImageCalibrationRecovery : public Talvoren::Test::GlTest
{
};

TEST_F(ImageCalibrationRecovery, TwoCrossingSweepsOfThePhantomGiveTheirCalibrationBack)
{
	const TemporaryDirectory folder;
	const std::vector<double> truth = {3.0, -58.0, 20.0, 87.0, 2.0, -176.0};
	const std::string calibration = "3,-58,20,87,2,-176";
	// The calibration the sweeps are imported with: off by (2, -2, 1.5) mm and (2, -1.5, 2) degrees.
	const std::string offset = "calibration=5 -60 21.5 89 0.5 -174";
	for (const char* path : {"along", "across"})
	{
		const std::string name = path;
		const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE,
		                                                      {"generate", (folder / name).string(), "--frames", "60", "--path", name, "--tilt",
		                                                       "15", "--calibration", calibration, "--frame-width", "128"});
		ASSERT_EQ(made.exitCode, 0) << made.err;
		const ProcessResult imported =
		    imageCalibrationHost({"run", "US.FreehandUSFileIo", "--config", (folder / name / "import.xml").string(), "--set",
		          "location=" + (folder / name / "recording.mha").string(), "--set", offset, "-o", (folder / (name + ".tvf")).string()});
		ASSERT_EQ(imported.exitCode, 0) << imported.err;
	}

	// The tracking alone says the pair determines the calibration.
	{
		auto a = loadFile(folder / "along.tvf"), b = loadFile(folder / "across.tvf");
		ASSERT_TRUE(firstSweep(a.get()) && firstSweep(b.get()));
		const UltrasoundCalibration pair(firstSweep(a.get()), firstSweep(b.get()));
		EXPECT_EQ(pair.solvability(0.12, 20), UltrasoundCalibration::WellPosed);
	}

	const auto start = std::chrono::steady_clock::now();
	const ProcessResult run = imageCalibrationHost({"run", "US.UltrasoundCalibration", "--set", "maxFrames=20", (folder / "along.tvf").string(),
	                                (folder / "across.tvf").string(), "-o", (folder / "along-cal.tvf").string(), "-o",
	                                (folder / "across-cal.tvf").string()});
	const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
	ASSERT_EQ(run.exitCode, 0) << run.err;

	const Eigen::Matrix4d trueCalibration = Pose::eulerToMat(truth);
	auto a = loadFile(folder / "along-cal.tvf"), b = loadFile(folder / "across-cal.tvf");
	UltrasoundSweep* along = firstSweep(a.get());
	UltrasoundSweep* across = firstSweep(b.get());
	ASSERT_TRUE(along && across);
	const Eigen::Matrix4d found = along->tracking(-1)->calibration();
	EXPECT_TRUE(found.isApprox(across->tracking(-1)->calibration(), 1e-9)) << "both sweeps carry one calibration";
	const double millimetres = fanCornerError(*along, found, trueCalibration);
	const double degrees = rotationError(found, trueCalibration);
	const Eigen::Matrix4d offCalibration = Pose::eulerToMat(std::vector<double>{5, -60, 21.5, 89, 0.5, -174});
	const double startMillimetres = fanCornerError(*along, offCalibration, trueCalibration);
	const double startDegrees = rotationError(offCalibration, trueCalibration);
	EXPECT_LT(millimetres, 1.0);
	EXPECT_LT(degrees, 1.0);
	RecordProperty("fanCornerErrorMm", std::to_string(millimetres));
	RecordProperty("rotationErrorDeg", std::to_string(degrees));
	RecordProperty("runSeconds", std::to_string(seconds));
	std::printf("recovered within %.3f mm at the fan corners and %.3f degrees in %.1f s (started %.2f mm and %.2f degrees off)\n", millimetres,
	            degrees, seconds, startMillimetres, startDegrees);

	// The rough start from the paths alone ends far from the truth on these
	// passes (once 167 mm and 110 degrees, with exit status 0 and no word):
	// the images under its result agree less than under the start, and the
	// run says so as its last word.
	const ProcessResult rough = imageCalibrationHost({"run", "US.UltrasoundCalibration", "--set", "mode=-2", (folder / "along.tvf").string(),
	                                  (folder / "across.tvf").string(), "-o", (folder / "along-rough.tvf").string(), "-o",
	                                  (folder / "across-rough.tvf").string()});
	ASSERT_EQ(rough.exitCode, 0) << rough.err;
	EXPECT_NE(rough.err.find("The rough start from the sweeps' paths (mode -2) moved the calibration by"), std::string::npos) << rough.err;
	auto r = loadFile(folder / "along-rough.tvf");
	ASSERT_TRUE(firstSweep(r.get()));
	const double roughMillimetres = fanCornerError(*firstSweep(r.get()), firstSweep(r.get())->tracking(-1)->calibration(), trueCalibration);
	std::printf("the rough start from the paths ended %.1f mm off at the fan corners\n", roughMillimetres);
	EXPECT_GT(roughMillimetres, startMillimetres) << "the warning is about a result worse than the start";
}

// Two passes that barely turn the probe (a needle recording along the
// phantom and one sideways) leave, by their tracking alone, a mirror image
// of the calibration open. Whether the result is that mirror is for the
// images to say: the warning comes when the mirror scores at least as well
// as the result. It came on every run of such a pair, the right ones too.
TEST_F(ImageCalibrationRecovery, TheFlipWarningComesOnlyWhenTheMirrorScoresAsWell)
{
	const TemporaryDirectory folder;
	for (const char* path : {"along", "side"})
	{
		const std::string name = path;
		const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE,
		                                                      {"generate", (folder / name).string(), "--frames", "20", "--path", name, "--needle",
		                                                       "--calibration", "3,-58,20,87,2,-176", "--frame-width", "128"});
		ASSERT_EQ(made.exitCode, 0) << made.err;
		const ProcessResult imported = imageCalibrationHost({"run", "US.FreehandUSFileIo", "--config", (folder / name / "import.xml").string(), "--set",
		                                                     "location=" + (folder / name / "recording.mha").string(), "-o",
		                                                     (folder / (name + ".tvf")).string()});
		ASSERT_EQ(imported.exitCode, 0) << imported.err;
	}
	const auto calibrate = [&](const std::string& first, const std::string& second, const std::vector<std::string>& settings) {
		std::vector<std::string> run{"run", "US.UltrasoundCalibration", "--set", "maxFrames=10", (folder / first).string(), (folder / second).string(),
		                             "-o", (folder / ("cal-" + first)).string(), "-o", (folder / ("cal-" + second)).string()};
		run.insert(run.end(), settings.begin(), settings.end());
		return imageCalibrationHost(run);
	};

	// Under the true calibration: its mirror scores lower, and a run from
	// there says nothing of a flip.
	const Talvoren::Test::PluginShaderSources sources;
	auto a = loadFile(folder / "along.tvf"), b = loadFile(folder / "side.tvf");
	UltrasoundSweep* along = firstSweep(a.get());
	UltrasoundSweep* side = firstSweep(b.get());
	ASSERT_TRUE(along && side);
	const Eigen::Matrix4d truth = along->tracking(-1)->calibration();
	UltrasoundCalibration pair(along, side);
	pair.setMaxFrames(10);
	ASSERT_EQ(pair.solvability(0.12, 20), UltrasoundCalibration::FlipAmbiguity);
	double found = 0.0, mirror = 0.0;
	EXPECT_EQ(pair.mirrorScoresAsWell(20, &found, &mirror), std::optional<bool>(false));
	EXPECT_GT(found, mirror);
	EXPECT_EQ(along->tracking(-1)->calibration(), truth) << "the sweeps are left as they were";
	const ProcessResult right = calibrate("along.tvf", "side.tvf", {});
	ASSERT_EQ(right.exitCode, 0) << right.err;
	EXPECT_EQ(right.err.find("might be flipped"), std::string::npos) << right.err;

	// On the mirror image: the truth, its own mirror, scores better, and a
	// run that ends there says so. (A full run from the mirror walks back
	// towards the truth on this pair; one evaluation keeps it in place.)
	ASSERT_TRUE(pair.flip(20));
	const Eigen::Matrix4d flipped = along->tracking(-1)->calibration();
	EXPECT_EQ(pair.mirrorScoresAsWell(20, &found, &mirror), std::optional<bool>(true));
	EXPECT_GT(mirror, found);
	for (auto& [sweep, name] : {std::pair{along, "flipped-along.tvf"}, std::pair{side, "flipped-side.tvf"}})
	{
		TalvorenFile out(folder / name);
		ASSERT_TRUE(out.save(*sweep)) << out.error();
	}
	const ProcessResult wrong = calibrate("flipped-along.tvf", "flipped-side.tvf", {"--set", "Optimizer/maxEval=1"});
	ASSERT_EQ(wrong.exitCode, 0) << wrong.err;
	auto result = loadFile(folder / "cal-flipped-along.tvf");
	ASSERT_TRUE(firstSweep(result.get()));
	const Eigen::Matrix4d ended = firstSweep(result.get())->tracking(-1)->calibration();
	EXPECT_LT(fanCornerError(*along, ended, flipped), 1e-6) << "the run ended on the mirror";
	EXPECT_GT(fanCornerError(*along, flipped, truth), 2.0);
	EXPECT_NE(wrong.err.find("might be flipped"), std::string::npos) << wrong.err;
	EXPECT_NE(wrong.err.find("Its mirror image scores"), std::string::npos) << wrong.err;
}

}    // namespace
}    // namespace Talvoren::US
#endif
