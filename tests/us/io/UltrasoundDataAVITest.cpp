/*
 * Writes small lossless videos with timestamp and tracking text files beside them and checks what
 * the loader makes of each combination. The side files are found through the video's path without
 * its extension, so their names must follow it. Tracking comes in two forms: plain 4 × 4 matrices,
 * one a line, and records of named targets with position and quaternion. Bad video or matrix data
 * fails the load and leaves the sweep empty, while missing or short side files only cost times or
 * tracking. Some tests call the loader directly, others go through the file importer that wraps
 * it.
 */
#include "us/io/UltrasoundDataAVI.h"

#include "sdk/core/Log.h"
#include "sdk/core/Progress.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/VideoCapture.h"
#include "tests/support/TestSupport.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Ten frames differ at every pixel, since the frame term stays below 256 (9 · 23 = 207). A wrong
// frame or a flipped row is therefore noticed: frame 1 has 23 at its top left corner and 144 at
// its bottom left.
std::uint8_t ultrasoundDataAVIPixel(int frame, int x, int y) { return std::uint8_t((x * 5 + y * 11 + frame * 23) % 256); }

/// A lossless recording of 10 frames of 16 × 12 with its side files.
void writeRecording(const std::filesystem::path& avi, int timestamps)
{
	{
		// The writer lives in its own block, so it is destroyed and the video file finished before
		// the side files are written and the recording is loaded.
		FFmpegHelper::VideoWriter writer(avi.string(), 16, 12);
		ASSERT_TRUE(writer.isOpen()) << writer.error();
		std::vector<std::uint8_t> pixels(16 * 12);
		for (int f = 0; f < 10; ++f)
		{
			for (int y = 0; y < 12; ++y)
				for (int x = 0; x < 16; ++x)
					pixels[std::size_t(y * 16 + x)] = ultrasoundDataAVIPixel(f, x, y);
			ASSERT_TRUE(writer.write(pixels.data()));
		}
	}
	const std::string base = UltrasoundDataAVI::basePath(avi.string());
	// Frame times 100, 110, 120 and so on, one a line. Fewer than ten make a file that is too
	// short, and 0 leaves it empty.
	std::ofstream vt(base + "-VT.txt");
	for (int f = 0; f < timestamps; ++f)
		vt << 100 + f * 10 << "\n";
	// Three poses, each a matrix written row by row, with the sample number as its x translation.
	std::ofstream tracking(base + ".txt");
	for (int s = 0; s < 3; ++s)
		tracking << "1 0 0 " << s << " 0 1 0 0 0 0 1 0 0 0 0 1\n";
	// The times of the three poses, which are fewer than the frames and not evenly spaced.
	std::ofstream(base + "-TT.txt") << "100 140 190";
}

}    // namespace

