// Exporting a sweep's calibration into a calibration file and importing the
// calibrations of a file into sweeps.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "tests/support/TestSupport.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/ExportCalibrationAlgorithm.h"
#include "us/calibration/ImportCalibrationAlgorithm.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace Talvoren::US {
namespace {

using Talvoren::Test::posesNear;
using Talvoren::Test::TemporaryDirectory;
using US::Test::clampCalibration;
using US::Test::countContaining;
using US::Test::fileBytes;
using US::Test::probeSweep;
using US::Test::tipTransformation;
using US::Test::writeBytes;

// The components differ from zero and from each other, so leaving out the tip transformation or
// swapping its axes changes the expected matrices.
const Eigen::Vector2d kTip(1.5, -2.2);

// The path goes in through the settings, as it would from a stored configuration, and the bare
// status comes back so that callers can tell 1 from 2.
int exportTo(const UltrasoundSweep& sweep, const std::filesystem::path& file)
{
	ExportCalibrationAlgorithm exporter(sweep);
	Properties settings;
	settings.setParam("path", file.string());
	exporter.configure(&settings);
	exporter.compute();
	return exporter.status();
}

TEST(ExportCalibration, AddsTheSweepsCalibrationAndKeepsTheOthers)
{
	const TemporaryDirectory folder;
	// The folder bears the ending of a calibration file, so its name alone cannot be the reason
	// for refusing it.
	std::filesystem::create_directory(folder / "folder.ucal");
	writeBytes(folder / "empty.ucal", "");
	writeBytes(folder / "notes.txt", "Probe C5 was calibrated on Monday.\n");
	const ProbeTrackerPair a("A-probe", "T1"), b("C5", "T1");
	SweepCalibrationData ab;
	ASSERT_TRUE(ab.addTipOfProbeCalibration(clampCalibration(11.0), a));
	// This entry has the key of the sweep exported below, so that export has to replace it and
	// leave the one for A alone.
	ASSERT_TRUE(ab.addTipOfProbeCalibration(clampCalibration(22.0), b));
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "ab.ucal", ab));
	const std::string abBefore = fileBytes(folder / "ab.ucal");

	auto sweepB = probeSweep("C5", TrackerID("T1"), clampCalibration(), kTip);
	auto noProbe = probeSweep("", TrackerID("T1"), clampCalibration(), kTip);
	// The file holds the calibration with the tip transformation multiplied on from the right; the
	// import tests multiply by its inverse to get back.
	const Eigen::Matrix4d exported = clampCalibration() * tipTransformation(kTip, true);

	struct Case
	{
		const char* what;
		std::string file;
		const UltrasoundSweep* sweep;
		int status;
		std::string message;    // level 2 on success, else level 4
		// The lists are compared as vectors, so the order counts as well: A comes before C5.
		std::vector<ProbeTrackerPair> keys;    // of the file afterwards, when it is a calibration file
	};
	const Case cases[] = {
		{"a new file", "new.ucal", sweepB.get(), 0, "Exported calibration C5-T1 to ", {b}},
		{"an empty file", "empty.ucal", sweepB.get(), 0, "Exported calibration C5-T1 to ", {b}},
		{"a file with A and B", "ab.ucal", sweepB.get(), 0, "Exported calibration C5-T1 to ", {a, b}},
		{"a sweep without probe name", "noprobe.ucal", noProbe.get(), 0, "Exported calibration  to ", {ProbeTrackerPair()}},
		{"a text file", "notes.txt", sweepB.get(), 1, "Selected output file is not a calibration file", {}},
		{"a folder", "folder.ucal", sweepB.get(), 2, "Existing path must be a file", {}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.what);
		const auto file = folder / c.file;
		// A folder or a file yet to be written has no bytes to read and counts as empty.
		const std::string before = std::filesystem::is_regular_file(file) ? fileBytes(file) : std::string();
		Log::CaptureSink log(Log::Info);
		EXPECT_EQ(exportTo(*c.sweep, file), c.status);
		// Exactly one message is asked for, so a failure reported twice would be caught as well.
		EXPECT_EQ(countContaining(log, c.status == 0 ? Log::Info : Log::Error, c.message), 1u);
		if (c.status != 0)
		{
			if (std::filesystem::is_regular_file(file))
			{
				EXPECT_EQ(fileBytes(file), before);
			}
			// A refused export leaves nothing to load; the text file has just been found unchanged
			// byte for byte.
			continue;
		}
		EXPECT_TRUE(log.contains(Log::Info, c.message + file.string()));
		auto data = SweepCalibrationDataIO::load(file);
		ASSERT_TRUE(data);
		EXPECT_EQ(data->knownProbeTrackerPairs(), c.keys);
		// A sweep without a probe name is filed under the default pair, although its tracker does
		// have an ID.
		const ProbeTrackerPair key = c.sweep == noProbe.get() ? ProbeTrackerPair() : b;
		EXPECT_TRUE(posesNear(*data->tipOfProbeCalibration(key), exported, 1e-12));
		if (c.file == "ab.ucal")
		{
			// A's matrix is compared without a tolerance: loading the file and saving it again
			// must not change a single digit.
			EXPECT_TRUE(SweepCalibrationDataIO::load(folder / "ab.ucal")->tipOfProbeCalibration(a) == ab.tipOfProbeCalibration(a));
		}
		EXPECT_NE(fileBytes(file), before);
	}
	// Exporting the same sweep again leaves one entry for its key.
	ASSERT_EQ(exportTo(*sweepB, folder / "new.ucal"), 0);
	EXPECT_EQ(SweepCalibrationDataIO::load(folder / "new.ucal")->size(), 1);
	// The exported file reads back as written, block for block.
	const auto tree = PropertiesIO::readXml(fileBytes(folder / "new.ucal"));
	ASSERT_TRUE(tree);
	// The raw XML is counted too, since a second block with the same key might go unseen once
	// loaded by key.
	EXPECT_EQ(tree->subPropertiesList("Calibration").size(), 1u);
	EXPECT_NE(abBefore, fileBytes(folder / "ab.ucal"));
}

