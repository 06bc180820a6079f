// The recordings made for calibration work: straight and pivoting passes, a
// chosen true calibration and a tracked needle whose tip lies on the frames.
#include "tests/support/TestSupport.h"
#include "tests/tools/ImportedRecording.h"
#include "tools/phantom/FreehandRecording.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PointsOnImage.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/host/HostProcess.h"
#include "us/calibration/UltrasoundCalibrationInit.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include <cstdio>

#include <gtest/gtest.h>

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <numbers>

using namespace Talvoren;
using namespace Talvoren::Tools;

namespace {

double degrees(const Eigen::Matrix3d& rotation)
{
	return Eigen::AngleAxisd(rotation).angle() * 180.0 / std::numbers::pi;
}

}    // namespace

// Each path seen from the first frame's face: where the face's centre goes
// and how far the probe turns on the way.
TEST(CalibrationRecording, EachPathMovesTheProbeAsNamed)
{
	using Path = HandheldTrajectory::Path;
	struct Case
	{
		const char* name;
		Path path;
		double tilt;
		double pivotDirection;
		Eigen::Vector3d travel;       // unit direction of the face's travel, first frame's face axes; zero: it stays
		double minimumTurn, maximumTurn;    // degrees between any frame and the first
		Eigen::Vector3d turnAxis;     // of the last frame against the first; zero: not checked
	};
	const double s = std::sin(60.0 * std::numbers::pi / 180.0), c = std::cos(60.0 * std::numbers::pi / 180.0);
	const Case cases[] = {
	    {"along, steady", Path::Along, 0.0, 0.0, Eigen::Vector3d::UnitZ(), 0.0, 0.1, Eigen::Vector3d::Zero()},
	    {"side, steady", Path::Side, 0.0, 0.0, Eigen::Vector3d::UnitX(), 0.0, 0.1, Eigen::Vector3d::Zero()},
	    // Turned about the beam, the image plane faces the way it moves, as along.
	    {"across, steady", Path::Across, 0.0, 0.0, Eigen::Vector3d::UnitZ(), 0.0, 0.1, Eigen::Vector3d::Zero()},
	    {"along, as the hand goes", Path::Along, HandheldTrajectory::defaultTilt, 0.0, Eigen::Vector3d::Zero(), 2.0, 10.0,
	     Eigen::Vector3d::Zero()},
	    {"pivot in the image plane", Path::Pivot, 0.0, 0.0, Eigen::Vector3d::Zero(), 39.0, 40.5, Eigen::Vector3d::UnitZ()},
	    {"pivot at 60 degrees", Path::Pivot, 0.0, 60.0, Eigen::Vector3d::Zero(), 39.0, 40.5, Eigen::Vector3d(-s, 0.0, c)},
	};
	for (const Case& k : cases)
	{
		SCOPED_TRACE(k.name);
		FreehandRecording::Settings settings;
		settings.frames = 30;
		settings.motion = {k.path, k.tilt, k.pivotDirection};
		const FreehandRecording recording(settings);
		const ConvexProbe& probe = recording.probe();
		const Eigen::Matrix4d faceToImage = probe.imageToFace().inverse();
		const Eigen::Matrix4d firstFace = recording.imageToWorld(0) * faceToImage;
		double turn = 0.0;
		Eigen::Matrix4d lastFace = firstFace;
		for (int f = 1; f < recording.frames(); ++f)
		{
			lastFace = recording.imageToWorld(f) * faceToImage;
			turn = std::max(turn, degrees(firstFace.block<3, 3>(0, 0).transpose() * lastFace.block<3, 3>(0, 0)));
		}
		EXPECT_GE(turn, k.minimumTurn);
		EXPECT_LE(turn, k.maximumTurn);
		const Eigen::Vector3d moved = (firstFace.inverse() * lastFace).block<3, 1>(0, 3);
		if (k.travel.isZero())
		{
			if (k.path == Path::Pivot)
			{
				EXPECT_LT(moved.norm(), 0.2) << moved.transpose();
			}
		}
		else
		{
			EXPECT_GT(moved.norm(), 40.0);
			EXPECT_LT(std::acos(std::min(1.0, moved.normalized().dot(k.travel))) * 180.0 / std::numbers::pi, 0.3) << moved.transpose();
		}
		if (!k.turnAxis.isZero())
		{
			const Eigen::AngleAxisd relative(Eigen::Matrix3d(firstFace.block<3, 3>(0, 0).transpose() * lastFace.block<3, 3>(0, 0)));
			EXPECT_GT(std::abs(relative.axis().dot(k.turnAxis)), 0.999) << relative.axis().transpose();
		}
	}
}

