/*
 * Drives the folder importer and exporter through real files in temporary directories. Recordings
 * are written with pixels computed from a formula, loaded through compute() and takeOutput(), and
 * compared with values worked out by hand from the same numbers. The failure cases start from a
 * complete recording and damage one file of it, so the reported error belongs to that file. The
 * export case runs the other way: it reads the written files back and compares them with the sweep
 * in memory.
 */
#include "us/io/FreehandUSFolderIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/PngWriter.h"
#include "sdk/lib/TrackingSequenceIO.h"
#include "sdk/lib/TypedImage.h"
#include "sdk/lib/VideoCapture.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/FrameGeometryConvex.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Talvoren;
using namespace Talvoren::US;
namespace fs = std::filesystem;

namespace {

// A pattern that can be computed again at comparison time, so no reference pictures are needed.
// The frame term makes the frames of a short recording differ at every pixel: x 2, y 3 gives 14 +
// 9 = 23 in frame 0 and 64 in frame 1.
std::uint8_t freehandUSFolderIoAlgorithmPixel(int frame, int x, int y) { return std::uint8_t((x * 7 + y * 3 + frame * 41) % 256); }

// Returns void because GoogleTest's ASSERT macros return from the enclosing function. A failure
// here ends only this helper, and the calling test carries on.
void writeVideo(const fs::path& path, int frames, int w, int h)
{
	FFmpegHelper::VideoWriter writer(path.string(), w, h);
	ASSERT_TRUE(writer.isOpen()) << writer.error();
	std::vector<std::uint8_t> pixels(std::size_t(w) * std::size_t(h));
	for (int f = 0; f < frames; ++f)
	{
		// Rows follow each other without padding, one byte a pixel. The buffer can be reused
		// because every byte is set again for each frame.
		for (int y = 0; y < h; ++y)
			for (int x = 0; x < w; ++x)
				pixels[std::size_t(y * w + x)] = freehandUSFolderIoAlgorithmPixel(f, x, y);
		ASSERT_TRUE(writer.write(pixels.data()));
	}
	// Checked like the writes: an error while finishing the file would otherwise show up only as a
	// puzzling load failure.
	ASSERT_TRUE(writer.close());
}

// Angles are in radians and lengths in metres: a half angle of 0.5, a depth of 100 mm and a half
// width of 20 mm. The fan values expected further down are derived from these.
const char* workedGeometry = "StartLineAngle=-0.5\nStopDepthAngle=0.5\nStartDepth=0\nStopDepth=0.1\nStartLineX=-0.02\nStopLineX=0.02\n";
// Pose columns are found by name, so a table without these names is refused. Positions are in
// metres, and rx, ry, rz form a rotation vector in radians.
const char* poseHeader = "pc_timestamp,actual_TCP_pose_x,actual_TCP_pose_y,actual_TCP_pose_z,actual_TCP_pose_rx,actual_TCP_pose_ry,actual_TCP_pose_rz\n";

/// A robot recording of 3 frames of 400 × 500 pixels.
void writeRecordingFolder(const fs::path& folder)
{
	fs::create_directories(folder);
	writeVideo(folder / "data.avi", 3, 400, 500);
	// Each row pairs a frame number, counted from 1, with a time. The times equal those of the
	// pose table below, so each frame has a pose of its own moment.
	std::ofstream(folder / "timestamps.csv") << "1,10.0\n2,20.0\n3,30.0\n";
	// Only the middle row is rotated, by a quarter turn about z, so a pose taken from a
	// neighbouring row shows up in the rotation as well as in y.
	std::ofstream(folder / "robot_log.csv") << poseHeader << "10,0.1,0,0,0,0,0\n20,0.1,0.01,0,0,0,1.5707963267948966\n30,0.1,0.02,0,0,0,0\n";
	std::ofstream(folder / "scan_geometry.txt") << workedGeometry;
}

// Runs one import and hands the sweep to the caller, or null when the output holds none. The
// status is checked without stopping, so tests that go on to use the sweep must assert the pointer
// themselves.
std::unique_ptr<UltrasoundSweep> load(const fs::path& folder, int expectedStatus = 0)
{
	FreehandUSFolderIoAlgorithm algorithm;
	algorithm.setLocation(folder.string());
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), expectedStatus);
	return algorithm.takeOutput().extractFirst<UltrasoundSweep>();
}

}    // namespace

