// Values that a run would take without a word and that cannot give a useful
// result: each is refused before anything is written (exit status 2, the key
// and its range named), or, where only the data shows it, the run fails with
// status 1 and says why, and nothing is written either way.
#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <vector>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

/// The phantom's small recording, imported as a sweep, with its label maps,
/// and the recording again with one frame's time out of all proportion, and
/// with one frame's pose a world away.
class HostValueRange : public ::testing::Test
{
protected:
	// The test framework calls this once, before the first test of the suite, so the costly
	// generating and importing is paid for one time and shared. It has to be static because no
	// fixture object exists yet. A failed ASSERT leaves the function at once, and the files of the
	// later steps are then not made. The order matters: the import reads what the generator wrote,
	// and the two altered recordings are cut from the generated one.
	static void SetUpTestSuite()
	{
		// A plain pointer rather than an object, so that the folder is made when the suite starts
		// and not while the program's globals are set up. The suite owns it until
		// TearDownTestSuite deletes it. It must come first, because the path helpers below,
		// sweep() among them, dereference it.
		s_folder = new TemporaryDirectory;
		const fs::path phantom = *s_folder / "phantom";
		// Expected messages further down depend on these arguments. The width of 64 is quoted as
		// "64 x" by several rows, and a crop box starting at x = 500 lies beside the frames
		// because 500 is past 64. Twelve frames counted from 0 give the numbers 0 to 11, so the
		// frames 3 and 5 altered below exist. The radii 22.8182 and 60.8486 that two rows quote
		// belong to the sweep generated here as well. Change an argument and those rows must be
		// checked again.
		ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE,
			{"generate", phantom.string(), "--frames", "12", "--frame-width", "64", "--labels", "--seed", "3"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		// The sweep the tests work on comes from the host's own import, so a broken import stops
		// the suite's preparation here with the host's error text, not later as a puzzling failure
		// of some row. The settings file is the one generated beside the recording, and only the
		// location is set by hand.
		r = runHost({"run", "US.FreehandUSFileIo", "--config", (phantom / "import.xml").string(), "--set",
			"location=" + (phantom / "recording.mha").string(), "-o", sweep()});
		ASSERT_EQ(r.exitCode, 0) << r.err;

		// Frame 5 of the header takes the time 1e300; the pixels stay.
		std::ifstream in(phantom / "recording.mha", std::ios::binary);
		// The header and the pixels behind it are taken as one string. Together with the binary
		// mode on both reading and writing, this carries the pixel bytes over unchanged. The extra
		// parentheses around the first iterator are needed: without them the line would declare a
		// function instead of a string.
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		// Copied before the first edit, so that each altered file differs from the good recording
		// in one value. Taken after the edit, the far recording would hold the bad time too, and
		// the import could fail for the wrong reason.
		std::string far = text;
		// The trailing " = " belongs to the key, so that the position after it is the first
		// character of the value. The four-digit number picks one frame, and frame 5 is also the
		// number the expected message names.
		const std::string key = "Seq_Frame0005_Timestamp = ";
		// The first match is the one wanted, as the header stands before the pixel data.
		const size_t at = text.find(key);
		// Needed before any arithmetic with the position: npos is the largest size_t, and adding
		// the key's length to it would wrap round to a small, valid-looking offset in the header.
		ASSERT_NE(at, std::string::npos);
		// Searched from the key onwards, which makes it the end of this very line. The newline
		// itself is not part of the replaced range, so the next header line stays a line of its
		// own.
		const size_t end = text.find('\n', at);
		// Replaces just the value. The key is 26 characters long, so with a line
		// "Seq_Frame0005_Timestamp = 0.25" the value starts at at + 26 and has end - at - 26 = 4
		// characters. The new text may be longer or shorter than the old one, since the pixels
		// follow the header directly and simply move along. The value 1e300 is finite in double
		// precision, so it is read as a number and has to be judged by its size.
		text.replace(at + key.size(), end - at - key.size(), "1e300");
		// The unnamed stream is closed at the end of the statement, so the file is complete on
		// disk before a test opens it.
		std::ofstream((*s_folder / "late.mha"), std::ios::binary) << text;

		// Frame 3's probe pose a world away; the rest stays.
		const std::string pose = "Seq_Frame0003_ProbeToTrackerTransform = ";
		// Looked up in the untouched copy and not in the text edited above. Positions found in one
		// string do not hold for the other once a value of another length has been put in.
		const size_t poseAt = far.find(pose);
		ASSERT_NE(poseAt, std::string::npos);
		// Sixteen numbers, row by row: the rotation is the identity, the last row is 0 0 0 1, and
		// the fourth number, the translation along x, is 1e308. That is still below the largest
		// double of about 1.8e308, so the text parses as a finite number and the refusal has to
		// come from the range of a pose, which the expected message gives as at most 1e+06 mm.
		far.replace(poseAt + pose.size(), far.find('\n', poseAt) - poseAt - pose.size(), "1 0 0 1e308 0 1 0 0 0 0 1 0 0 0 0 1");
		std::ofstream((*s_folder / "far.mha"), std::ios::binary) << far;
	}
	// Runs once, after the last test of the suite, and ends the ownership taken in SetUpTestSuite.
	static void TearDownTestSuite()
	{
		delete s_folder;
		// Cleared so that no stale pointer is left behind. When the tests are repeated within one
		// process the preparation runs again and assigns a fresh folder.
		s_folder = nullptr;
	}
	// The paths are built on each call and not kept as constants, since they depend on a folder
	// that exists only once the suite has been prepared. They may therefore be used inside test
	// bodies but not in initialisers of globals. Strings are returned because they go straight
	// into argument lists.
	static std::string sweep() { return (*s_folder / "sweep.tvf").string(); }
	static std::string labels() { return (*s_folder / "phantom" / "labels.tvf").string(); }
	static std::string tissues() { return (*s_folder / "phantom" / "tissues.tvf").string(); }
	static std::string importSettings() { return (*s_folder / "phantom" / "import.xml").string(); }
	// This file and far.mha lie beside the phantom's folder, still under s_folder, so the
	// comparison of inputs before and after a run covers them too.
	static std::string lateRecording() { return (*s_folder / "late.mha").string(); }
	static std::string farRecording() { return (*s_folder / "far.mha").string(); }
	static std::string recording() { return (*s_folder / "phantom" / "recording.mha").string(); }

	// Shared by the tests of this fixture, which must treat what lies in it as read-only. Results
	// go to m_out instead: the framework builds a new fixture object for each test, so that folder
	// starts fresh every time and no test sees the output of another.
	static TemporaryDirectory* s_folder;
	TemporaryDirectory m_out;
};

TemporaryDirectory* HostValueRange::s_folder = nullptr;

/// The share of non-zero voxels of an uncompressed 8-bit MetaImage.
double nonZeroShare(const fs::path& path)
{
	// Binary mode, because the bytes counted below are pixels: a translation of line ends would
	// change both their number and their values.
	std::ifstream in(path, std::ios::binary);
	const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	// The header line after which the voxels follow in the same file. The newline is part of the
	// marker, so that the position behind it is the first voxel and not the line's end, which
	// would be counted as a non-zero one.
	const std::string marker = "ElementDataFile = LOCAL\n";
	const size_t at = text.find(marker);
	// A file whose voxels lie elsewhere or are compressed cannot be judged byte by byte. The
	// answer -1 is no possible share, so a comparison such as "greater than 0.3" fails on it,
	// where a count over compressed bytes could have passed by chance.
	if (at == std::string::npos || text.find("CompressedData = False") == std::string::npos)
		return -1.0;
	const size_t first = at + marker.size();
	// A header with nothing behind it counts as empty. The early return also keeps the division at
	// the end from being 0 by 0.
	if (first >= text.size())
		return 0.0;
	size_t nonZero = 0;
	// One byte is taken as one voxel, which holds for 8-bit images alone. With wider pixels this
	// would count bytes: a 16-bit voxel of value 5 would be one non-zero byte and one zero byte.
	for (size_t i = first; i < text.size(); ++i)
		nonZero += text[i] != 0 ? 1 : 0;
	// Both numbers are made double before dividing, as whole numbers would give 0 for any share
	// below 1. Voxel bytes 0 7 0 9 give 2 of 4, a share of 0.5.
	return double(nonZero) / double(text.size() - first);
}

/// Every file below the folder with its bytes.
std::map<fs::path, std::string> filesBelow(const fs::path& folder)
{
	// Keyed by path, so that two of these maps are equal just when the same files exist with the
	// same bytes. A file that was added, removed or rewritten with other contents makes them
	// differ. A rewrite with identical bytes does not show.
	std::map<fs::path, std::string> files;
	for (const fs::directory_entry& entry : fs::recursive_directory_iterator(folder))
		if (entry.is_regular_file())
		{
			// Read whole: the recording's megabytes, read a character at a
			// time through iterators, took most of the table's time.
			std::ifstream in(entry.path(), std::ios::binary);
			std::ostringstream bytes;
			// Streams the whole buffer in one go. For an empty file no character is inserted,
			// which sets the fail state of the string stream, but the text taken from it is still
			// the empty string, so empty files are recorded like others.
			bytes << in.rdbuf();
			// Taking the text from a stream that is given up allows the library to hand over its
			// buffer instead of copying it, where the language version offers that. The stream
			// must not be used after this.
			files[entry.path()] = std::move(bytes).str();
		}
	return files;
}

}    // namespace

