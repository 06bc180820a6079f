#include "sdk/lib/DataIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::Test;

// The main job as a user runs it: import a tracked recording with the
// ultrasound plug-in found beside the host, compound it on the GPU and look
// at the result. The host itself must supply the OpenGL context.
TEST(HostFreehandSampleData, ImportedRecordingCompoundsIntoAVolume)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	TemporaryDirectory folder;
	const std::string recording = sampleFile("tracked-us/SpinePhantomFreehand.igs.mha").string();
	const std::string sweep = (folder / "sweep.tvf").string();
	const std::string volume = (folder / "volume.mha").string();

	ProcessResult r = runHost({"run", "US.FreehandUSFileIo", "--set", "location=" + recording, "-o", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	r = runHost({"run", "US.GlSweepCompounding", sweep, "-o", volume});
	ASSERT_EQ(r.exitCode, 0) << r.err;

	std::string error;
	auto loaded = DataIO::load(volume, &error);
	ASSERT_NE(loaded, nullptr) << error;
	ASSERT_EQ(loaded->size(), 1);
	auto* set = dynamic_cast<SharedImageSet*>((*loaded)[0]);
	ASSERT_NE(set, nullptr);
	const auto& desc = set->get(0)->descriptor();
	EXPECT_GT(desc.width(), 1);
	EXPECT_GT(desc.height(), 1);
	EXPECT_GT(desc.slices(), 1);

	r = runHost({"view", volume, "-o", (folder / "volume.png").string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
}

// The importer reads its calibration beyond its configuration: it is
// taken, while a mistyped key is refused and nothing is written.
TEST(HostFreehandSampleData, SettingsReadBeyondTheConfigurationAreTakenMistypedOnesRefused)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha");
	TemporaryDirectory folder;
	const std::string recording = sampleFile("tracked-us/SpinePhantomFreehand.igs.mha").string();
	const std::string sweep = (folder / "sweep.tvf").string();
	ProcessResult r = runHost({"run", "US.FreehandUSFileIo", "--set", "location=" + recording, "--set", "calibration=1 2 3 0 0 0",
		"--set", "calibraton=4 5 6 0 0 0", "-o", sweep});
	EXPECT_EQ(r.exitCode, 2) << r.err;
	EXPECT_NE(r.err.find("has no setting \"calibraton\"; its settings are: "), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(sweep));

	r = runHost({"run", "US.FreehandUSFileIo", "--set", "location=" + recording, "--set", "calibration=1 2 3 0 0 0", "-o", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(r.err.find("has no setting"), std::string::npos) << r.err;

	r = runHost({"info", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("\"calibration\": [1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1]"), std::string::npos) << r.out;
}

namespace {

/// The text of `info` between the first occurrence of `from` and the next `to`.
std::string section(const std::string& text, const std::string& from, const std::string& to)
{
	const auto begin = text.find(from);
	if (begin == std::string::npos)
		return {};
	const auto end = text.find(to, begin + from.size());
	return text.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

}    // namespace

// Each sample recording imports from the command line into a native file
// whose description shows its frames, times and trackers.
TEST(HostFreehandSampleData, SequenceFilesImportAndDescribeThemselves)
{
	struct Case
	{
		std::string file;
		std::vector<std::string> expected;    // in the document
		std::vector<std::string> trackers;    // tracker ids in order
		std::string relative;                 // tracker the first one is relative to
	};
	const Case cases[] = {
		{"SpinePhantomFreehand.igs.mha",
		 {"\"frames\": 21", "\"size\": [820, 616, 1]", "\"first\": 215.102186", "\"last\": 216.947186", "\"useTimestamps\": true", "\"samples\": 21"},
		 {"ProbeToTrackerTransform", "ReferenceToTrackerTransform", "StylusToTrackerTransform"},
		 "ReferenceToTrackerTransform"},
		{"NwirePhantomFreehand.igs.mha",
		 {"\"frames\": 97", "\"size\": [820, 616, 1]", "\"first\": 345.627957", "\"useTimestamps\": true", "\"samples\": 97"},
		 {"ProbeToTrackerTransform", "ReferenceToTrackerTransform", "StylusToTrackerTransform"},
		 "ReferenceToTrackerTransform"},
		// Header and pixels in two files, no frame 2 in the header, and a
		// tool that never moves: times 1 ... 5, no tracker kept.
		{"Prostate10_video.igs.mhd", {"\"frames\": 10", "\"size\": [640, 480, 1]", "\"spacing\": [0.3, 0.3, 1]", "\"first\": 1,", "\"last\": 5,", "\"samples\": 0"}, {""}, ""},
		{"TransformInterpolationTest.igs.mha",
		 {"\"frames\": 500", "\"size\": [1, 1, 1]", "\"first\": 1898165.1", "\"useTimestamps\": true", "\"samples\": 500"},
		 {"ProbeToTrackerTransform", "ReferenceToTrackerTransform"},
		 "ReferenceToTrackerTransform"},
	};
	std::vector<std::string> names;
	for (const Case& c : cases)
		names.push_back("tracked-us/" + c.file);
	names.push_back("tracked-us/Prostate10_video.raw");
	TALVOREN_NEEDS_SAMPLES(names);
	TemporaryDirectory folder;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.file);
		const std::string output = (folder / (c.file + ".tvf")).string();
		ProcessResult r = runHost({"run", "US.FreehandUSFileIo", "--set", "location=" + sampleFile("tracked-us/" + c.file).string(), "-o", output});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		r = runHost({"info", output});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		EXPECT_NE(r.out.find("\"modality\": \"ultrasound\""), std::string::npos) << r.out;
		EXPECT_NE(r.out.find("\"name\": \"Ultrasound " + c.file.substr(0, c.file.find('.')) + "\""), std::string::npos) << r.out;
		for (const std::string& expected : c.expected)
			EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
		const std::string tracking = section(r.out, "\"tracking\": [", "\"frameComponents\"");
		std::size_t at = 0;
		for (const std::string& tracker : c.trackers)
		{
			at = tracking.find("\"trackerID\": \"" + tracker + "\"", at);
			ASSERT_NE(at, std::string::npos) << tracker << "\n" << tracking;
			++at;
		}
		EXPECT_EQ(tracking.find("\"trackerID\"", at), std::string::npos) << "more trackers than expected\n" << tracking;
		const auto relative = tracking.find("\"relativeTo\"");
		if (c.relative.empty())
			EXPECT_EQ(relative, std::string::npos) << tracking;
		else
			EXPECT_NE(tracking.find("\"relativeTo\": \"" + c.relative + "\""), std::string::npos) << tracking;
	}
}

// Recordings that cannot be read end with a message and write nothing.
TEST(HostFreehandSampleData, BrokenRecordingsGiveAMessageAndNoFile)
{
	TALVOREN_NEEDS_SAMPLES("tracked-us/SpinePhantomFreehand.igs.mha", "tracked-us/Prostate10_video.igs.mhd");
	namespace fs = std::filesystem;
	TemporaryDirectory folder;
	const fs::path videoFolder = folder / "run.avi.d";
	fs::create_directories(videoFolder);
	// Cut inside the pixel data.
	const fs::path truncated = folder / "truncated.mha";
	fs::copy_file(sampleFile("tracked-us/SpinePhantomFreehand.igs.mha"), truncated);
	fs::resize_file(truncated, fs::file_size(truncated) * 2 / 3);
	// A header without its data file.
	const fs::path lonely = folder / "lonely.mhd";
	fs::copy_file(sampleFile("tracked-us/Prostate10_video.igs.mhd"), lonely);
	// A header promising more frames than the data holds.
	const fs::path promising = folder / "promising.mha";
	std::ofstream(promising, std::ios::binary) << "ObjectType = Image\nNDims = 3\nBinaryData = True\nDimSize = 2 2 5\nElementType = MET_UCHAR\n"
												  "Seq_Frame0000_ProbeToTrackerTransform = 1 0 0 5 0 1 0 0 0 0 1 0 0 0 0 1\nElementDataFile = LOCAL\n12345678";
	// ".avi" only in the folder's name: not a recording this importer reads.
	const fs::path notVideo = videoFolder / "notes.txt";
	std::ofstream(notVideo) << "not a recording\n";

	for (const fs::path& input : {truncated, lonely, promising, notVideo, videoFolder / "absent.avi"})
	{
		SCOPED_TRACE(input.string());
		const fs::path output = folder / (input.filename().string() + ".tvf");
		ProcessResult r = runHost({"run", "US.FreehandUSFileIo", "--set", "location=" + input.string(), "-o", output.string()});
		EXPECT_NE(r.exitCode, 0);
		EXPECT_NE(r.err.find(input.filename().string()), std::string::npos) << r.err;
		EXPECT_FALSE(fs::exists(output));
	}
}

// The importer's settings are applied or refused, never dropped: a fan,
// calibration, registration, frame size or skip that cannot be taken as
// given stops the run with one line naming it, and nothing is written (a
// refused fan used to leave the whole frame, a short calibration the
// identity). The recording's own settings file still gives the convex fan.
TEST(HostFreehand, ImportSettingsThatCannotBeAppliedStopTheRun)
{
	TemporaryDirectory folder;
	const std::string scan = (folder / "scan").string();
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", scan, "--frames", "4"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const std::vector<std::string> base = {"run", "US.FreehandUSFileIo", "--config", scan + "/import.xml", "--set", "location=" + scan + "/recording.mha"};
	auto run = [&base](const std::vector<std::string>& settings, const std::string& output) {
		std::vector<std::string> arguments = base;
		for (const std::string& setting : settings)
			arguments.insert(arguments.end(), {"--set", setting});
		arguments.insert(arguments.end(), {"-o", output});
		return runHostHere(arguments);
	};

	struct Case
	{
		const char* setting;
		const char* line;    // what follows "refuses the setting "
	};
	const Case cases[] = {
		{"Geometry/angle=nan", "Geometry/angle=nan: it is not a finite number"},
		{"Geometry/angle=200", "Geometry/angle=200: the opening angle must lie between 0 and 90 degrees (both excluded)"},
		{"Geometry/length1=-5", "Geometry/length1=-5: it must not be negative"},
		{"Geometry/length2=50", "Geometry/length2=50: the long radius must exceed the short radius length1"},
		{"Geometry/geometry=9", "Geometry/geometry=9: it must be 0 (linear), 1 (sector) or 2 (convex)"},
		{"Geometry/centerX=abc", "Geometry/centerX=abc: it is not a number"},
		{"calibration=1 2 3", "calibration=1 2 3: it takes 16 matrix values (row by row) or 6 pose values (x y z in mm, then Euler angles in "
			"degrees), not 3"},
		{"registration=1 2", "registration=1 2: it takes 16 matrix values (row by row) or 6 pose values (x y z in mm, then Euler angles in "
			"degrees), not 2"},
		{"calibration=1 0 0 0 0 1 0 0 0 0 1 0 1 1 1 1", "calibration=1 0 0 0 0 1 0 0 0 0 1 0 1 1 1 1: the matrix's bottom row must be 0 0 0 1"},
		{"registration=1 0 0 0 0 1 0 0 0 0 0 0 0 0 0 1", "registration=1 0 0 0 0 1 0 0 0 0 0 0 0 0 0 1: the matrix is not invertible"},
		{"calibration=1 2 3 0 inf 0", "calibration=1 2 3 0 inf 0: it is not a finite number"},
		{"sizeX=-5", "sizeX=-5: it must be 0 (the file's size) or lie between 0.001 and 10000 mm"},
		{"sizeY=1e30", "sizeY=1e30: it must be 0 (the file's size) or lie between 0.001 and 10000 mm"},
		{"sizeX=40", "sizeX=40: the frame size is set with both sizeX and sizeY, and sizeY is 0"},
		{"skip=1000", "skip=1000: it must lie between 0 and 999"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.setting);
		const std::string output = (folder / "refused.tvf").string();
		r = run({c.setting}, output);
		EXPECT_EQ(r.exitCode, 2) << r.err;
		EXPECT_NE(r.err.find(std::string("talvoren: US.FreehandUSFileIo refuses the setting ") + c.line + "; nothing was written.\n"), std::string::npos)
			<< r.err;
		EXPECT_FALSE(std::filesystem::exists(output));
	}

	// What can be applied is: the stored fan, a scaled but invertible
	// calibration, and a frame size given whole.
	const std::string sweep = (folder / "sweep.tvf").string();
	r = run({"calibration=2 0 0 5 0 3 0 0 0 0 1 0 0 0 0 1", "sizeX=66", "sizeY=46.25"}, sweep);
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = runHost({"info", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	for (const char* part : {"\"FrameGeometryConvex\"", "\"openingAngle\": 29", "\"shortRadius\": 100", "\"spacing\": [0.25, 0.25, 1]",
		     "\"calibration\": [2, 0, 0, 5, 0, 3, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1]"})
		EXPECT_NE(r.out.find(part), std::string::npos) << part << " in:\n" << r.out;
}