TEST(ExportCalibration, WritesNothingWhenTheCalibrationCannotBeExported)
{
	const TemporaryDirectory folder;
	SweepCalibrationData kept;
	ASSERT_TRUE(kept.addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("Kept", "T1")));
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "kept.ucal", kept));
	const std::string before = fileBytes(folder / "kept.ucal");

	Eigen::Matrix4d sheared = clampCalibration();
	// Adding a twentieth of the first column to the second spoils their right angle: from (1, 0,
	// 0) and (0, 1, 0) the second becomes (0.05, 1, 0), and their product is 0.05 instead of 0.
	sheared.col(1) = (sheared.col(1) + 0.05 * sheared.col(0)).eval();
	auto notRigid = probeSweep("C5", TrackerID("T1"), sheared, kTip);
	// The sweep has tracking but no image, so the export gets past the tracking check and fails at
	// the frame geometry.
	auto noFrames = std::make_unique<UltrasoundSweep>();
	noFrames->addTracking(std::make_unique<TrackingSequence>());
	noFrames->setName("Empty sweep");
	auto untracked = probeSweep("C5", TrackerID("T1"));
	untracked->removeTracking(0);

	struct Case
	{
		const char* what;
		const UltrasoundSweep* sweep;
		std::string message;
	};
	const Case cases[] = {
		{"a calibration that is not rigid", notRigid.get(), "is not a valid rigid transformation"},
		{"a sweep without frames", noFrames.get(), "The frame geometry of sweep \"Empty sweep\" cannot be put into millimetres"},
	};
	for (const Case& c : cases)
	{
		// The two names stand for the two ways to do harm: changing a file that exists and leaving
		// behind one that did not.
		for (const char* name : {"kept.ucal", "fresh.ucal"})
		{
			SCOPED_TRACE(std::string(c.what) + " into " + name);
			Log::CaptureSink log(Log::Info);
			EXPECT_EQ(exportTo(*c.sweep, folder / name), 1);
			EXPECT_EQ(countContaining(log, Log::Error, c.message), 1u);
			EXPECT_FALSE(log.contains(Log::Info, "Exported calibration"));
		}
		EXPECT_EQ(fileBytes(folder / "kept.ucal"), before);
		EXPECT_FALSE(std::filesystem::exists(folder / "fresh.ucal"));
	}
	{
		Log::CaptureSink log(Log::Error);
		EXPECT_EQ(exportTo(*untracked, folder / "kept.ucal"), 1);
		EXPECT_TRUE(log.contains(Log::Error, "Sweep does not contain any tracking, no calibration matrix exported"));
		EXPECT_EQ(fileBytes(folder / "kept.ucal"), before);
	}
	// An empty path ends with 2, like the folder above, and not with the 1 of a calibration that
	// cannot be exported. The temporary sweep lives until the call has returned.
	EXPECT_EQ(exportTo(*probeSweep("C5", TrackerID("T1")), ""), 2);
}

