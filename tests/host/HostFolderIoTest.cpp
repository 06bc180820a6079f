/*
 * Builds a tiny recording folder on disk, runs the host's import on it and searches the text that
 * `info` prints for the values written, then removes one input file and expects the import to
 * fail.
 */
#include "sdk/lib/VideoCapture.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren;
using namespace Talvoren::Test;

// A user imports a robot recording folder from the command line and gets a
// native data file with the frames, their times, the robot's poses and the fan.
TEST(HostFolderIo, RecordingFolderImportsFromTheCommandLine)
{
	TemporaryDirectory dir;
	const auto folder = dir / "scan";
	std::filesystem::create_directories(folder);
	{
		// The inner block destroys the writer before the import opens data.avi.
		FFmpegHelper::VideoWriter writer((folder / "data.avi").string(), 32, 24);
		ASSERT_TRUE(writer.isOpen()) << writer.error();
		std::vector<std::uint8_t> pixels(32 * 24);
		for (int f = 0; f < 4; ++f)
		{
			// Flat grey frames of 0, 40, 80 and 120, all within a byte.
			std::fill(pixels.begin(), pixels.end(), std::uint8_t(40 * f));
			ASSERT_TRUE(writer.write(pixels.data()));
		}
	}
	// One row per frame; the last time, 0.3, is the "last" looked for below. The temporary stream
	// closes at the end of the statement, so the import finds the whole file.
	std::ofstream(folder / "timestamps.csv") << "1,0.0\n2,0.1\n3,0.2\n4,0.3\n";
	// Only two poses, at the times of the first and last frames, hence "samples": 2 beside
	// "frames": 4.
	std::ofstream(folder / "pose.csv") << "pc_timestamp,actual_TCP_pose_x,actual_TCP_pose_y,actual_TCP_pose_z,actual_TCP_pose_rx,actual_TCP_pose_ry,actual_TCP_pose_rz\n"
									   << "0.0,0,0,0,0,0,0\n0.3,0,0.003,0,0,0,0\n";
	std::ofstream(folder / "scan_geometry.txt") << "StartLineAngle=-0.5\nStopDepthAngle=0.5\nStartDepth=0\nStopDepth=0.04\nStartLineX=-0.01\nStopLineX=0.01\n";

	const std::string output = (dir / "scan.tvf").string();
	ProcessResult r = runHost({"run", "US.FreehandUSFolderIo", "--set", "location=" + folder.string(), "-o", output});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	r = runHost({"info", output});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	for (const char* expected : {"\"name\": \"scan\"", "\"type\": \"UltrasoundSweep\"", "\"modality\": \"ultrasound\"", "\"frames\": 4", "\"size\": [32, 24, 1]", "\"last\": 0.3",
								 "\"useTimestamps\": true", "\"samples\": 2", "FrameGeometryConvex"})
		EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;

	// A folder without its scan geometry is refused with a reason.
	std::filesystem::remove(folder / "scan_geometry.txt");
	// A fresh output name, because scan.tvf already exists from the first import.
	r = runHost({"run", "US.FreehandUSFolderIo", "--set", "location=" + folder.string(), "-o", (dir / "none.tvf").string()});
	EXPECT_NE(r.exitCode, 0);
	EXPECT_NE(r.err.find("scan_geometry.txt"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(dir / "none.tvf"));
}
