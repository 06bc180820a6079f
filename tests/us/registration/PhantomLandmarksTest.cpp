// The phantom tool's landmark pairs, used as a new user would: the
// recording imported and placed on a CT that was moved away from it.
#include "sdk/core/Pose.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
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

// Puts the plug-in options in front of the caller's arguments, so each call starts with its own
// subcommand ("run") and the host still gets --no-default-plugins and the US plug-in first. The
// vector is taken by value, so the insertion leaves the caller's list untouched.
ProcessResult phantomLandmarksHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

// Registers the sweep's data components and file plug-in before opening the file, because this
// test process reads sweeps itself rather than through the host. The first item of type T is
// handed over to the caller. A failed load is recorded but does not stop the test, so callers
// assert the returned pointer before using it.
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

// Runs the whole chain as separate processes (generate, import, register), then compares the
// written files with the known offset. The registration is done twice on the same inputs: once
// with the sweep moving, once with the CT moving.
TEST(PhantomLandmarks, TheCommandLinePutsTheSweepBackOntoAMovedCt)
{
	const Talvoren::Test::TemporaryDirectory folder;
	// These six numbers only build the expected pose. The tool gets its offset from the text after
	// --ct-offset below, so the two must be changed together.
	const std::vector<double> offset = {20, 0, 0, 0, 0, 15};
	const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "40",
	                                                                                     "--frame-width", "128", "--ct-offset", "20 0 0 0 0 15"});
	// Each step reads files the step before it wrote, so a failed process ends the test here with
	// its own error output.
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const ProcessResult imported = phantomLandmarksHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
	                                              "location=" + (folder / "scan/recording.mha").string(), "-o", (folder / "sweep.tvf").string()});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;
	// At the log level that shows the fit, and nothing that the host's check
	// of the settings on its stand-in data (a sweep of two frames) made of them.
	const char* level = std::getenv("TALVOREN_LOG_LEVEL");
	// Copied into a string because setenv may invalidate or overwrite what the pointer from getenv
	// refers to. An absent variable stays distinct from an empty one.
	const std::optional<std::string> savedLevel = level ? std::optional<std::string>(level) : std::nullopt;
	::setenv("TALVOREN_LOG_LEVEL", "2", 1);
	// The outputs follow the order of the inputs: the first -o receives the sweep, the second the
	// CT. The loads below rely on that.
	const ProcessResult placed = phantomLandmarksHost({"run", "US.SweepPointCorr", "--config", (folder / "scan/landmarks.xml").string(),
	                                            (folder / "sweep.tvf").string(), (folder / "scan/ct.mha").string(), "-o",
	                                            (folder / "sweep-on-ct.tvf").string(), "-o", (folder / "ct.tvf").string()});
	// Restored before the first assertion on this run, since a failing ASSERT returns at once and
	// would leave the changed level to later tests. A variable that was not set before is removed
	// rather than set to an empty text.
	savedLevel ? ::setenv("TALVOREN_LOG_LEVEL", savedLevel->c_str(), 1) : ::unsetenv("TALVOREN_LOG_LEVEL");
	ASSERT_EQ(placed.exitCode, 0) << placed.err;
	// The count shows that the fit used all four pairs of the landmark file.
	EXPECT_NE(placed.err.find("4 point correspondences, error after registration"), std::string::npos) << placed.err;
	EXPECT_EQ(placed.err.find("WARNING"), std::string::npos) << placed.err;

	const auto before = phantomLandmarksLoad<UltrasoundSweep>(folder / "sweep.tvf");
	const auto after = phantomLandmarksLoad<UltrasoundSweep>(folder / "sweep-on-ct.tvf");
	ASSERT_TRUE(before && after);
	// The recording's poses are true to the phantom; the CT was moved by the
	// offset, so the sweep's true place is moved by it as well.
	const Eigen::Matrix4d move = Pose::eulerToMat(offset);
	// Both lists come from the same function on sweeps of the same recording, so corner i in one
	// is matched with corner i in the other.
	const std::vector<Eigen::Vector3d> start = RegistrationTest::phantomRegistrationCorners(*before);
	const std::vector<Eigen::Vector3d> found = RegistrationTest::phantomRegistrationCorners(*after);
	double worst = 0.0, startWorst = 0.0;
	// Corners take in shift and turn in one length: a turn error of 0.3 degrees alone moves a
	// corner 100 mm from the axis by about 0.52 mm, which would already break the 0.5 mm limit.
	// The starting distance is only for the printed line.
	for (std::size_t i = 0; i < start.size(); ++i)
	{
		const Eigen::Vector3d truth = (move * start[i].homogeneous()).head<3>();
		worst = std::max(worst, (found[i] - truth).norm());
		startWorst = std::max(startWorst, (start[i] - truth).norm());
	}
	EXPECT_LT(worst, 0.5);
	// Kept beyond this check: its matrix is the reference for the CT's expected pose in the second
	// run.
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
	// A relative comparison, so the pose may differ by the rounding of being written and read, but
	// not by a registration.
	EXPECT_TRUE(kept->matrix(0).isApprox(before->matrix(0), 1e-9));
	// The CT went back to where the phantom lay when it was recorded.
	const Eigen::Matrix4d ctError = movedCt->matrix(0) - move.inverse() * ct->matrix(0);
	// ctError is a difference of two matrices, not a pose: its last column is the difference of
	// the positions in mm, and its upper block the difference of the orientations.
	const double ctShift = ctError.block<3, 1>(0, 3).norm();
	// For two rotations a small angle apart this norm is about 1.41 times the angle in radians, so
	// the limit of 1e-3 allows roughly 0.04 degrees.
	const double ctTurn = ctError.block<3, 3>(0, 0).norm();
	EXPECT_LT(ctShift, 0.5);
	EXPECT_LT(ctTurn, 1e-3);
}
/// The phantom's landmark settings with only the pairs `chosen` (1-based, in
/// that order, a pair may come twice), every one selected; pair k's sweep
/// point is shifted by `sweepShift[k]` and its volume point, when
/// `volumeAt[k]` is given, put there (image coordinates, mm).
void phantomLandmarksChoose(const std::filesystem::path& from, const std::vector<int>& chosen, const std::filesystem::path& to,
                            const std::vector<Eigen::Vector3d>& sweepShift = {},
                            const std::vector<std::optional<Eigen::Vector3d>>& volumeAt = {})
{
	std::string error;
	const std::unique_ptr<Properties> all = PropertiesIO::readFile(from, &error);
	// ASSERT needs a function returning void, which is why the result goes to a file. A failure
	// here returns from this helper, not from the test that called it.
	ASSERT_TRUE(all) << error;
	const Properties* block = all->subProperties("pointCorrespondences");
	ASSERT_TRUE(block);
	// No image is attached: the points are only copied as image coordinates and frame numbers, and
	// no world position is asked for.
	PointsOnImage sweepAll(nullptr), ctAll(nullptr), sweepChosen(nullptr), ctChosen(nullptr);
	sweepAll.configure(block->subProperties("usPoints"));
	ctAll.configure(block->subProperties("volumePoints"));
	for (std::size_t k = 0; k < chosen.size(); ++k)
	{
		// Pair numbers start at 1 and indices at 0: the choice {2, 2, 3} reads points 1, 1 and 2.
		const auto [image, frame] = sweepAll.imagePoint(chosen[k] - 1);
		const auto [ctImage, ctFrame] = ctAll.imagePoint(chosen[k] - 1);
		// k is the place in `chosen`, not the landmark's number. With {2, 2, 3} and two shifts,
		// the second shift moves only the repeated click, and the third pair, beyond the list's
		// end, stays where it is.
		const Eigen::Vector3d shift = k < sweepShift.size() ? sweepShift[k] : Eigen::Vector3d::Zero();
		// The length is tested before the entry is read; a missing or empty entry keeps the
		// phantom's own volume point.
		const Eigen::Vector3d ctPlace = k < volumeAt.size() && volumeAt[k] ? *volumeAt[k] : ctImage;
		// One point goes into each list per turn of the loop, so equal indices keep forming a
		// pair. The index returned by the insertion is the one to select.
		sweepChosen.setSelected(sweepChosen.addImagePoint(image + shift, frame), true);
		ctChosen.setSelected(ctChosen.addImagePoint(ctPlace, ctFrame), true);
	}
	// The block names must be those read above, as the host gets this file in place of the
	// phantom's own landmark file.
	Properties settings("US.SweepPointCorr");
	Properties* chosenBlock = settings.addSubProperties("pointCorrespondences");
	sweepChosen.configuration(chosenBlock->addSubProperties("usPoints"));
	ctChosen.configuration(chosenBlock->addSubProperties("volumePoints"));
	ASSERT_TRUE(PropertiesIO::writeFile(settings, to, &error)) << error;
}