TEST(FreehandUSFolderIoAlgorithm, RecordingFolderImportsWithTheFanOfItsScanGeometry)
{
	Talvoren::Test::TemporaryDirectory dir;
	// The dot matters: the sweep's name is the folder name without what follows it, hence "rec"
	// below.
	const fs::path folder = dir / "rec.2024";
	writeRecordingFolder(folder);
	auto sweep = load(folder);
	ASSERT_TRUE(sweep);

	ASSERT_EQ(sweep->size(), 3);
	for (int f = 0; f < 3; ++f)
	{
		const auto* data = static_cast<const std::uint8_t*>(sweep->mem(f)->data());
		ASSERT_EQ(sweep->mem(f)->channels(), 1);
		for (int y = 0; y < 500; ++y)
			for (int x = 0; x < 400; ++x)
				ASSERT_EQ(data[y * 400 + x], freehandUSFolderIoAlgorithmPixel(f, x, y)) << f << " " << x << " " << y;
	}
	EXPECT_EQ(sweep->timestamps(), (std::vector<double>{10, 20, 30}));
	EXPECT_TRUE(sweep->useTimestamps());
	EXPECT_EQ(sweep->properties().param<std::string>("name", ""), "rec");
	// The fallback is the opposite of the expected value, so a property that was not set at all
	// fails too.
	EXPECT_TRUE(sweep->properties().param<bool>("topDown", false));
	EXPECT_EQ(sweep->selection().size(), 3);

	// The fan: h = 0.5, d = 100, w = 20, R = 41.7166, c = 36.6098, s = 0.210214 mm.
	const double s = sweep->img(0)->spacing()[0];
	// R = 20 / sin 0.5 = 41.7166 and c = R · cos 0.5 = 36.6098. The picture is R + d - c = 105.107
	// mm high, which over 500 rows gives 0.210214 mm a pixel.
	EXPECT_NEAR(s, 0.210214, 1e-6);
	EXPECT_NEAR(sweep->img(2)->spacing()[1], s, 1e-12);
	const FrameGeometry& g = sweep->frameGeometry();
	const auto pixelGeometry = sweep->frameGeometry(CoordinateSystem::Pixel);
	const FrameGeometryConvex* convex = pixelGeometry->asConvex();
	ASSERT_NE(convex, nullptr);
	// The radii are in pixels here: R / s = 198.449, and (R + d) / s = 141.7166 / 0.210214 =
	// 674.155.
	EXPECT_NEAR(convex->shortRadius(), 198.449, 1e-3);
	EXPECT_NEAR(convex->longRadius(), 674.155, 1e-3);
	EXPECT_NEAR(convex->offset().x(), 200.0, 1e-9);
	// The fan starts (R - c) / s = 5.1068 / 0.210214 = 24.29 rows below the top, in the middle of
	// the 400 columns.
	EXPECT_NEAR(convex->offset().y(), 24.2936, 1e-4);
	// This is the half angle, 0.5 radians in degrees, not the full width of the fan.
	EXPECT_NEAR(convex->openingAngle(), 28.6479, 1e-4);
	EXPECT_TRUE(g.isTopDown());

	// Poses: metres and rotation vectors of the robot, in millimetres, through the probe calibration.
	ASSERT_EQ(sweep->numTracking(), 1);
	const TrackingSequence* tracking = sweep->tracking();
	ASSERT_EQ(tracking->size(), 3);
	Eigen::Matrix4d calibration;
	// Image x becomes y, image y becomes z and the image normal becomes x. The shift is 100 -
	// 52.553 = 47.447 mm, so a point half a picture height below the origin lands at z = 100, the
	// scan depth.
	calibration << 0, 0, 1, 0, 1, 0, 0, 0, 0, 1, 0, 100 - 500 * s / 2, 0, 0, 0, 1;
	EXPECT_TRUE(tracking->calibration().isApprox(calibration, 1e-9));
	// The second table row: 0.1 m and 0.01 m become 100 and 10 mm, and the rotation vector of
	// length π/2 about z becomes 90 degrees. The calibration stands on the right, so image points
	// pass through it before the robot pose.
	const Eigen::Matrix4d raw1 = Pose::eulerToMat(Eigen::Vector3d(100, 10, 0), Eigen::Vector3d(0, 0, 90));
	EXPECT_TRUE(sweep->matrix(1).isApprox(raw1 * calibration, 1e-9)) << sweep->matrix(1);
	EXPECT_TRUE(tracking->rawMatrix(2).isApprox(Pose::eulerToMat(Eigen::Vector3d(100, 20, 0), Eigen::Vector3d(0, 0, 0))));
}

