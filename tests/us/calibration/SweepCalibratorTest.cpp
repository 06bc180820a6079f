// The sweep calibrator: the two calibration conventions, the key of a sweep
// with the wildcard fallback, the text-keyed operations, and the settings.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestSupport.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/SweepCalibrationDataIO.h"
#include "us/calibration/SweepCalibrator.h"
#include "us/sweep/FrameGeometryLinear.h"

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

using Talvoren::Test::posesNear;
using Talvoren::Test::TemporaryDirectory;
using US::Test::clampCalibration;
using US::Test::countContaining;
using US::Test::probeSweep;
using US::Test::tipTransformation;

// With T as the pose of the tip in the image, the tip-of-probe form is the image-centre form
// multiplied by T on the right, and the way back multiplies by the inverse. Converting the
// identity therefore exposes T itself, and the round trip with a real calibration checks that both
// directions use the same T.
TEST(SweepCalibrator, ConvertsBetweenImageCentreAndProbeTip)
{
	// Builds a linear geometry over 64 × 48 pixels of 0.5 mm. The coordinate system decides
	// whether the offset is read as millimetres or as pixels; the latter need the spacing from the
	// descriptor.
	auto geometry = [](CoordinateSystem cs, Eigen::Vector2d offset, bool topDown) {
		auto g = std::make_unique<FrameGeometryLinear>(cs);
		g->setOffset(offset);
		g->setTopDown(topDown);
		ImageDescriptor desc(5121, 64, 48);
		desc.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
		g->setImgDesc(desc);
		return g;
	};
	struct Case
	{
		const char* what;
		std::unique_ptr<FrameGeometry> geometry;
		Eigen::Matrix4d t;
	};
	// The first case is used again after the loop with the lengths 10 and 4: (4 - 10) / 2 = -3
	// moves the tip from y = 3.0 to y = 0.0, the value expected there.
	Case cases[] = {
		{"top-down, millimetres", geometry(CoordinateSystem::Image, {12.5, 3.0}, true), tipTransformation({12.5, 3.0}, true)},
		{"bottom-up, millimetres", geometry(CoordinateSystem::Image, {12.5, 3.0}, false), tipTransformation({12.5, 3.0}, false)},
		// (45, 29.5) pixels of 0.5 mm about the centre (31.5, 23.5): (6.75, 3.0) mm.
		{"top-down, pixels", geometry(CoordinateSystem::Pixel, {45.0, 29.5}, true), tipTransformation({6.75, 3.0}, true)},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const Eigen::Matrix4d tip = SweepCalibrator::convertImageCenterToTipOfProbe(Eigen::Matrix4d::Identity(), *c.geometry);
		EXPECT_TRUE(posesNear(tip, c.t, 1e-12));
		EXPECT_TRUE(posesNear(SweepCalibrator::convertTipOfProbeToImageCenter(tip, *c.geometry), Eigen::Matrix4d::Identity(), 1e-12));
		const Eigen::Matrix4d c0 = clampCalibration();
		EXPECT_TRUE(posesNear(SweepCalibrator::convertTipOfProbeToImageCenter(SweepCalibrator::convertImageCenterToTipOfProbe(c0, *c.geometry), *c.geometry),
			c0, 1e-12));
	}
	// The four-length form moves the tip by (b - a) / 2 along the frame's y axis first.
	EXPECT_TRUE(posesNear(SweepCalibrator::convertImageCenterToTipOfProbe(Eigen::Matrix4d::Identity(), *cases[0].geometry, 10.0, 4.0),
		tipTransformation({12.5, 0.0}, true), 1e-12));
}