// Covers three outcomes: pairs that are refused and write nothing, one or two pairs that are
// accepted with a warning, and three places that pass silently. Sweep and CT are generated once;
// each case only changes the landmark settings.
TEST(PhantomLandmarks, PairsThatCannotFixTheTurnAreRefusedOrSaySo)
{
	const Talvoren::Test::TemporaryDirectory folder;
	const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "40",
	                                                                                     "--frame-width", "128", "--ct-offset", "20 0 0 0 0 15"});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const ProcessResult imported = phantomLandmarksHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
	                                                     "location=" + (folder / "scan/recording.mha").string(), "-o", (folder / "sweep.tvf").string()});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;
	const auto before = phantomLandmarksLoad<UltrasoundSweep>(folder / "sweep.tvf");
	ASSERT_TRUE(before);
	const Eigen::Matrix4d move = Pose::eulerToMat(std::vector<double>{20, 0, 0, 0, 0, 15});
	// Where each landmark truly lies on the moved CT: the recording's poses are true to the phantom.
	PointsOnImage truthPoints(before.get()), ctPoints(nullptr);
	{
		// This scope ends the settings' life once both point lists are configured. truthPoints is
		// tied to the recorded sweep, so it can also give world positions; ctPoints is only read
		// in image coordinates.
		std::string error;
		const std::unique_ptr<Properties> all = PropertiesIO::readFile(folder / "scan/landmarks.xml", &error);
		ASSERT_TRUE(all) << error;
		truthPoints.configure(all->subProperties("pointCorrespondences")->subProperties("usPoints"));
		ctPoints.configure(all->subProperties("pointCorrespondences")->subProperties("volumePoints"));
	}
	// A volume point 0.05 mm off the line through the volume points of pairs 2 and 3.
	const Eigen::Vector3d v2 = ctPoints.imagePoint(1).first, v3 = ctPoints.imagePoint(2).first;
	// The midpoint of the two, pushed 0.05 mm along a unit vector at right angles to their line,
	// so its distance from the line is exactly that.
	const Eigen::Vector3d nearLine = 0.5 * (v2 + v3) + 0.05 * (v3 - v2).unitOrthogonal();
	// A double click: the second click 0.3 mm (or 1 mm) beside the first.
	const Eigen::Vector3d jitter03(0.3, -0.3, 0), jitter1 = Eigen::Vector3d(1, -1, 0).normalized();
	// Takes a landmark number from 1. The explicit Vector3d evaluates the product before
	// returning; an expression returned by auto would refer to temporaries that are gone.
	const auto truth = [&](int landmark) { return Eigen::Vector3d((move * truthPoints.point(landmark - 1).homogeneous()).head<3>()); };

	struct Case
	{
		const char* what;
		// Landmark numbers in the phantom's file. The messages count positions in this list
		// instead: {2, 2, 3} is reported as pairs 1, 2 and 3.
		std::vector<int> pairs;
		// Whether the host is expected to accept the pairs and write its outputs.
		bool moved;
		std::string says;    // on standard error; empty: no warning
		std::vector<Eigen::Vector3d> sweepShift = {};
		std::vector<std::optional<Eigen::Vector3d>> volumeAt = {};
	};
	// The expected texts are fragments searched for in the output. In the row with the volume
	// points near a line, landmark 1 comes third and takes the place of nearLine, while its sweep
	// point stays put: there the sweep's places are distinct and only the volume's are degenerate.
	const Case cases[] = {
	    {"one place clicked twice", {1, 1, 2}, false,
	     "Landmark pairs 1, 2 and 3 mark only 2 distinct places on the sweep (pairs 1 and 2 mark one place): they leave the sweep's turn undetermined"},
	    {"two places twice each", {3, 4, 3, 4}, false, "Landmark pairs 1, 2, 3 and 4 mark only 2 distinct places on the sweep"},
	    {"double click 0.3 mm apart", {2, 2, 3}, false,
	     "Landmark pairs 1, 2 and 3 mark only 2 distinct places on the sweep (pairs 1 and 2 mark one place)",
	     {Eigen::Vector3d::Zero(), jitter03}, {std::nullopt, v2 + Eigen::Vector3d(0, 0.3, -0.2)}},
	    {"double click 1 mm apart", {2, 2, 3}, false,
	     "Landmark pairs 1, 2 and 3 mark only 2 distinct places on the sweep (pairs 1 and 2 mark one place)",
	     {Eigen::Vector3d::Zero(), jitter1}, {std::nullopt, v2 + Eigen::Vector3d(0, 1, 0)}},
	    {"two double clicks", {2, 2, 3, 3}, false, "Landmark pairs 1, 2, 3 and 4 mark only 2 distinct places on the sweep",
	     {Eigen::Vector3d::Zero(), jitter03, Eigen::Vector3d::Zero(), jitter1}},
	    {"volume points 0.05 mm off a line", {2, 3, 1}, false, "Landmark pairs 1, 2 and 3 lie on one line in the volume",
	     {}, {std::nullopt, std::nullopt, nearLine}},
	    {"one pair", {2}, true, "Only landmark pair 1 is selected: it fixes a translation only"},
	    {"two pairs", {1, 2}, true, "Only landmark pairs 1 and 2 are selected"},
	    {"three places", {1, 2, 3}, true, ""},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const std::filesystem::path settings = folder / "chosen.xml", placedFile = folder / "placed.tvf", ctFile = folder / "ct.tvf";
		// All cases share these file names, so an output left by an earlier one would break the
		// check for a refusal or be taken for this case's result.
		std::filesystem::remove(placedFile);
		std::filesystem::remove(ctFile);
		phantomLandmarksChoose(folder / "scan/landmarks.xml", c.pairs, settings, c.sweepShift, c.volumeAt);
		const ProcessResult placed = phantomLandmarksHost({"run", "US.SweepPointCorr", "--config", settings.string(), (folder / "sweep.tvf").string(),
		                                                   (folder / "scan/ct.mha").string(), "-o", placedFile.string(), "-o", ctFile.string()});
		// Checked for refused and accepted cases alike, before the two part ways.
		if (!c.says.empty())
			EXPECT_NE(placed.err.find(c.says), std::string::npos) << placed.err;
		if (!c.moved)
		{
			EXPECT_NE(placed.exitCode, 0);
			EXPECT_FALSE(std::filesystem::exists(placedFile));
			EXPECT_FALSE(std::filesystem::exists(ctFile));
			// A refused case has no sweep to load, so the checks on its pose are skipped.
			continue;
		}
		ASSERT_EQ(placed.exitCode, 0) << placed.err;
		const auto after = phantomLandmarksLoad<UltrasoundSweep>(placedFile);
		ASSERT_TRUE(after);
		// The chosen landmarks lie where the phantom puts them on the moved CT.
		for (std::size_t i = 0; i < c.pairs.size(); ++i)
		{
			// Uses the unshifted landmark in its own frame, carried to the world by the new pose
			// of that frame. This holds because the accepted cases shift no points.
			const auto [image, frame] = truthPoints.imagePoint(c.pairs[i] - 1);
			const Eigen::Vector3d found = (after->matrix(frame) * image.homogeneous()).head<3>();
			EXPECT_LT((found - truth(c.pairs[i])).norm(), 1e-6) << "landmark " << c.pairs[i];
		}
		// Only three distinct places fix the whole pose, so only there are the corners away from
		// the landmarks compared. Two pairs leave the turn about the line through them open, so
		// that case is judged by its landmarks and its warning alone.
		if (c.says.empty())
		{
			EXPECT_EQ(placed.err.find("WARNING"), std::string::npos) << placed.err;
			const std::vector<Eigen::Vector3d> start = RegistrationTest::phantomRegistrationCorners(*before);
			const std::vector<Eigen::Vector3d> found = RegistrationTest::phantomRegistrationCorners(*after);
			for (std::size_t i = 0; i < start.size(); ++i)
				EXPECT_LT((found[i] - (move * start[i].homogeneous()).head<3>()).norm(), 0.5) << "corner " << i;
		}
		else if (c.pairs.size() == 1)
		{
			// A translation only: the sweep keeps its turn.
			const Eigen::Matrix3d turnAfter = after->matrix(0).topLeftCorner<3, 3>(), turnBefore = before->matrix(0).topLeftCorner<3, 3>();
			EXPECT_TRUE(turnAfter.isApprox(turnBefore, 1e-12));
		}
	}
}
#endif

}    // namespace
}    // namespace Talvoren::US