TEST(FreehandUSFolderIoAlgorithm, PictureFoldersTimestampFormsAndTableChoice)
{
	Talvoren::Test::TemporaryDirectory dir;
	const fs::path folder = dir / "pictures";
	fs::create_directories(folder);
	// Colour pictures become gray; "frame10" sorts after "frame9".
	for (int f : {9, 10, 11, 12, 13})
	{
		std::vector<std::uint8_t> rgb(8 * 6 * 3);
		for (std::size_t k = 0; k < rgb.size(); ++k)
			rgb[k] = std::uint8_t(f * 10 + (k % 3) * 3);    // mean of the channels: 10 f + 3
		std::string error;
		ASSERT_TRUE(PngWriter::write(folder / ("frame" + std::to_string(f) + ".png"), rgb.data(), 8, 6, 3, 8, error)) << error;
	}
	// Numbers count from 1 and may leave gaps. Rows 1 and 3 set the first and third frame, rows 7
	// and 0 name none of the five frames and are dropped, and frames without a row keep time 0.
	// The file is found although its name is spelled in another case.
	std::ofstream(folder / "Timestamps.CSV") << "1,10.0\n3,30.0\n7,70.0\n0,5.0\n";
	// The z values tell which table was used: 0.001 m from b.csv arrives as 1 mm, while a.csv
	// would give 2 mm.
	std::ofstream(folder / "b.csv") << poseHeader << "0,0,0,0.001,0,0,0\n";
	std::ofstream(folder / "a.csv") << poseHeader << "0,0,0,0.002,0,0,0\n";
	// An unknown key such as "Probe" may hold text without failing the load. With no fan the
	// spacing stays 1 and the calibration stays the identity.
	std::ofstream(folder / "scan_geometry.txt") << "StopDepthAngle=0.5\nStopDepth=0.05\nstartdepth=0.01\nProbe=C5\n";    // no width: no fan

	// A file of this name brings an error message but does not stop the import, as load() still
	// expects status 0.
	std::ofstream(folder / "US-Acq_0001.mhd") << "";
	Log::CaptureSink log;
	auto sweep = load(folder);
	ASSERT_TRUE(sweep);
	EXPECT_TRUE(log.contains(Log::Error, "Sintef format detected, use SintefSweepIoAlgorithm instead!"));
	ASSERT_EQ(sweep->size(), 5);
	for (int f = 0; f < 5; ++f)
		EXPECT_EQ(static_cast<const std::uint8_t*>(sweep->mem(f)->data())[0], 10 * (9 + f) + 3) << f;
	EXPECT_EQ(sweep->timestamps(), (std::vector<double>{10, 0, 30, 0, 0}));
	EXPECT_TRUE(log.contains(Log::Warning, "several pose tables found (a.csv, b.csv); using b.csv"));
	EXPECT_NEAR(sweep->tracking()->rawMatrix(0)(2, 3), 1.0, 1e-12);
	EXPECT_EQ(sweep->img(0)->spacing(), Eigen::Vector3d::Ones());
	EXPECT_TRUE(sweep->tracking()->calibration().isIdentity());

	// Plain timestamps, one number a line; no pose table gives identity poses.
	fs::remove(folder / "Timestamps.CSV");
	fs::remove(folder / "a.csv");
	fs::remove(folder / "b.csv");
	// The literal is split because a hex escape swallows all hex digits after it, so "\xBF0" would
	// be read as one escape. The byte order mark, the mixed line ends, the leading space and the
	// blank lines at the end are all accepted. The sixth number has no frame and is dropped.
	std::ofstream(folder / "timestamps.csv") << "\xEF\xBB\xBF" "0.5\r\n1.0\n 1.5\n2\n2.5\n3\n\n";
	log.clear();
	sweep = load(folder);
	ASSERT_TRUE(sweep);
	EXPECT_EQ(sweep->timestamps(), (std::vector<double>{0.5, 1.0, 1.5, 2, 2.5}));
	EXPECT_TRUE(log.contains(Log::Warning, "Could not find timestamps and/or tracking CSV file."));
	ASSERT_EQ(sweep->tracking()->size(), 5);
	EXPECT_TRUE(sweep->tracking()->rawMatrix(4).isIdentity());

	// Neither table: frame numbers as times, not used for tracking.
	fs::remove(folder / "timestamps.csv");
	sweep = load(folder);
	ASSERT_TRUE(sweep);
	EXPECT_EQ(sweep->timestamps(), (std::vector<double>{0, 1, 2, 3, 4}));
	EXPECT_FALSE(sweep->useTimestamps());

	// Set up by hand since load() leaves the flip setting at its default, which gives a top-down
	// sweep.
	FreehandUSFolderIoAlgorithm upright;
	Properties settings;
	settings.setParam("location", folder.string());
	settings.setParam("flip", false);
	upright.configure(&settings);
	upright.compute();
	EXPECT_FALSE(upright.takeOutput().extractFirst<UltrasoundSweep>()->properties().param<bool>("topDown", true));
}