// The stored form does not depend on the image centre: adding computes C * T from the source, and
// calibrating computes C * T * T⁻¹ with the geometry of the target. Both sweeps have the same tip
// here, so the target must end up with exactly the calibration C of the source.
TEST(SweepCalibrator, StoresASweepsCalibrationAndWritesItIntoAnother)
{
	const Eigen::Vector2d tip(1.5, -2.2);
	auto source = probeSweep("L14-5", TrackerID("0", "Optical", "Probe"), clampCalibration(), tip);
	auto target = probeSweep("L14-5", TrackerID("0", "Optical", "Probe"), Eigen::Matrix4d::Identity(), tip);
	SweepCalibrator calibrator;
	int emitted = 0;
	// The signal passes the calibrator that changed, so one listener can serve several of them.
	calibrator.calibratorChanged.connect([&](SweepCalibrator* c) {
		EXPECT_EQ(c, &calibrator);
		++emitted;
	});
	Log::CaptureSink log(Log::Info);
	ASSERT_TRUE(calibrator.addTipOfProbeCalibration(source.get()));
	EXPECT_EQ(emitted, 1);
	EXPECT_TRUE(log.contains(Log::Info, "Updated calibration \"L14-5-0|Optical|Probe\""));
	EXPECT_EQ(calibrator.knownProbes(), std::vector<std::string>{"L14-5-0|Optical|Probe"});
	// The key keeps the printed tracker id, with its parts joined by '|', as its tracker text.
	EXPECT_TRUE(posesNear(*calibrator.calibrationData().tipOfProbeCalibration(ProbeTrackerPair("L14-5", "0|Optical|Probe")),
		clampCalibration() * tipTransformation(tip, true), 1e-12));

	EXPECT_TRUE(calibrator.hasCalibrationFor(*target));
	ASSERT_TRUE(calibrator.calibrate(target.get()));
	// The frame matrices are compared, not just the calibrations, so the result is checked where
	// users of the sweep read it.
	for (int i = 0; i < target->size(); ++i)
	{
		EXPECT_TRUE(posesNear(target->matrix(i), source->matrix(i), 1e-9)) << i;
	}

	// Calibrating again changes nothing, so the tracking does not signal.
	int trackingEmitted = 0;
	target->tracking(-1)->trackingChanged.connect([&] { ++trackingEmitted; });
	// True means that a calibration was found and holds, not that something was modified. Skipping
	// the write when the value is the same spares listeners of the tracking a needless update.
	EXPECT_TRUE(calibrator.calibrate(*target, ProbeTrackerPair("L14-5", "0|Optical|Probe")));
	EXPECT_EQ(trackingEmitted, 0);

	// Another probe on the same tracker has no calibration and keeps its own.
	auto other = probeSweep("C5", TrackerID("0", "Optical", "Probe"), Eigen::Matrix4d::Identity(), tip);
	EXPECT_FALSE(calibrator.hasCalibrationFor(*other));
	EXPECT_FALSE(calibrator.calibrate(other.get()));
	// Compared without a tolerance: a failed lookup must leave the calibration untouched.
	EXPECT_EQ(other->tracking(-1)->calibration(), Eigen::Matrix4d::Identity());
}

// The lookup tries the exact key first and then "*" with the name of the tracker. The sweep's full
// tracker id prints as "3|EM|Stylus-2", but the wildcard entry is found under the last part alone,
// "Stylus-2".
TEST(SweepCalibrator, FallsBackToTheTrackersWildcardAndSaysSoOnce)
{
	SweepCalibrator calibrator;
	// The split at the first dash yields the probe "*" and the tracker "Stylus-2", so a tracker
	// name with a dash is no trouble for wildcard keys.
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair::fromString("*-Stylus-2")));
	auto first = probeSweep("P1", TrackerID("3", "EM", "Stylus-2"), Eigen::Matrix4d::Identity());
	auto second = probeSweep("P1", TrackerID("3", "EM", "Stylus-2"), Eigen::Matrix4d::Identity());
	Log::CaptureSink log(Log::Info);
	EXPECT_TRUE(calibrator.calibrate(first.get()));
	EXPECT_TRUE(calibrator.calibrate(second.get()));
	// One message for two sweeps: the calibrator remembers that it has announced this wildcard.
	EXPECT_EQ(log.entries(Log::Info).size(), 1u);
	EXPECT_TRUE(log.contains(Log::Info,
		"Exact match P1-3|EM|Stylus-2 not found in the calibration database. Using the default calibration provided by the tracking stream, "
		"named *-Stylus-2"));
	// hasCalibrationFor() answers for the exact key only. It can be false for a sweep that
	// calibrate() has just handled through the wildcard, so it must not be used to predict whether
	// calibrate() succeeds.
	EXPECT_FALSE(calibrator.hasCalibrationFor(*first));
	EXPECT_FALSE(calibrator.hasCalibrationFor(*second));
	// The database holds the tip form, so the inverse tip transformation brings it back to the
	// image centre.
	const Eigen::Matrix4d expected = clampCalibration() * tipTransformation({1.5, -2.2}, true).inverse();
	EXPECT_TRUE(posesNear(second->tracking(-1)->calibration(), expected, 1e-12));

	// The wildcard is logged once per calibrator and travels with a copy.
	SweepCalibrator copy = calibrator;
	// A different probe on the same tracker adds no message either, so what is remembered is the
	// wildcard and not the exact key that was missed.
	auto third = probeSweep("P9", TrackerID("3", "EM", "Stylus-2"), Eigen::Matrix4d::Identity());
	EXPECT_TRUE(copy.calibrate(third.get()));
	EXPECT_EQ(log.entries(Log::Info).size(), 1u);
}

