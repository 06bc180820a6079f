// The global initialisation on the phantom tool's data, as a new user would
// run it: the CT moved away and brought back by the anatomy registration,
// and the landmark distance read off the bone label map.
#include "sdk/core/Pose.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/MetaImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"
#include "sdk/lib/CsvTable.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tests/us/registration/RegistrationTestSupport.h"
#include "tests/us/registration/SkinSegmentationStandIn.h"
#include "us/registration/UltrasoundRegistrationAlgorithm.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"
#include "us/registration/ProbeDeformationAlgorithm.h"
#include "us/registration/SweepGlobalInitAlgorithm.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <filesystem>

namespace Talvoren::US {
namespace {

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
using Talvoren::Test::ProcessResult;

ProcessResult phantomGlobalInitHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

template <typename T>
std::unique_ptr<T> phantomGlobalInitLoad(const std::filesystem::path& path)
{
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile file(path);
	std::unique_ptr<OwningDataList> loaded = file.load();
	EXPECT_TRUE(loaded) << file.error();
	return loaded ? loaded->extractFirst<T>() : nullptr;
}

TEST(PhantomGlobalInit, TheBoneLabelMapGivesTheSweepPointsDistanceToTheBone)
{
	const Talvoren::Test::TemporaryDirectory folder;
	const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "2",
	                                                                                     "--frame-width", "64", "--ct-offset", "6 -4 3 0 0 5"});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	std::string error;
	auto ct = MetaImage::load(folder / "scan/ct.mha", &error);
	ASSERT_TRUE(ct) << error;
	auto anatomy = phantomGlobalInitLoad<SharedImageSet>(folder / "scan/anatomy.tvf");
	ASSERT_TRUE(anatomy);
	EXPECT_EQ(anatomy->modality(), Data::Label);
	EXPECT_TRUE(anatomy->matrix(0).isApprox(ct->matrix(0)));
	EXPECT_EQ(anatomy->mem(0)->dimensions(), ct->mem(0)->dimensions());

	auto sweep = RegistrationTest::makeSweep(4);
	SweepGlobalInitAlgorithm init(*sweep, *ct, anatomy.get());
	init.compute();
	ASSERT_EQ(init.status(), 0);
	init.setPenaltyEnabled(SweepGlobalInitAlgorithm::LandmarkDistance, true);

	// Points above the bone in phantom coordinates, moved as the CT was.
	const Tools::Phantom::Shape shape;
	const Eigen::Matrix4d phantomToWorld = Pose::eulerToMat(std::vector<double>{6, -4, 3, 0, 0, 5}) * Tools::FreehandRecording::phantomToReference();
	const Eigen::Vector3d normal = Eigen::Vector3d(-shape.boneSlopeAcross, 1.0, -shape.boneSlopeAlong).normalized();
	struct Case
	{
		double x, z, height;
	};
	const Case cases[] = {{0, 0, 5}, {-20, 10, 12}, {25, -15, 20}, {10, 20, 8}, {-30, -20, 15}};
	double truth = 0.0;
	const Eigen::Matrix4d frameFromWorld = sweep->matrix(2).inverse();
	for (const Case& c : cases)
	{
		const double top = shape.boneDepth + shape.boneSlopeAcross * c.x + shape.boneSlopeAlong * c.z;
		const Eigen::Vector3d p(c.x, top - c.height, c.z);
		truth += c.height * normal.y() / double(std::size(cases));    // the plane's distance of a point straight above it
		const Eigen::Vector3d world = (phantomToWorld * p.homogeneous()).head<3>();
		init.sweepPoints()->addImagePoint((frameFromWorld * world.homogeneous()).head<3>(), 2);
	}
	std::vector<double> errors;
	init.evaluateError(errors);
	std::printf("[ global init, anatomy ] landmark distance %.3f mm against %.3f mm\n", errors.at(0), truth);
	EXPECT_NEAR(errors.at(0), truth, 0.5);
}