TEST(FreehandUSFolderIoAlgorithm, BadFoldersGiveAnErrorAndNoSweep)
{
	struct Case
	{
		// Also the name of the case's folder, so it must be unique and valid as a file name.
		std::string name;
		// Gets the complete recording and damages it. Opening an existing file with ofstream
		// empties it first, so only the bad content remains.
		std::function<void(const fs::path&)> spoil;
		std::string message;
	};
	// The blank second line of the plain timestamps is an error because a number follows it; blank
	// lines at the end of such a file are accepted in the test above.
	const std::vector<Case> cases = {
		{"timestamp not a number", [](const fs::path& f) { std::ofstream(f / "timestamps.csv") << "1,10.0\n2,abc\n"; }, "Line 2 of"},
		{"header line taken as data", [](const fs::path& f) { std::ofstream(f / "timestamps.csv") << "id,ts\n1,10.0\n"; }, "is not a whole number"},
		{"decimal frame number", [](const fs::path& f) { std::ofstream(f / "timestamps.csv") << "1.5,10.0\n"; }, "is not a whole number"},
		{"plain timestamp not a number", [](const fs::path& f) { std::ofstream(f / "timestamps.csv") << "0.5\n\n1.0\n"; }, "Line 2 of"},
		{"pose not a number", [](const fs::path& f) { std::ofstream(f / "robot_log.csv") << poseHeader << "10,0.1,x,0,0,0,0\n"; }, "not a number"},
		{"pose a world away", [](const fs::path& f) { std::ofstream(f / "robot_log.csv") << poseHeader << "10,0.1,0,0,0,0,0\n20,1e300,0,0,0,0,0\n"; },
			"The pose of sample 1 (counted from 0) of the pose table"},
		{"pose column missing", [](const fs::path& f) { std::ofstream(f / "robot_log.csv") << "pc_timestamp,x\n1,2\n"; }, "has no column"},
		{"geometry not a number", [](const fs::path& f) { std::ofstream(f / "scan_geometry.txt") << "StopDepth=deep\n"; }, "not a number"},
		{"no scan geometry", [](const fs::path& f) { fs::remove(f / "scan_geometry.txt"); }, "holds no scan_geometry.txt"},
		{"no frames", [](const fs::path& f) { fs::remove(f / "data.avi"); }, "no frames could be read"},
		{"truncated video",
		 [](const fs::path& f) { fs::resize_file(f / "data.avi", fs::file_size(f / "data.avi") / 2); },
		 "truncated"},
		{"video that is no video", [](const fs::path& f) { std::ofstream(f / "data.avi") << "RIFF but nothing else"; }, "no frames could be read"},
	};
	// Shared by all cases, because the "no frames" folder is loaded once more after the loop.
	Talvoren::Test::TemporaryDirectory dir;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const fs::path folder = dir / c.name;
		writeRecordingFolder(folder);
		c.spoil(folder);
		Log::CaptureSink log;
		FreehandUSFolderIoAlgorithm algorithm;
		algorithm.setLocation(folder.string());
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), 1);
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
		bool found = false;
		// The text may stand in any logged error, so all of them are searched.
		for (const auto& e : log.entries(Log::Error))
			found = found || e.message.find(c.message) != std::string::npos;
		EXPECT_TRUE(found) << c.message;
	}
	// A failed load after a good one hands out nothing either.
	FreehandUSFolderIoAlgorithm algorithm;
	// The good result is left inside the algorithm, so the failing run has something to drop.
	// Taking it first would make the last check pass trivially.
	writeRecordingFolder(dir / "good");
	algorithm.setLocation((dir / "good").string());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	algorithm.setLocation((dir / "no frames").string());
	algorithm.compute();
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