// The forced flag swaps the sweep's key for the completely empty one, tracker included. An entry
// that matches the real probe and tracker is then ignored, and the empty key stored in the
// database acts as the default.
TEST(SweepCalibrator, ForcedEmptyProbeUsesTheDefaultCalibration)
{
	auto sweep = probeSweep("P1", TrackerID("T1"), Eigen::Matrix4d::Identity());
	SweepCalibrator calibrator;
	calibrator.setForceNoProbeNames(true);
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("P1", "T1")));
	EXPECT_FALSE(calibrator.hasCalibrationFor(*sweep));
	EXPECT_FALSE(calibrator.calibrate(sweep.get()));

	// Without a default the tracker's wildcard is tried for the empty exact key.
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(40.0), ProbeTrackerPair("*", "T1")));
	Log::CaptureSink log(Log::Info);
	// The wildcard still needs the tracker of the sweep, so it is taken from the tracking and not
	// from the emptied key.
	EXPECT_TRUE(calibrator.calibrate(sweep.get()));
	// The two spaces after "match" are intended: the empty key prints as nothing between them.
	EXPECT_TRUE(log.contains(Log::Info, "Exact match  not found in the calibration database."));

	// Once the default exists it goes before the wildcard, so the matrix made with 80.0 must
	// replace the one made with 40.0.
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(80.0), ProbeTrackerPair()));
	EXPECT_TRUE(calibrator.hasCalibrationFor(*sweep));
	ASSERT_TRUE(calibrator.calibrate(sweep.get()));
	EXPECT_TRUE(posesNear(sweep->tracking(-1)->calibration() * tipTransformation({1.5, -2.2}, true), clampCalibration(80.0), 1e-12));
}

// keyOf() first looks for a stored key that prints as the given text and only then splits the text
// at its first dash. Without the first step the entry ("L14-5", "T1") could not be reached by its
// own printed name.
TEST(SweepCalibrator, TextKeysReachStoredProbesWhoseNamesHoldADash)
{
	const ProbeTrackerPair dashed("L14-5", "T1");
	struct Case
	{
		std::string text;
		bool stored;                  // whether (L14-5, T1) is in the database
		ProbeTrackerPair reached;
	};
	// The first two rows use the same text and differ only in what is stored: the key a text means
	// depends on the content of the database. The last two rows store the dashed key and must not
	// be drawn to it.
	const Case cases[] = {
		{"L14-5-T1", true, dashed},
		{"L14-5-T1", false, {"L14", "5-T1"}},
		{"C5-T1", true, {"C5", "T1"}},
		{"P1", true, {"P1", ""}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text + (c.stored ? " (stored)" : ""));
		SweepCalibrator calibrator;
		if (c.stored)
		{
			ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), dashed));
		}
		EXPECT_EQ(calibrator.keyOf(c.text), c.reached);
		// The count is 1 in the first row only. In the last two something is stored, but under
		// another key than the text reaches.
		EXPECT_EQ(calibrator.calibrationDataCount(c.text), c.stored && c.reached == dashed ? 1 : 0);

		ASSERT_TRUE(calibrator.addTipOfProbeCalibration(clampCalibration(60.0), c.text));
		EXPECT_TRUE(posesNear(*calibrator.calibrationData().tipOfProbeCalibration(c.reached), clampCalibration(60.0), 0.0));
		EXPECT_TRUE(posesNear(*calibrator.tipOfProbeCalibration(c.text), clampCalibration(60.0), 0.0));
		// This is 1 in the first row, where the add replaced the entry, and in the second, where
		// the database was empty. It is 2 in the others, where the add made a new entry beside the
		// dashed one.
		const int entries = calibrator.calibrationData().size();
		// Nothing stored prints as "Renamed-T7", so the new name is split into ("Renamed", "T7").
		// A rename moves the entry, hence the unchanged size.
		calibrator.renameCalibrationData(c.text, "Renamed-T7");
		EXPECT_EQ(calibrator.calibrationData().size(), entries);
		EXPECT_EQ(calibrator.calibrationDataCount("Renamed-T7"), 1);
		calibrator.removeCalibrationData("Renamed-T7");
		EXPECT_EQ(calibrator.calibrationData().size(), entries - 1);
	}
	// Keys with an empty probe all print as the empty text: the empty key itself wins.
	SweepCalibrator calibrator;
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("", "T1")));
	// Splitting the empty text would give the default key. The answer is ("", "T1") because that
	// stored key prints as empty text and the default key is not stored yet.
	EXPECT_EQ(calibrator.keyOf(""), ProbeTrackerPair("", "T1"));
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair()));
	EXPECT_EQ(calibrator.keyOf(""), ProbeTrackerPair());
}

