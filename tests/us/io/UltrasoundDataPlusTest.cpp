/*
 * Writes small MetaImage sequences into a temporary directory, loads them with UltrasoundDataPlus
 * and compares frames, poses, stamps and quality with values known beforehand. The helpers build
 * the input in layers: a translation becomes row-wise text, the text becomes the header lines of
 * one frame, and writeSequence puts those lines between the fixed header and the pixel bytes. The
 * poses are pure translations, so a probe pose seen from the reference is a plain difference: (12,
 * 0, 0) and (0, 5, 2) give (12, -5, -2). Tests that look at log messages create the capture sink
 * before load(), so that it is listening when they arise.
 */
#include "us/io/UltrasoundDataPlus.h"

#include "sdk/core/Log.h"
#include "tests/support/TestSupport.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fstream>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::Test::TemporaryDirectory;

namespace {

Eigen::Matrix4d ultrasoundDataPlusTranslation(double x, double y, double z)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.block<3, 1>(0, 3) = Eigen::Vector3d(x, y, z);
	return m;
}

// Values go out row by row (i / 4 is the row, i % 4 the column), so a translation lands at
// positions 3, 7 and 11. Eigen stores column by column by default, so dumping the raw data instead
// would write the transpose.
std::string matrixText(const Eigen::Matrix4d& m)
{
	std::string out;
	for (int i = 0; i < 16; ++i)
		out += fmt::format("{} ", m(i / 4, i % 4));
	return out;
}

/// A sequence file of `frames` frames of 2 x 2 pixels (value = frame index)
/// with the given per-frame header lines.
void writeSequence(const std::filesystem::path& path, int frames, const std::string& frameLines, int dataFrames = -1)
{
	// A negative count means as many pixel frames as the header announces. A smaller explicit
	// count produces a truncated file.
	if (dataFrames < 0)
		dataFrames = frames;
	// Binary mode matters for the pixels: the value 10 of frame 10 is a newline byte, which text
	// mode may expand to two bytes on some platforms.
	std::ofstream out(path, std::ios::binary);
	// ElementDataFile has to be the last header line because the pixel bytes start right behind
	// it. The frame lines therefore go in before it and must end with a newline themselves.
	out << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\nCompressedData = False\n"
		<< "DimSize = 2 2 " << frames << "\nElementSpacing = 1 1 1\nElementType = MET_UCHAR\n"
		<< frameLines << "ElementDataFile = LOCAL\n";
	// The pixel value is cut to one byte, so from frame 256 on it starts again at 0. Tests that
	// read pixels must stay below that.
	for (int f = 0; f < dataFrames; ++f)
		for (int i = 0; i < 4; ++i)
			out.put(static_cast<char>(f));
}

// The frame number comes in as text so that the caller decides on the zero padding. Times and
// matrix values are printed in fmt's shortest form that reads back to the same double, which lets
// tests compare stamps exactly.
std::string probeAndReferenceFrame(const std::string& number, const Eigen::Matrix4d& probe, const Eigen::Matrix4d& reference, double time)
{
	return fmt::format("Seq_Frame{0}_ProbeToTrackerTransform = {1}\nSeq_Frame{0}_ProbeToTrackerTransformStatus = OK\n"
					   "Seq_Frame{0}_ReferenceToTrackerTransform = {2}\nSeq_Frame{0}_ReferenceToTrackerTransformStatus = OK\n"
					   "Seq_Frame{0}_Timestamp = {3}\n",
					   number, matrixText(probe), matrixText(reference), time);
}

}    // namespace