/// How far each frame's centre lies from where it should, and the largest turn between them.
void phantomGlobalInitFrameErrors(const UltrasoundSweep& found, const UltrasoundSweep& start, const Eigen::Matrix4d& move, double& shift, double& turn)
{
	shift = turn = 0.0;
	for (int f = 0; f < found.size(); ++f)
	{
		const Eigen::Matrix4d truth = move * start.matrix(f);
		shift = std::max(shift, (found.matrix(f).block<3, 1>(0, 3) - truth.block<3, 1>(0, 3)).norm());
		const Eigen::Matrix3d r = found.matrix(f).block<3, 3>(0, 0) * truth.block<3, 3>(0, 0).transpose();
		turn = std::max(turn, Eigen::AngleAxisd(r).angle() * 180.0 / M_PI);
	}
}

TEST(PhantomGlobalInit, TheCommandLineBringsASweepBackOntoACtMovedTwentyMillimetresAndTenDegrees)
{
	const Talvoren::Test::TemporaryDirectory folder;
	// 10 degrees about the world's origin, and a translation that leaves the
	// phantom's centre 20 mm from where it was.
	const std::vector<double> offset = {10.63, -16.41, 12.18, 0, 0, 10};
	const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "40",
	                                                                                     "--frame-width", "128", "--ct-offset", "10.63 -16.41 12.18 0 0 10"});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const ProcessResult imported = phantomGlobalInitHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
	                                                      "location=" + (folder / "scan/recording.mha").string(), "-o", (folder / "sweep.tvf").string()});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;
	std::filesystem::create_directories(folder / "out");
	const ProcessResult placed =
	    phantomGlobalInitHost({"run", "US.SweepGlobalInit", "--set", "usePredMap=true", (folder / "sweep.tvf").string(), (folder / "scan/ct.mha").string(),
	                           "-o", (folder / "out/sweep.tvf").string(), "-o", (folder / "out/ct.tvf").string()});
	ASSERT_EQ(placed.exitCode, 0) << placed.err;
	const auto before = phantomGlobalInitLoad<UltrasoundSweep>(folder / "sweep.tvf");
	const auto after = phantomGlobalInitLoad<UltrasoundSweep>(folder / "out/sweep.tvf");
	ASSERT_TRUE(before && after);
	const Eigen::Matrix4d move = Pose::eulerToMat(offset);
	double startShift = 0.0, startTurn = 0.0, shift = 0.0, turn = 0.0;
	phantomGlobalInitFrameErrors(*before, *before, move, startShift, startTurn);
	phantomGlobalInitFrameErrors(*after, *before, move, shift, turn);
	std::printf("[ global init, command line ] frames started up to %.1f mm and %.1f degrees off and ended %.2f mm and %.2f degrees off\n",
	            startShift, startTurn, shift, turn);
	// The CT's surfaces were bands two to four voxels deep: the echoes lay
	// anywhere inside at no cost, and the sweep slid along the bone's gentle
	// slope (worst frames 3.11, 1.64 and 1.14 mm on the recordings of seeds
	// 2024, 7 and 99). Then the anatomy cost's own best pose lay 4 to 7 mm
	// and 5 to 9 degrees off, turned about depth: the skin's echoes matched
	// to the CT's border against the air a millimetre above them, the
	// fascia's and the bone's echoes read 0.4 mm apart against their
	// borders, and the distance map's reads between voxel centres; this
	// recording ended 3.02 mm and 3.47 degrees off. Without them every frame
	// ends within 0.67-0.93, 0.74-0.99 and 0.92 mm (1.07-1.83, 0.28-0.51 and
	// 0.63 degrees) over the draws of BM_GlobalInitNudged.
	EXPECT_LT(shift, 3.0);
	EXPECT_LT(turn, 3.0);

	// The fine registration's local rigid pass on what the initialisation
	// wrote, as the guide runs it: it moves the CT.
	const ProcessResult fine = phantomGlobalInitHost({"run", "US.UltrasoundRegistration", "--set", "transformationMode=2", (folder / "out/sweep.tvf").string(),
	                                                  (folder / "out/ct.tvf").string(), "-o", (folder / "out/sweep-fine.tvf").string(), "-o",
	                                                  (folder / "out/ct-fine.tvf").string()});
	ASSERT_EQ(fine.exitCode, 0) << fine.err;
	const auto fineSweep = phantomGlobalInitLoad<UltrasoundSweep>(folder / "out/sweep-fine.tvf");
	const auto fineCt = phantomGlobalInitLoad<SharedImageSet>(folder / "out/ct-fine.tvf");
	std::string error;
	const auto ct = MetaImage::load(folder / "scan/ct.mha", &error);
	ASSERT_TRUE(fineSweep && fineCt && ct) << error;
	const Eigen::Matrix4d ctTruth = move.inverse() * ct->matrix(0);
	const RegistrationTest::PhantomRegistrationError e = RegistrationTest::phantomRegistrationError(
	    *fineSweep, before->matrix(0), *fineCt, ctTruth, RegistrationTest::phantomRegistrationCorners(*before));
	const double worst = RegistrationTest::phantomRegistrationWorstFrame(*fineSweep, before->matrix(0), e.error);
	std::printf("[ global init, then local rigid ] worst frame centre %.2f mm, turned %.2f degrees\n", worst, e.degrees);
	// One run is one draw: the anatomy registration stops on its cost's
	// kink wherever rounding leaves it, and with the CT moved by a nanometre
	// the pass once ended 1.77 mm off, on a lesser optimum of LC2 beside its
	// best. Confirmed about its end, every draw ends on LC2's best optimum
	// nearby: 0.58-0.76 mm on this recording, 0.47-0.74 and 0.62-0.73 mm on
	// those of seeds 7 and 99, with the CT's voxels holding the mean of
	// what they cover.
	EXPECT_LT(worst, 1.0);
}

