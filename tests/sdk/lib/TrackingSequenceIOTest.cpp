/*
 * Checks that tracking sequences survive the trip to text files and back, and that malformed input
 * is refused with a useful message. Most round trips start from one sample sequence, which is
 * saved into a temporary directory, loaded into a fresh sequence and compared. Other tests write
 * the text by hand to control the exact lines, including pose tables whose columns are picked by
 * name. Failed loads are also checked for leaving the target sequence as it was.
 */
#include "sdk/lib/TrackingSequenceIO.h"

#include "sdk/core/Pose.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestSupport.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;

namespace {

// Fills the fields the format has to carry: tracker ID, poses, times, qualities, registration,
// calibration and temporal offset. Values such as -3/7 and 1/3 have no finite decimal form, so
// writing too few digits can show up in the comparison. Sample 3, for example, lies at x = 3.75, z
// = 103 with time 0.300000001 and quality 0.75.
TrackingSequence sampleSequence()
{
	TrackingSequence s("probe");
	s.setTrackerID(TrackerID("0", "robot", "probe"));
	for (int i = 0; i < 4; ++i)
		s.add(Pose::eulerToMat(Eigen::Vector3d(i * 1.25, -3.0 / 7.0, 100.0 + i), Eigen::Vector3d(10.0 * i, 1.0 / 3.0, -45.0)), 0.1 * i + 1e-9, 0.25 * i);
	s.setRegistration(Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(0, 90, 0)));
	s.setCalibration(Pose::eulerToMat(Eigen::Vector3d(0.5, 0, 0), Eigen::Vector3d(0, 0, 33)));
	s.setTemporalOffset(-0.04);
	return s;
}

}    // namespace

TEST(TrackingSequenceIO, SavedFileReadsBackEqual)
{
	Talvoren::Test::TemporaryDirectory dir;
	const TrackingSequence original = sampleSequence();
	const std::string path = (dir / "Tracking1-probe.txt").string();
	std::string error;
	ASSERT_TRUE(TrackingSequenceIO::save(original, path, &error)) << error;
	TrackingSequence loaded;
	ASSERT_TRUE(TrackingSequenceIO::load(loaded, path, &error)) << error;
	EXPECT_TRUE(loaded.equals(original));

	// Untimed samples stay untimed; appending adds rows of the same columns.
	TrackingSequence plain;
	plain.add(Eigen::Matrix4d::Identity());
	ASSERT_TRUE(TrackingSequenceIO::save(plain, (dir / "plain.txt").string(), &error));
	// The last flag appends instead of overwriting, so the file now holds the identity row twice.
	ASSERT_TRUE(TrackingSequenceIO::save(plain, (dir / "plain.txt").string(), false, false, false, 1.0, false, false, false, true, &error)) << error;
	TrackingSequence twice;
	ASSERT_TRUE(TrackingSequenceIO::load(twice, (dir / "plain.txt").string(), &error)) << error;
	EXPECT_EQ(twice.size(), 2);
	EXPECT_FALSE(twice.hasTimestamps());
	// The samples of the original are timed while the file holds untimed rows, so appending them
	// must fail.
	EXPECT_FALSE(TrackingSequenceIO::save(original, (dir / "plain.txt").string(), false, false, false, 1.0, false, false, false, true, &error));
}