// A needle recording imported as a user imports it: the probe's poses carry
// the chosen calibration, the needle is the second stream, and its tip sits
// on the frame where the marked points say.
TEST(CalibrationRecording, TheNeedleTipLiesOnTheFrameWhereItsPointIsMarked)
{
	Talvoren::Test::TemporaryDirectory folder;
	FreehandRecording::Settings settings;
	settings.frames = 8;
	settings.needle = true;
	settings.calibration = {3.5, -48.0, 12.0, 75.0, -4.0, 165.0};
	const FreehandRecording recording(settings);
	std::vector<double> written;
	ASSERT_TRUE(recording.importSettings().param("calibration", written));
	EXPECT_EQ(written, settings.calibration);

	std::string error;
	const auto sweep = Talvoren::Test::importRecording(recording, folder / "needle.mha", &error);
	ASSERT_TRUE(sweep) << error;
	ASSERT_EQ(sweep->numTracking(), 2);
	const TrackingSequence* needle = sweep->tracking(sweep->trackingUsed() == 0 ? 1 : 0);
	ASSERT_TRUE(needle);
	ASSERT_EQ(needle->size(), 8);

	PointsOnImage points(nullptr);
	const Properties marked = recording.needlePoints();
	ASSERT_TRUE(marked.subProperties("PointsOnImage"));
	points.configure(marked.subProperties("PointsOnImage"));
	ASSERT_EQ(points.size(), 8);
	const auto poses = FreehandRecording::readFramePoses(folder / "needle.mha", &error, recording.calibration());
	ASSERT_TRUE(poses) << error;
	for (int f = 0; f < 8; ++f)
	{
		SCOPED_TRACE(f);
		EXPECT_LT((sweep->matrix(f) - recording.imageToWorld(f)).norm(), 1e-9);
		EXPECT_LT(((*poses)[static_cast<std::size_t>(f)] - recording.imageToWorld(f)).norm(), 1e-9);
		const auto [position, frame] = points.imagePoint(f);
		EXPECT_EQ(frame, f);
		EXPECT_TRUE(recording.probe().insideFan(position, 1.0)) << position.transpose();
		EXPECT_EQ(position.z(), 0.0);
		const Eigen::Vector3d tip = (sweep->matrix(f).inverse() * needle->rawMatrix(f)).block<3, 1>(0, 3);
		EXPECT_LT((tip - position).norm(), 1e-9) << tip.transpose() << " / " << position.transpose();
	}
}