TEST(FreehandUSFolderIoAlgorithm, ExportedFolderReadsBackEqual)
{
	Talvoren::Test::TemporaryDirectory dir;
	writeRecordingFolder(dir / "rec");
	auto sweep = load(dir / "rec");
	ASSERT_TRUE(sweep);
	// A copy of the first sequence under another tracker ID. The last part of the ID goes into the
	// file name, and "../x" would otherwise lead out of the export folder.
	auto second = std::make_unique<TrackingSequence>(*sweep->tracking());
	second->setTrackerID(TrackerID("1", "robot", "../x"));
	sweep->tracking()->setTrackerID(TrackerID("0", "robot", "probe"));
	sweep->addTracking(std::move(second));

	DataList input;
	input.add(sweep.get());
	Algorithm* created = nullptr;
	ASSERT_TRUE(FreehandUSFolderIoAlgorithm::createCompatible(input, &created));
	// The caller owns the created algorithm; holding it here frees it even when an ASSERT leaves
	// the test early.
	std::unique_ptr<Algorithm> saver(created);
	auto* io = dynamic_cast<FreehandUSFolderIoAlgorithm*>(saver.get());
	ASSERT_EQ(io->ioMode(), IoAlgorithm::Save);
	const fs::path out = dir / "export";
	io->setLocation(out.string());
	Log::CaptureSink log;
	io->compute();
	EXPECT_EQ(io->status(), 0);
	EXPECT_TRUE(io->takeOutput().size() == 0);

	EXPECT_TRUE(fs::exists(out / "Tracking1-probe.txt"));
	EXPECT_TRUE(fs::exists(out / "Tracking2-__x.txt"));
	EXPECT_TRUE(log.contains(Log::Warning, "\"../x\" is written into the file name as \"__x\""));
	// The count catches files beyond the expected ones, which the checks by name would miss.
	EXPECT_EQ(std::distance(fs::directory_iterator(out), fs::directory_iterator()), 4);    // two tracking files, frame poses, video
	for (int i = 0; i < 2; ++i)
	{
		TrackingSequence loaded;
		std::string error;
		ASSERT_TRUE(TrackingSequenceIO::load(loaded, (out / (i == 0 ? "Tracking1-probe.txt" : "Tracking2-__x.txt")).string(), &error)) << error;
		EXPECT_TRUE(loaded.equals(*sweep->tracking(i))) << i;
	}
	TrackingSequence poses;
	ASSERT_TRUE(TrackingSequenceIO::load(poses, (out / "Tracking-Sweep.txt").string()));
	ASSERT_EQ(poses.size(), 3);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(poses.timestamp(i), sweep->timestamp(i));
		// This file stores the finished frame poses, calibration included, as its raw matrices.
		// That is why a raw matrix is compared with the sweep's full one.
		EXPECT_TRUE(poses.rawMatrix(i).isApprox(sweep->matrix(i), 1e-12));
	}
	FFmpegHelper::VideoCapture video((out / "Sweep.mkv").string());
	ASSERT_TRUE(video.isOpen()) << video.error();
	ASSERT_EQ(video.numberOfFrames(), 3);
	std::vector<std::uint8_t> pixels;
	for (int f = 0; f < 3; ++f)
	{
		ASSERT_TRUE(video.readNextFrame(pixels, 1));
		// Comparing byte by byte works only because the video is encoded without loss.
		EXPECT_EQ(0, std::memcmp(pixels.data(), sweep->mem(f)->data(), pixels.size())) << f;
	}

	// The export holds no scan geometry, so it is no recording folder to load.
	EXPECT_FALSE(load(out, 1));

	// Without used timestamps there is no frame pose file.
	sweep->setUseTimestamps(false);
	const fs::path untimed = dir / "untimed";
	FreehandUSFolderIoAlgorithm plain(sweep.get());
	plain.setLocation(untimed.string());
	plain.compute();
	EXPECT_EQ(plain.status(), 0);
	EXPECT_FALSE(fs::exists(untimed / "Tracking-Sweep.txt"));
	EXPECT_TRUE(fs::exists(untimed / "Sweep.mkv"));

	// Frames a lossless gray video cannot hold fail the export instead of passing for one.
	UltrasoundSweep deep;
	// 16-bit pixels, which the exporter must refuse rather than reduce to 8 bits.
	deep.add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<std::uint16_t>>(ImageDescriptor(PixelType::UShort, 4, 4))));
	FreehandUSFolderIoAlgorithm failing(&deep);
	failing.setLocation((dir / "deep").string());
	log.clear();
	failing.compute();
	EXPECT_EQ(failing.status(), 1);
	EXPECT_TRUE(log.contains(Log::Error, "A video holds 8-bit gray frames of one size; frame 0 is"));
}

