/*
 * Tests the import of tracked ultrasound recordings, from sequence metafiles and videos, into an
 * UltrasoundSweep. A run goes one way: settings enter through configure() or setLocation(),
 * compute() does the loading, status() reports how it went, and takeOutput() hands the sweep over
 * to the caller. Some tests read recorded samples and name them through TALVOREN_NEEDS_SAMPLES
 * first, while others write tiny files into a temporary directory, with pixel values and poses
 * chosen so that the expected result can be worked out by hand. Refused settings are observed
 * through a SettingRefusals::Collector or the log, and loading errors and warnings through a
 * Log::CaptureSink, which has to exist before the call it listens to.
 */
#include "us/io/FreehandUSFileIoAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/DataList.h"
#include "tests/support/TestSupport.h"
#include "tests/us/compounding/SpinePhantomRecording.h"
#include "us/sweep/UltrasoundSweep.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;
using Talvoren::Test::TemporaryDirectory;

namespace {

// Runs one import with a fresh algorithm, so no setting or output carries over from an earlier
// call. The result is null unless the run produced exactly one data set; the status comes back
// through the reference in either case, so failing imports can be checked with the same helper.
std::unique_ptr<UltrasoundSweep> import(const std::string& path, int& status)
{
	FreehandUSFileIoAlgorithm algorithm;
	algorithm.setLocation(path);
	algorithm.compute();
	status = algorithm.status();
	OwningDataList out = algorithm.takeOutput();
	// Output is handed over once: after the first take the algorithm must hold nothing, or a
	// second caller would receive the same sweep again.
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
	if (out.size() != 1)
		return nullptr;
	return out.extractFirst<UltrasoundSweep>();
}

}    // namespace

TEST(FreehandUSFileIoSampleData, RealSequenceFiles)
{
	struct Case
	{
		const char* file;
		int frames, width, height, tracking;    // moving trackers
		// A value of 0.0 would switch off the timestamp checks below.
		double firstTime;
		bool relative;
	};
	const Case cases[] = {
		// Probe, reference and a stylus: the probe is relative to the reference.
		{"SpinePhantomFreehand.igs.mha", 21, 820, 616, 3, 215.102186, true},
		{"NwirePhantomFreehand.igs.mha", 97, 820, 616, 3, 345.627957, true},
		{"Prostate10_video.igs.mhd", 10, 640, 480, 1, 1.0, false},
		{"TransformInterpolationTest.igs.mha", 500, 1, 1, 2, 1898165.1, true},
	};
	std::vector<std::string> names;
	for (const Case& c : cases)
		names.push_back(std::string("tracked-us/") + c.file);
	// The .mhd header keeps its pixels in a separate file, so that file has to be present as well
	// before the loop starts.
	names.push_back("tracked-us/Prostate10_video.raw");
	TALVOREN_NEEDS_SAMPLES(names);
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.file);
		const auto path = Talvoren::Test::sampleFile(std::string("tracked-us/") + c.file).string();
		FreehandUSFileIoAlgorithm probe;
		EXPECT_TRUE(probe.canLoad(path));
		int status = -1;
		auto sweep = import(path, status);
		// Fatal checks, because the lines after them dereference the sweep.
		ASSERT_EQ(status, 0);
		ASSERT_TRUE(sweep);
		EXPECT_EQ(sweep->size(), c.frames);
		EXPECT_EQ(sweep->width(), c.width);
		EXPECT_EQ(sweep->height(), c.height);
		EXPECT_EQ(sweep->modality(), Data::Ultrasound);
		EXPECT_EQ(sweep->selection().size(), c.frames);
		EXPECT_EQ(sweep->numTracking(), c.tracking);
		// A tracker may come without any samples, and that is accepted. One that has samples must
		// have one for each image, otherwise poses and frames would no longer pair up by index.
		for (int t = 0; t < sweep->numTracking(); ++t)
			if (sweep->tracking(t)->size() > 0)
			{
				EXPECT_EQ(sweep->tracking(t)->size(), c.frames);
			}
		if (c.firstTime != 0.0)
		{
			ASSERT_TRUE(sweep->hasTimestamps());
			EXPECT_NEAR(sweep->timestamp(0), c.firstTime, 1e-6);
		}
		// Where a reference tool was recorded, the first tracking must be expressed relative to
		// it; the recording with a single tracker has nothing to relate to, so the pointer stays
		// null.
		EXPECT_EQ(sweep->tracking(0)->relativeTracking() != nullptr, c.relative);
	}
}