TEST_F(HostValueRange, AValueThatCannotGiveAUsefulResultIsRefusedAndNothingIsWritten)
{
	// One output path serves the whole table, because no row may create it. If a row did write it,
	// the file would stay and the rows after it would fail the same check, so the first failing
	// row is the one to look at.
	const std::string out = (m_out / "out.tvf").string();
	struct Case
	{
		// Shown through the trace when a check fails, so it should tell the rows apart.
		const char* name;
		// The full command line from the subcommand ("run" or "operation") to the inputs in the
		// order the algorithm expects them. A setting with blanks, such as "Slice Step=0", is one
		// element and needs no quoting.
		std::vector<std::string> arguments;    // the output is added
		// Either 2, a refusal, or 1, a failure that the data brought out. With 2 the loop below
		// also demands that the error output is a single line.
		int exitCode;
		// Plain pieces of text, each looked for on its own, so their order is not checked. Parts
		// that depend on more than the row shows can be left out, as the frame height is in "does
		// not fit the 64 x".
		std::vector<std::string> said;          // every part appears in the error output
	};
	// Built inside the test because the rows call sweep(), labels() and other helpers that need
	// the prepared folder. Traced once, the first row runs "run US.GeometryDetection --set
	// geometryType=9 <sweep> -o <out>" and expects status 2 with three texts on one line. Take
	// care with how a message quotes a value: many repeat it as typed, like spacing=1e-9, but
	// backgroundIntensity=1e30 comes back as 1e+30. Where two settings are given, the other one
	// often sets the scene: sizeY=5 beside sizeX=-5 makes the sign the complaint and not the
	// missing partner.
	const std::vector<Case> cases = {
		{"a geometry kind that does not exist", {"run", "US.GeometryDetection", "--set", "geometryType=9", sweep()}, 2,
			{"refuses the setting geometryType=9", "between 0 and 3", "nothing was written"}},
		{"no frames to detect from", {"run", "US.GeometryDetection", "--set", "numFramesLimit=0", sweep()}, 2,
			{"refuses the setting numFramesLimit=0", "at least 1"}},
		{"fewer than no frames", {"run", "US.GeometryDetection", "--set", "numFramesLimit=-3", sweep()}, 2,
			{"refuses the setting numFramesLimit=-3", "at least 1"}},
		{"a negative processing depth",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/applyDepth=1", "--set", "processing/parameters/depth=-40", sweep()}, 2,
			{"refuses the setting processing/parameters/depth=-40", "never negative"}},
		{"a new label below 8-bit pixels", {"operation", "ReplaceLabelsValues", "--set", "old_values=1", "--set", "new_values=-5", labels()}, 1,
			{"the value -5 of 'new_values' does not fit the 8-bit pixels", "0 to 255"}},
		{"a new label above 8-bit pixels", {"operation", "ReplaceLabelsValues", "--set", "old_values=2", "--set", "new_values=300", labels()}, 1,
			{"the value 300 of 'new_values' does not fit the 8-bit pixels", "0 to 255"}},
		{"a default label above 8-bit pixels",
			{"operation", "ReplaceLabelsValues", "--set", "old_values=1", "--set", "new_values=1", "--set", "default_value=256", labels()}, 1,
			{"the value 256 of 'default_value' does not fit"}},
		{"a background brighter than 8-bit frames",
			{"run", "US.GlSweepCompounding", "--set", "mode=8", "--set", "backgroundIntensity=1e30", sweep()}, 2,
			{"refuses the setting backgroundIntensity=1e+30", "between 0 and 255"}},
		{"a negative background", {"run", "US.GlSweepCompounding", "--set", "backgroundIntensity=-5", sweep()}, 2,
			{"refuses the setting backgroundIntensity=-5", "between 0 and 255"}},
		{"a spacing far below any resolution", {"run", "US.GlSweepCompounding", "--set", "spacing=1e-9", sweep()}, 2,
			{"refuses the setting spacing=1e-9", "at least 0.001 mm"}},
		{"a frame width without its height", {"run", "Base.TrackedSharedImageSetProperties", "--set", "sizeX=5", sweep()}, 2,
			{"refuses the setting sizeX=5", "with sizeY beside it"}},
		{"a negative frame width", {"run", "Base.TrackedSharedImageSetProperties", "--set", "sizeX=-5", "--set", "sizeY=5", sweep()}, 2,
			{"refuses the setting sizeX=-5", "greater than 0"}},
		{"a calibration that is not finite",
			{"run", "Base.TrackedSharedImageSetProperties", "--set", "calibration=1 0 0 nan 0 1 0 0 0 0 1 0 0 0 0 1", sweep()}, 2,
			{"refuses the setting calibration="}},
		{"a focus above the probe", {"run", "US.UltrasoundSimulationHybrid", "--set", "focusDepth=-5", tissues()}, 2,
			{"refuses the setting focusDepth=-5", "0 mm or deeper"}},
		{"a slice step of no frame", {"run", "US.BoneSegmentation", "--set", "Slice Step=0", sweep()}, 2,
			{"refuses the setting Slice Step=0", "it would be taken as 1"}},
		{"a slice step backwards", {"run", "US.BoneSegmentation", "--set", "Slice Step=-1", sweep()}, 2,
			{"refuses the setting Slice Step=-1", "it would be taken as 1"}},
		{"a negative depth exponent", {"run", "US.BoneSegmentation", "--set", "Depth Penalization=-5", sweep()}, 2,
			{"refuses the setting Depth Penalization=-5", "it would be taken as 0"}},
		{"a frame count beyond any whole number", {"run", "US.GeometryDetection", "--set", "numFramesLimit=99999999999", sweep()}, 2,
			{"refuses the setting numFramesLimit=99999999999", "it is beyond its range: it is a whole number larger than this setting can hold"}},
		{"a point count below any whole number", {"run", "US.BoneSegmentationBase", "--set", "Spline Points=-99999999999", sweep()}, 2,
			{"refuses the setting Spline Points=-99999999999", "it is beyond its range: it is a whole number smaller than this setting can hold"}},
		{"a frame count written as a power of ten beyond its range", {"run", "US.GeometryDetection", "--set", "numFramesLimit=-9e18", sweep()}, 2,
			{"refuses the setting numFramesLimit=-9e18: it is beyond its range: it is a whole number smaller than this setting can hold"}},
		{"a drift holding a number beyond any", {"run", "US.SweepMotion", "--set", "SimpleMotion/parameters=1 1e400", sweep()}, 2,
			{"refuses the setting SimpleMotion/parameters=1 1e400: it holds 1e400, which is beyond its range: no number beyond about 1.8e+308 can be held"}},
		{"a negative depth of the frame geometry",
			{"run", "US.SweepProperties", "--set", "frameGeometry/FrameGeometryConvex/longRadius=-5", sweep()}, 2,
			{"US.SweepProperties refuses"}},
		{"an older key of the simulated sweep beside a sweep", {"run", "US.UltrasoundSimulationHybrid", "--set", "frameCount=5", tissues(), sweep()}, 2,
			{"refuses the setting frameCount=5", "the sweep given in its place replaces"}},
		{"an older opening angle of the simulated sweep beside a sweep",
			{"run", "US.UltrasoundSimulationHybrid", "--set", "FrameGeometry/openingAngle=30", tissues(), sweep()}, 2,
			{"refuses the setting FrameGeometry/openingAngle=30", "the sweep given in its place replaces"}},
		{"a reslicing background above an 8-bit label volume",
			{"run", "US.VolumeReslicing", "--set", "Background Intensity=300", tissues(), sweep()}, 2,
			{"refuses the setting Background Intensity=300", "between 0 and 255"}},
		{"a reslicing background below an 8-bit label volume", {"run", "US.VolumeReslicing", "--set", "Background Intensity=-5", tissues(), sweep()}, 2,
			{"refuses the setting Background Intensity=-5", "between 0 and 255"}},
		{"a reslicing background beyond any pixel", {"run", "US.VolumeReslicing", "--set", "Background Intensity=1e308", tissues(), sweep()}, 2,
			{"refuses the setting Background Intensity=1e308"}},
		{"a fractional background on 8-bit frames",
			{"run", "US.GlSweepCompounding", "--set", "mode=8", "--set", "backgroundIntensity=2.5", sweep()}, 2,
			{"refuses the setting backgroundIntensity=2.5", "whole numbers only"}},
		{"a medium the simulation does not know", {"run", "US.AcousticProperties", "--set", "Label_3/ultrasoundMedium=999", tissues()}, 2,
			{"refuses the setting Label_3/ultrasoundMedium=999", "between 0 (undefined) and 17 (air)"}},
		{"a medium below the first", {"run", "US.AcousticProperties", "--set", "Label_3/ultrasoundMedium=-1", tissues()}, 2,
			{"refuses the setting Label_3/ultrasoundMedium=-1"}},
		{"an attenuation beyond single precision",
			{"run", "US.AcousticProperties", "--set", "Label_3/AttenuationCoeff_dB_MHzcm=1e308", tissues()}, 2,
			{"refuses the setting Label_3/AttenuationCoeff_dB_MHzcm=1e308: it is out of range"}},
		{"an imported calibration a world away",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "location=" + recording(), "--set", "calibration=1e308 0 0 0 0 0"}, 2,
			{"refuses the setting calibration=1e308 0 0 0 0 0", "out of range"}},
		{"a calibration a world away",
			{"run", "US.SweepProperties", "--set", "calibration=1 0 0 1e308 0 1 0 0 0 0 1 0 0 0 0 1", sweep()}, 2,
			{"refuses the setting calibration=", "at most 1e+06 mm"}},
		{"a registration a world away",
			{"run", "US.SweepProperties", "--set", "registration=1 0 0 0 0 1 0 -1e308 0 0 1 0 0 0 0 1", sweep()}, 2,
			{"refuses the setting registration=", "at most 1e+06 mm"}},
		{"a temporal offset beyond any clock", {"run", "US.SweepProperties", "--set", "temporalOffset=1e308", sweep()}, 2,
			{"refuses the setting temporalOffset=1e308", "out of range"}},
		{"a temporal offset that drowns the recording's steps",
			{"run", "Base.TrackedSharedImageSetProperties", "--set", "temporalOffset=1e15", sweep()}, 2,
			{"refuses the setting temporalOffset=1e15", "no time of this recording"}},
		{"a probability above 1", {"run", "US.BoneSegmentation", "--set", "Probability Threshold=1.5", sweep()}, 2,
			{"refuses the setting Probability Threshold=1.5", "greater than 0 and at most 1"}},
		{"a probability beyond single precision", {"run", "US.BoneSegmentation", "--set", "Probability Threshold=1e308", sweep()}, 2,
			{"refuses the setting Probability Threshold=1e308: it is out of range"}},
		{"a segmentation offset far below the frame", {"run", "US.BoneSegmentation", "--set", "Segmentation Offset=-1e308", sweep()}, 2,
			{"refuses the setting Segmentation Offset=-1e308", "between 0 and 1000"}},
		{"a tracking quality below 0", {"run", "US.BoneSegmentation", "--set", "Quality Threshold=-1", sweep()}, 2,
			{"refuses the setting Quality Threshold=-1", "between 0 and 1"}},
		{"a smoothing size that is no number", {"run", "US.BoneSegmentation", "--set", "Outlier Detection/Smoothing Size=abc", sweep()}, 2,
			{"refuses the setting Outlier Detection/Smoothing Size=abc"}},
		{"a negative colour threshold", {"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/removeColorThreshold=-1", sweep()}, 2,
			{"refuses the setting processing/parameters/removeColorThreshold=-1", "between 0 (convert to gray) and 255"}},
		{"a negative closing radius", {"run", "US.GeometryDetection", "--set", "closeRadius=-1", sweep()}, 2,
			{"refuses the setting closeRadius=-1", "at least 0"}},
		{"a grey level below 8-bit frames", {"run", "US.GeometryDetection", "--set", "intensityThreshold=-5", sweep()}, 2,
			{"refuses the setting intensityThreshold=-5", "between 0 and 254"}},
		{"a grey level above 8-bit frames", {"run", "US.GeometryDetection", "--set", "intensityThreshold=1e6", sweep()}, 2,
			{"refuses the setting intensityThreshold=1e6"}},
		{"a negative gain", {"run", "US.UltrasoundSimulation", "--set", "gain=-1", tissues(), sweep()}, 2,
			{"refuses the setting gain=-1", "0 or more"}},
		{"speckle of no size", {"run", "US.UltrasoundSimulation", "--set", "noiseSize=-1", tissues(), sweep()}, 2,
			{"refuses the setting noiseSize=-1", "greater than 0"}},
		{"a line of negative width", {"run", "US.SweepWireframe", "--set", "lineWidth=-1", sweep()}, 2,
			{"refuses the setting lineWidth=-1", "greater than 0"}},
		// Known wrong without any data: a sweep made from nothing of too few frames, pixels or depth; a
		// calibration whose values are too few or no numbers (the message says which).
		{"a synthetic sweep of one frame", {"run", "US.SyntheticUltrasoundSweep", "--set", "frameCount=1"}, 2,
			{"refuses the setting frameCount=1", "at least 2"}},
		{"a synthetic sweep of frames without pixels", {"run", "US.SyntheticUltrasoundSweep", "--set", "pixelsY=0"}, 2,
			{"refuses the setting pixelsY=0", "between 1 and"}},
		{"a synthetic sweep of no depth", {"run", "US.SyntheticUltrasoundSweep", "--set", "depth=0"}, 2,
			{"refuses the setting depth=0", "greater than 0"}},
		{"a synthetic sweep of a fan kind that does not exist", {"run", "US.SyntheticUltrasoundSweep", "--set", "frameGeometry=5"}, 2,
			{"refuses the setting frameGeometry=5"}},
		{"a synthetic convex fan opening a right angle", {"run", "US.SyntheticUltrasoundSweep", "--set", "frameGeometry=1", "--set", "angle=90"}, 2,
			{"refuses the setting angle=90", "between 0 and 90 degrees"}},
		{"a simulated sweep of one frame", {"run", "US.UltrasoundSimulationHybrid", "--set", "SyntheticUltrasoundSweepAlgorithm/frameCount=1", tissues()}, 2,
			{"refuses the setting SyntheticUltrasoundSweepAlgorithm/frameCount=1: it must be at least 2"}},
		{"a simulated sweep of frames without pixels", {"run", "US.UltrasoundSimulationHybrid", "--set", "SyntheticUltrasoundSweepAlgorithm/pixelsX=0",
			tissues()}, 2, {"refuses the setting SyntheticUltrasoundSweepAlgorithm/pixelsX=0"}},
		{"a simulated sweep of no frame, in the older key", {"run", "US.UltrasoundSimulationHybrid", "--set", "frameCount=0", tissues()}, 2,
			{"refuses the setting frameCount=0: it must be at least 2"}},
		{"a calibration of three values", {"run", "US.ImportCalibration", "--set", "Calibration/mat=1 2 3", sweep()}, 2,
			{"refuses the setting Calibration/mat=1 2 3: it holds 3 values; it must be 16 numbers"}},
		{"a calibration with a word in it", {"run", "US.ImportCalibration", "--set", "Calibration/mat=1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 x", sweep()}, 2,
			{"refuses the setting Calibration/mat=1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 x: it holds \"x\", which is not a finite number"}},
		{"a recording with a time out of all proportion",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "location=" + lateRecording()}, 1,
			{"The timestamp 1e+300 of frame 5 is no time of this recording"}},
		// Settings that once ran to a result of no use, with exit status 0.
		{"a resampling spacing wider than the frames", {"operation", "Resample", "--set", "target_spacing=1e300", labels()}, 1,
			{"the value 1e+300 mm of 'target_spacing' along x leaves less than one pixel of image 0", "nothing was resampled"}},
		{"an old label 8-bit pixels cannot hold", {"operation", "ReplaceLabelsValues", "--set", "old_values=300", "--set", "new_values=1", labels()}, 1,
			{"the value 300 of 'old_values' does not fit the 8-bit pixels", "0 to 255"}},
		{"a bone segmentation that keeps nothing", {"run", "US.BoneSegmentation", sweep()}, 1,
			{"as configured it hands over nothing", "set \"Export Point Cloud\" to 1"}},
		{"a bone segmentation whose best slice's map cannot be chosen",
			{"run", "US.BoneSegmentation", "--set", "Intermediate Output=1", "--set", "Slice Step=100", sweep()}, 1,
			{"\"Intermediate Output\" hands over the probability map of the last sweep's best slice"}},
		{"a statistics file of sweeps that are scored against nothing",
			{"run", "US.BoneSegmentation", "--set", "Export Point Cloud=1", "--set", "Stats File=" + (m_out / "stats.txt").string(), sweep()}, 2,
			{"refuses the setting Stats File=", "no frame is scored and there are no statistics to write"}},
		{"a statistics file of frames that are scored against nothing",
			{"run", "US.BoneSegmentationBase", "--set", "Stats File=" + (m_out / "stats.txt").string(), sweep()}, 2,
			{"refuses the setting Stats File=", "give a set of label maps as the second input"}},
		// A fan given key by key keeps the sweep's other values; values that cannot describe a fan or its frames
		// are refused by the rules every fan setting follows.
		{"a processing band without end",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryLinear/width=1e308", sweep()}, 2,
			{"with frameGeometry/FrameGeometryLinear/width=1e308 it does not fit the 64 x"}},
		// A radius set alone is weighed against the other radius of the sweep's own fan, quoted as the sweep has it
		// (not as stand-ins would have it), in its units.
		{"a processing fan's long radius within the sweep's short radius",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/longRadius=10", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/longRadius=10: the long radius must exceed the short radius "
			 "22.8182 pixels of the fan it changes"}},
		{"a processing fan's short radius beyond the sweep's long radius",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/shortRadius=70", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/shortRadius=70: the short radius must stay below the long "
			 "radius 60.8486 pixels of the fan it changes"}},
		// A fan beside the frames (pixel numbers kept and read as millimetres put it there on finer frames than
		// these): its mask would blacken them all.
		{"a processing fan masked in millimetres that lies beside the frames",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/applyMask=1", "--set",
				"processing/parameters/frameGeometry/FrameGeometryConvex/coordinateSystem=1", "--set",
				"processing/parameters/frameGeometry/FrameGeometryConvex/offset=1000 0", sweep()}, 2,
			{"refuses the setting processing/parameters/applyMask=1: the fan (with frameGeometry/FrameGeometryConvex/", "lies outside the 64 x",
			 "covers none of their pixels"}},
		{"a processing fan opening backwards",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/openingAngle=-1", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/openingAngle=-1: the opening angle must lie between 0 and 90"}},
		{"a processing fan opening without end",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/openingAngle=1e308", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/openingAngle=1e308"}},
		{"a processing fan's pixel type",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/pixelType=-1", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/pixelType=-1: the image descriptor follows the frames"}},
		{"a processing fan's frame width",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/width=-1", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/width=-1: the image descriptor follows the frames"}},
		{"a processing fan's pixel size",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/spacing=0 0.3 1", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/spacing=0 0.3 1"}},
		{"a processing fan's pixel scale",
			{"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/scale=0", sweep()}, 2,
			{"refuses the setting processing/parameters/frameGeometry/FrameGeometryConvex/imgDesc/scale=0: the image descriptor follows the frames"}},
		{"a negative search band", {"run", "US.BoneSegmentation", "--set", "Margin Around Previous Seg=-1", sweep()}, 2,
			{"refuses the setting Margin Around Previous Seg=-1: it must be at least 0"}},
		{"a colour brighter than white", {"run", "US.SweepWireframe", "--set", "Color=2 0 0 1", sweep()}, 2,
			{"refuses the setting Color=2 0 0 1: each of red, green, blue and opacity must lie between 0 and 1"}},
		// Known only on the frames: a spacing as wide as they are leaves each a pixel or none.
		{"a resampling spacing as wide as the frames", {"run", "US.SweepProcessing", "--set", "resample=1", "--set", "resampleSpacing=100", sweep()}, 1,
			{"the resampleSpacing of 100 mm leaves less than 2 pixels"}},
		{"a recording with a pose a world away", {"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "location=" + farRecording()}, 1,
			{"far.mha: the pose ProbeToTrackerTransform of frame 3 cannot be a tracked pose",
				"its translation of 1e+308 mm is out of range: it must be at most 1e+06 mm"}},
		// One fan, one rule: the fan settings once took values that blanked every frame or were never applied.
		{"a fan opening backwards", {"run", "US.FrameGeometryProperties", "--set", "frameGeometry/FrameGeometryConvex/openingAngle=-20", "--set", "applyFan=3", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryConvex/openingAngle=-20: the opening angle must lie between 0 and 90 degrees (both excluded)"}},
		{"a fan in millimetres beside the frames, blanked outside",
			{"run", "US.FrameGeometryProperties", "--set", "frameGeometry/FrameGeometryConvex/coordinateSystem=1", "--set",
				"frameGeometry/FrameGeometryConvex/offset=1000 0", "--set", "applyFan=3", sweep()}, 2,
			{"refuses the setting applyFan=3: the frame geometry lies outside the frames of", "covers none of their pixels"}},
		{"a fan that does not open", {"run", "US.SweepProperties", "--set", "frameGeometry/FrameGeometryConvex/openingAngle=0", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryConvex/openingAngle=0: the opening angle must lie between 0 and 90 degrees"}},
		{"a band of no depth", {"run", "US.SweepProperties", "--set", "frameGeometry/FrameGeometryLinear/depth=0", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryLinear/depth=0: a band's depth must be above 0"}},
		{"a band of no width", {"run", "US.FrameGeometryProperties", "--set", "frameGeometry/FrameGeometryLinear/width=0", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryLinear/width=0: a band's width must be above 0"}},
		{"a band steered along the frame",
			{"run", "US.FrameGeometryProperties", "--set", "frameGeometry/FrameGeometryLinear/steeringAngle=89.9", "--set", "applyFan=3", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryLinear/steeringAngle=89.9: it must lie between -45 and 45 degrees"}},
		{"a band steered without end", {"run", "US.SweepProperties", "--set", "frameGeometry/FrameGeometryLinear/steeringAngle=1e308", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryLinear/steeringAngle=1e308: it must lie between -45 and 45 degrees"}},
		{"a fan's frame size, which follows the frames", {"run", "US.SweepProperties", "--set", "frameGeometry/FrameGeometryConvex/imgDesc/width=-1", sweep()},
			2, {"refuses the setting frameGeometry/FrameGeometryConvex/imgDesc/width=-1: the image descriptor follows the frames"}},
		{"a fan's pixel scale, which follows the frames",
			{"run", "US.FrameGeometryProperties", "--set", "frameGeometry/FrameGeometryConvex/imgDesc/scale=0", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryConvex/imgDesc/scale=0: the image descriptor follows the frames"}},
		{"an imported fan a world away",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "Geometry/centerX=1e308", "--set", "location=" + recording()}, 2,
			{"refuses the setting Geometry/centerX=1e308: it must lie within 1e+06 pixels"}},
		{"an imported bottom curved more than an arc",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "Geometry/bottomCurvature=2", "--set", "location=" + recording()}, 2,
			{"refuses the setting Geometry/bottomCurvature=2: it is the share of the bottom that is curved, from 0 (flat) to 1 (an arc)"}},
		// A value of the wrong form or size says which: a crop box of other than four numbers, a gain too large to hold.
		{"an imported crop box of three numbers",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "crop=1", "--set", "cropping=0 0 100", "--set", "location=" + recording()}, 2,
			{"refuses the setting cropping=0 0 100: it takes 4 whole numbers (x, y, width and height in pixels, or all 0 for whole frames), not 3"}},
		{"an imported crop box of one number",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "crop=1", "--set", "cropping=-1", "--set", "location=" + recording()}, 2,
			{"refuses the setting cropping=-1: it takes 4 whole numbers", "not 1"}},
		{"an imported crop box of five numbers",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "cropping=0 0 100 50 7", "--set", "location=" + recording()}, 2,
			{"refuses the setting cropping=0 0 100 50 7: it takes 4 whole numbers", "not 5"}},
		{"an imported crop box of no width",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "crop=1", "--set", "cropping=0 0 0 50", "--set", "location=" + recording()}, 2,
			{"refuses the setting cropping=0 0 0 50: its width and height (the third and fourth number) must be above 0"}},
		{"a gain beyond single precision", {"run", "US.UltrasoundSimulation", "--set", "gain=1e308", tissues(), sweep()}, 2,
			{"refuses the setting gain=1e308: it is beyond its range: this setting holds numbers of at most about 3.4e+38"}},
		{"a depth beyond double precision", {"run", "US.SweepProperties", "--set", "frameGeometry/FrameGeometryLinear/depth=1e400", sweep()}, 2,
			{"refuses the setting frameGeometry/FrameGeometryLinear/depth=1e400: it is beyond its range"}},
		{"an imported crop box beside the frames",
			{"run", "US.FreehandUSFileIo", "--config", importSettings(), "--set", "cropping=500 0 10 10", "--set", "location=" + recording()}, 1,
			{"The crop box 500 0 10 10 (x, y, width, height) does not overlap the 64 x"}},
	};
	// A refused run leaves its inputs as they were too (an operation or an
	// algorithm that works in place would otherwise have written them).
	const std::map<fs::path, std::string> inputs = filesBelow(s_folder->path());
	// The inputs are compared with the one snapshot taken above, not with the state before each
	// row. An input changed by one row is therefore reported for the later rows as well, and the
	// earliest report names the culprit.
	for (const Case& c : cases)
	{
		// Adds the row's name to each failure within this pass of the loop. Without it the checks
		// below would give the same source position for any row.
		SCOPED_TRACE(c.name);
		// A copy, since the table is constant and the output still has to be added.
		std::vector<std::string> arguments = c.arguments;
		// The output is named for the refused runs too. Without it, finding no file afterwards
		// would prove nothing.
		arguments.insert(arguments.end(), {"-o", out});
		const ProcessResult r = runHostHere(arguments);
		// Compared inside EXPECT_TRUE on purpose: EXPECT_EQ would print both maps on a mismatch,
		// and with them the bytes of whole recordings.
		EXPECT_TRUE(filesBelow(s_folder->path()) == inputs) << "an input changed";
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		// Counting line ends catches both a second message and a refusal that is not closed by a
		// newline. Rows with status 1 are exempt, so a run that had already begun may report more
		// than one line.
		if (c.exitCode == 2)
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one refusal, one line: " << r.err;
		// Holds for the whole table, whatever the status. A message saying that some value is
		// being kept would mean the run went on with it. It also means that no expected error text
		// may contain the word "keeping", even in another sense.
		EXPECT_EQ(r.err.find("keeping"), std::string::npos) << "nothing is kept, nothing runs: " << r.err;
		// Uses EXPECT and not ASSERT, so that one run lists each missing part and still goes on to
		// the remaining rows.
		for (const std::string& part : c.said)
			EXPECT_NE(r.err.find(part), std::string::npos) << "missing \"" << part << "\" in: " << r.err;
		// Checked last and for both statuses: a run that fails on its data must not leave a
		// partial or empty output behind either.
		EXPECT_FALSE(fs::exists(out));
	}
}

// The backward pass places its voxels on a single-precision grid that starts
// a frame thickness before the frames: a thickness of 1e20 mm once left no
// voxel a position, and an empty volume came out with exit status 0. Any
// thickness beyond the frames' reach fills what the largest useful one does.
TEST_F(HostValueRange, AHugeFrameThicknessFillsTheVolumeAsAUsefulOneDoes)
{
	// Filled in the order of the thicknesses below: entry 0 belongs to 1e10 and is the measure for
	// the other two.
	std::vector<double> shares;
	// Three sizes that strain single precision differently. Near 1e10 neighbouring values lie 1024
	// apart, near 1e20 about 8.8e12, and 1e300 is beyond the largest value of about 3.4e38. A
	// voxel's offset of some millimetres added to any of them as they stand would be lost, so
	// equal results show that the thickness is bounded before the grid is laid.
	for (const char* thickness : {"1e10", "1e20", "1e300"})
	{
		SCOPED_TRACE(thickness);
		// Each thickness gets its own file, such as thick1e10.mha, so that a run which wrote
		// nothing cannot be measured on the volume of the one before. The ending asks for a
		// MetaImage, the format nonZeroShare reads.
		const fs::path out = m_out / (std::string("thick") + thickness + ".mha");
		// Apart from the output name, the three runs differ in frameThickness alone, so any
		// difference between the shares comes from it.
		const ProcessResult r = runHost({"run", "US.GlSweepCompounding", "--set", "mode=8", "--set", std::string("frameThickness=") + thickness, sweep(),
			"-o", out.string()});
		// Has to be an ASSERT: it leaves the test on failure, and the comparisons after the loop
		// index the vector up to 2 without checking its length.
		ASSERT_EQ(r.exitCode, 0) << r.err;
		shares.push_back(nonZeroShare(out));
	}
	// Tests the measure itself before the others are held against it. If all three volumes came
	// out empty, their shares would be equal at 0 and the two comparisons below would pass. The -1
	// of an unreadable file fails here too.
	EXPECT_GT(shares[0], 0.3) << "the frames reach most of their own box";
	// Exact equality of doubles is right here: the same count divided by the same number of voxels
	// gives the same quotient. A volume of another size or with other gaps would almost surely
	// show as a different share, though positions as such are not compared.
	EXPECT_EQ(shares[1], shares[0]);
	EXPECT_EQ(shares[2], shares[0]);
}

// The frame size and the tracking's values a settings file gives are applied
// to the sweep written; and a configuration printed for a label map alone
// stays valid once a sweep is given beside it: a setting read only without
// a sweep is still the algorithm's.
TEST_F(HostValueRange, SettingsTakenAreAppliedAndStayKnownWhateverTheInputs)
{
	const std::string out = (m_out / "resized.tvf").string();
	// The two sizes are given together because one without the other is refused, as the table
	// above checks. The offset of 7 is an ordinary one, in contrast to the 1e15 refused there. The
	// result goes to a new file, so the shared sweep stays as it is for the other tests.
	ProcessResult r = runHostHere({"run", "Base.TrackedSharedImageSetProperties", "--set", "sizeX=50", "--set", "sizeY=40", "--set", "temporalOffset=7",
		sweep(), "-o", out});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The values are read back from the written file by a second run that is given no settings.
	// What it prints can therefore come only from the file or from defaults, and not from the
	// command line of the first run.
	r = runHostHere({"run", "Base.TrackedSharedImageSetProperties", "--print-config", out});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The text is matched exactly as it is printed, including the order of name and value and the
	// single blank between them. A change in how the configuration is laid out fails here even
	// when the values are right.
	for (const char* written : {"name=\"sizeX\" value=\"50\"", "name=\"sizeY\" value=\"40\"", "name=\"temporalOffset\" value=\"7\""})
		EXPECT_NE(r.out.find(written), std::string::npos) << written << " in:\n" << r.out;

	// Given the label map alone, the simulation has to make its own sweep, and so the printed
	// configuration includes the settings of that sweep.
	r = runHostHere({"run", "US.UltrasoundSimulationHybrid", "--print-config", tissues()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// A precondition of the next step: without this block in the printed text, reading it back
	// beside a sweep would succeed without having tested anything.
	ASSERT_NE(r.out.find("SyntheticUltrasoundSweepAlgorithm"), std::string::npos) << r.out;
	const fs::path printed = m_out / "hybrid.xml";
	// The temporary stream is flushed and closed at the semicolon, before the next line starts a
	// run that reads the file.
	std::ofstream(printed) << r.out;
	// The same configuration with a sweep as second input, where the simulated sweep's block has
	// no use. Exit status 0 shows that its keys are still recognised. Asking for the configuration
	// again keeps the check to the settings, so no simulation result has to be produced or named.
	r = runHostHere({"run", "US.UltrasoundSimulationHybrid", "--config", printed.string(), tissues(), sweep(), "--print-config"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	// Asked without any input, so the listing has to name the nested key before it can be known
	// whether a sweep will be given.
	const ProcessResult help = runHostHere({"run", "US.UltrasoundSimulationHybrid", "--help"});
	EXPECT_NE(help.out.find("SyntheticUltrasoundSweepAlgorithm/frameCount"), std::string::npos) << help.out;

	// The older keys of the simulated sweep still set it without a sweep
	// (beside one they are refused, above): not taken for unknown before
	// the inputs show which.
	r = runHostHere({"run", "US.UltrasoundSimulationHybrid", "--set", "frameCount=5", "--set", "FrameGeometry/openingAngle=30", tissues(), "--print-config"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("name=\"frameCount\" value=\"5\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("name=\"angle\" value=\"30\""), std::string::npos) << r.out;

	// A short radius set alone between the sweep's own radii is taken, by
	// every command that changes the fan (a stand-in's long radius is shorter).
	const std::string fanned = (m_out / "fanned.tvf").string();
	// The value 40 lies between the radii of the sweep's fan that the first table quotes, 22.8182
	// and 60.8486, so short stays below long and the change is acceptable. The refused
	// counterparts there are a long radius of 10 and a short radius of 70. If the phantom's
	// geometry changes, 40 must still fall between the two.
	r = runHostHere({"run", "US.SweepProperties", "--set", "frameGeometry/FrameGeometryConvex/shortRadius=40", sweep(), "-o", fanned});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// Exit status 0 alone would not show that the radius was applied, so the written file is
	// inspected by a separate command.
	r = runHostHere({"info", fanned});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The comma closes the number: without it 400 or 40.5 would match as well. It also relies on
	// another entry following this one in the listing.
	EXPECT_NE(r.out.find("\"shortRadius\": 40,"), std::string::npos) << r.out;
	// The same change through the second command. Here the exit status is enough, as the question
	// is whether the value is weighed against the sweep's own long radius and accepted.
	r = runHostHere({"run", "US.FrameGeometryProperties", "--set", "frameGeometry/FrameGeometryConvex/shortRadius=40", sweep(), "-o",
		(m_out / "fanned2.tvf").string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	// The third way to the same fan, with the key nested under processing/parameters. Its output
	// is an image, written to m_out like the others.
	r = runHostHere({"run", "US.ProcessUltrasoundClip", "--set", "processing/parameters/frameGeometry/FrameGeometryConvex/shortRadius=40", sweep(),
		"-o", (m_out / "processed.mha").string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
}

// A value refused whatever the data (outside a range of the algorithm's
// own) was found only once the inputs were read: a run whose input was
// missing too ended with the missing file's status 3, and a large input was
// read for nothing. It is refused first, with status 2 and a line naming
// the key. A range that depends on the data (the pixel type's values, the
// sweep's frames) is still judged on the data: the missing file speaks first.
TEST(HostValueRangeBeforeLoading, AValueRefusedWhateverTheDataIsRefusedBeforeTheInputsAreRead)
{
	// This test stands outside the fixture, so it can run without the phantom being generated. The
	// folder stays empty on purpose: the test depends on none of its inputs existing.
	TemporaryDirectory folder;
	// None of these files is ever created. The common beginning "missing-" is more than a label:
	// the check at the end of the loop searches the error output for it to find out whether an
	// input was touched. A path added here must start the same way.
	const std::string sweep = (folder / "missing-sweep.tvf").string(), ct = (folder / "missing-ct.mha").string(),
	                  labels = (folder / "missing-labels.tvf").string(), volume = (folder / "missing-volume.mha").string();
	struct Case
	{
		// The algorithm's name alone. Unlike the first table, where a row holds the whole command
		// line, the loop here puts "run", the settings, the inputs and the outputs together.
		std::string id;
		// Each entry is one key=value pair and gets its own --set. There must be at least one,
		// because the trace takes the first without asking. A second entry is there where the
		// first needs company: steeringLateralMin=-60 is fine by itself, but with a span of 170
		// the last beam would lie at 110 degrees, beyond the 90 allowed.
		std::vector<std::string> settings;
		// In the order the algorithm takes them. The same path may appear twice, as for the
		// calibration, which is given two sweeps. The number of entries also decides how many
		// outputs are named.
		std::vector<std::string> inputs;
		// Either 2, refused before loading, or 3, the status of a missing input. As the inputs are
		// missing in each row, this number alone tells which of the two checks came first.
		int exitCode;
		// One piece of text that must occur in the error output: the refused key and value for
		// status 2, the name of the missing file for status 3.
		std::string said;
	};
	// Rows with status 2 hold values that can be judged from the settings alone, for example
	// bounds from 5 to infinity that leave out the start at 0. The last three rows are the
	// counterpart and expect status 3. One of them, backgroundIntensity=-5, also stands in the
	// first table with status 2: there the sweep exists and its 8-bit frames give the range 0 to
	// 255, here nothing is known about the pixels yet. Before adding a row, decide which of the
	// two kinds its rule is.
	const std::vector<Case> cases = {
		{"US.GlSweepCompounding", {"spacing=1e-9"}, {sweep}, 2, "refuses the setting spacing=1e-9: it must be 0 (automatic) or a voxel size of at least 0.001 mm"},
		{"US.GlSweepCompounding", {"mode=3"}, {sweep}, 2, "refuses the setting mode=3"},
		{"US.GeometryDetection", {"geometryType=9"}, {sweep}, 2, "refuses the setting geometryType=9: it must be between 0 and 3"},
		{"Base.TrackedSharedImageSetProperties", {"sizeX=-5", "sizeY=5"}, {sweep}, 2, "refuses the setting sizeX=-5"},
		{"US.SweepProperties", {"applyFan=7"}, {sweep}, 2, "refuses the setting applyFan=7"},
		{"US.UltrasoundSimulationHybrid", {"focusDepth=-5"}, {labels}, 2, "refuses the setting focusDepth=-5"},
		{"US.BoneSegmentation", {"Slice Step=0"}, {sweep}, 2, "refuses the setting Slice Step=0"},
		{"US.ProcessUltrasoundClip", {"processing/parameters/depth=-40"}, {sweep}, 2, "refuses the setting processing/parameters/depth=-40"},
		{"US.UltrasoundRegistration", {"Registration Algorithm/Optimizer/maxEval=-1"}, {sweep, ct}, 2,
			"refuses the setting Registration Algorithm/Optimizer/maxEval=-1"},
		{"US.UltrasoundRegistration", {"transformationMode=9"}, {sweep, ct}, 2, "refuses the setting transformationMode=9"},
		{"US.UltrasoundCalibration", {"minOverlap=101"}, {sweep, sweep}, 2, "refuses the setting minOverlap=101"},
		// Every run starts from offsets of 0: bounds that leave them out would move the sweeps before any cost is taken.
		{"US.UltrasoundCalibration", {"Optimizer/lowerBounds=5 5 5 5 5 5 5 5 5"}, {sweep, sweep}, 2,
			"refuses the setting Optimizer/lowerBounds=5 5 5 5 5 5 5 5 5: the bounds of \"Translation X\" (5 to inf) leave out its start 0"},
		// A tip a world away gives a fit lost to rounding, and a calibration that spoils every pose.
		{"US.NeedleSweepCalibration", {"PointsOnImage/positions=1e308 0 0 1 1 0 2 2 0 3 3 0", "PointsOnImage/frames=0 1 2 3"}, {sweep}, 2,
			"refuses the setting PointsOnImage/positions=1e308 0 0 1 1 0 2 2 0 3 3 0: each coordinate must be a finite number of mm within 10000"},
		// Beams steered behind the probe, or a grid of no extent, convert to nothing.
		{"US.ScanConversion3D", {"steeringElevationalMin=-400"}, {volume}, 2, "refuses the setting steeringElevationalMin=-400"},
		{"US.ScanConversion3D", {"steeringLateralMin=-60", "steeringLateralSpan=170"}, {volume}, 2,
			"refuses the setting steeringLateralMin=-60: the last lateral beam, at steeringLateralMin + steeringLateralSpan, must lie within 90"},
		{"US.ScanConversion3D", {"steeringLateralSpan=0"}, {volume}, 2, "refuses the setting steeringLateralSpan=0"},
		{"US.ScanConversion3D", {"outputSpacing=1 0 1"}, {volume}, 2, "refuses the setting outputSpacing=1 0 1: each spacing must be above 0"},
		{"US.ScanConversion3D", {"outputDimensions=64 0 64"}, {volume}, 2, "refuses the setting outputDimensions=64 0 64: each count must be 1 or more"},
		{"US.ScanConversion3D", {"beamStartDepth=100", "beamEndDepth=50"}, {volume}, 2, "refuses the setting beamStartDepth=100: the beams start"},
		// Thresholds and shares outside what they count: every frame, or none, would pass.
		{"US.RemoveDuplicateFrames", {"maxIdenticalProp=-1"}, {sweep}, 2, "refuses the setting maxIdenticalProp=-1"},
		{"US.RemoveDuplicateFrames", {"diffMax=-5"}, {sweep}, 2, "refuses the setting diffMax=-5"},
		{"US.RemoveDuplicateFrames", {"diffMean=-1"}, {sweep}, 2, "refuses the setting diffMean=-1"},
		{"US.RemoveDuplicateFrames", {"borderSize=-1"}, {sweep}, 2, "refuses the setting borderSize=-1"},
		{"US.ExtractDoppler", {"colorThreshold=-1"}, {sweep}, 2, "refuses the setting colorThreshold=-1: it is a difference of grey levels from 0 to 255"},
		{"US.ExtractDoppler", {"colorThreshold=1000"}, {sweep}, 2, "refuses the setting colorThreshold=1000"},
		{"US.SweepToMesh", {"skipFrames=0"}, {sweep}, 2, "refuses the setting skipFrames=0"},
		{"US.MergeSweeps", {"timeBetweenSweeps=-1e308"}, {sweep, sweep}, 2, "refuses the setting timeBetweenSweeps=-1e308: it must be between 0 and 1e+06"},
		// Modes, units, slice layouts, search bands, colours and skips a run would take for another value, or stop on only after
		// reading its inputs.
		{"US.VolumeReslicing", {"Interpolation mode=7"}, {volume, sweep}, 2, "refuses the setting Interpolation mode=7: it must be between 0 and 1"},
		{"US.VolumeReslicing", {"Background Intensity Units=percent"}, {volume, sweep}, 2,
			"refuses the setting Background Intensity Units=percent: it must be \"intensity\" or \"normalised\""},
		{"US.VolumeReslicing", {"Slices per frame=0"}, {volume, sweep}, 2, "refuses the setting Slices per frame=0: it must be an odd number, 1 or more"},
		{"US.VolumeReslicing", {"Slices per frame=4"}, {volume, sweep}, 2, "refuses the setting Slices per frame=4"},
		{"US.VolumeReslicing", {"Slice spacing=0"}, {volume, sweep}, 2, "refuses the setting Slice spacing=0: it must be greater than 0 mm"},
		{"US.VolumeReslicing", {"Slice spacing=inf"}, {volume, sweep}, 2, "refuses the setting Slice spacing=inf"},
		{"US.BoneSegmentation", {"Margin Around Previous Seg=-1"}, {sweep}, 2, "refuses the setting Margin Around Previous Seg=-1"},
		{"US.SweepWireframe", {"Color=0.5 0 0 -1"}, {sweep}, 2, "refuses the setting Color=0.5 0 0 -1"},
		{"US.SweepWireframe", {"Minimum skip=-3"}, {sweep}, 2, "refuses the setting Minimum skip=-3: it must be at least 0"},
		// Counts of pixels, rays and samples that leave nothing to crop or simulate, and tissue constants named with their block.
		{"US.SweepCropping", {"cropLower=0 -2"}, {sweep}, 2, "refuses the setting cropLower=0 -2: it counts the pixels removed, 0 or more"},
		{"US.SweepCropping", {"cropUpper=-1 0"}, {sweep}, 2, "refuses the setting cropUpper=-1 0"},
		{"US.SweepCropping", {"binning=0 1"}, {sweep}, 2, "refuses the setting binning=0 1: it must be at least 1 across and down"},
		{"US.UltrasoundSimulationHybrid", {"linesCount=0"}, {labels}, 2, "refuses the setting linesCount=0: it must be at least 1"},
		{"US.UltrasoundSimulationHybrid", {"elevationRayCount=-2"}, {labels}, 2, "refuses the setting elevationRayCount=-2: it must be at least 1"},
		{"US.UltrasoundSimulationHybrid", {"axialSamplePoints=0"}, {labels}, 2, "refuses the setting axialSamplePoints=0"},
		{"US.UltrasoundSimulationHybrid", {"multReflection=16"}, {labels}, 2, "refuses the setting multReflection=16: it must be between 0 and 15"},
		{"US.UltrasoundSimulationHybrid", {"hilbertLength=7"}, {labels}, 2, "refuses the setting hilbertLength=7: it must be an even number"},
		{"US.UltrasoundSimulationHybrid", {"beamSmoothness=0"}, {labels}, 2, "refuses the setting beamSmoothness=0"},
		{"US.UltrasoundSimulationHybrid", {"AcousticParameters/11_Liver/SoundSpeed_m_s=-3"}, {labels}, 2,
			"refuses the setting AcousticParameters/11_Liver/SoundSpeed_m_s=-3: a tissue's constant must be a finite number of at least 0"},
		// Values of no use whatever the data, once taken with exit status 0 or found only after the inputs were read: an
		// optimiser's step of 0 (the method refused it, and its progress outlived the run), tolerances every step meets,
		// depths, gaps and spacings beyond any probe or recording, and simulation and segmentation constants outside what
		// they mean.
		{"US.UltrasoundRegistration", {"transformationMode=2", "Registration Algorithm/Optimizer/step=1 0 1 1 1 1"}, {sweep, ct}, 2,
			"refuses the setting Registration Algorithm/Optimizer/step=1 0 1 1 1 1: each first step must be a finite number greater than 0"},
		{"US.UltrasoundRegistration", {"transformationMode=2", "Registration Algorithm/Optimizer/absTolX=1e308"}, {sweep, ct}, 2,
			"refuses the setting Registration Algorithm/Optimizer/absTolX=1e308: it must be a finite number of 0 (not used) or more, at most 1e+06"},
		{"US.UltrasoundCalibration", {"Optimizer/step=0"}, {sweep, sweep}, 2, "refuses the setting Optimizer/step=0: each first step"},
		{"US.UltrasoundCalibration", {"Optimizer/step=1e308 1 1 1 1 1 1 1 1"}, {sweep, sweep}, 2,
			"refuses the setting Optimizer/step=1e308 1 1 1 1 1 1 1 1: each first step must be at most 1e6"},
		{"US.UltrasoundCalibration", {"Optimizer/relTolX=1"}, {sweep, sweep}, 2, "refuses the setting Optimizer/relTolX=1: it must be a share"},
		{"US.UltrasoundCalibration", {"maxFrames=-1"}, {sweep, sweep}, 2, "refuses the setting maxFrames=-1: it must be 0 (all frames) or more"},
		{"US.ProcessUltrasoundClip", {"processing/parameters/applyDepth=1", "processing/parameters/depth=1e308"}, {sweep}, 2,
			"refuses the setting processing/parameters/depth=1e308"},
		{"US.SweepProcessing", {"resample=1", "resampleSpacing=1e308"}, {sweep}, 2, "refuses the setting resampleSpacing=1e308"},
		{"US.MergeSweeps", {"timeBetweenSweeps=1e308"}, {sweep, sweep}, 2, "refuses the setting timeBetweenSweeps=1e308"},
		{"US.ScanConversion3D", {"beamEndDepth=1e308"}, {volume}, 2, "refuses the setting beamEndDepth=1e308"},
		{"US.ScanConversion3D", {"zAxialMin=1e308"}, {volume}, 2, "refuses the setting zAxialMin=1e308"},
		{"US.ScanConversion3D", {"beamAxialSpan=5000"}, {volume}, 2, "refuses the setting beamAxialSpan=5000: it is a depth of at most 1000 mm"},
		{"US.UltrasoundSimulationHybrid", {"elementsHeight=-1"}, {labels}, 2, "refuses the setting elementsHeight=-1: it must not be negative"},
		{"US.UltrasoundSimulationHybrid", {"noiseIntensityScale=-1"}, {labels}, 2, "refuses the setting noiseIntensityScale=-1"},
		{"US.UltrasoundSimulationHybrid", {"SxFactor=-1"}, {labels}, 2, "refuses the setting SxFactor=-1: it must be greater than 0"},
		{"US.UltrasoundSimulationHybrid", {"SyFactor=0"}, {labels}, 2, "refuses the setting SyFactor=0: it must be greater than 0"},
		{"US.UltrasoundSimulationHybrid", {"intensityThreshold=-1"}, {labels}, 2, "refuses the setting intensityThreshold=-1"},
		{"US.UltrasoundSimulationHybrid", {"RFNoise=-1"}, {labels}, 2, "refuses the setting RFNoise=-1"},
		{"US.UltrasoundSimulationHybrid", {"TGCScaleFactor=-1"}, {labels}, 2, "refuses the setting TGCScaleFactor=-1"},
		{"US.UltrasoundSimulationHybrid", {"TGCAlpha=-1"}, {labels}, 2, "refuses the setting TGCAlpha=-1"},
		{"US.UltrasoundSimulationHybrid", {"rejectThreshold=-1"}, {labels}, 2, "refuses the setting rejectThreshold=-1"},
		{"US.UltrasoundSimulationHybrid", {"reflectFactor=-1"}, {labels}, 2, "refuses the setting reflectFactor=-1"},
		{"US.UltrasoundSimulationHybrid", {"beamSmoothness=1e308"}, {labels}, 2, "refuses the setting beamSmoothness=1e308: it must be greater than 0 and at most 1e+06"},
		{"US.UltrasoundSimulationHybrid", {"wavePerPulse=-1"}, {labels}, 2, "refuses the setting wavePerPulse=-1: it must be greater than 0 and at most 100"},
		{"US.UltrasoundSimulationHybrid", {"wavePerPulse=1e6"}, {labels}, 2, "refuses the setting wavePerPulse=1e6"},
		{"US.BoneSegmentation", {"Frame Step=-1"}, {sweep}, 2, "refuses the setting Frame Step=-1"},
		{"US.BoneSegmentation", {"Margin Around Detection=1e308"}, {sweep}, 2, "refuses the setting Margin Around Detection=1e308"},
		{"US.BoneSegmentation", {"Mask Smoothing Scale=-1"}, {sweep}, 2, "refuses the setting Mask Smoothing Scale=-1"},
		{"US.BoneSegmentation", {"Segmentation Threshold=1.5"}, {sweep}, 2, "refuses the setting Segmentation Threshold=1.5"},
		{"US.BoneSegmentation", {"Segmentation Gradient Factor=-1"}, {sweep}, 2, "refuses the setting Segmentation Gradient Factor=-1"},
		// Judged on the data: the stand-ins' 8-bit frames or two frames are not the user's.
		{"US.GlSweepCompounding", {"backgroundIntensity=-5"}, {sweep}, 3, "missing-sweep.tvf"},
		{"US.GlSweepCompounding", {"Selection/indices=0 5"}, {sweep}, 3, "missing-sweep.tvf"},
		{"US.UltrasoundCalibration", {"mode=5"}, {sweep, sweep}, 3, "missing-sweep.tvf"},
	};
	for (const Case& c : cases)
	{
		// Several rows share an algorithm, so the first setting is added to tell them apart.
		SCOPED_TRACE(c.id + " " + c.settings.front());
		const fs::path out = folder / "out.tvf";
		std::vector<std::string> arguments = {"run", c.id};
		// Option and value are added as two separate arguments. Values with blanks, like "Slice
		// Step=0" or a list of positions, stay whole because no shell splits them.
		for (const std::string& setting : c.settings)
			arguments.insert(arguments.end(), {"--set", setting});
		arguments.insert(arguments.end(), c.inputs.begin(), c.inputs.end());
		// Names one output per input: a row with {sweep, ct} asks for out0.tvf and out1.tvf, a row
		// with one input for out0.tvf. The braces are needed so that the option and its path are
		// added as a pair in each round.
		for (size_t i = 0; i < c.inputs.size(); ++i)
			arguments.insert(arguments.end(), {"-o", (folder / ("out" + std::to_string(i) + ".tvf")).string()});
		const ProcessResult r = runHostHere(arguments);
		// The heart of the test. Had the inputs been opened first, a row expecting 2 would end
		// with 3, and had a rule that needs the data been applied too early, a row expecting 3
		// would end with 2.
		EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
		EXPECT_NE(r.err.find(c.said), std::string::npos) << r.err;
		// The stricter checks are for refusals. With status 3 the file's name is expected in the
		// output, so the search for "missing-" would contradict the row.
		if (c.exitCode == 2)
		{
			EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << "one line: " << r.err;
			// Goes further than the exit status: a run might complain about the file and then
			// still end with 2. It works because each input path holds "missing-", and it requires
			// that no refusal uses that text itself.
			EXPECT_EQ(r.err.find("missing-"), std::string::npos) << "an input was read: " << r.err;
		}
		// Each row has at least one input, so out0.tvf is named as an output in every run and its
		// absence says something for every row.
		EXPECT_FALSE(fs::exists(folder / "out0.tvf"));
	}
}