TEST(UltrasoundDataAVI, RecordingImportsPixelExact)
{
	Talvoren::Test::TemporaryDirectory dir;
	// The folder name contains ".avi" too, so the base path must lose only the extension at its
	// very end.
	const auto folder = dir / "run.avi.d";
	std::filesystem::create_directories(folder);
	writeRecording(folder / "scan01.avi", 10);
	EXPECT_EQ(UltrasoundDataAVI::basePath((folder / "scan01.avi").string()), (folder / "scan01").string());

	FreehandUSFileIoAlgorithm algorithm;
	// Two frames are left out after each one kept: 0, 3, 6 and 9 remain, with the times 100, 130,
	// 160 and 190.
	algorithm.skip = 2;
	algorithm.flip = false;
	algorithm.setLocation((folder / "scan01.avi").string());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	auto sweep = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 4);
	EXPECT_EQ(sweep->name(), "Ultrasound scan01");
	EXPECT_EQ(sweep->timestamps(), (std::vector<double>{100, 130, 160, 190}));
	for (int i = 0; i < 4; ++i)
	{
		const auto* data = static_cast<const std::uint8_t*>(sweep->mem(i)->data());
		for (int y = 0; y < 12; ++y)
			for (int x = 0; x < 16; ++x)
				ASSERT_EQ(data[y * 16 + x], ultrasoundDataAVIPixel(3 * i, x, y)) << i << " " << x << " " << y;
	}
	ASSERT_EQ(sweep->numTracking(), 1);
	// Skipping thins out the frames only; all tracking samples stay with their own times.
	EXPECT_EQ(sweep->tracking()->timestamps(), (std::vector<double>{100, 140, 190}));
	EXPECT_TRUE(sweep->useTimestamps());
	EXPECT_DOUBLE_EQ(sweep->tracking()->rawMatrix(2)(0, 3), 2.0);

	// Flipped: the last row comes first.
	FreehandUSFileIoAlgorithm flipped;
	// The flip setting is left at its default, which is on.
	flipped.setLocation((folder / "scan01.avi").string());
	flipped.compute();
	auto upsideDown = flipped.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(upsideDown);
	EXPECT_EQ(upsideDown->size(), 10);
	EXPECT_EQ(static_cast<const std::uint8_t*>(upsideDown->mem(1)->data())[0], ultrasoundDataAVIPixel(1, 0, 11));

	// The crop box cuts the frames while "Crop images" is on, as for a metafile.
	for (const bool crop : {true, false})
	{
		SCOPED_TRACE(crop ? "crop on" : "crop off");
		FreehandUSFileIoAlgorithm boxed;
		boxed.flip = false;
		boxed.crop = crop;
		// The box is x, y, width, height. Its first pixel is that of column 2, row 3, with value
		// 10 + 33 = 43; flipping is off so that this row stays on top.
		boxed.cropping = {2, 3, 5, 4};
		boxed.setLocation((folder / "scan01.avi").string());
		boxed.compute();
		auto cut = boxed.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(cut);
		EXPECT_EQ(cut->img(0)->descriptor().dimensions().head<2>(), crop ? Eigen::Vector2i(5, 4) : Eigen::Vector2i(16, 12));
		EXPECT_EQ(static_cast<const std::uint8_t*>(cut->mem(0)->data())[0], crop ? ultrasoundDataAVIPixel(0, 2, 3) : ultrasoundDataAVIPixel(0, 0, 0));
	}
}

TEST(UltrasoundDataAVI, ShortSideFilesAndBrokenVideos)
{
	Talvoren::Test::TemporaryDirectory dir;
	// Seven times for ten frames cannot be assigned reliably, so the frames get none.
	writeRecording(dir / "short.avi", 7);
	std::ofstream(dir / "short-TT.txt") << "1 2";    // fewer times than samples
	UltrasoundDataAVI sweep((dir / "short.avi").string());
	// 40 and 30 are the size of the whole picture, so 40 over 16 columns gives a spacing of 2.5.
	ASSERT_TRUE(sweep.load(0, false, false, 40, 30));
	EXPECT_EQ(sweep.size(), 10);
	EXPECT_FALSE(sweep.hasTimestamps());
	EXPECT_DOUBLE_EQ(sweep.img(0)->descriptor().spacing()[0], 2.5);
	ASSERT_EQ(sweep.numTracking(), 1);
	EXPECT_FALSE(sweep.useTimestamps());
	// With two times for three samples the file is not used. The samples get times in steps of 0.1
	// instead, and the frames are not paired by them.
	EXPECT_DOUBLE_EQ(sweep.tracking()->timestamp(2), 0.2);

	std::ofstream(dir / "broken.avi") << "not a video";
	UltrasoundDataAVI broken((dir / "broken.avi").string());
	std::string error;
	EXPECT_FALSE(broken.load(0, false, true, 0, 0, &error));
	EXPECT_FALSE(error.empty());
	EXPECT_EQ(broken.size(), 0);
}

namespace {

// One target line of a record: name, position, quaternion with w first, three zeros, quality and a
// flag that is 0 for a target that was not seen validly.
std::string entry(const std::string& name, double x, double y, double z, double qw, double qx, double qy, double qz, double quality, int valid)
{
	std::ostringstream out;
	out << name << " " << x << " " << y << " " << z << " " << qw << " " << qx << " " << qy << " " << qz << " 0 0 0 " << quality << " " << valid << "\n";
	return out.str();
}

Eigen::Matrix4d ultrasoundDataAVITranslation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

}    // namespace