TEST(FreehandUSFolderIoAlgorithm, FactoryRulesAndSettings)
{
	UltrasoundSweep a, b;
	SharedImageSet plainSet;
	DataList two;
	two.add(&a);
	two.add(&b);
	// Without the second argument the factory only answers whether it could work with the data.
	EXPECT_FALSE(FreehandUSFolderIoAlgorithm::createCompatible(two));
	DataList notSweep;
	notSweep.add(&plainSet);
	EXPECT_FALSE(FreehandUSFolderIoAlgorithm::createCompatible(notSweep));
	Algorithm* created = nullptr;
	// An empty list asks for a loader, while a single sweep gives a saver, as in the export test.
	ASSERT_TRUE(FreehandUSFolderIoAlgorithm::createCompatible(DataList(), &created));
	std::unique_ptr<Algorithm> loader(created);
	EXPECT_EQ(static_cast<IoAlgorithm*>(loader.get())->ioMode(), IoAlgorithm::Load);
	EXPECT_EQ(static_cast<IoAlgorithm*>(loader.get())->supportedLocations(), IoAlgorithm::Folder);

	FreehandUSFolderIoAlgorithm algorithm;
	EXPECT_TRUE(algorithm.crop);
	// Negative counts are clamped to 0, counts beyond the 999 offered are
	// refused and keep the count before.
	for (auto [value, kept] : {std::pair{-5, 0}, {998, 998}, {5000, 998}})
	{
		// The same algorithm goes through all values, so their order matters: 5000 is refused and
		// leaves the 998 of the step before.
		Properties p;
		p.setParam("skip", value);
		algorithm.configure(&p);
		EXPECT_EQ(algorithm.skip, kept) << value;
	}
	Properties written;
	algorithm.configuration(&written);
	EXPECT_EQ(written.param<bool>("crop", false), true);
	EXPECT_EQ(written.param<int>("skip", 0), 998);

	// A pair of dots becomes one underscore and a separator another, so "../x" gives "__x" and
	// four dots give "__". Single dots and spaces stay, as in "Probe 1.v2".
	EXPECT_EQ(FreehandUSFolderIoAlgorithm::sanitizedFileNamePart("../x"), "__x");
	EXPECT_EQ(FreehandUSFolderIoAlgorithm::sanitizedFileNamePart("a/b\\c:d"), "a_b_c_d");
	EXPECT_EQ(FreehandUSFolderIoAlgorithm::sanitizedFileNamePart("...."), "__");
	EXPECT_EQ(FreehandUSFolderIoAlgorithm::sanitizedFileNamePart("Probe 1.v2"), "Probe 1.v2");
}