// Recognition has to tell a frame transform from its look-alikes. A key ending in TransformStatus
// is no pose, a transform written after ElementDataFile comes too late to count, and a .txt file
// is turned down even though it contains a transform key. An existing .AVI is accepted by its
// extension, in capitals too, whatever its content.
TEST(FreehandUSFileIoAlgorithm, CanLoadLooksForFrameTransformsBeforeTheData)
{
	TemporaryDirectory dir;
	const std::string header = "ObjectType = Image\nNDims = 3\n";
	struct Case
	{
		const char* name;
		std::string text;
		bool expected;
	};
	const Case cases[] = {
		{"status.mha", header + "Seq_Frame0000_ProbeToTrackerTransformStatus = OK\nElementDataFile = LOCAL\n", false},
		{"pose.mha", header + "Seq_Frame0000_ProbeToTrackerTransform = 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\nElementDataFile = LOCAL\n", true},
		{"late.MHD", header + "ElementDataFile = x.raw\nSeq_Frame0000_ProbeToTrackerTransform = 1 0 0 0\n", false},
		{"SCAN.AVI", "not a video at all", true},
		{"notes.txt", "Seq_Frame0000_ProbeToTrackerTransform = 1", false},
	};
	// One instance answers for all the files: canLoad() takes the path as its argument and needs
	// no location set beforehand.
	FreehandUSFileIoAlgorithm algorithm;
	for (const Case& c : cases)
	{
		// The stream is a temporary that is destroyed at the end of this statement, so the file is
		// flushed and closed before canLoad() opens it.
		std::ofstream(dir / c.name, std::ios::binary) << c.text;
		EXPECT_EQ(algorithm.canLoad((dir / c.name).string()), c.expected) << c.name;
	}
	EXPECT_FALSE(algorithm.canLoad((dir / "absent.mha").string()));
}

TEST(FreehandUSFileIoSampleData, KindComesFromTheFileNameNotTheFolder)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/TransformInterpolationTest.igs.mha");
	TemporaryDirectory dir;
	// The folder name contains ".avi" on purpose. Looking for the extension anywhere in the path,
	// instead of in the file name, would take the metafile inside for a video.
	const auto folder = dir / "run.avi.d";
	std::filesystem::create_directories(folder);
	const auto source = Talvoren::Test::sampleFile("tracked-us/TransformInterpolationTest.igs.mha");
	std::filesystem::copy_file(source, folder / "scan.mha");
	int status = -1;
	auto sweep = import((folder / "scan.mha").string(), status);
	EXPECT_EQ(status, 0);
	ASSERT_TRUE(sweep);
	// The name is built from the file's stem, "scan", and must read the same from the object and
	// from its properties.
	EXPECT_EQ(sweep->name(), "Ultrasound scan");
	EXPECT_EQ(sweep->properties().param<std::string>("name", ""), "Ultrasound scan");
}

TEST(FreehandUSFileIoAlgorithm, UnreadableInputsGiveStatusOneAndNoSweep)
{
	TemporaryDirectory dir;
	const auto folder = dir / "run.avi.d";
	std::filesystem::create_directories(folder);
	int status = -1;
	// The header promises 4 x 4 x 3 one-byte pixels, which is 48 bytes, but three follow. The
	// frame transform is there so that the short data is what makes this file unreadable, not a
	// lack of tracking.
	std::ofstream(folder / "truncated.mha", std::ios::binary) << "ObjectType = Image\nNDims = 3\nDimSize = 4 4 3\nElementType = MET_UCHAR\nSeq_Frame0000_ATransform = 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\nElementDataFile = LOCAL\nabc";
	std::ofstream(folder / "other.txt") << "x";
	for (const auto& name : {"truncated.mha", "other.txt", "missing.mhd", "missing.avi"})
	{
		// A new sink for each file keeps the count below to that file's own errors: a failed
		// import has to log exactly one, neither none nor a chain of follow-ups.
		Log::CaptureSink log;
		EXPECT_FALSE(import((folder / name).string(), status)) << name;
		EXPECT_EQ(status, 1) << name;
		EXPECT_EQ(log.entries(Log::Error, "US.FreehandUSFileIo").size(), 1u) << name;
	}
}