TEST(TrackingSequenceIO, WriterOptionsChangeWhatIsWritten)
{
	Talvoren::Test::TemporaryDirectory dir;
	const TrackingSequence original = sampleSequence();
	const std::string path = (dir / "world.txt").string();
	std::string error;
	ASSERT_TRUE(TrackingSequenceIO::save(original, path, true, true, false, 1000.0, true, false, true, false, &error)) << error;
	TrackingSequence loaded;
	ASSERT_TRUE(TrackingSequenceIO::load(loaded, path, &error)) << error;
	ASSERT_EQ(loaded.size(), 4);
	// The file was written with the registration already multiplied into the poses. It must
	// therefore load as identity, or matrix() would apply it a second time.
	EXPECT_TRUE(loaded.registration().isIdentity());
	// Times are scaled by 1000: 0.300000001 becomes 300.000001, within the tolerance. The temporal
	// offset of -0.04 is not mixed in, which would give about 260.
	EXPECT_NEAR(loaded.timestamp(3), 300.0, 1e-5);
	// The sample had quality 0.75; reading 1.0 shows that quality was left out of the file and
	// that the loader fills in 1.0.
	EXPECT_EQ(loaded.quality(3), 1.0);
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(loaded.matrix(i).isApprox(original.matrix(i), 1e-12)) << i;

	ASSERT_TRUE(TrackingSequenceIO::save(original, path, false, false, true, 1.0, false, true, false, false, &error));
	TrackingSequence relative;
	ASSERT_TRUE(TrackingSequenceIO::load(relative, path, &error));
	EXPECT_FALSE(relative.hasTimestamps());
	EXPECT_TRUE(relative.rawMatrix(0).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
	// Poses are stored relative to the first one, as inverse(raw 0) * raw i, so multiplying by raw
	// 0 from the left restores the original.
	EXPECT_TRUE((original.rawMatrix(0) * relative.rawMatrix(2)).isApprox(original.rawMatrix(2), 1e-12));
}

TEST(TrackingSequenceIO, BrokenTrackingFilesAreRefusedWhole)
{
	Talvoren::Test::TemporaryDirectory dir;
	const std::string header = "# Talvoren tracking 1\n# columns: timestamp x y z qw qx qy qz\n";
	struct Case
	{
		std::string text;
		std::string message;
	};
	const std::vector<Case> cases = {
		{"1 2 3\n", "is not a tracking file"},
		{header + "0 1 2 3 1 0 0 0\n1 1 2 3 1 0\n", "Line 4 of"},                        // truncated
		{header + "0 1 2 3 1 0 0 0\n1 1 2 x 1 0 0 0\n", "\"x\" in column z is not a number"},
		{header + "0 1 2 3 0 0 0 0\n", "quaternion of zero length"},
		{"# Talvoren tracking 1\n1 2 3\n", "before the \"# columns:\" line"},
	};
	for (const Case& c : cases)
	{
		// The temporary stream closes at the end of this statement, so the text is on disk before
		// load() opens the file. Opening it again truncates what the previous case wrote.
		std::ofstream(dir / "t.txt") << c.text;
		TrackingSequence s;
		// One sample is put in beforehand: if it is still alone after the failure, load() kept
		// neither the good rows before the error nor emptied the target.
		s.add(Eigen::Matrix4d::Identity());
		std::string error;
		EXPECT_FALSE(TrackingSequenceIO::load(s, (dir / "t.txt").string(), &error)) << c.text;
		EXPECT_NE(error.find(c.message), std::string::npos) << error;
		EXPECT_EQ(s.size(), 1);
	}
	std::string error;
	TrackingSequence s;
	EXPECT_FALSE(TrackingSequenceIO::load(s, (dir / "missing.txt").string(), &error));
	EXPECT_NE(error.find("does not exist"), std::string::npos);
}

TEST(TrackingSequenceIO, QuaternionsAreNormalisedAndZeroIsRefused)
{
	// The scalar part w comes first. Length 2 is scaled to 1, which gives no rotation.
	const auto identity = TrackingSequenceIO::poseFromQuaternion({1, 2, 3}, 2, 0, 0, 0);
	ASSERT_TRUE(identity);
	// The extra parentheses keep the comma in block<3, 3> from splitting the macro argument.
	EXPECT_TRUE((identity->block<3, 3>(0, 0).isIdentity()));
	EXPECT_EQ(identity->col(3), Eigen::Vector4d(1, 2, 3, 1));
	const auto flip = TrackingSequenceIO::poseFromQuaternion({0, 0, 0}, 0, 3, 0, 0);    // 180 degrees about x
	ASSERT_TRUE(flip);
	const Eigen::Matrix3d turned = Eigen::Vector3d(1, -1, -1).asDiagonal();
	EXPECT_TRUE((flip->block<3, 3>(0, 0).isApprox(turned)));
	EXPECT_FALSE(TrackingSequenceIO::poseFromQuaternion({0, 0, 0}, 0, 0, 0, 0));
	// NaN compares unequal to zero, so a test for zero length alone would let it through.
	EXPECT_FALSE(TrackingSequenceIO::poseFromQuaternion({0, 0, 0}, NAN, 0, 0, 0));
}

TEST(TrackingSequenceIO, PoseTablesAreReadByColumnName)
{
	Talvoren::Test::TemporaryDirectory dir;
	// A robot log: metres and rotation vectors in radians, extra columns, columns in any order.
	std::ofstream(dir / "robot.csv") << "pc_timestamp;actual_TCP_pose_rz;actual_TCP_pose_x;actual_TCP_pose_y;actual_TCP_pose_z;actual_TCP_pose_rx;actual_TCP_pose_ry;other\n"
									 << "10.5;0;0.1;0.2;0.3;0;0;x\n"
									 << "10.6;1.5707963267948966;0.1;0.2;0.35;0;0;y\n";
	const std::vector<std::string> columns{"actual_TCP_pose_x", "actual_TCP_pose_y", "actual_TCP_pose_z", "actual_TCP_pose_rx", "actual_TCP_pose_ry", "actual_TCP_pose_rz"};
	TrackingSequence robot;
	std::string error;
	// The factor 1000 turns metres into millimetres, so x = 0.1 becomes 100, but leaves the
	// timestamps alone. The last flag selects rotation vectors: 1.5707963 about z is 90 degrees.
	// The text in column "other" does no harm because that column is not requested.
	ASSERT_TRUE(TrackingSequenceIO::load(robot, (dir / "robot.csv").string(), columns, "pc_timestamp", "", 0, false, 1000.0, true, &error)) << error;
	ASSERT_EQ(robot.size(), 2);
	EXPECT_EQ(robot.timestamps(), (std::vector<double>{10.5, 10.6}));
	EXPECT_TRUE(robot.rawMatrix(0).isApprox(Pose::eulerToMat(Eigen::Vector3d(100, 200, 300), Eigen::Vector3d(0, 0, 0))));
	EXPECT_TRUE(robot.rawMatrix(1).isApprox(Pose::eulerToMat(Eigen::Vector3d(100, 200, 350), Eigen::Vector3d(0, 0, 90))));

	// Euler angles in degrees after two lines of preamble.
	std::ofstream(dir / "euler.csv") << "exported\n\nx,y,z,a,b,c\n1,2,3,10,20,30\n";
	TrackingSequence euler;
	// The 2 skips the preamble, and the blank line counts as one of the two.
	ASSERT_TRUE(TrackingSequenceIO::load(euler, (dir / "euler.csv").string(), {"x", "y", "z", "a", "b", "c"}, "", ",", 2, true, 1.0, false, &error)) << error;
	ASSERT_EQ(euler.size(), 1);
	EXPECT_FALSE(euler.hasTimestamps());
	EXPECT_TRUE(euler.rawMatrix(0).isApprox(Pose::eulerToMat(Eigen::Vector3d(1, 2, 3), Eigen::Vector3d(10, 20, 30))));

	std::ofstream(dir / "bad.csv") << "pc_timestamp,actual_TCP_pose_x,actual_TCP_pose_y,actual_TCP_pose_z,actual_TCP_pose_rx,actual_TCP_pose_ry,actual_TCP_pose_rz\n"
								   << "1,0,0,0,0,0,0\n2,0,0,zero,0,0,0\n";
	TrackingSequence bad;
	EXPECT_FALSE(TrackingSequenceIO::load(bad, (dir / "bad.csv").string(), columns, "pc_timestamp", "", 0, false, 1000.0, true, &error));
	EXPECT_NE(error.find("Line 3 of"), std::string::npos) << error;
	EXPECT_TRUE(bad.empty());
	EXPECT_FALSE(TrackingSequenceIO::load(bad, (dir / "euler.csv").string(), columns, "pc_timestamp", "", 0, false, 1000.0, true, &error));
	EXPECT_NE(error.find("has no column"), std::string::npos) << error;
}
