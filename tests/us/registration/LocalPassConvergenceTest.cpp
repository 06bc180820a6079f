// A local pass alone (transformationMode 2) from a far start settles on the
// optimum nearest to it and ends there as any run does: the run must say
// that it may not have converged, and a run from a near start must not.
// The phantom's CT moved about the world's origin, as a CT in scanner
// coordinates lies; bench_registration_world_offsets measures the check on
// 24 starts.
#include "sdk/core/Pose.h"
#include "sdk/lib/Optimizer.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/support/TestSupport.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "tools/phantom/FreehandRecording.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::RegistrationTest;

namespace {

struct ConvergenceCase
{
	const char* name;
	std::vector<double> offset;    ///< about the world's origin (mm, degrees)
	bool warned;
	const char* reason;            ///< a part of the doubt when warned
};

// Seed 101, 20 frames 128 pixels wide, the CT moving, at 1 mm. Moved 4 mm
// the pass ends 0.70 mm off and the search about its end finds nothing
// better; moved 3, 4, -6 mm and turned 12 degrees about the world's origin
// (29.7 mm at the fan corners) it turns the CT by 28 degrees to end 20 mm
// and 25 degrees off, where a translation search finds nothing better
// either: the turn is what says so.
class LocalPassConvergence : public RegistrationGlTest, public ::testing::WithParamInterface<ConvergenceCase>
{
};

TEST_P(LocalPassConvergence, AFarStartSaysItMayNotHaveConvergedANearOneDoesNot)
{
	const ConvergenceCase& c = GetParam();
	Tools::FreehandRecording::Settings settings;
	settings.frames = 20;
	settings.frameWidth = 128;
	settings.seed = 101;
	const Tools::FreehandRecording recording(settings);
	auto sweep = phantomRegistrationSweep(recording);
	const std::vector<Eigen::Vector3d> corners = phantomRegistrationCorners(*sweep);
	const Eigen::Matrix4d sweepStart = sweep->matrix(0);
	PhantomMovedCt moved = phantomCtMovedInWorld(recording, Pose::eulerToMat(c.offset), 1.0, true);
	UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
	registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
	registration.setTargetVolumeSpacing(1.0);
	registration.compute();
	ASSERT_EQ(registration.status(), Algorithm::Success);
	const UltrasoundRegistrationAlgorithm::ConvergenceCheck& check = registration.convergenceCheck();
	const PhantomRegistrationError e = phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
	std::printf("[ %s ] ends %.2f mm, %.2f deg off; turned %.1f deg, LC2 %.4f, search %.4f; doubt: %s\n", c.name, e.mean, e.degrees, check.turn,
	            check.passSimilarity, check.searchSimilarity, check.doubt.c_str());
	ASSERT_TRUE(check.checked);
	EXPECT_EQ(!check.doubt.empty(), c.warned) << check.doubt;
	EXPECT_NE(check.doubt.find(c.reason), std::string::npos) << check.doubt;
	// The fixture shows what the check is for: a warned end is far off, an
	// unwarned one close.
	if (c.warned)
	{
		EXPECT_GT(e.mean, 5.0);
	}
	else
	{
		EXPECT_LT(e.mean, 1.0);
	}
	// The check only looks: the pass's optimiser and its end stay for
	// whoever reads them after the run.
	ASSERT_NE(registration.optimizer(), nullptr);
	EXPECT_EQ(registration.optimizer()->numberOfSelected(), 6);
	EXPECT_EQ(registration.optimizer()->bestCost(), check.passSimilarity);
	if (check.searched)
	{
		EXPECT_GE(check.searchSimilarity, check.passSimilarity - 1e-9);
	}
}

INSTANTIATE_TEST_SUITE_P(Starts, LocalPassConvergence,
                         ::testing::Values(ConvergenceCase{"Near", {4, -3, 0, 0, 0, 0}, false, ""},
                                           ConvergenceCase{"FarTurned", {3, 4, -6, 0, 12, 0}, true, "turned the volume by"}),
                         [](const ::testing::TestParamInfo<ConvergenceCase>& info) { return std::string(info.param.name); });

/// The host with this build's plug-in alone.
Talvoren::Test::ProcessResult localPassHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

/// The phantom of `seed` with its CT moved by `offset`, its recording
/// imported as the guide does into folder/sweep.tvf.
::testing::AssertionResult localPassPhantom(const std::filesystem::path& folder, const std::string& seed, const std::string& offset)
{
	const auto made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--seed", seed, "--frames", "20",
	                                                                           "--frame-width", "128", "--ct-offset", offset});
	if (made.exitCode != 0)
		return ::testing::AssertionFailure() << made.err;
	const auto imported = localPassHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
	                                     "location=" + (folder / "scan/recording.mha").string(), "-o", (folder / "sweep.tvf").string()});
	if (imported.exitCode != 0)
		return ::testing::AssertionFailure() << imported.err;
	return ::testing::AssertionSuccess();
}

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
// The run a user makes, on the recording above: the phantom's CT moved
// -6, 5, 3 mm and turned -8, -6, 10 degrees about the world's origin, the
// ultrasound moving, the CT reduced to 2 mm. The pass ends at LC2 0.610
// where a translation search about its end reaches 0.691 (at 1 mm the pass
// ends 14.6 mm off and the search gains 224 % in the benchmark's run of the
// same start): the run still succeeds and writes its results, and says on
// the console that it may not have converged and what to run instead. At
// 2 mm the run costs a tenth of the same check at 1 mm; the start of the
// cases above (3, 4, -6 mm, 12 degrees) no longer warns there, the pass
// from it ending where the search finds nothing better.
TEST(LocalPassConvergenceCommandLine, AFarStartWarnsAndNamesTheTranslationSearch)
{
	const Talvoren::Test::TemporaryDirectory folder;
	ASSERT_TRUE(localPassPhantom(folder.path(), "101", "-6 5 3 -8 -6 10"));
	const auto registered = localPassHost({"run", "US.UltrasoundRegistration", (folder / "sweep.tvf").string(), (folder / "scan/ct.mha").string(), "--set",
	                              "transformationMode=2", "--set", "usIsMoving=true", "--set", "targetVolumeSpacing=2", "-o",
	                              (folder / "a.tvf").string(), "-o", (folder / "b.tvf").string()});
	std::printf("%s", registered.err.c_str());
	EXPECT_EQ(registered.exitCode, 0) << registered.err;
	EXPECT_NE(registered.err.find("may not have converged"), std::string::npos) << registered.err;
	EXPECT_NE(registered.err.find("a translation search about its end reaches"), std::string::npos) << registered.err;
	EXPECT_NE(registered.err.find("transformationMode=3"), std::string::npos) << registered.err;
	EXPECT_TRUE(std::filesystem::exists(folder / "a.tvf"));
	EXPECT_TRUE(std::filesystem::exists(folder / "b.tvf"));
}