TEST(UltrasoundDataAVI, NamedTargetsGiveRelativeTrackingWithNormalisedQuaternions)
{
	Talvoren::Test::TemporaryDirectory dir;
	writeRecording(dir / "probe.avi", 10);
	{
		std::ofstream t(dir / "probe.txt");
		t << "/* Tracking data of two targets\n   recorded for the test */\n";
		// A record starts with its time and the number of entries that follow. The probe at x = 10
		// and the reference at the origin give -10, as the stored pose is the inverse of the
		// probe's times the reference's.
		t << "0.0 2 0\n" << entry("Probe", 10, 0, 0, 1, 0, 0, 0, 0.9, 1) << entry("Ref", 0, 0, 0, 1, 0, 0, 0, 0.8, 1);
		// The reference turned half round x, its quaternion not of unit length.
		t << "0.1 2 0\n" << entry("Probe", 10, 0, 0, 1, 0, 0, 0, 0.7, 1) << entry("Ref", 0, 0, 5, 0, 2, 0, 0, 0.8, 1);
		// This record and the next two yield no sample, each for another reason: no reference, no
		// usable rotation, an invalid probe. Two of the five records remain.
		t << "0.2 1 0\n" << entry("Probe", 10, 0, 0, 1, 0, 0, 0, 0.9, 1);                                                  // no reference
		t << "0.3 2 0\n" << entry("Probe", 1, 2, 3, 0, 0, 0, 0, 0.9, 1) << entry("Ref", 0, 0, 0, 1, 0, 0, 0, 0.8, 1);       // zero quaternion
		t << "0.4 2 0\n" << entry("Probe", 1, 2, 3, 1, 0, 0, 0, 0.9, 0) << entry("Ref", 0, 0, 0, 1, 0, 0, 0, 0.8, 1);       // not valid
		t << "\n  \n";    // a trailing blank must not become a third target
	}
	Log::CaptureSink log;
	UltrasoundDataAVI sweep((dir / "probe.avi").string());
	ASSERT_TRUE(sweep.load(0, false, false, 40, 30));
	EXPECT_TRUE(log.contains(Log::Info, "Tracking target names: Probe Ref "));
	EXPECT_TRUE(log.contains(Log::Warning, "1 tracking entries have a quaternion of zero length"));
	ASSERT_EQ(sweep.numTracking(), 1);
	EXPECT_TRUE(sweep.useTimestamps());
	const TrackingSequence* t = sweep.tracking();
	ASSERT_EQ(t->size(), 2);
	EXPECT_EQ(t->timestamps(), (std::vector<double>{0.0, 0.1}));
	// The quality is that of the reference, 0.8, and not the 0.7 of the probe.
	EXPECT_DOUBLE_EQ(t->quality(1), 0.8);
	EXPECT_TRUE(t->rawMatrix(0).isApprox(ultrasoundDataAVITranslation(-10, 0, 0)));
	Eigen::Matrix4d turned = ultrasoundDataAVITranslation(0, 0, 5);
	// The quaternion (0, 2, 0, 0) has length 2. Normalised it is a half turn about x, which keeps
	// x and negates y and z; unnormalised it would scale the pose.
	turned.block<3, 3>(0, 0) = Eigen::Vector3d(1, -1, -1).asDiagonal();
	EXPECT_TRUE(t->rawMatrix(1).isApprox(ultrasoundDataAVITranslation(-10, 0, 0) * turned, 1e-12)) << t->rawMatrix(1);
	EXPECT_TRUE(t->calibration().isApprox(UltrasoundDataAVI::targetCalibration(40, 30)));
	EXPECT_TRUE(t->registration().isApprox(UltrasoundDataAVI::targetRegistration()));
	// C = C0 · F: F mirrors y and z and shifts by half the frame, so C's translation is C0·(20, 15, 0) + t0.
	EXPECT_NEAR(UltrasoundDataAVI::targetCalibration(40, 30)(0, 3), -0.0870601 * 20 + 0.989322 * 15 + 85.7687, 1e-9);
	// The second column of C0 with its sign turned, because F mirrors y.
	EXPECT_NEAR(UltrasoundDataAVI::targetCalibration(40, 30)(1, 1), -0.0707096, 1e-12);
}