TEST(SweepCalibrator, SaysUpdatedOnlyWhenTheDatabaseTookTheMatrix)
{
	SweepCalibrator calibrator;
	Log::CaptureSink log(Log::Info);
	// The empty text means the default key, which has a wording of its own in the log.
	EXPECT_TRUE(calibrator.addTipOfProbeCalibration(clampCalibration(), ""));
	EXPECT_EQ(log.entries(Log::Info, "SweepCalibrator").size(), 1u);
	EXPECT_TRUE(log.contains(Log::Info, "Updated default calibration \"\""));

	log.clear();
	Eigen::Matrix4d stretched = clampCalibration();
	// The second column gets the length 1.2, so the matrix is no longer rigid.
	stretched.col(1) *= 1.2;
	EXPECT_FALSE(calibrator.addTipOfProbeCalibration(stretched, "C5-T1"));
	EXPECT_TRUE(log.contains(Log::Error, "Calibration matrix for \"C5-T1\" is not a valid rigid transformation"));
	EXPECT_TRUE(log.entries(Log::Info, "SweepCalibrator").empty());

	// The same refusal through a sweep: multiplying by the tip transformation keeps the stretch,
	// so the database turns the result down and no "Updated" message may follow.
	auto sweep = probeSweep("C5", TrackerID("T1"), stretched);
	EXPECT_FALSE(calibrator.addTipOfProbeCalibration(sweep.get()));
	EXPECT_TRUE(log.entries(Log::Info, "SweepCalibrator").empty());
	EXPECT_EQ(calibrator.calibrationData().size(), 1);
	EXPECT_FALSE(calibrator.addTipOfProbeCalibration(nullptr));
}

TEST(SweepCalibrator, AGeometryWithoutMillimetresFailsWithTheSweepsName)
{
	// Frames in scanline layout whose geometry has no scan-converted descriptor.
	auto scanlines = probeSweep("C5", TrackerID("T1"), Eigen::Matrix4d::Identity());
	auto metadata = std::make_unique<UltrasoundMetadata>();
	// Marks the frames as not scan-converted, so their own pixel spacing can't stand in for the
	// descriptor that the geometry lacks.
	metadata->scanConverted = false;
	scanlines->components().add(std::move(metadata));
	auto pixels = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Pixel);
	pixels->setOffset({16.0, 0.0});
	scanlines->setFrameGeometry(std::move(pixels));
	scanlines->setName("Scanlines");
	// A sweep without frames has no geometry at all.
	auto empty = std::make_unique<UltrasoundSweep>();
	// The tracking is added so that this sweep gets past the search for a key and fails at the
	// geometry.
	empty->addTracking(std::make_unique<TrackingSequence>());
	empty->setName("No frames");

	SweepCalibrator calibrator;
	// Both sweeps must find a calibration, or calibrate() would fail earlier for another reason:
	// the first under (C5, T1), the one without frames and so without a probe name under the empty
	// key.
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("C5", "T1")));
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair()));
	for (UltrasoundSweep* sweep : {scanlines.get(), empty.get()})
	{
		SCOPED_TRACE(sweep->name());
		const Eigen::Matrix4d before = sweep->tracking(-1)->calibration();
		Log::CaptureSink log(Log::Error);
		EXPECT_FALSE(calibrator.calibrate(sweep));
		EXPECT_FALSE(calibrator.addTipOfProbeCalibration(sweep));
		// Two messages, one from calibrate() and one from addTipOfProbeCalibration(), each with
		// the name of the sweep.
		EXPECT_EQ(countContaining(log, Log::Error, "The frame geometry of sweep \"" + sweep->name() + "\" cannot be put into millimetres"), 2u);
		// The geometry has to be checked before anything is written to the tracking.
		EXPECT_EQ(sweep->tracking(-1)->calibration(), before);
	}
}