TEST(ExportCalibration, TakesOneTrackedSweepAndNamesItsFileSetting)
{
	auto sweep = probeSweep("C5", TrackerID("T1"));
	auto second = probeSweep("C5", TrackerID("T1"));
	// This sweep has a frame like the plain image set below, so what it lacks for the export is
	// the tracking.
	UltrasoundSweep untracked;
	untracked.add(US::Test::makeFrame(8, 8));
	SharedImageSet images;
	images.add(US::Test::makeFrame(8, 8));
	EXPECT_TRUE(ExportCalibrationAlgorithm::createCompatible(DataList{sweep.get()}));
	EXPECT_FALSE(ExportCalibrationAlgorithm::createCompatible(DataList{sweep.get(), second.get()}));
	EXPECT_FALSE(ExportCalibrationAlgorithm::createCompatible(DataList{&images}));
	EXPECT_FALSE(ExportCalibrationAlgorithm::createCompatible(DataList{&untracked}));
	EXPECT_FALSE(ExportCalibrationAlgorithm::createCompatible(DataList()));

	ExportCalibrationAlgorithm exporter(*sweep);
	Properties settings;
	exporter.configuration(&settings);
	// The list is compared whole, so a setting added to the exporter has to be added here too.
	EXPECT_EQ(settings.paramKeys(), std::vector<std::string>{"path"});
	EXPECT_EQ(settings.paramAttribute("path", "type"), "OpenFile");
}

/// Three sweeps of one probe on one tracker, uncalibrated, and a file with its calibration.
class ImportCalibrationTest : public ::testing::Test
{
protected:
	// A failed ASSERT in here keeps the test body from running, so the tests can take the file and
	// the three sweeps for granted.
	void SetUp() override
	{
		// The starting calibrations differ by their index, so the tests can tell an untouched or
		// restored sweep from its neighbours.
		for (int i = 0; i < 3; ++i)
			m_sweeps.push_back(probeSweep("C5", TrackerID("0", "EM", "Clamp"), Talvoren::Test::pose(i, 0, 0, 0, 0, 0), kTip));
		SweepCalibrationData data;
		// The key spells out the three parts of the sweeps' tracker ID joined by bars; written
		// otherwise, it would not match them.
		ASSERT_TRUE(data.addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("C5", "0|EM|Clamp")));
		// No sweep has this key. Its different matrix shows when a custom key has been used in
		// place of the sweeps' own.
		ASSERT_TRUE(data.addTipOfProbeCalibration(clampCalibration(90.0), ProbeTrackerPair("Other", "T9")));
		ASSERT_TRUE(SweepCalibrationDataIO::save(m_folder / "cal.ucal", data));
	}
	// The pointers do not own the sweeps; the fixture does, and it outlives the algorithms made in
	// a test body.
	std::vector<UltrasoundSweep*> sweeps() const
	{
		std::vector<UltrasoundSweep*> list;
		for (const auto& s : m_sweeps)
			list.push_back(s.get());
		return list;
	}
	// The sweep must have tracking, so the test that removes it from the second sweep asks for the
	// first and the third only.
	Eigen::Matrix4d calibrationOf(int i) const { return m_sweeps[size_t(i)]->tracking(-1)->calibration(); }
	// The file is named through the settings and the algorithm is returned without having run, so
	// a test can still change its key or look at its answers first.
	std::unique_ptr<ImportCalibrationAlgorithm> importer(std::vector<UltrasoundSweep*> list) const
	{
		auto algorithm = std::make_unique<ImportCalibrationAlgorithm>(std::move(list));
		Properties settings;
		settings.setParam("calibrationFile", (m_folder / "cal.ucal").string());
		algorithm->configure(&settings);
		return algorithm;
	}

	TemporaryDirectory m_folder;
	std::vector<std::unique_ptr<UltrasoundSweep>> m_sweeps;
	// The reverse of the export: the file's matrix times the inverse tip transformation. With C
	// exported as C * T, importing gives C * T * T^-1 = C.
	const Eigen::Matrix4d m_expected = clampCalibration() * tipTransformation(kTip, true).inverse();
};