using PhantomGlobalInitGl = RegistrationTest::RegistrationGlTest;

TEST_F(PhantomGlobalInitGl, TheSkinPenaltyLeavesTheRecordedPoseAloneAndPunishesASweepPushedUnderTheSkin)
{
	const Talvoren::Test::TemporaryDirectory folder;
	const ProcessResult made =
	    Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", (folder / "scan").string(), "--frames", "20", "--frame-width", "64"});
	ASSERT_EQ(made.exitCode, 0) << made.err;
	const ProcessResult imported = phantomGlobalInitHost({"run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
	                                                      "location=" + (folder / "scan/recording.mha").string(), "-o", (folder / "sweep.tvf").string()});
	ASSERT_EQ(imported.exitCode, 0) << imported.err;
	auto sweep = phantomGlobalInitLoad<UltrasoundSweep>(folder / "sweep.tvf");
	auto skin = phantomGlobalInitLoad<SharedImageSet>(folder / "scan/skin.tvf");
	std::string error;
	auto ct = MetaImage::load(folder / "scan/ct.mha", &error);
	ASSERT_TRUE(sweep && skin && ct) << error;
	ProbeDeformationAlgorithm probe(*ct, sweep.get(), skin.get());
	probe.compute();
	ASSERT_EQ(probe.status(), 0);
	SweepGlobalInitAlgorithm init(*sweep, *ct);
	init.setProbeDeformationAlgorithm(&probe);
	init.setPenaltyRange(SweepGlobalInitAlgorithm::SkinDistance, 2.0);

	// The convex probe rests on the skin at its recorded poses (its tip a
	// fraction of a millimetre in, as the phantom presses it).
	const Eigen::Vector3d beam = sweep->matrix(sweep->size() / 2).block<3, 1>(0, 1).normalized();
	const Eigen::Matrix4d recorded = sweep->matrixToWorld();
	struct Case
	{
		const char* name;
		double push;          // mm along the beam, into the body
		double distance;      // the skin distance expected
		double tolerance;
		double lowestFactor, highestFactor;
	};
	const Case cases[] = {
	    {"the recorded pose", 0.0, 0.0, 1.0, 1.0, 1.0},
	    {"pushed 8 mm under the skin", 8.0, 8.0, 1.0, 0.0, 0.5},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Eigen::Matrix4d push = Eigen::Matrix4d::Identity();
		push.block<3, 1>(0, 3) = c.push * beam;
		sweep->setMatrixToWorld(push * recorded);
		std::vector<double> errors;
		init.evaluateError(errors);
		const double factor = init.penalize(1.0, errors);
		std::printf("[ global init, skin ] %s: skin distance %.2f mm, factor %.4f\n", c.name, errors.at(2), factor);
		EXPECT_NEAR(errors.at(2), c.distance, c.tolerance);
		EXPECT_GE(factor, c.lowestFactor);
		EXPECT_LE(factor, c.highestFactor);
	}
	sweep->setMatrixToWorld(recorded);
}

