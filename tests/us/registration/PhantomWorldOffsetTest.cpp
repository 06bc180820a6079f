// The registration's translation search and local rigid pass (mode 3) from
// the command line, on the phantom tool's CT moved about the world's origin
// (`--ct-offset`), as a user's CT in scanner coordinates lies: the errors
// come from the files the run writes, against the truth the tool knows.
#include "sdk/core/Pose.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/PhantomWorldOffsets.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace Talvoren::US {
namespace {

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
using Talvoren::Test::ProcessResult;
using RegistrationTest::PhantomWorldOffset;

ProcessResult worldOffsetHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

template <typename T>
std::unique_ptr<T> worldOffsetLoad(const std::filesystem::path& path)
{
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile file(path);
	std::unique_ptr<OwningDataList> loaded = file.load();
	EXPECT_TRUE(loaded) << file.error();
	return loaded ? loaded->extractFirst<T>() : nullptr;
}

std::string worldOffsetText(const std::vector<double>& offset)
{
	std::string text;
	for (double v : offset)
		text += (text.empty() ? "" : " ") + std::to_string(v);
	return text;
}

// Before, the translation search kept the turn it started with and, for a
// CT turned about the world's origin (over 80 mm from the phantom), found a
// shift beside the rigid pass's basin: from "0 -10 0 10 0 0" the run ended
// 9.4 mm and 1.2 degrees off (10.6 mm with the ultrasound moving) where the
// rigid pass alone ended at 0.46 mm. From "-9 6 10 4 -11 0" (seed 505) the
// turns carry the CT 33 mm at the sweep, beyond the search's 20 mm: both
// rigid passes ended with the turn right and 14 mm along the sweep, with no
// word, until a search about their end took the run on. Three rows of the
// tables that bench_registration_world_offsets runs in full, each side
// moving (row 12 the first beyond the search); none may say it did not
// converge.
class PhantomWorldOffsetMode3 : public ::testing::TestWithParam<size_t>
{
};

TEST_P(PhantomWorldOffsetMode3, FromTheCommandLineEndsWithinAMillimetreAndADegree)
{
	const PhantomWorldOffset& c = RegistrationTest::phantomWorldOffsetRow(GetParam());
	const Talvoren::Test::TemporaryDirectory folder;
	const ProcessResult made =
	    Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--seed", std::to_string(c.seed), "--frames",
	                                                             "20", "--frame-width", "128", "--ct-offset", worldOffsetText(c.offset)});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const ProcessResult imported = worldOffsetHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
	                                                "location=" + (folder / "scan/recording.mha").string(), "-o", (folder / "sweep.tvf").string()});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;
	// At the information level the log says which end of the rigid pass
	// was kept.
	const char* level = std::getenv("TALVOREN_LOG_LEVEL");
	const std::string levelBefore = level ? level : "";
	setenv("TALVOREN_LOG_LEVEL", "2", 1);
	const ProcessResult registered = worldOffsetHost({"run", "US.UltrasoundRegistration", (folder / "sweep.tvf").string(), (folder / "scan/ct.mha").string(),
	                                                  "--set", "transformationMode=3", "--set", std::string("usIsMoving=") + (c.usMoving ? "true" : "false"),
	                                                  "-o", (folder / "a.tvf").string(), "-o", (folder / "b.tvf").string()});
	if (level)
		setenv("TALVOREN_LOG_LEVEL", levelBefore.c_str(), 1);
	else
		unsetenv("TALVOREN_LOG_LEVEL");
	ASSERT_EQ(registered.exitCode, 0) << registered.err;
	EXPECT_EQ(registered.err.find("may not have converged"), std::string::npos) << registered.err;
	EXPECT_NE(registered.err.find("its pose is kept"), std::string::npos) << registered.err;
	// A rigid pass its budget cut short was reported as converged.
	for (size_t at = registered.err.find(" 1000 evaluations, cost"); at != std::string::npos; at = registered.err.find(" 1000 evaluations, cost", at + 1))
	{
		const std::string line = registered.err.substr(at, registered.err.find('\n', at) - at);
		EXPECT_EQ(line.find("converged"), std::string::npos) << line;
	}
	const auto before = worldOffsetLoad<UltrasoundSweep>(folder / "sweep.tvf");
	const auto after = worldOffsetLoad<UltrasoundSweep>(folder / "a.tvf");
	const auto ctAfter = worldOffsetLoad<SharedImageSet>(folder / "b.tvf");
	std::string error;
	const auto ct = MetaImage::load(folder / "scan/ct.mha", &error);
	ASSERT_TRUE(before && after && ctAfter && ct) << error;
	const Eigen::Matrix4d ctTruth = Pose::eulerToMat(c.offset).inverse() * ct->matrix(0);
	const std::vector<Eigen::Vector3d> corners = RegistrationTest::phantomRegistrationCorners(*before);
	const RegistrationTest::PhantomRegistrationError start =
	    RegistrationTest::phantomRegistrationError(*before, before->matrix(0), *ct, ctTruth, corners);
	const RegistrationTest::PhantomRegistrationError e =
	    RegistrationTest::phantomRegistrationError(*after, before->matrix(0), *ctAfter, ctTruth, corners);
	std::printf("[ mode 3, seed %d, %s moving ] from %.2f mm, %.2f deg to %.3f mm, %.3f deg\n", int(c.seed), c.usMoving ? "ultrasound" : "CT",
	            start.mean, start.degrees, e.mean, e.degrees);
	EXPECT_LT(e.mean, 1.0);
	EXPECT_LT(e.degrees, 1.0);
}

INSTANTIATE_TEST_SUITE_P(WorldOffsets, PhantomWorldOffsetMode3, ::testing::Values(size_t(2), size_t(5), size_t(12)),
                         [](const ::testing::TestParamInfo<size_t>& info) { return "Row" + std::to_string(info.param); });
#endif

}    // namespace
}    // namespace Talvoren::US