TEST_F(ImportCalibrationTest, CalibratesEverySweepFromTheFile)
{
	auto algorithm = importer(sweeps());
	EXPECT_TRUE(algorithm->hasMatchingCalibration());
	EXPECT_TRUE(algorithm->sweepProbeNamesConsistent());
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_TRUE(posesNear(calibrationOf(i), m_expected, 1e-12)) << i;
	}

	// A custom key overrides the sweeps' own and is kept by success.
	algorithm->setCustomProbeName(ProbeTrackerPair("Other", "T9"));
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Success);
	// The entry for Other is applied although the sweeps are of probe C5, and it replaces what the
	// first run had set.
	EXPECT_TRUE(posesNear(calibrationOf(2), clampCalibration(90.0) * tipTransformation(kTip, true).inverse(), 1e-12));
	Properties settings;
	algorithm->configuration(&settings);
	ASSERT_TRUE(settings.subProperties("ProbeTracker"));
	EXPECT_EQ(*settings.subProperties("ProbeTracker")->paramText("probe"), "Other");
	EXPECT_EQ(*settings.paramText("calibrationFile"), (m_folder / "cal.ucal").string());

	// A block without "ProbeTracker" keeps the custom key; removing it writes none.
	Properties noKey;
	noKey.setParam("forceEmptyProbe", false);
	algorithm->configure(&noKey);
	// The ASSERT makes sure there is a key to remove; otherwise the check after the removal would
	// pass without proving anything.
	ASSERT_TRUE(algorithm->customProbeName());
	algorithm->removeCustomProbeName();
	Properties without;
	algorithm->configuration(&without);
	EXPECT_FALSE(without.subProperties("ProbeTracker"));

	// Undo returns to the calibrations of construction, however many runs came between.
	algorithm->resetCalibrations();
	// Two runs have changed the sweeps by now, so an undo of a single step would leave the result
	// of the first run here. The comparison is exact because the old matrices have to come back as
	// they were.
	for (int i = 0; i < 3; ++i)
	{
		EXPECT_EQ(calibrationOf(i), Talvoren::Test::pose(i, 0, 0, 0, 0, 0)) << i;
	}
}

TEST_F(ImportCalibrationTest, StopsAtTheFirstSweepThatCannotBeCalibrated)
{
	// The second sweep has no tracking.
	m_sweeps[1]->removeTracking(0);
	// The importer is made after the tracking is gone, so the sweep is taken in as valid input and
	// fails during the run.
	auto algorithm = importer(sweeps());
	Log::CaptureSink log(Log::Error);
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Error);
	EXPECT_EQ(US::Test::messages(log, Log::Error), std::vector<std::string>{"Could not apply calibration: \"" + m_sweeps[1]->name() + "\" has no tracking."});
	// A failed run is not rolled back: the first sweep keeps its new calibration, while the third,
	// which could have been calibrated, is never reached.
	EXPECT_TRUE(posesNear(calibrationOf(0), m_expected, 1e-12));
	EXPECT_EQ(calibrationOf(2), Talvoren::Test::pose(2, 0, 0, 0, 0, 0));
	// One sweep without a match is enough for a no, even though the other two have their key in
	// the file.
	EXPECT_FALSE(algorithm->hasMatchingCalibration());

	// A key the file lacks fails at the first sweep, naming the key.
	log.clear();
	algorithm->setCustomProbeName(ProbeTrackerPair("L14-5", "T2"));
	algorithm->compute();
	EXPECT_EQ(algorithm->status(), Algorithm::Error);
	// The whole list is compared, so the message about the second sweep's tracking must not
	// follow: the run has ended at the first.
	EXPECT_EQ(US::Test::messages(log, Log::Error), std::vector<std::string>{"Could not apply calibration L14-5-T2"});
}