// The settings hold either the path of the loaded file or the calibrations themselves, never both.
// The path takes precedence, so edits made after loading are not part of the settings until the
// path is cleared.
TEST(SweepCalibrator, SettingsReferToTheLoadedFileOrCarryTheCalibrations)
{
	const TemporaryDirectory folder;
	SweepCalibrationData fileData;
	ASSERT_TRUE(fileData.addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("C5", "T1")));
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "cal.ucal", fileData));

	SweepCalibrator calibrator;
	calibrator.setForceNoProbeNames(true);
	int emitted = 0;
	calibrator.calibratorChanged.connect([&](SweepCalibrator*) { ++emitted; });
	ASSERT_TRUE(calibrator.loadCalibrationData(folder / "cal.ucal"));
	EXPECT_EQ(emitted, 1);
	// Replacing the database keeps one forwarding: one edit, one signal.
	ASSERT_TRUE(calibrator.calibrationData().addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair()));
	EXPECT_EQ(emitted, 2);
	Properties withFile;
	calibrator.configuration(&withFile);
	// The default calibration added after loading appears nowhere in these settings; only the path
	// is written.
	EXPECT_EQ(withFile.paramKeys(), (std::vector<std::string>{"forceEmptyProbe", "calibrationFile"}));
	EXPECT_EQ(withFile.numSubProperties(), 0u);
	EXPECT_EQ(*withFile.paramText("calibrationFile"), (folder / "cal.ucal").string());

	calibrator.clearCalibrationDataPath();
	Properties inline_;
	calibrator.configuration(&inline_);
	EXPECT_EQ(inline_.paramKeys(), std::vector<std::string>{"forceEmptyProbe"});
	EXPECT_EQ(inline_.subPropertiesList("Calibration").size(), 2u);

	// Either form configures an equal calibrator.
	for (const Properties* settings : {&withFile, &inline_})
	{
		SweepCalibrator again;
		again.configure(settings);
		EXPECT_TRUE(again.forcesNoProbeNames());
		// Through the file only its one calibration returns, while the inline form also carries
		// the default added later: 1 against 2.
		EXPECT_EQ(again.calibrationData().size(), settings == &withFile ? 1 : 2);
		EXPECT_EQ(again.calibrationDataPath().has_value(), settings == &withFile);
	}

	// A file that is missing: both messages, the database stays, the path is remembered.
	Properties missing;
	// The settings name no forceEmptyProbe, and the flag must keep its value, as checked at the
	// end of this step.
	missing.setParam("calibrationFile", (folder / "gone.ucal").string());
	Log::CaptureSink log(Log::Error);
	calibrator.configure(&missing);
	EXPECT_EQ(US::Test::messages(log, Log::Error), (std::vector<std::string>{"File does not exist", "Could not load calibration data file"}));
	EXPECT_EQ(calibrator.calibrationData().size(), 2);
	ASSERT_TRUE(calibrator.calibrationDataPath());
	// Keeping the path although loading failed means that saving the settings again does not lose
	// the reference to the file.
	EXPECT_EQ(calibrator.calibrationDataPath()->str(), (folder / "gone.ucal").string());
	EXPECT_TRUE(calibrator.forcesNoProbeNames());

	// A flag that is no boolean is refused with a message, never dropped silently.
	Properties notABoolean;
	notABoolean.setParam("forceEmptyProbe", "maybe");
	log.clear();
	calibrator.configure(&notABoolean);
	EXPECT_TRUE(log.contains(Log::Error, "The setting forceEmptyProbe = 'maybe' is no boolean and was refused"));
	EXPECT_TRUE(calibrator.forcesNoProbeNames());

	// A replaced database signals once too, and so does a copy's.
	const int before = emitted;
	// Replaces the two entries with the single one of fileData, which is why the size is 1 at the
	// end.
	calibrator.setCalibrationData(fileData);
	EXPECT_EQ(emitted, before + 1);
	// The copy must forward the signals of its own database and pass itself as the sender. Had it
	// taken over the original's connection, the edit below would reach the listeners of the
	// original.
	SweepCalibrator copy(calibrator);
	int copyEmitted = 0;
	copy.calibratorChanged.connect([&](SweepCalibrator* c) {
		EXPECT_EQ(c, &copy);
		++copyEmitted;
	});
	copy.calibrationData().removeCalibrationData(ProbeTrackerPair("C5", "T1"));
	EXPECT_EQ(copyEmitted, 1);
	EXPECT_EQ(emitted, before + 1);
	EXPECT_EQ(calibrator.calibrationData().size(), 1);
}