TEST(UltrasoundDataAVI, ThreeTargetsGiveOneSequenceEachAndFrameTimesFromTheTsFile)
{
	Talvoren::Test::TemporaryDirectory dir;
	// The timestamp file is left empty, so the frame times have to come from the ".avi.ts" file
	// written next.
	writeRecording(dir / "three.avi", 0);
	{
		std::ofstream ts(dir / "three.avi.ts");
		for (int f = 0; f < 10; ++f)
			ts << 0.05 * f << " ";
		std::ofstream t(dir / "three.txt");
		// The heading ends at the closing comment mark, even without an opening one.
		t << "Tracking */\n";
		for (int r = 0; r < 3; ++r)
			t << 0.1 * r << " 3 7\n"
			  << entry("A", r, 0, 0, 1, 0, 0, 0, 1, 1) << entry("B", 0, r, 0, 1, 0, 0, 0, 1, 1) << entry("C", 0, 0, r, 1, 0, 0, 0, 1, 0);
	}
	Log::CaptureSink log;
	UltrasoundDataAVI sweep((dir / "three.avi").string());
	ASSERT_TRUE(sweep.load(0, false, false, 0, 0));
	EXPECT_DOUBLE_EQ(sweep.timestamp(9), 0.45);
	EXPECT_TRUE(log.contains(Log::Warning, "Error reading tracking sequence C"));
	ASSERT_EQ(sweep.numTracking(), 2);
	EXPECT_EQ(sweep.trackingUsed(), 1);
	EXPECT_TRUE(sweep.tracking(0)->calibration().isIdentity());
	// Without a given picture size the calibration assumes 0.342 a pixel, here for 16 × 12 pixels.
	// Only the sequence in use gets it; the other keeps the identity.
	EXPECT_TRUE(sweep.tracking(1)->calibration().isApprox(UltrasoundDataAVI::targetCalibration(16 * 0.342, 12 * 0.342)));
	EXPECT_DOUBLE_EQ(sweep.tracking(1)->rawMatrix(2)(1, 3), 2.0);

	// Without times for every frame the named-target tracking cannot be paired with frames.
	std::ofstream(dir / "three.avi.ts") << "0 0.05 0.1";
	// The frames themselves still load. Matrix tracking, by contrast, is kept for frames without
	// times, as the test of short side files shows.
	UltrasoundDataAVI partly((dir / "three.avi").string());
	ASSERT_TRUE(partly.load(0, false, false, 0, 0));
	EXPECT_FALSE(partly.hasTimestamps());
	EXPECT_EQ(partly.numTracking(), 0);
	EXPECT_TRUE(log.contains(Log::Warning, "holds 3 timestamps for 10 frames; the frames get none."));
	std::filesystem::remove(dir / "three.avi.ts");
	UltrasoundDataAVI untimed((dir / "three.avi").string());
	ASSERT_TRUE(untimed.load(0, false, false, 0, 0));
	EXPECT_EQ(untimed.numTracking(), 0);
	EXPECT_TRUE(log.contains(Log::Warning, "Could not read video timestamps from file " + (dir / "three.avi.ts").string()));
}

TEST(UltrasoundDataAVI, RecordsOfMoreThanAThousandEntriesLoadWhole)
{
	// One record lists the reference 1,200 times more (not valid): a tracking
	// system with many tools reports that many entries at once, and the
	// records after it belong to the recording as much as those before.
	Talvoren::Test::TemporaryDirectory dir;
	writeRecording(dir / "many.avi", 10);
	{
		std::ofstream t(dir / "many.txt");
		t << "/* Tracking */\n";
		for (int r = 0; r < 4; ++r)
		{
			const int extra = r == 1 ? 1200 : 0;
			// The count must match the lines that follow, or the reader would take an entry for
			// the next record's heading. The stream prints six digits, so 0.1 · 3 is written as
			// 0.3 and compares equal below.
			t << 0.1 * r << " " << 2 + extra << " 0\n" << entry("Probe", 10 + r, 0, 0, 1, 0, 0, 0, 0.9, 1);
			for (int k = 0; k < extra; ++k)
				t << entry("Ref", 5, 5, 5, 1, 0, 0, 0, 0.1, 0);
			// The valid reference comes last, after all the invalid ones at (5, 5, 5). Stopping
			// early in the long record would lose it, and using an invalid entry would give
			// another pose.
			t << entry("Ref", 0, 0, 0, 1, 0, 0, 0, 0.8, 1);
		}
	}
	UltrasoundDataAVI sweep((dir / "many.avi").string());
	ASSERT_TRUE(sweep.load(0, false, false, 40, 30));
	ASSERT_EQ(sweep.numTracking(), 1);
	ASSERT_EQ(sweep.tracking()->size(), 4);
	EXPECT_EQ(sweep.tracking()->timestamps(), (std::vector<double>{0.0, 0.1, 0.2, 0.3}));
	// The probe of the last record stands at 10 + 3, so its inverse gives -13.
	EXPECT_TRUE(sweep.tracking()->rawMatrix(3).isApprox(ultrasoundDataAVITranslation(-13, 0, 0)));
}