TEST(UltrasoundDataPlus, ProbeRelativeToReferenceWithTimestampsAndStatus)
{
	TemporaryDirectory dir;
	std::string lines;
	for (int f = 0; f < 3; ++f)
		lines += probeAndReferenceFrame(fmt::format("{:04}", f), ultrasoundDataPlusTranslation(10 + f, 0, 0), ultrasoundDataPlusTranslation(0, 5, f), 1.5 + f);
	writeSequence(dir / "a.mha", 3, lines);

	Log::CaptureSink log;
	UltrasoundDataPlus sweep((dir / "a.mha").string());
	// The ASSERT checks end the test here on failure, since the lines below index into frames and
	// trackings that would not exist.
	ASSERT_TRUE(sweep.load());
	ASSERT_EQ(sweep.size(), 3);
	ASSERT_EQ(sweep.numTracking(), 2);
	EXPECT_TRUE(log.contains(Log::Info, "Loaded tracking ProbeToTrackerTransform, ReferenceToTrackerTransform"));
	EXPECT_TRUE(sweep.useTimestamps());
	EXPECT_EQ(sweep.timestamps(), (std::vector<double>{1.5, 2.5, 3.5}));
	const TrackingSequence* probe = sweep.tracking(0);
	EXPECT_EQ(probe->trackerID().name(), "ProbeToTrackerTransform");
	ASSERT_NE(probe->relativeTracking(), nullptr);
	for (int f = 0; f < 3; ++f)
	{
		EXPECT_DOUBLE_EQ(probe->quality(f), 1.0);
		// Frames land in the reference's coordinates.
		const Eigen::Matrix4d expected = ultrasoundDataPlusTranslation(0, 5, f).inverse() * ultrasoundDataPlusTranslation(10 + f, 0, 0);
		EXPECT_TRUE(sweep.matrix(f).isApprox(expected, 1e-9)) << f << "\n" << sweep.matrix(f);
	}
}

// A recording whose clock was set back, or that repeats a stamp, or runs
// backwards: looking the poses up by time handed frames another frame's pose
// (a frame at the time of an earlier one took that one's). Each frame keeps
// the pose written beside it, and its time.
TEST(UltrasoundDataPlus, TimestampsThatDoNotRunForwardLeaveEachFrameItsOwnPose)
{
	// firstOutOfOrder is the index of the first frame whose stamp is not greater than the one
	// before it. In "set back" 0.4 follows 1.2 at index 3; in "repeated" the second 1.1 stands at
	// index 2, so an equal stamp counts as out of order too.
	struct Case
	{
		const char* name;
		std::vector<double> times;
		int firstOutOfOrder;
	};
	for (const Case& c : {Case{"set back", {1.0, 1.1, 1.2, 0.4, 0.5}, 3}, Case{"repeated", {1.0, 1.1, 1.1, 1.2, 1.3}, 2},
						  Case{"reversed", {5.0, 4.0, 3.0, 2.0, 1.0}, 1}, Case{"all equal", {2.0, 2.0, 2.0, 2.0, 2.0}, 1}})
	{
		SCOPED_TRACE(c.name);
		TemporaryDirectory dir;
		std::string lines;
		// Poses lie 3 mm apart along x, far beyond the tolerance, so a frame that received a
		// neighbour's pose is noticed. The reference stands still at (0, 5, 0) but is not the
		// identity, and the -5 in the expected pose shows that it is still applied.
		for (int f = 0; f < 5; ++f)
			lines += probeAndReferenceFrame(fmt::format("{:04}", f), ultrasoundDataPlusTranslation(10 + 3 * f, 0, 0), ultrasoundDataPlusTranslation(0, 5, 0),
											c.times[std::size_t(f)]);
		writeSequence(dir / "a.mha", 5, lines);
		Log::CaptureSink log;
		UltrasoundDataPlus sweep((dir / "a.mha").string());
		ASSERT_TRUE(sweep.load());
		ASSERT_EQ(sweep.size(), 5);
		EXPECT_TRUE(log.contains(Log::Warning, fmt::format("The timestamp of frame {} ", c.firstOutOfOrder)));
		// Poses are matched by index from here on, while the recorded stamps stay readable in
		// their original order.
		EXPECT_FALSE(sweep.useTimestamps());
		EXPECT_EQ(sweep.timestamps(), c.times);
		for (int f = 0; f < 5; ++f)
		{
			EXPECT_DOUBLE_EQ(sweep.tracking(0)->quality(f), 1.0);
			EXPECT_TRUE(sweep.matrix(f).isApprox(ultrasoundDataPlusTranslation(10 + 3 * f, -5, 0), 1e-9)) << f << "\n" << sweep.matrix(f);
		}
	}
}