TEST(FreehandUSFileIoAlgorithm, ConfigurationKeepsItsKeysAndBounds)
{
	Properties p;
	p.setParam("skip", -5);
	p.setParam("timestampsInMs", true);
	p.setParam("temporal", 2.5);
	p.setParam("calibration", std::vector<double>{1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 5, 0, 0, 0, 1});
	FreehandUSFileIoAlgorithm algorithm;
	algorithm.configure(&p);
	// A negative count ends up as 0, so no frames are skipped.
	EXPECT_EQ(algorithm.skip, 0);
	p.setParam("skip", 7);
	algorithm.configure(&p);
	EXPECT_EQ(algorithm.skip, 7);
	{
		// The collector lives in this block alone, after the two earlier configure() calls, so the
		// single refusal it holds can come from nothing but the 5000. The 7 configured before has
		// to survive.
		SettingRefusals::Collector collector;
		p.setParam("skip", 5000);
		algorithm.configure(&p);
		EXPECT_EQ(algorithm.skip, 7) << "a count beyond the range offered is refused, not taken";
		ASSERT_EQ(collector.refusals().size(), 1u);
		EXPECT_EQ(collector.refusals()[0].key, "skip");
	}

	Properties written;
	algorithm.configuration(&written);
	// Compares the full list, order included. The temporal offset and the calibration were
	// configured above and still do not appear among the written keys, so adding, dropping or
	// reordering a key changes this expectation.
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"location", "skip", "downsample", "flip", "crop", "timestampsInMs"}));
	// Starts as the opposite of the expected default, so a call that leaves the variable untouched
	// is noticed.
	bool cropDefault = true;
	EXPECT_TRUE(written.paramDefault("crop", cropDefault));
	EXPECT_FALSE(cropDefault);
}

TEST(FreehandUSFileIoSampleData, TimestampsInMillisecondsAndOffsetsReachEveryTracking)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	Properties p;
	p.setParam("timestampsInMs", true);
	p.setParam("temporal", 2.5);
	p.setParam("calibration", std::vector<double>{1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 5, 0, 0, 0, 1});
	FreehandUSFileIoAlgorithm algorithm;
	algorithm.configure(&p);
	algorithm.setLocation(Talvoren::Test::sampleFile("tracked-us/SpinePhantomFreehand.igs.mha").string());
	algorithm.compute();
	auto sweep = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	// The file's first timestamp is 215.102186 (see the table of recordings above); read as
	// milliseconds it becomes 0.215102186 seconds. The tolerance of 1e-12 is tight enough to show
	// a conversion that went through single precision.
	EXPECT_NEAR(sweep->timestamp(0), 0.215102186, 1e-12);
	EXPECT_NEAR(sweep->tracking()->timestamp(0), 0.215102186, 1e-12);
	// Every tracker's clock: the reference must meet the probe at the same moments.
	EXPECT_NEAR(sweep->tracking(1)->timestamp(0), 0.215102186, 1e-12);
	// The calibration is the probe's alone: another tool's pose is its own.
	for (int t = 0; t < sweep->numTracking(); ++t)
	{
		EXPECT_DOUBLE_EQ(sweep->tracking(t)->temporalOffset(), 2.5);
		// The sixteen values are read row by row, so 3, 4 and 5 at the row ends become the
		// translation in the last column.
		if (t == sweep->trackingUsed())
			EXPECT_TRUE(sweep->tracking(t)->calibration().col(3).isApprox(Eigen::Vector4d(3, 4, 5, 1)));
		else
			EXPECT_TRUE(sweep->tracking(t)->calibration().isIdentity()) << t;
	}
}

// The second argument decides what happens to a matrix whose translation sits in the bottom row:
// true turns it round and logs a warning, false takes the values row by row as they stand, which
// gives the transpose. A list of five values fits no known form and yields the identity. Six
// values are a pose with the translation first, so 1 2 3 0 0 0 is a pure shift.
TEST(FreehandUSFileIoAlgorithm, MatrixFromParameters)
{
	const std::vector<double> rowMajor{1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 5, 0, 0, 0, 1};
	const std::vector<double> columnMajor{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1};
	Eigen::Matrix4d expected = Eigen::Matrix4d::Identity();
	expected.block<3, 1>(0, 3) = Eigen::Vector3d(3, 4, 5);

	Log::CaptureSink log;
	EXPECT_TRUE(FreehandUSFileIoAlgorithm::matrixFromParameters(rowMajor, true).isApprox(expected));
	EXPECT_TRUE(FreehandUSFileIoAlgorithm::matrixFromParameters(rowMajor, false).isApprox(expected));
	// Has to come before the column-major call, since the sink keeps its entries and would then
	// hold the correction warning.
	EXPECT_FALSE(log.contains(Log::Warning, "Corrected transposed"));
	EXPECT_TRUE(FreehandUSFileIoAlgorithm::matrixFromParameters(columnMajor, true).isApprox(expected));
	EXPECT_TRUE(log.contains(Log::Warning, "Corrected transposed matrix format in workspace file"));
	EXPECT_TRUE(FreehandUSFileIoAlgorithm::matrixFromParameters(columnMajor, false).isApprox(expected.transpose()));
	EXPECT_TRUE(FreehandUSFileIoAlgorithm::matrixFromParameters({1, 2, 3, 4, 5}, true).isIdentity());
	Eigen::Matrix4d shifted = Eigen::Matrix4d::Identity();
	shifted.block<3, 1>(0, 3) = Eigen::Vector3d(1, 2, 3);
	EXPECT_TRUE(FreehandUSFileIoAlgorithm::matrixFromParameters({1, 2, 3, 0, 0, 0}, false).isApprox(shifted));
}

