#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

bool hostSettingsContains(const std::string& text, const std::string& part)
{
	return text.find(part) != std::string::npos;
}

/// A grabbed clip (a tracked sweep of 800 x 600 screens) for the runs below.
class HostSettings : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_folder = new TemporaryDirectory;
		const ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"grab", (*s_folder / "grab").string(), "--frames", "3"});
		ASSERT_EQ(r.exitCode, 0) << r.err;
	}
	static void TearDownTestSuite()
	{
		delete s_folder;
		s_folder = nullptr;
	}
	static std::string clip() { return (*s_folder / "grab" / "clip.tvf").string(); }

	static TemporaryDirectory* s_folder;
	TemporaryDirectory m_out;
};

TemporaryDirectory* HostSettings::s_folder = nullptr;

}    // namespace

// A setting is applied or refused, never passed over: a value that does not
// convert, is not finite, lies outside its range or would be clamped stops
// the run with exit status 2 and one line naming the algorithm, the key and
// the value, and nothing is written. Values that do not convert are refused
// before any input is loaded: those runs name an input that does not exist.
TEST_F(HostSettings, ARefusedSettingStopsTheRunAndNothingIsWritten)
{
	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;    // before the input and -o
		bool realInput;
		std::string line;
	};
	const std::vector<Case> cases = {
		{"number that does not parse", {"US.SweepMotion", "--set", "replace=abc"}, false,
			"talvoren: US.SweepMotion refuses the setting replace=abc: it is not a number; nothing was written."},
		{"flag that does not parse", {"US.SweepMotion", "--set", "topShift=maybe"}, false,
			"talvoren: US.SweepMotion refuses the setting topShift=maybe: it is not true or false (1 or 0); nothing was written."},
		{"whole number that does not parse", {"US.SweepProperties", "--set", "applyFan=abc"}, false,
			"talvoren: US.SweepProperties refuses the setting applyFan=abc: it is not a whole number; nothing was written."},
		{"vendor key that does not parse", {"US.ScanConversion3D", "--set", "zAxialMin=abc"}, false,
			"talvoren: US.ScanConversion3D refuses the setting zAxialMin=abc: it is not a number; nothing was written."},
		{"not finite", {"US.SweepProcessing", "--set", "resampleSpacing=inf"}, false,
			"talvoren: US.SweepProcessing refuses the setting resampleSpacing=inf: it is not a finite number; nothing was written."},
		{"below its range", {"US.SweepProcessing", "--set", "resampleSpacing=-1"}, true,
			"talvoren: US.SweepProcessing refuses the setting resampleSpacing=-1: it must be greater than 0 and at most 1000; nothing was written."},
		{"enumeration out of range", {"US.SweepProcessing", "--set", "frameMode=5"}, true,
			"talvoren: US.SweepProcessing refuses the setting frameMode=5: it must be between 0 and 1; nothing was written."},
		{"beyond what the frames allow", {"US.GeometryDetection", "--set", "closeRadius=400"}, true,
			"talvoren: US.GeometryDetection refuses the setting closeRadius=400: it is more than a quarter of the smaller side of the 800 x 600 "
			"frames (at most 150 pixels); nothing was written."},
		{"enumeration of no meaning", {"US.SweepProperties", "--set", "applyFan=9"}, true,
			"talvoren: US.SweepProperties refuses the setting applyFan=9: it must be 0 (nothing), 1 (toggle the fan mask), 2 (crop to the fan) or 3 "
			"(set the outside to 0); nothing was written."},
		{"mode of no meaning", {"US.GlSweepCompounding", "--set", "mode=5"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting mode=5: it must be 0 (linear), 1 (nearest) or 8 (backward with a frame "
			"thickness); nothing was written."},
		{"negative frame thickness", {"US.GlSweepCompounding", "--set", "mode=8", "--set", "frameThickness=-1"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting frameThickness=-1: it must be 0 (automatic) or a distance in millimetres; nothing "
			"was written."},
		{"negative spacing", {"US.GlSweepCompounding", "--set", "spacing=-0.5"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting spacing=-0.5: it must be 0 (automatic) or a voxel size of at least 0.001 mm; "
			"nothing was written."},
		{"negative blending distance", {"US.GlSweepCompounding", "--set", "maximumBlendingDistance=-3"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting maximumBlendingDistance=-3: it must be 0 (none) or a distance in millimetres; "
			"nothing was written."},
		{"frame past the sweep's last", {"US.GlSweepCompounding", "--set", "Selection/indices=0 7"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting Selection/indices=0 7: every frame index must lie between 0 and 4 (the sweep has "
			"5 frames); nothing was written."},
		{"negative frame index", {"US.GlSweepCompounding", "--set", "Selection/indices=-1 1"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting Selection/indices=-1 1: every frame index must lie between 0 and 4 (the sweep has "
			"5 frames); nothing was written."},
		{"background above what the frames hold", {"US.GlSweepCompounding", "--set", "mode=8", "--set", "backgroundIntensity=300"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting backgroundIntensity=300: it must lie between 0 and 255, the values the frames' "
			"pixel type holds; nothing was written."},
		{"background below what the frames hold", {"US.GlSweepCompounding", "--set", "backgroundIntensity=-1"}, true,
			"talvoren: US.GlSweepCompounding refuses the setting backgroundIntensity=-1: it must lie between 0 and 255, the values the frames' "
			"pixel type holds; nothing was written."},
		// The point the motion turns about follows topShift: a block's own
		// turning point was replaced without a word.
		{"a turning point that topShift sets", {"US.SweepMotion", "--set", "SimpleMotion/relShift=1 0 0 50 0 1 0 0 0 0 1 0 0 0 0 1"}, true,
			"talvoren: US.SweepMotion refuses the setting SimpleMotion/relShift=1 0 0 50 0 1 0 0 0 0 1 0 0 0 0 1: the point the motion turns about "
			"follows topShift (the frames' top edge when on, their centre when off, here on); set topShift instead; nothing was written."},
		{"clamped", {"US.FreehandUSFileIo", "--set", "skip=-3", "--set", "location=/nonexistent/recording.mha"}, false,
			"talvoren: US.FreehandUSFileIo refuses the setting skip=-3: it must be at least 0 (it would be taken as 0); nothing was written."},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const fs::path output = m_out / (std::string(c.name) + ".tvf");
		std::vector<std::string> arguments = {"run"};
		arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
		if (c.arguments.front() != "US.FreehandUSFileIo")
			arguments.push_back(c.realInput ? clip() : (m_out / "missing.tvf").string());
		arguments.insert(arguments.end(), {"-o", output.string()});
		const ProcessResult r = runHostHere(arguments);
		EXPECT_EQ(r.exitCode, 2) << r.err;
		EXPECT_EQ(r.err, c.line + "\n");
		EXPECT_TRUE(r.out.empty()) << r.out;
		EXPECT_FALSE(fs::exists(output));
	}

	// The clip itself is left as it was, and a value that fits is applied.
	const fs::path output = m_out / "processed.tvf";
	const ProcessResult r = runHost({"run", "US.SweepProcessing", "--set", "resample=1", "--set", "resampleSpacing=0.6", clip(), "-o", output.string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(fs::exists(output));
}

// The settings of an algorithm are listed without any input: key, what the
// value must be, default, range and meaning, for registered parameters and
// for settings an algorithm reads by hand alike.
TEST_F(HostSettings, RunHelpListsTheSettingsWithoutInput)
{
	ProcessResult r = runHostHere({"run", "US.SweepProcessing", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(hostSettingsContains(r.out, "US.SweepProcessing (\"Sweep Processing\")")) << r.out;
	EXPECT_TRUE(hostSettingsContains(r.out, "key")) << r.out;
	for (const char* part : {"resampleSpacing", "a number", "0.5", "greater than 0", "pixel spacing in millimetres of the resampled frames",
		     "frameMode", "between 0 and 1"})
		EXPECT_TRUE(hostSettingsContains(r.out, part)) << part << " in:\n" << r.out;

	// Read by hand: the type comes from the reads themselves.
	r = runHostHere({"run", "US.SweepMotion", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(hostSettingsContains(r.out, "topShift")) << r.out;
	EXPECT_TRUE(hostSettingsContains(r.out, "true or false (1 or 0)")) << r.out;

	// Settings the configuration writes only in some states are listed
	// too, and named when a key is mistyped.
	r = runHostHere({"run", "US.GlSweepCompounding", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	for (const char* part : {"spacing", "voxel size (mm); 0 automatic", "frameThickness", "never negative", "backgroundIntensity",
		     "value of the voxels no frame reaches"})
		EXPECT_TRUE(hostSettingsContains(r.out, part)) << part << " in:\n" << r.out;
	const fs::path output = m_out / "compounded.tvf";
	r = runHostHere({"run", "US.GlSweepCompounding", "--set", "spacng=1", clip(), "-o", output.string()});
	EXPECT_EQ(r.exitCode, 2) << r.err;
	EXPECT_TRUE(hostSettingsContains(r.err,
		"US.GlSweepCompounding has no setting \"spacng\"; its settings are: mode, boundingBox, individualCompoundings, "
		"maximumBlendingDistance, backgroundIntensity, frameThickness, spacing"))
		<< r.err;
	EXPECT_FALSE(fs::exists(output));

	// The importer's settings beyond its configuration: the frames' size,
	// the calibration and the legacy fan block.
	r = runHostHere({"run", "US.FreehandUSFileIo", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	for (const char* part : {"sizeX", "sizeY", "frame width in millimetres, 0.001 to 10000", "calibration", "image to probe sensor", "registration",
		     "invertible with the bottom row 0 0 0 1",
		     "Geometry/geometry", "0 linear, 1 sector, 2 convex", "Geometry/centerX", "Geometry/length2", "Geometry/angle"})
		EXPECT_TRUE(hostSettingsContains(r.out, part)) << part << " in:\n" << r.out;

	// Keys a configuration writes only in some states: landmark selections
	// are written only while something is selected.
	r = runHostHere({"run", "US.SweepPointCorr", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	for (const char* part : {"pointCorrespondences/usPoints/selected", "pointCorrespondences/volumePoints/selected",
		     "a pair is fitted when both its landmarks are 1", "the frame (image) of each landmark"})
		EXPECT_TRUE(hostSettingsContains(r.out, part)) << part << " in:\n" << r.out;

	// The fan keys are read for every kind of fan, whatever kind the sweep
	// has: each kind's keys are listed under it, not only the linear probe's.
	r = runHostHere({"run", "US.FrameGeometryProperties", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	for (const char* part : {"frameGeometry/FrameGeometryLinear/", "frameGeometry/FrameGeometrySector/openingAngle",
		     "frameGeometry/FrameGeometryConvex/shortRadius", "frameGeometry/FrameGeometryConvex/longRadius",
		     "frameGeometry/FrameGeometryConvexSteered/openingAngle"})
		EXPECT_TRUE(hostSettingsContains(r.out, part)) << part << " in:\n" << r.out;

	// Blocks the input names (one per label) are listed by their pattern, with their range.
	r = runHostHere({"run", "US.AcousticProperties", "--help"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_FALSE(hostSettingsContains(r.out, "It has no settings")) << r.out;
	for (const char* part : {"- Label_*/ultrasoundMedium (between 0 and 17): one block per label of the map (Label_3: pixel value 3)",
		     "- Label_*/SoundSpeed_m_s (at least 0)", "- Label_*/AcousticImpedance_g_cm2s", "- Label_*/AttenuationCoeff_dB_MHzcm"})
		EXPECT_TRUE(hostSettingsContains(r.out, part)) << part << " in:\n" << r.out;

	r = runHostHere({"run", "US.NoSuchThing", "--help"});
	EXPECT_EQ(r.exitCode, 3) << r.err;

	// The demo's data tool explains itself too.
	r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"--help"});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(hostSettingsContains(r.out, "talvoren-phantom generate FOLDER")) << r.out;
}

// Every clip frame failed (a crop larger than the screens), yet the run
// reported success and wrote a sweep without frames.
TEST_F(HostSettings, AClipRunInWhichNoFrameSurvivesFailsAndWritesNothing)
{
	for (const char* createNew : {"1", "0"})
	{
		SCOPED_TRACE(createNew);
		const fs::path output = m_out / "processed.tvf";
		const ProcessResult r = runHost({"run", "US.ProcessUltrasoundClip", "--config", (*s_folder / "grab" / "processing.xml").string(), "--set",
			"processing/parameters/extraCrop=900 900 900 900", "--set", "processing/parameters/extraCropAbsolute=1", "--set", std::string("createNewImage=") + createNew,
			clip(), "-o", output.string()});
		EXPECT_EQ(r.exitCode, 1) << r.err;
		EXPECT_TRUE(hostSettingsContains(r.err, "could be processed")) << r.err;
		EXPECT_FALSE(fs::exists(output));
	}
}

// Without an OpenGL context (no EGL vendor library) the compounding said the
// GPU's memory was too small for its volume; it names the missing context
// and why there is none, and writes nothing. With a context the same run
// writes its volume.
TEST_F(HostSettings, WithoutAnOpenGLContextTheCompoundingNamesTheCauseAndWritesNothing)
{
	const fs::path output = m_out / "volume.mha";
	const ProcessResult none = runProcess("/usr/bin/env", {"__EGL_VENDOR_LIBRARY_FILENAMES=/nonexistent.json", TALVOREN_HOST_EXECUTABLE, "run",
		"US.GlSweepCompounding", "--set", "spacing=2", clip(), "-o", output.string()});
	EXPECT_EQ(none.exitCode, 1) << none.err;
	EXPECT_TRUE(hostSettingsContains(none.err, "No OpenGL context: The EGL library offers no surfaceless platform")) << none.err;
	EXPECT_FALSE(hostSettingsContains(none.err, "memory")) << none.err;
	EXPECT_FALSE(fs::exists(output));

	const ProcessResult r = runHost({"run", "US.GlSweepCompounding", "--set", "spacing=2", clip(), "-o", output.string()});
	EXPECT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(fs::exists(output));
}

// The host promises each run an OpenGL context and makes it when the
// algorithm first asks for OpenGL: the compounding, which creates its
// textures and programs without asking for a context itself, finds one on
// its thread, while a run or a command that never draws loads no driver
// (no EGL display is opened). The diagnostics say when a display opens.
TEST_F(HostSettings, TheOpenGLContextIsMadeOnlyForRunsThatDraw)
{
	const auto withDiagnostics = [](std::vector<std::string> arguments) {
		arguments.insert(arguments.begin(), {"TALVOREN_LOG_LEVEL=1", TALVOREN_HOST_EXECUTABLE});
		return runProcess("/usr/bin/env", arguments);
	};
	const std::string opened = "Surfaceless EGL";
	const fs::path volume = m_out / "volume.mha";
	const ProcessResult drawn = withDiagnostics({"run", "US.GlSweepCompounding", "--set", "spacing=2", clip(), "-o", volume.string()});
	EXPECT_EQ(drawn.exitCode, 0) << drawn.err;
	EXPECT_TRUE(fs::exists(volume));
	EXPECT_TRUE(hostSettingsContains(drawn.err, opened)) << drawn.err;
	EXPECT_TRUE(hostSettingsContains(drawn.err, "stage OpenGL context")) << drawn.err;

	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;
	};
	const fs::path moved = m_out / "moved.tvf";
	const std::vector<Case> cases = {
		{"a run that computes on the processor", {"run", "US.SweepMotion", clip(), "-o", moved.string()}},
		{"info", {"info", clip()}},
		{"list", {"list"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const ProcessResult r = withDiagnostics(c.arguments);
		EXPECT_EQ(r.exitCode, 0) << r.err;
		EXPECT_FALSE(hostSettingsContains(r.err, opened)) << r.err;
	}
	EXPECT_TRUE(fs::exists(moved));
}