// Further tools beside the probe and the reference (a stylus, listed before
// or after them, in the tracker's view or never valid) do not keep the probe
// from being tracked relative to the reference.
TEST(UltrasoundDataPlus, ProbeRelativeToReferenceBesideFurtherTools)
{
	struct Case
	{
		const char* name;
		bool stylusFirst;
	};
	for (const Case& c : {Case{"stylus after", false}, Case{"stylus first", true}})
	{
		SCOPED_TRACE(c.name);
		TemporaryDirectory dir;
		std::string lines;
		for (int f = 0; f < 3; ++f)
		{
			const std::string number = fmt::format("{:04}", f);
			// The stylus is marked INVALID in each of the three frames, yet its matrix changes
			// with f, so it does not count as a static tracker and three trackings remain.
			const std::string stylus = fmt::format("Seq_Frame{0}_StylusToTrackerTransform = {1}\nSeq_Frame{0}_StylusToTrackerTransformStatus = INVALID\n",
												   number, matrixText(ultrasoundDataPlusTranslation(0.1 * f, 0, 0)));
			const std::string tools = probeAndReferenceFrame(number, ultrasoundDataPlusTranslation(10 + f, 0, 0), ultrasoundDataPlusTranslation(0, 5, f), 1.5 + f);
			lines += c.stylusFirst ? stylus + tools : tools + stylus;
		}
		writeSequence(dir / "a.mha", 3, lines);
		UltrasoundDataPlus sweep((dir / "a.mha").string());
		ASSERT_TRUE(sweep.load());
		ASSERT_EQ(sweep.numTracking(), 3);
		// Called without an index, tracking() must yield the probe whether the header lists the
		// stylus before or after it.
		const TrackingSequence* probe = sweep.tracking();
		EXPECT_EQ(probe->trackerID().name(), "ProbeToTrackerTransform");
		ASSERT_NE(probe->relativeTracking(), nullptr);
		EXPECT_EQ(probe->relativeTracking()->trackerID().name(), "ReferenceToTrackerTransform");
		for (int f = 0; f < 3; ++f)
			EXPECT_TRUE(sweep.matrix(f).isApprox(ultrasoundDataPlusTranslation(10 + f, -5, -f), 1e-9)) << f << "\n" << sweep.matrix(f);
		// The stylus meets the frames in the reference's coordinates too.
		for (int t = 0; t < 3; ++t)
			if (const TrackingSequence* tool = sweep.tracking(t); tool->trackerID().name() == "StylusToTrackerTransform")
			{
				// The pointers are compared, so both tools must refer to the same reference
				// sequence and not to equal copies. For frame 2 the stylus at (0.2, 0, 0) minus
				// the reference at (0, 5, 2) gives (0.2, -5, -2), despite the INVALID status.
				ASSERT_EQ(tool->relativeTracking(), probe->relativeTracking());
				EXPECT_TRUE(tool->rawMatrix(2).isApprox(ultrasoundDataPlusTranslation(0.2, -5, -2), 1e-9)) << tool->rawMatrix(2);
			}
	}
}