// A calibration that is not rigid (the pixel size inside, a shear, a mirror)
// is applied as given: the import warns, naming the setting and what the
// matrix does (its columns' lengths and angles), and points to the guide's
// conversion only when the columns are as long as pixels are wide. Another
// recording tool's calibration, fitted with a small skew, gets no such pointer.
TEST(FreehandUSFileIoAlgorithm, AMatrixThatIsNotRigidIsNamedInAWarningAndAppliedAsGiven)
{
	TemporaryDirectory dir;
	{
		// The inner block closes the stream, so the whole file is on disk before an import reads
		// it.
		std::ofstream out(dir / "tracked.mha", std::ios::binary);
		out << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\nCompressedData = False\n"
		    << "DimSize = 2 2 3\nElementSpacing = 0.3 0.3 1\nElementType = MET_UCHAR\n";
		for (int f = 0; f < 3; ++f)
			out << "Seq_Frame000" << f << "_ProbeToTrackerTransform = 1 0 0 " << 2 * f << " 0 1 0 0 0 0 1 0 0 0 0 1\n"
			    << "Seq_Frame000" << f << "_ProbeToTrackerTransformStatus = OK\nSeq_Frame000" << f << "_Timestamp = " << f << "\n";
		// 2 x 2 x 3 one-byte pixels make the 12 bytes the header announces.
		out << "ElementDataFile = LOCAL\n" << std::string(12, '\x40');
	}
	// A rotation with its translation, row by row, each value moved by `noise`.
	const auto rotation = [](double noise) {
		const Eigen::Matrix4d m = Pose::eulerToMat(std::vector<double>{-4.2, -61.5, 18.3, 88.5, 1.2, -177});
		std::vector<double> values;
		// The noise stops at the twelfth value to leave the bottom row at exactly 0 0 0 1; a
		// matrix with another bottom row is refused and would never reach the rigidity check.
		for (int i = 0; i < 16; ++i)
			values.push_back(m(i / 4, i % 4) + (i < 12 ? noise : 0.0));
		return values;
	};
	// Eigen stores a matrix column by column by default, so copying its memory would hand over the
	// transpose. Indexing by i / 4 and i % 4 writes it out row by row, as the setting expects.
	const auto rowMajor = [](const Eigen::Matrix4d& m) {
		std::vector<double> values;
		for (int i = 0; i < 16; ++i)
			values.push_back(m(i / 4, i % 4));
		return values;
	};
	Eigen::Vector2d pixelSize;
	struct Case
	{
		const char* name;
		const char* key;
		std::vector<double> values;
		std::string warning;    // a part of the one warning ("" none)
		bool guide;             // whether it points to the guide's conversion
	};
	// The expected lengths and angles follow from the columns. In the sheared case the second
	// column is (0.1, 1, 0): its length is sqrt(1.01) = 1.005, and its angle to x is acos(0.1 /
	// 1.005) = 84.29 degrees. The mirrored case has columns of length 1 at right angles, so the
	// flipped z axis is all there is to report.
	const std::vector<Case> cases = {
	    {"pose", "calibration", {-4.2, -61.5, 18.3, 88.5, 1.2, -177}, "", false},
	    {"rotation within the tolerance", "calibration", rotation(2e-4), "", false},
	    // Written on pixel indices, with the 0.3 mm pixels inside.
	    {"pixel size inside", "calibration", {0.3, 0, 0, 10, 0, 0.3, 0, 20, 0, 0, 1, 0, 0, 0, 0, 1},
	     "The setting \"calibration\" is not a rigid transformation: its columns are 0.3, 0.3 and 1 long and meet at 90, 90 and 90 degrees "
	     "(x and y, x and z, y and z). It is applied as given. Its first two columns look like a pixel size",
	     true},
	    // The sample spine recording's own calibration, as its recording tool writes it.
	    {"another tool's pixel matrix", "calibration", rowMajor(US::Test::spinePhantomPixelToProbe()), "its columns are 0.08542, 0.079 and 0.08221 long and meet at 92.74",
	     true},
	    // The same converted to image millimetres: its axes stay 92.74 degrees apart.
	    {"another tool's skewed fit", "calibration", rowMajor(US::Test::spinePhantomImageToProbe(pixelSize)),
	     "its columns are 1, 1 and 1 long and meet at 92.74", false},
	    {"sheared", "calibration", {1, 0.1, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1}, "columns are 1, 1.005 and 1 long and meet at 84.29, 90 and 90",
	     false},
	    {"mirrored", "calibration", {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -1, 0, 0, 0, 0, 1}, ", and it mirrors. It is applied as given.", false},
	    {"scaled registration", "registration", {0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 1},
	     "The setting \"registration\" is not a rigid transformation: its columns are 0.5, 0.5 and 0.5 long", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Properties p;
		p.setParam("location", (dir / "tracked.mha").string());
		p.setParam(c.key, c.values);
		FreehandUSFileIoAlgorithm algorithm;
		algorithm.configure(&p);
		// Opened after configure(), so the count below covers what compute() logs and nothing from
		// reading the settings.
		Log::CaptureSink log(Log::Warning);
		algorithm.compute();
		ASSERT_EQ(algorithm.status(), Algorithm::Success);
		const auto sweep = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
		ASSERT_TRUE(sweep);
		// Built with false, so a matrix is not turned round here and the comparison is with the
		// values exactly as the case gives them.
		const Eigen::Matrix4d given = FreehandUSFileIoAlgorithm::matrixFromParameters(c.values, false);
		const TrackingSequence* tracking = sweep->tracking();
		ASSERT_TRUE(tracking);
		EXPECT_TRUE((std::string(c.key) == "calibration" ? tracking->calibration() : tracking->registration()).isApprox(given));
		const auto warnings = log.entries(Log::Warning, "US.FreehandUSFileIo");
		if (c.warning.empty())
		{
			// The streamed message is evaluated only when the expectation fails, that is when
			// there is a first warning; front() is not called on an empty list.
			EXPECT_TRUE(warnings.empty()) << warnings.front().message;
			continue;
		}
		ASSERT_EQ(warnings.size(), 1u);
		const std::string& message = warnings.front().message;
		EXPECT_NE(message.find(c.warning), std::string::npos) << message;
		EXPECT_EQ(message.find("docs/guide/your-recording.md") != std::string::npos, c.guide) << message;
		EXPECT_EQ(message.find("not lie where"), std::string::npos) << message;
	}
}

// A setting that cannot be applied is refused under its own key (a path
// into the fan block) and leaves what was configured before: the fan, the
// transforms and the frame size of a stored configuration stay whole.
TEST(FreehandUSFileIoAlgorithm, SettingsThatCannotBeAppliedAreRefusedAndKeepTheOldValues)
{
	const std::vector<double> calibration{1, 0, 0, 3, 0, 1, 0, 4, 0, 0, 1, 5, 0, 0, 0, 1};
	Properties good;
	good.setParam("location", "recording.mha");
	good.setParam("calibration", calibration);
	good.setParam("registration", std::vector<double>{1, 2, 3, 10, 20, 30});
	good.setParam("sizeX", 40.0);
	good.setParam("sizeY", 30.0);
	Properties* fan = good.addSubProperties("Geometry");
	fan->setParam("geometry", 2);
	fan->setParam("centerX", 131.5);
	fan->setParam("centerY", 270.0);
	fan->setParam("length1", 100.0);
	fan->setParam("length2", 266.0);
	fan->setParam("angle", 29.0);

	struct Case
	{
		const char* key;    // a path into the settings
		std::string value;
	};
	// Each row breaks one rule. length2 = 100 equals length1 and leaves the fan no depth; 3 and 7
	// values are neither a pose nor a matrix; a last value of 2 spoils the bottom row 0 0 0 1. In
	// the matrix with 2 0 0 0 as its third row the third column is all zero, so it has no inverse.
	const Case cases[] = {
	    {"Geometry/angle", "nan"},
	    {"Geometry/angle", "90"},
	    {"Geometry/angle", "0"},
	    {"Geometry/length1", "-5"},
	    {"Geometry/length2", "100"},
	    {"Geometry/geometry", "9"},
	    {"Geometry/geometry", "-1"},
	    {"Geometry/centerX", "abc"},
	    {"Geometry/centerY", "inf"},
	    {"Geometry/linear", "maybe"},
	    // A fan a world away from any frame, as the fan editors refuse it.
	    {"Geometry/centerX", "1e308"},
	    {"Geometry/centerY", "-2e6"},
	    {"Geometry/length2", "1e7"},
	    {"calibration", "1 2 3"},
	    {"calibration", "1 2 3 4 5 6 7"},
	    {"calibration", "1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 2"},
	    {"calibration", "1 0 0 0 0 1 0 0 2 0 0 0 0 0 0 1"},
	    {"calibration", "0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 1"},
	    {"registration", "1 2"},
	    {"registration", "1 2 3 nan 0 0"},
	    {"sizeX", "-5"},
	    {"sizeX", "1e30"},
	    {"sizeY", "0.0001"},
	    {"sizeY", "0"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + "=" + c.value);
		FreehandUSFileIoAlgorithm algorithm;
		algorithm.configure(&good);
		// Starting from the accepted settings leaves one changed value per case, so the refusal
		// can be traced to it.
		Properties bad(good);
		const std::string key = c.key;
		Properties* block = key.starts_with("Geometry/") ? bad.subProperties("Geometry") : &bad;
		// For "Geometry/angle" this sets "angle" in the block. A key without a slash makes find()
		// return npos, and npos + 1 wraps to 0, so substr() returns the whole key.
		block->setParam(key.substr(key.find('/') + 1), c.value);
		// Created between the two configure() calls, so it gathers what the changed settings
		// cause.
		SettingRefusals::Collector collector;
		algorithm.configure(&bad);
		ASSERT_FALSE(collector.refusals().empty());
		// "sizeY=0" refuses the sizeX that would be left without it.
		EXPECT_EQ(collector.refusals()[0].key, key == "sizeY" && c.value == "0" ? "sizeX" : key);
		EXPECT_EQ(algorithm.calibration, calibration);
		EXPECT_EQ(algorithm.registration, (std::vector<double>{1, 2, 3, 10, 20, 30}));
		EXPECT_EQ(algorithm.sizeX, 40.0);
		EXPECT_EQ(algorithm.sizeY, 30.0);
	}

	// Accepted as before: no transform, a scaled but invertible matrix, the
	// file's own size, and for a video a matrix with its translation in the bottom row.
	Properties fine;
	fine.setParam("calibration", std::vector<double>{});
	// Not rigid, but the determinant of its upper 3 x 3 part is 0.3 * 0.3 * 1 = 0.09, so it can be
	// inverted and is taken.
	fine.setParam("registration", std::vector<double>{0.3, 0, 0, 5, 0, 0.3, 0.1, 0, 0, 0, 1, 0, 0, 0, 0, 1});
	// Zero is accepted when both sizes are zero; the table above has the case of one zero beside a
	// real size, which is refused.
	fine.setParam("sizeX", 0.0);
	fine.setParam("sizeY", 0.0);
	SettingRefusals::Collector collector;
	FreehandUSFileIoAlgorithm algorithm;
	// The full settings go in first, so the empty calibration and the zero sizes have to replace
	// real values rather than match untouched defaults.
	algorithm.configure(&good);
	algorithm.configure(&fine);
	EXPECT_TRUE(collector.isClean());
	EXPECT_TRUE(algorithm.calibration.empty());
	EXPECT_EQ(algorithm.registration.size(), 16u);
	EXPECT_EQ(algorithm.sizeX, 0.0);
	Properties video;
	// The location travels in the same settings as the matrix, so the kind of file is known when
	// the matrix is judged. No such file exists; configure() is not followed by a run here.
	video.setParam("location", "recording.avi");
	video.setParam("calibration", std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1});
	algorithm.configure(&video);
	EXPECT_TRUE(collector.isClean());
	EXPECT_EQ(algorithm.calibration.size(), 16u);
}

