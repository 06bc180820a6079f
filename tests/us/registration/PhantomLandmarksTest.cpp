// The phantom tool's landmark pairs, used as a new user would: the
// recording imported and placed on a CT that was moved away from it.
#include "sdk/core/Pose.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren::US {
namespace {

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
using Talvoren::Test::ProcessResult;

ProcessResult phantomLandmarksHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

template <typename T>
std::unique_ptr<T> phantomLandmarksLoad(const std::filesystem::path& path)
{
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile file(path);
	std::unique_ptr<OwningDataList> loaded = file.load();
	EXPECT_TRUE(loaded) << file.error();
	return loaded ? loaded->extractFirst<T>() : nullptr;
}

TEST(PhantomLandmarks, TheCommandLinePutsTheSweepBackOntoAMovedCt)
{
	const Talvoren::Test::TemporaryDirectory folder;
	const std::vector<double> offset = {20, 0, 0, 0, 0, 15};
	const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "40",
	                                                                                     "--frame-width", "128", "--ct-offset", "20 0 0 0 0 15"});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const ProcessResult imported = phantomLandmarksHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
	                                              "location=" + (folder / "scan/recording.mha").string(), "-o", (folder / "sweep.tvf").string()});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;
	// At the log level that shows the fit, and nothing that the host's check
	// of the settings on its stand-in data (a sweep of two frames) made of them.
	const char* level = std::getenv("TALVOREN_LOG_LEVEL");
	const std::optional<std::string> savedLevel = level ? std::optional<std::string>(level) : std::nullopt;
	::setenv("TALVOREN_LOG_LEVEL", "2", 1);
	const ProcessResult placed = phantomLandmarksHost({"run", "US.SweepPointCorr", "--config", (folder / "scan/landmarks.xml").string(),
	                                            (folder / "sweep.tvf").string(), (folder / "scan/ct.mha").string(), "-o",
	                                            (folder / "sweep-on-ct.tvf").string(), "-o", (folder / "ct.tvf").string()});
	savedLevel ? ::setenv("TALVOREN_LOG_LEVEL", savedLevel->c_str(), 1) : ::unsetenv("TALVOREN_LOG_LEVEL");
	ASSERT_EQ(placed.exitCode, 0) << placed.err;
	EXPECT_NE(placed.err.find("4 point correspondences, error after registration"), std::string::npos) << placed.err;
	EXPECT_EQ(placed.err.find("WARNING"), std::string::npos) << placed.err;

	const auto before = phantomLandmarksLoad<UltrasoundSweep>(folder / "sweep.tvf");
	const auto after = phantomLandmarksLoad<UltrasoundSweep>(folder / "sweep-on-ct.tvf");
	ASSERT_TRUE(before && after);
	// The recording's poses are true to the phantom; the CT was moved by the
	// offset, so the sweep's true place is moved by it as well.
	const Eigen::Matrix4d move = Pose::eulerToMat(offset);
	const std::vector<Eigen::Vector3d> start = RegistrationTest::phantomRegistrationCorners(*before);
	const std::vector<Eigen::Vector3d> found = RegistrationTest::phantomRegistrationCorners(*after);
	double worst = 0.0, startWorst = 0.0;
	for (std::size_t i = 0; i < start.size(); ++i)
	{
		const Eigen::Vector3d truth = (move * start[i].homogeneous()).head<3>();
		worst = std::max(worst, (found[i] - truth).norm());
		startWorst = std::max(startWorst, (start[i] - truth).norm());
	}
	EXPECT_LT(worst, 0.5);
	const auto ct = phantomLandmarksLoad<SharedImageSet>(folder / "ct.tvf");
	ASSERT_TRUE(ct);
	std::printf("[ landmarks, command line ] the frames' corners started up to %.1f mm from their place on the CT and ended %.3g mm from it\n",
	            startWorst, worst);

	// The same with the CT moving: the sweep stays where it was recorded.
	const ProcessResult ctMoving = phantomLandmarksHost({"run", "US.SweepPointCorr", "--config", (folder / "scan/landmarks.xml").string(), "--set",
	                                              "usIsMoving=false", (folder / "sweep.tvf").string(), (folder / "scan/ct.mha").string(), "-o",
	                                              (folder / "sweep-kept.tvf").string(), "-o", (folder / "ct-moved.tvf").string()});
	ASSERT_EQ(ctMoving.exitCode, 0) << ctMoving.err;
	const auto kept = phantomLandmarksLoad<UltrasoundSweep>(folder / "sweep-kept.tvf");
	const auto movedCt = phantomLandmarksLoad<SharedImageSet>(folder / "ct-moved.tvf");
	ASSERT_TRUE(kept && movedCt);
	EXPECT_TRUE(kept->matrix(0).isApprox(before->matrix(0), 1e-9));
	// The CT went back to where the phantom lay when it was recorded.
	const Eigen::Matrix4d ctError = movedCt->matrix(0) - move.inverse() * ct->matrix(0);
	const double ctShift = ctError.block<3, 1>(0, 3).norm();
	const double ctTurn = ctError.block<3, 3>(0, 0).norm();
	EXPECT_LT(ctShift, 0.5);
	EXPECT_LT(ctTurn, 1e-3);
}
#endif

}    // namespace
}    // namespace Talvoren::US