TEST_F(ImportCalibrationTest, DropsMissingSweepsAndRefusesToRunWithoutAny)
{
	Log::CaptureSink log(Log::Warning);
	ImportCalibrationAlgorithm two({m_sweeps[0].get(), nullptr, m_sweeps[2].get()});
	EXPECT_TRUE(log.contains(Log::Warning, "Only 2 of the 3 given sweeps are valid. Ignoring invalid."));

	ImportCalibrationAlgorithm none({nullptr});
	EXPECT_TRUE(log.contains(Log::Error, "No valid sweeps in algorithm input"));
	none.compute();
	EXPECT_EQ(none.status(), Algorithm::InvalidInput);
	// The constructor has logged the error once and the refused run logs it again, which makes
	// two.
	EXPECT_EQ(countContaining(log, Log::Error, "No valid sweeps in algorithm input"), 2u);

	SharedImageSet volume;
	volume.add(US::Test::makeFrame(8, 8));
	EXPECT_TRUE(ImportCalibrationAlgorithm::createCompatible(DataList{m_sweeps[0].get(), m_sweeps[1].get()}));
	// A single image set that is no sweep spoils the whole list; it is not dropped the way a null
	// pointer is.
	EXPECT_FALSE(ImportCalibrationAlgorithm::createCompatible(DataList{m_sweeps[0].get(), m_sweeps[1].get(), &volume}));
	EXPECT_FALSE(ImportCalibrationAlgorithm::createCompatible(DataList()));
}

TEST_F(ImportCalibrationTest, AnswersWhetherTheSweepsAgreeOnTheirKey)
{
	auto alone = probeSweep("", TrackerID("T1"));
	auto other = probeSweep("L14-5", TrackerID("0", "EM", "Clamp"));
	UltrasoundSweep untracked;
	untracked.add(US::Test::makeFrame(8, 8));
	struct Case
	{
		std::vector<UltrasoundSweep*> sweeps;
		bool consistent;
	};
	// A sweep on its own agrees with itself even without tracking or a probe name. Two untracked
	// sweeps do not agree, not even when both are the same object.
	const Case cases[] = {
		{{m_sweeps[0].get(), m_sweeps[1].get()}, true},
		{{m_sweeps[0].get(), other.get()}, false},
		{{&untracked}, true},
		{{&untracked, &untracked}, false},
		{{alone.get()}, true},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(ImportCalibrationAlgorithm(c.sweeps).sweepProbeNamesConsistent(), c.consistent);
	}
}

TEST_F(ImportCalibrationTest, TellsItsPanelWhenTheDatabaseChanges)
{
	ImportCalibrationAlgorithm algorithm(sweeps());
	int emitted = 0;
	algorithm.calibrationDataChanged.connect([&] { ++emitted; });
	EXPECT_TRUE(algorithm.loadCalibrationData(m_folder / "cal.ucal"));
	// The file holds two calibrations but loading it signals once, not once for each entry.
	EXPECT_EQ(emitted, 1);
	// The change is made on the database itself, past the algorithm's own methods, and still has
	// to reach the signal.
	algorithm.calibrationData().removeCalibrationData(ProbeTrackerPair("Other", "T9"));
	EXPECT_EQ(emitted, 2);
	EXPECT_FALSE(algorithm.loadCalibrationData(m_folder / "absent.ucal"));
	EXPECT_EQ(emitted, 2);
	// The failed load has not emptied the database: of the two entries loaded, the one for C5 is
	// left after the removal.
	EXPECT_EQ(algorithm.calibrationData().size(), 1);
}

TEST_F(ImportCalibrationTest, AGeometryWithoutMillimetresEndsTheRunWithStatusOne)
{
	auto noFrames = std::make_unique<UltrasoundSweep>();
	noFrames->addTracking(std::make_unique<TrackingSequence>());
	noFrames->setName("Empty sweep");
	auto algorithm = importer({m_sweeps[0].get(), noFrames.get()});
	// The empty sweep was given neither a probe name nor a tracker ID, so the custom key lets the
	// run find a calibration and get as far as the geometry.
	algorithm->setCustomProbeName(ProbeTrackerPair("C5", "0|EM|Clamp"));
	Log::CaptureSink log(Log::Error);
	// The trouble with the geometry has to end in a status and a message, not in an exception that
	// reaches the caller.
	EXPECT_NO_THROW(algorithm->compute());
	EXPECT_EQ(algorithm->status(), Algorithm::Error);
	EXPECT_TRUE(log.contains(Log::Error, "The frame geometry of sweep \"Empty sweep\" cannot be put into millimetres"));
	EXPECT_TRUE(posesNear(calibrationOf(0), m_expected, 1e-12));
}

}    // namespace
}    // namespace Talvoren::US