// A word, or a pose a world away (finite, yet every placement through it
// overflows), fails the load with the file and the line.
TEST(UltrasoundDataAVI, AWordOrAPoseAWorldAwayInAMatrixTrackingFileFailsTheLoadWithFileAndLine)
{
	struct Case
	{
		const char* name;
		// Counted from 0: entry 11 is row 2, column 3, the z translation, and entry 5 is row 1,
		// column 1, part of the rotation.
		int entry;            // of the third line's matrix, row by row
		const char* value;
		const char* said;    // after "<file>, line 3: "
	};
	const Case cases[] = {
		{"word", 11, "O", "\"O\" is not a number."},
		{"far", 11, "1e308", "1e308 in the pose of tracking sample 2 cannot be a tracked pose: every entry above its last row must be a finite number within 1e+06"},
		{"scaled", 5, "-1e300", "-1e300 in the pose of tracking sample 2 cannot be a tracked pose"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Talvoren::Test::TemporaryDirectory dir;
		writeRecording(dir / (std::string(c.name) + ".avi"), 10);
		const std::string tracking = (dir / (std::string(c.name) + ".txt")).string();
		// The third line is sample 2, since samples count from 0 and lines from 1. A good line
		// follows it, so the fault does not sit at the end of the file.
		std::vector<std::string> third = {"1", "0", "0", "2", "0", "1", "0", "0", "0", "0", "1", "0", "0", "0", "0", "1"};
		third[static_cast<size_t>(c.entry)] = c.value;
		std::ofstream out(tracking);
		out << "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n1 0 0 1 0 1 0 0 0 0 1 0 0 0 0 1\n";
		for (const std::string& word : third)
			out << word << " ";
		out << "\n1 0 0 3 0 1 0 0 0 0 1 0 0 0 0 1\n";
		// Closed by hand because the file is read while the stream still exists; buffered text
		// could otherwise be missing.
		out.close();
		UltrasoundDataAVI sweep((dir / (std::string(c.name) + ".avi")).string());
		std::string error;
		EXPECT_FALSE(sweep.load(0, false, false, 40, 30, &error));
		// Searching backwards from position 0 can match only at the start, so this checks that the
		// message begins with file and line.
		EXPECT_EQ(error.rfind(tracking + ", line 3: " + c.said, 0), 0u) << error;
		// The video is intact, yet its frames are not kept without their tracking.
		EXPECT_EQ(sweep.size(), 0);
		EXPECT_EQ(sweep.numTracking(), 0);

		// Through the importer: a failed import with that reason, and no sweep.
		Log::CaptureSink log;
		FreehandUSFileIoAlgorithm algorithm;
		algorithm.setLocation((dir / (std::string(c.name) + ".avi")).string());
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Error);
		EXPECT_EQ(algorithm.takeOutput().size(), 0);
		EXPECT_TRUE(log.contains(Log::Error, std::string("line 3: ") + c.said));
	}
}

TEST(UltrasoundDataAVI, CropBoxIsXYWidthHeight)
{
	Talvoren::Test::TemporaryDirectory dir;
	writeRecording(dir / "crop.avi", 10);
	UltrasoundDataAVI sweep((dir / "crop.avi").string());
	// Covers columns 2 to 9 and rows 3 to 7 of the frame.
	sweep.cropBox = {2, 3, 8, 5};
	ASSERT_TRUE(sweep.load(0, false, true, 0, 0));
	ASSERT_EQ(sweep.img(0)->dimensions(), Eigen::Vector3i(8, 5, 1));
	const auto* data = static_cast<const std::uint8_t*>(sweep.mem(4)->data());
	EXPECT_EQ(data[0], ultrasoundDataAVIPixel(4, 2, 7));    // flipped after cropping: the crop's last row comes first
	// The last row of the flipped result is row 3, the top of the box, and its last column is 2 +
	// 7 = 9.
	EXPECT_EQ(data[4 * 8 + 7], ultrasoundDataAVIPixel(4, 9, 3));

	// The first box starts to the right of the 16 columns. In the second, x + width does not fit
	// an int, so a plain sum would overflow and could make the box look as if it overlapped.
	for (const std::array<int, 4>& box : {std::array<int, 4>{20, 0, 4, 4}, std::array<int, 4>{std::numeric_limits<int>::max(), 0, std::numeric_limits<int>::max(), 4}})
	{
		UltrasoundDataAVI outside((dir / "crop.avi").string());
		outside.cropBox = box;
		std::string error;
		EXPECT_FALSE(outside.load(0, false, true, 0, 0, &error));
		EXPECT_NE(error.find("does not overlap"), std::string::npos) << error;
		EXPECT_EQ(outside.size(), 0);
	}
	// A box reaching past the frame keeps what lies inside it, and says so.
	UltrasoundDataAVI wide((dir / "crop.avi").string());
	wide.cropBox = {10, 0, std::numeric_limits<int>::max(), 4};
	Log::CaptureSink log(Log::Warning);
	ASSERT_TRUE(wide.load(0, false, false, 0, 0));
	// From column 10 only 16 - 10 = 6 columns are left.
	EXPECT_EQ(wide.img(0)->dimensions(), Eigen::Vector3i(6, 4, 1));
	EXPECT_TRUE(log.contains(Log::Warning, fmt::format("The crop box 10 0 {} 4 (x, y, width, height) reaches beyond the 16 x", std::numeric_limits<int>::max())));
	EXPECT_TRUE(log.contains(Log::Warning, "the frames were cropped to 10 0 6 4, the part of the box within them."));
}