TEST(UltrasoundDataPlus, ParsedFrameNumbersGapsAndOddHeaders)
{
	TemporaryDirectory dir;
	// Frame 1 missing, a status before its transform, Windows line ends,
	// blanks in a key, unpadded numbers, a status for an unknown tracker.
	std::string lines;
	lines += "Seq_Frame0000_ProbeToTrackerTransform = " + matrixText(ultrasoundDataPlusTranslation(1, 0, 0)) + "\n";
	// The carriage return must not become part of the value: quality 1 is expected for frame 0, as
	// for a plain OK.
	lines += "Seq_Frame0000_ProbeToTrackerTransformStatus = OK\r\n";
	lines += "Seq_Frame0000 _Timestamp = 10\n";
	lines += "Seq_Frame2_ProbeToTrackerTransformStatus = OK\n";
	lines += "Seq_Frame2_ProbeToTrackerTransform = " + matrixText(ultrasoundDataPlusTranslation(3, 0, 0)) + "\n";
	lines += "Seq_Frame2_Timestamp = 12\n";
	lines += "Seq_Frame3_ProbeToTrackerTransform = " + matrixText(ultrasoundDataPlusTranslation(4, 0, 0)) + "\n";
	// The status is case-sensitive. Lower-case ok leaves frame 3 with quality 0, although its pose
	// is kept.
	lines += "Seq_Frame3_ProbeToTrackerTransformStatus = ok\n";
	// No transform line ever names the stylus, so this status creates no tracker and leads to the
	// warning checked at the end.
	lines += "Seq_Frame3_StylusToTrackerTransformStatus = OK\n";
	lines += "Seq_Frame3_Timestamp = 13\n";
	// Frame 9 lies beyond the four images and must not lengthen the tracking.
	lines += "Seq_Frame9_ProbeToTrackerTransform = " + matrixText(ultrasoundDataPlusTranslation(9, 0, 0)) + "\n";
	writeSequence(dir / "gap.mha", 4, lines);

	Log::CaptureSink log;
	UltrasoundDataPlus sweep((dir / "gap.mha").string());
	ASSERT_TRUE(sweep.load());
	ASSERT_EQ(sweep.numTracking(), 1);
	const TrackingSequence* t = sweep.tracking(0);
	ASSERT_EQ(t->size(), 4);
	// Frame 1 has no stamp in the header and is given 11, between its neighbours 10 and 12.
	EXPECT_EQ(t->timestamps(), (std::vector<double>{10, 11, 12, 13}));
	EXPECT_EQ((std::vector<double>{t->quality(0), t->quality(1), t->quality(2), t->quality(3)}), (std::vector<double>{1, 0, 1, 0}));
	// The missing frame 1 repeats the pose of frame 0, and its quality of 0 marks it as not
	// measured.
	EXPECT_TRUE(t->rawMatrix(1).isApprox(ultrasoundDataPlusTranslation(1, 0, 0)));
	EXPECT_TRUE(t->rawMatrix(3).isApprox(ultrasoundDataPlusTranslation(4, 0, 0)));
	EXPECT_TRUE(log.contains(Log::Warning, "Found transform status for non-existent tracker: StylusToTrackerTransform"));
}

TEST(UltrasoundDataPlus, AHeaderShorterThanTheImagesLeavesTheFramesUntimed)
{
	TemporaryDirectory dir;
	std::string lines;
	for (int f = 0; f < 2; ++f)
		lines += probeAndReferenceFrame(fmt::format("{:04}", f), ultrasoundDataPlusTranslation(10 + f, 0, 0), ultrasoundDataPlusTranslation(0, 5, f), 1.5 + f);
	// Four images are written but only frames 0 and 1 have header lines, so two images lack both
	// pose and stamp.
	writeSequence(dir / "short-header.mha", 4, lines);

	Log::CaptureSink log;
	UltrasoundDataPlus sweep((dir / "short-header.mha").string());
	ASSERT_TRUE(sweep.load());
	ASSERT_EQ(sweep.size(), 4);
	EXPECT_TRUE(log.contains(Log::Warning, "Image timestamps will not be assigned."));
	// Frames 2 and 3 must not all sit at the time of frame 1.
	EXPECT_FALSE(sweep.useTimestamps());
	const TrackingSequence* probe = sweep.tracking(0);
	ASSERT_EQ(probe->size(), 4);
	// The tracking is filled up to the image count: its stamps go on in the recorded step of 1,
	// from 2.5 to 3.5 and 4.5, and the added samples have quality 0.
	EXPECT_EQ(probe->timestamps(), (std::vector<double>{1.5, 2.5, 3.5, 4.5}));
	EXPECT_EQ((std::vector<double>{probe->quality(0), probe->quality(1), probe->quality(2), probe->quality(3)}), (std::vector<double>{1, 1, 0, 0}));
	EXPECT_TRUE(sweep.matrix(1).isApprox(ultrasoundDataPlusTranslation(0, 5, 1).inverse() * ultrasoundDataPlusTranslation(11, 0, 0), 1e-9));
}