// A matrix with its translation in the bottom row is taken while the file's
// kind is not known yet; a sequence file then refuses it when loading
// rather than reading it row by row into a projective transform.
TEST(FreehandUSFileIoAlgorithm, ATransposedMatrixLoadsOnlyFromAVideo)
{
	FreehandUSFileIoAlgorithm algorithm;
	Properties p;
	p.setParam("calibration", std::vector<double>{1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 3, 4, 5, 1});
	{
		SettingRefusals::Collector collector;
		algorithm.configure(&p);
		EXPECT_TRUE(collector.isClean());
	}
	TemporaryDirectory dir;
	const auto path = (dir / "recording.mha").string();
	// A single header line is enough: the error expected below is about the matrix, not about the
	// absent image data.
	std::ofstream(path, std::ios::binary) << "ObjectType = Image\n";
	algorithm.setLocation(path);
	Log::CaptureSink log;
	algorithm.compute();
	EXPECT_EQ(algorithm.status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "The calibration cannot be used for " + path + ": the matrix's bottom row must be 0 0 0 1."));
	EXPECT_EQ(algorithm.takeOutput().size(), 0);
}

// Frame options reach sequence metafiles too: the frames kept by `skip` keep
// their timestamps and poses, and a crop box or halving moves the fan and
// the calibration so that every remaining pixel stays where it was.
TEST(FreehandUSFileIoAlgorithm, FrameOptionsShapeSequenceMetafiles)
{
	TemporaryDirectory dir;
	const int W = 6, H = 4, N = 7;
	// Gives each stored pixel a value of its own. Within a frame 6 * y + x reaches 23, below the
	// step of 36 between frames, and the largest value is 36 * 6 + 6 * 3 + 5 = 239, which still
	// fits one byte.
	const auto value = [](int f, int x, int y) { return 36 * f + 6 * y + x; };
	{
		std::ofstream out(dir / "recording.mha", std::ios::binary);
		out << "ObjectType = Image\nNDims = 3\nBinaryData = True\nBinaryDataByteOrderMSB = False\nCompressedData = False\n"
		    << "DimSize = " << W << " " << H << " " << N << "\nElementSpacing = 0.5 0.5 1\nElementType = MET_UCHAR\n";
		// The pose is a quarter turn about z with the translation (2f, f * f, 0). The squared part
		// makes the steps between frames unequal, so a pose paired with the wrong frame shows up
		// in the world positions.
		for (int f = 0; f < N; ++f)
			out << "Seq_Frame000" << f << "_ProbeToTrackerTransform = 0 -1 0 " << 2 * f << " 1 0 0 " << f * f << " 0 0 1 0 0 0 0 1\n"
			    << "Seq_Frame000" << f << "_ProbeToTrackerTransformStatus = OK\nSeq_Frame000" << f << "_Timestamp = " << 0.5 * f << "\n";
		out << "ElementDataFile = LOCAL\n";
		for (int f = 0; f < N; ++f)
			for (int y = 0; y < H; ++y)
				for (int x = 0; x < W; ++x)
					out << char(value(f, x, y));
	}
	// Works on a copy of the settings and adds the file and a tilted, shifted calibration. With an
	// identity calibration, an error in the order of the transforms could go unnoticed.
	const auto load = [&](const Properties& settings, int& status) {
		Properties p = settings;
		p.setParam("location", (dir / "recording.mha").string());
		p.setParam("calibration", std::vector<double>{3, -2, 1, 10, 20, 30});
		FreehandUSFileIoAlgorithm algorithm;
		algorithm.configure(&p);
		algorithm.compute();
		status = algorithm.status();
		return algorithm.takeOutput().extractFirst<UltrasoundSweep>();
	};
	// Where pixel (i, j) of a frame lies in the world, i and j in its own pixels.
	const auto world = [](const UltrasoundSweep& s, int frame, double i, double j) {
		const ImageDescriptor& d = s.img(frame)->descriptor();
		// Image coordinates have their origin at the centre of the frame. For 6 pixels of 0.5 the
		// first centre lies at (0 - 2.5) * 0.5 = -1.25. Cropping moves that centre, which is why
		// the calibration has to move along with it.
		const Eigen::Vector3d image((i - 0.5 * (d.dimensions().x() - 1)) * d.spacing().x(), (j - 0.5 * (d.dimensions().y() - 1)) * d.spacing().y(), 0.0);
		return Eigen::Vector3d((s.matrix(frame) * image.homogeneous()).head<3>());
	};
	int status = 0;
	// Loaded without any frame option, this sweep is the reference that the shaped ones are
	// compared with.
	const auto whole = load(Properties(), status);
	ASSERT_TRUE(whole);
	ASSERT_EQ(whole->size(), N);
	ASSERT_TRUE(whole->useTimestamps());

	struct Case
	{
		const char* name;
		std::vector<std::pair<const char*, std::string>> set;
		std::vector<int> frames;             // the stored frames kept, in order
		Eigen::Vector2i size;                // the frames' size in pixels
		Eigen::Vector2d origin;              // where their pixel (0, 0) lay in the stored frames
	};
	// A skip of n keeps one frame and drops the next n: 2 gives 0, 3, 6 and 3 gives 0, 4. A crop
	// box is x, y, width, height and is cut to the frame: "-2 2 5 9" spans columns -2 to 2 and
	// rows 2 to 10, of which columns 0 to 2 and rows 2 to 3 exist, hence the size 3 x 2 and the
	// origin (0, 2).
	const std::vector<Case> cases = {
	    {"skip", {{"skip", "2"}}, {0, 3, 6}, {W, H}, {0, 0}},
	    {"skip beyond the end", {{"skip", "10"}}, {0}, {W, H}, {0, 0}},
	    {"crop box", {{"cropping", "1 1 4 2"}}, {0, 1, 2, 3, 4, 5, 6}, {4, 2}, {1, 1}},
	    {"crop box off", {{"cropping", "1 1 4 2"}, {"crop", "0"}}, {0, 1, 2, 3, 4, 5, 6}, {W, H}, {0, 0}},
	    {"crop box past the edge", {{"cropping", "-2 2 5 9"}}, {0, 1, 2, 3, 4, 5, 6}, {3, 2}, {0, 2}},
	    {"crop box of the whole frames", {{"cropping", "0 0 " + std::to_string(W) + " " + std::to_string(H)}}, {0, 1, 2, 3, 4, 5, 6}, {W, H}, {0, 0}},
	    {"crop box around the whole frames", {{"cropping", "-1 -1 " + std::to_string(W + 2) + " " + std::to_string(H + 2)}}, {0, 1, 2, 3, 4, 5, 6}, {W, H},
	     {0, 0}},
	    {"downsample with skip", {{"downsample", "1"}, {"skip", "3"}}, {0, 4}, {W / 2, H / 2}, {0.5, 0.5}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Properties p;
		for (const auto& [key, text] : c.set)
			p.setParamText(key, text);
		const auto sweep = load(p, status);
		ASSERT_EQ(status, Algorithm::Success);
		ASSERT_TRUE(sweep);
		ASSERT_EQ(sweep->size(), int(c.frames.size()));
		// A fractional origin marks the halved case: the first pixel then covers stored pixels 0
		// and 1, whose common centre is at 0.5.
		const bool halved = c.origin.x() != std::floor(c.origin.x());
		for (int k = 0; k < sweep->size(); ++k)
		{
			const int f = c.frames[std::size_t(k)];
			EXPECT_EQ(sweep->img(k)->descriptor().dimensions().head<2>(), c.size);
			EXPECT_DOUBLE_EQ(sweep->timestamp(k), 0.5 * f);
			// After halving, the first pixel matches no single stored pixel, so its value is
			// compared for the other cases only.
			if (!halved)
				EXPECT_EQ(int(static_cast<const unsigned char*>(sweep->mem(k)->data())[0]), value(f, int(c.origin.x()), int(c.origin.y())));
			// Two opposite corners are needed: one alone would fix the shift but leave a wrong
			// pixel spacing undetected.
			for (const Eigen::Vector2d& corner : {Eigen::Vector2d(0, 0), Eigen::Vector2d(c.size.x() - 1, c.size.y() - 1)})
			{
				// Maps a pixel of the shaped frame back to stored pixels. In a halved frame of 3 x
				// 2 the last pixel (2, 1) lands at 0.5 + 2 * 2 = 4.5 and 0.5 + 2 * 1 = 2.5, midway
				// between the last two stored columns and rows.
				const Eigen::Vector2d stored = c.origin + (halved ? 2.0 : 1.0) * corner;
				EXPECT_TRUE(world(*sweep, k, corner.x(), corner.y()).isApprox(world(*whole, f, stored.x(), stored.y()), 1e-9))
				    << "frame " << k << " pixel " << corner.transpose() << ": " << world(*sweep, k, corner.x(), corner.y()).transpose() << " vs "
				    << world(*whole, f, stored.x(), stored.y()).transpose();
			}
		}
	}
	// What the frames cannot take fails the import, named, and hands out nothing.
	for (const auto& [key, text, said] : std::vector<std::tuple<const char*, std::string, std::string>>{
	         {"cropping", "6 0 2 2", "does not overlap"},
	         {"color", "1", "The setting color applies to videos (.avi) only"},
	         {"trackingFile", "other.txt", "The setting trackingFile applies to videos (.avi) only"}})
	{
		// The stored columns run from 0 to 5, so the box starting at x = 6 lies just outside the
		// frame.
		SCOPED_TRACE(text);
		Properties p;
		p.setParamText(key, text);
		Log::CaptureSink log(Log::Error);
		EXPECT_FALSE(load(p, status));
		EXPECT_EQ(status, Algorithm::Error);
		const auto errors = log.entries(Log::Error, "US.FreehandUSFileIo");
		ASSERT_FALSE(errors.empty());
		EXPECT_NE(errors.front().message.find(said), std::string::npos) << errors.front().message;
	}
	// A box of no width is refused when the settings are read (the command
	// line stops there, before the run), naming the key.
	{
		Properties p;
		p.setParamText("cropping", "0 0 0 3");
		Log::CaptureSink log(Log::Warning);
		// The returned sweep is ignored, since the refusal during configure() is what counts here.
		// No Collector is set up, and the refusal is looked for among the logged warnings instead.
		load(p, status);
		const auto warnings = log.entries(Log::Warning, "US.FreehandUSFileIo");
		EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const auto& w) {
			return w.message.find("'cropping' was refused") != std::string::npos && w.message.find("must be above 0") != std::string::npos;
		}));
	}
}