namespace {

/// Cancels the load once it reaches a given frame, as a user pressing "Cancel" would.
class CancelAtStep : public Progress
{
public:
	// The step is compared with the task's current step on each progress report, and all later
	// steps cancel as well, so a skipped step number does no harm.
	explicit CancelAtStep(int step)
		: m_step(step)
	{
	}

protected:
	void onTaskProgress(const Task& task) override
	{
		if (task.currentStep() >= m_step)
			cancel();
	}

private:
	int m_step;
};

}    // namespace

TEST(UltrasoundDataAVI, TruncatedVideosMissingSideFilesAndCancelling)
{
	namespace fs = std::filesystem;
	Talvoren::Test::TemporaryDirectory dir;
	writeRecording(dir / "whole.avi", 10);

	// A video cut short: no frames at all rather than a recording that looks
	// whole. Cut near its end the header still announces all ten frames.
	for (const auto& [percent, message] : {std::pair{90, "it is truncated or damaged"}, std::pair{50, "Cannot open the video"}})
	{
		SCOPED_TRACE(percent);
		fs::copy_file(dir / "whole.avi", dir / "cut.avi", fs::copy_options::overwrite_existing);
		// Multiplying before dividing matters in whole numbers, as percent / 100 alone would be 0.
		// The size comes from the intact file, because the copy is replaced in each round.
		fs::resize_file(dir / "cut.avi", fs::file_size(dir / "whole.avi") * percent / 100);
		UltrasoundDataAVI cut((dir / "cut.avi").string());
		std::string error;
		EXPECT_FALSE(cut.load(0, false, false, 0, 0, &error));
		EXPECT_NE(error.find(message), std::string::npos) << error;
		EXPECT_EQ(cut.size(), 0);
		EXPECT_EQ(cut.numTracking(), 0);
	}

	// Without its side files the frames load, untimed and untracked, and the user is told why.
	fs::remove(dir / "whole-VT.txt");
	fs::remove(dir / "whole.txt");
	{
		Log::CaptureSink log;
		UltrasoundDataAVI bare((dir / "whole.avi").string());
		ASSERT_TRUE(bare.load(0, false, false, 0, 0));
		EXPECT_EQ(bare.size(), 10);
		EXPECT_FALSE(bare.hasTimestamps());
		EXPECT_EQ(bare.numTracking(), 0);
		EXPECT_TRUE(log.contains(Log::Warning, "No video timestamp file " + (dir / "whole-VT.txt").string()));
		EXPECT_TRUE(log.contains(Log::Warning, "No tracking file " + (dir / "whole.txt").string()));
	}

	// Cancelling keeps the frames read so far.
	CancelAtStep cancel(3);
	Log::CaptureSink log;
	UltrasoundDataAVI cancelled((dir / "whole.avi").string());
	// A cancelled load still returns true, so callers tell it from a complete one by the number of
	// frames or the warning.
	ASSERT_TRUE(cancelled.load(0, false, false, 0, 0, nullptr, &cancel));
	EXPECT_EQ(cancelled.size(), 3);
	EXPECT_TRUE(log.contains(Log::Warning, "was cancelled after 3 of its 10 frames"));
}