#endif

// The registration's own initialisation from prediction maps, then its local
// rigid pass at 1 mm, on the CT moved as the guide moves it (20 mm, 10°).
// The skin step calls the other plug-in's skin segmentation; the stand-in
// gives the body the phantom knows, the label map the phantom tool writes.
TEST_F(PhantomGlobalInitGl, ThePredictionMapStartAndTheLocalRigidPassBringACtMovedTwentyMillimetresAndTenDegreesBack)
{
	Tools::FreehandRecording::Settings settings;
	settings.frames = 40;
	settings.frameWidth = 128;
	const Tools::FreehandRecording recording(settings);
	const Eigen::Matrix4d move = Pose::eulerToMat(std::vector<double>{10.63, -16.41, 12.18, 0, 0, 10});
	RegistrationTest::SkinSegmentationRegistration skin;
	RegistrationTest::SkinSegmentationStandIn::segment = [&](const SharedImageSet& volume) {
		auto body = recording.phantom().rasteriseBody(1.0, move * Tools::FreehandRecording::phantomToReference());
		EXPECT_EQ(body->mem(0)->dimensions(), volume.mem(0)->dimensions());
		return body;
	};
	auto sweep = RegistrationTest::phantomRegistrationSweep(recording);
	const std::vector<Eigen::Vector3d> corners = RegistrationTest::phantomRegistrationCorners(*sweep);
	const Eigen::Matrix4d sweepStart = sweep->matrix(0);
	RegistrationTest::PhantomMovedCt moved = RegistrationTest::phantomCtMovedInWorld(recording, move);
	const Talvoren::Test::TemporaryDirectory folder;
	UltrasoundRegistrationAlgorithm registration(*sweep, *moved.ct, nullptr);
	registration.setMode(Flags<UltrasoundRegistrationAlgorithm::RegistrationMode>(UltrasoundRegistrationAlgorithm::LocalRigid));
	registration.setTargetVolumeSpacing(1.0);
	registration.p_initializationMode.setValue(UltrasoundRegistrationAlgorithm::PredictionMaps);
	registration.setResultFilename((folder / "result.csv").string());
	registration.compute();
	ASSERT_EQ(registration.status(), Algorithm::Success);
	ASSERT_EQ(RegistrationTest::SkinSegmentationStandIn::runs, 1);
	ASSERT_NE(registration.globalInitAlgorithm(), nullptr);
	EXPECT_EQ(registration.globalInitAlgorithm()->status(), Algorithm::Success);

	const RegistrationTest::PhantomRegistrationError e =
	    RegistrationTest::phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
	const double worst = RegistrationTest::phantomRegistrationWorstFrame(*sweep, sweepStart, e.error);
	const CsvTable table = CsvTable::read(folder / "result.csv");
	const double initMm = table.number(0, table.requireColumn("Inter-RelTrans")), initDeg = table.number(0, table.requireColumn("Inter-RelRot"));
	std::printf("[ prediction maps + local rigid ] %.2f mm mean at the fan corners, worst frame centre %.2f mm, %.2f degrees; the start moved the CT "
	            "%.2f mm and %.2f degrees\n",
	            e.mean, worst, e.degrees, initMm, initDeg);
	// The start's move, as the table gives it: most of the way back (the CT
	// was 20 mm and 10 degrees off by the same measure).
	EXPECT_GT(initMm, 15.0);
	EXPECT_GT(initDeg, 5.0);
	// Every frame's centre ends within 0.42, 0.39 and 0.51 mm on the
	// recordings of seeds 2024, 7 and 99, turned 0.70, 0.36 and 0.60
	// degrees: where the same pass started at the truth ends. (On a CT
	// sampled at points, seed 2024 ended turned 1.31 degrees, where LC2 was
	// higher than near the truth, and seed 99 1.68 degrees, on a lesser
	// optimum the pass did not leave.)
	EXPECT_LT(worst, 1.0);
	EXPECT_LT(e.mean, 1.0);
	EXPECT_LT(e.degrees, 1.0);
}

}    // namespace
}    // namespace Talvoren::US