// The user's road: the tool's needle recording imported with its own
// settings (the probe's calibration on the probe's stream only), then
// calibrated from the tool's marked tips; beside a reference marker too,
// which is no needle although it is a tool the probe is not.
TEST(CalibrationRecording, TheNeedleRecordingCalibratesTheProbeFromTheCommandLine)
{
	Talvoren::Test::TemporaryDirectory folder;
	const std::string calibration = "5,-55,12,85,3,-170";
	const auto run = [&](const std::filesystem::path& program, const std::vector<std::string>& arguments) {
		const auto r = Talvoren::Test::runProcess(program, arguments);
		EXPECT_EQ(r.exitCode, 0) << r.err;
		return r;
	};
	TalvorenFile::addPlugin(std::make_unique<US::SweepTalvorenFilePlugin>());
	struct Case
	{
		const char* name;
		std::vector<std::string> tools;    // options of the recording
		std::vector<std::string> import;   // extra settings of the import
	};
	const Case cases[] = {
		{"imported with its own settings", {}, {}},
		{"imported without a calibration", {}, {"--set", "calibration=0 0 0 0 0 0"}},
		{"probe, reference and needle", {"--needle-beside-reference"}, {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::string needle = (folder / c.name).string();
		std::vector<std::string> generate{"generate", needle, "--frames", "20", "--needle", "--calibration", calibration};
		generate.insert(generate.end(), c.tools.begin(), c.tools.end());
		ASSERT_EQ(run(TALVOREN_PHANTOM_EXECUTABLE, generate).exitCode, 0);
		std::vector<std::string> import{"run", "US.FreehandUSFileIo", "--config", needle + "/import.xml", "--set", "location=" + needle + "/recording.mha",
		                                "-o", needle + "/rec.tvf"};
		import.insert(import.end(), c.import.begin(), c.import.end());
		ASSERT_EQ(run(TALVOREN_HOST_EXECUTABLE, import).exitCode, 0);
		const auto calibrated = run(TALVOREN_HOST_EXECUTABLE, {"run", "US.NeedleSweepCalibration", "--config", needle + "/needle-points.xml",
		                                                        needle + "/rec.tvf", "-o", needle + "/cal.tvf"});
		ASSERT_EQ(calibrated.exitCode, 0);
		EXPECT_EQ(calibrated.err.find("flipped"), std::string::npos) << calibrated.err;

		TalvorenFile file(needle + "/cal.tvf");
		auto loaded = file.load();
		ASSERT_TRUE(loaded) << file.error();
		const auto sweep = loaded->extractFirst<US::UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		const Eigen::Matrix4d found = sweep->tracking(-1)->calibration();
		const Eigen::Matrix4d truth = Pose::eulerToMat(std::vector<double>{5, -55, 12, 85, 3, -170});
		const ConvexProbe probe;
		const double angle = probe.openingAngle() * std::numbers::pi / 180.0;
		for (const double r : {probe.shortRadius(), probe.longRadius()})
			for (const double side : {-1.0, 1.0})
			{
				const Eigen::Vector3d corner = probe.apex() + r * Eigen::Vector3d(side * std::sin(angle), std::cos(angle), 0.0);
				EXPECT_LT(((found - truth) * corner.homogeneous()).norm(), 1e-6) << "corner " << corner.transpose();
			}
	}
}

// A first calibration from the tool's straight passes at --tilt 0 and three
// pivots: the true calibration moved to the centre of the probe's face.
TEST(CalibrationRecording, StraightAndPivotingPassesGiveTheCalibrationAtTheFaceCentre)
{
	using Path = HandheldTrajectory::Path;
	const auto sensorPoses = [](Path path, double direction) {
		FreehandRecording::Settings settings;
		settings.frames = 40;
		settings.motion = {path, 0.0, direction};
		const FreehandRecording recording(settings);
		auto sequence = std::make_unique<TrackingSequence>();
		for (int f = 0; f < recording.frames(); ++f)
			sequence->add(recording.imageToWorld(f) * recording.calibration().inverse());
		return sequence;
	};
	US::UltrasoundCalibrationInit init;
	ASSERT_TRUE(init.computeForwardSweep(*sensorPoses(Path::Along, 0.0)));
	ASSERT_TRUE(init.computeSideSweep(*sensorPoses(Path::Side, 0.0)));
	ASSERT_TRUE(init.computeSphereSweep(*sensorPoses(Path::Pivot, 0.0), *sensorPoses(Path::Pivot, 120.0), *sensorPoses(Path::Pivot, 240.0)));

	const FreehandRecording recording(FreehandRecording::Settings{});
	const Eigen::Matrix4d expected = recording.calibration() * recording.probe().imageToFace().inverse();
	const Eigen::Matrix4d m = init.matrix();
	const double turn = degrees(m.block<3, 3>(0, 0).transpose() * expected.block<3, 3>(0, 0));
	const double shift = (m.block<3, 1>(0, 3) - expected.block<3, 1>(0, 3)).norm();
	EXPECT_LT(turn, 0.5);
	EXPECT_LT(shift, 0.5);
	std::printf("first calibration from displacement sweeps: %.4f degrees, %.4f mm from the truth\n", turn, shift);
}