// The sources are asked in a fixed order: the geometry, the metadata of the first frame, then the
// frame height in millimetres. Each step here takes away the source that answered before.
TEST(SweepCalibrator, FindsTheDepthFromGeometryMetadataOrFrameSize)
{
	auto sweep = probeSweep("C5", TrackerID("T1"));
	EXPECT_DOUBLE_EQ(SweepCalibrator::findDepth(sweep.get()), 4.0);

	auto flat = std::make_unique<FrameGeometryLinear>(CoordinateSystem::Image);
	// A depth of 0 counts as unknown and passes the question on to the frame metadata.
	flat->setDepth(0.0);
	sweep->setFrameGeometry(std::move(flat));
	sweep->components(0).get<UltrasoundMetadata>()->endDepth = 80.0;
	EXPECT_DOUBLE_EQ(SweepCalibrator::findDepth(sweep.get()), 80.0);

	// The sweep's own metadata is not asked: the frames' height (24 × 0.2 mm) answers.
	sweep->components(0).remove<UltrasoundMetadata>();
	auto setMetadata = std::make_unique<UltrasoundMetadata>();
	setMetadata->endDepth = 60.0;
	sweep->components().add(std::move(setMetadata));
	// The 60.0 set on the sweep as a whole must not appear.
	EXPECT_DOUBLE_EQ(SweepCalibrator::findDepth(sweep.get()), 4.8);
}

// The probe name comes from the first frame's metadata and then from that of the sweep; the
// tracker comes from the tracking. No probe name gives an empty key, whereas no tracking gives no
// key, and callers have to tell these apart because the empty key can match the default
// calibration.
TEST(SweepCalibrator, FindsTheKeyOfASweep)
{
	auto frameProbe = probeSweep("L14-5", TrackerID("0", "PLUS", "Probe"));
	EXPECT_EQ(SweepCalibrator::findProbeName(*frameProbe), "L14-5-0|PLUS|Probe");
	// The set's metadata answers when the first frame's has no probe name.
	auto setProbe = probeSweep("", TrackerID("T1"));
	auto metadata = std::make_unique<UltrasoundMetadata>();
	metadata->probe = "C5";
	setProbe->components().add(std::move(metadata));
	EXPECT_EQ(SweepCalibrator::findProbeTrackerPair(*setProbe), ProbeTrackerPair("C5", "T1"));
	// Without a probe name the key is empty, the tracker id too.
	auto noProbe = probeSweep("", TrackerID("T1"));
	// The result holds a value, the empty key, although the tracking does have the id "T1".
	EXPECT_EQ(SweepCalibrator::findProbeTrackerPair(*noProbe), ProbeTrackerPair());
	EXPECT_EQ(SweepCalibrator::findProbeName(*noProbe, *noProbe->tracking(-1)), "");
	// Without tracking there is no key at all.
	UltrasoundSweep untracked;
	untracked.add(US::Test::makeFrame(8, 8));
	EXPECT_FALSE(SweepCalibrator::findProbeTrackerPair(untracked));
	EXPECT_EQ(SweepCalibrator::findProbeName(untracked), "");
	SweepCalibrator calibrator;
	// With neither key nor sweep the calibrator answers false instead of falling back to a
	// default.
	EXPECT_FALSE(calibrator.hasCalibrationFor(untracked));
	EXPECT_FALSE(calibrator.calibrate(&untracked));
	EXPECT_FALSE(calibrator.calibrate(nullptr));
}

}    // namespace
}    // namespace Talvoren::US