// The bone labels' weighting at its defaults draws the phantom's rigid pass
// along the bone, nearly a plane, to an optimum of the weighted similarity:
// from 3.5, -2, -4 mm (seed 118) it ended 14 mm and 18 degrees off with no
// word, the check judging the end by the weighted similarity too. Judged
// unweighted, a translation search about that end finds 11 % more, and the
// run says so; the same start unweighted ends 0.8 mm off and stays quiet.
TEST(LocalPassConvergenceCommandLine, AWeightingThatDrawsThePassAwayIsWarnedOfTheSameStartUnweightedIsNot)
{
	const Talvoren::Test::TemporaryDirectory folder;
	ASSERT_TRUE(localPassPhantom(folder.path(), "118", "3.5 -2 -4 0 0 0"));
	struct Case
	{
		const char* name;
		std::vector<std::string> settings;
		bool warned;
	};
	const Case cases[] = {
	    {"bone labels", {"--set", "weightingMode=1", "--set", "segmentationWeighting/modelPath=Models/BoneLabels-Torch.yaml"}, true},
	    {"unweighted", {}, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		std::vector<std::string> arguments = {"run", "US.UltrasoundRegistration", (folder / "sweep.tvf").string(), (folder / "scan/ct.mha").string(),
		                                      "--set", "transformationMode=2", "--set", "targetVolumeSpacing=2"};
		arguments.insert(arguments.end(), c.settings.begin(), c.settings.end());
		for (const char* out : {"a.tvf", "b.tvf"})
			arguments.insert(arguments.end(), {"-o", (folder / (std::string(c.name) + out)).string()});
		const auto registered = localPassHost(arguments);
		std::printf("%s", registered.err.c_str());
		EXPECT_EQ(registered.exitCode, 0) << registered.err;
		EXPECT_EQ(registered.err.find("may not have converged") != std::string::npos, c.warned) << registered.err;
		if (c.warned)
		{
			EXPECT_NE(registered.err.find("(both unweighted)"), std::string::npos) << registered.err;
			EXPECT_NE(registered.err.find("weightingMode=0"), std::string::npos) << registered.err;
		}
		EXPECT_TRUE(std::filesystem::exists(folder / (std::string(c.name) + "a.tvf")));
	}
}
#endif

}    // namespace

// A grid coarser than a mode's passes need ends millimetres off where no
// search about the end sees it: mode 3 at targetVolumeSpacing=3 ended 4 to 5
// mm and up to 5.5 degrees off on three starts without a word, the affine
// modes at 2 mm 2 to 4 mm off with 5 to 10 % of scale. Such a run says so,
// with the spacing it needs.
TEST(LocalPassConvergence, AGridCoarserThanTheModeNeedsIsADoubt)
{
	struct Case
	{
		int mode;
		double spacing;
		bool sliceBased;
		const char* said;    // empty: no doubt
	};
	const Case cases[] = {
	    {3, 3.0, false, "targetVolumeSpacing=3 is coarser than the 2 mm that a rigid registration needs"},
	    {3, 2.0, false, ""},
	    {3, 1.0, false, ""},
	    {2, 2.5, false, "run it again at targetVolumeSpacing=2 or finer"},
	    {1, 10.0, false, ""},    // the translation search alone ends on its own grid
	    {7, 2.0, false, "targetVolumeSpacing=2 is coarser than the 1 mm that a registration with the affine pass needs"},
	    {4, 2.0, false, "the 1 mm"},
	    {5, 1.5, false, "the 1 mm"},
	    {6, 1.0, false, ""},
	    {3, 3.0, true, ""},    // frame by frame: no volume grid
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(testing::Message() << "mode " << c.mode << " at " << c.spacing << " mm" << (c.sliceBased ? ", slice-based" : ""));
		const std::string doubt = UltrasoundRegistrationAlgorithm::coarserThanTheModeNeeds(c.mode, c.spacing, c.sliceBased);
		if (!*c.said)
			EXPECT_EQ(doubt, "");
		else
			EXPECT_NE(doubt.find(c.said), std::string::npos) << doubt;
	}
}