TEST(UltrasoundDataPlus, FrameNumbersFromTenThousandOn)
{
	TemporaryDirectory dir;
	// The width in {:04} is a minimum, so frames 10000 and 10001 are written with five digits. A
	// parser that took exactly four would read 10000 as frame 1000.
	const int frames = 10002;
	std::string lines;
	for (int f = 0; f < frames; ++f)
		lines += fmt::format("Seq_Frame{:04}_ProbeToTrackerTransform = {}\nSeq_Frame{:04}_Timestamp = {}\n", f, matrixText(ultrasoundDataPlusTranslation(f, 0, 0)), f, f * 0.5);
	writeSequence(dir / "long.mha", frames, lines);
	UltrasoundDataPlus sweep((dir / "long.mha").string());
	ASSERT_TRUE(sweep.load());
	const TrackingSequence* t = sweep.tracking(0);
	ASSERT_EQ(t->size(), frames);
	// The x translation equals the frame index, so this value shows directly which frame's line
	// was used.
	EXPECT_DOUBLE_EQ(t->rawMatrix(10001)(0, 3), 10001.0);
	EXPECT_DOUBLE_EQ(sweep.timestamp(10000), 5000.0);
	EXPECT_DOUBLE_EQ(t->quality(10001), 0.0);    // no status given
}

TEST(UltrasoundDataPlus, StaticTrackersAreDroppedAndBadFilesGiveNoFrames)
{
	TemporaryDirectory dir;
	std::string lines;
	// The reference is the identity in both frames and is therefore dropped, which leaves the
	// probe without a relative tracking. The probe is the identity in frame 0 as well, but moves
	// in frame 1 and stays.
	for (int f = 0; f < 2; ++f)
		lines += probeAndReferenceFrame(fmt::format("{:04}", f), ultrasoundDataPlusTranslation(f, 0, 0), Eigen::Matrix4d::Identity(), f);
	writeSequence(dir / "static.mha", 2, lines);
	UltrasoundDataPlus sweep((dir / "static.mha").string());
	ASSERT_TRUE(sweep.load());
	ASSERT_EQ(sweep.numTracking(), 1);
	EXPECT_EQ(sweep.tracking(0)->trackerID().name(), "ProbeToTrackerTransform");
	EXPECT_EQ(sweep.tracking(0)->relativeTracking(), nullptr);

	// More frames promised than the data holds, and a missing file.
	writeSequence(dir / "short.mha", 3, lines, 2);
	// short.mha announces 3 frames of 4 bytes and holds 8 bytes instead of 12; absent.mha is not
	// written at all. Both must fail with an error text and leave no partly loaded frames behind.
	for (const auto& name : {"short.mha", "absent.mha"})
	{
		UltrasoundDataPlus bad((dir / name).string());
		std::string error;
		EXPECT_FALSE(bad.load(&error)) << name;
		EXPECT_FALSE(error.empty()) << name;
		EXPECT_EQ(bad.size(), 0) << name;
	}
}

TEST(UltrasoundDataPlus, AVolumeWithoutFrameFieldsBecomesFrames)
{
	TemporaryDirectory dir;
	writeSequence(dir / "volume.mha", 3, "");
	UltrasoundDataPlus sweep((dir / "volume.mha").string());
	ASSERT_TRUE(sweep.load());
	ASSERT_EQ(sweep.size(), 3);
	// The three slices become three separate images, not one image with three slices.
	EXPECT_EQ(sweep.img(0)->slices(), 1);
	// Index 3 is the last of the 2 x 2 pixels, and in the third frame it holds the frame index 2.
	EXPECT_EQ(static_cast<const std::uint8_t*>(sweep.mem(2)->data())[3], 2);
	// The slices keep their places: one millimetre apart along z, centred on the volume.
	EXPECT_DOUBLE_EQ(sweep.matrix(0)(2, 3), -1.0);
	EXPECT_DOUBLE_EQ(sweep.matrix(2)(2, 3), 1.0);
}
