// Calibration files: what is written (canonical XML), what is read (older
// forms, foreign files), that a failed save keeps the old file, and the
// algorithm that opens such a file.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/DataList.h"
#include "tests/support/TestSupport.h"
#include "tests/us/calibration/CalibrationTestSupport.h"
#include "us/calibration/SweepCalibrationDataIO.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace Talvoren::US {
namespace {

using Talvoren::Test::TemporaryDirectory;
using US::Test::clampCalibration;
using US::Test::countContaining;
using US::Test::fileBytes;
using US::Test::writeBytes;

// The L14-5 entry goes in first although C5-2 sorts before it, so a test can tell key order in a
// saved file from insertion order. The checks are EXPECT because ASSERT cannot be used in a
// function that returns a value.
SweepCalibrationData twoProbes()
{
	SweepCalibrationData data;
	EXPECT_TRUE(data.addTipOfProbeCalibration(clampCalibration(), ProbeTrackerPair("L14-5", "0|PLUS|Probe")));
	EXPECT_TRUE(data.addTipOfProbeCalibration(clampCalibration(25.0), ProbeTrackerPair("C5-2", "T1")));
	return data;
}

TEST(SweepCalibrationDataIO, IsAFileAlgorithmForUcalFilesThatTakesNoData)
{
	SweepCalibrationDataIO io;
	EXPECT_EQ(io.supportedFileExtensions(), std::vector<std::string>{"ucal"});
	EXPECT_EQ(io.ioMode(), IoAlgorithm::Load);
	EXPECT_EQ(io.supportedLocations(), IoAlgorithm::SingleFile);
	EXPECT_TRUE(SweepCalibrationDataIO::createCompatible(DataList()));
	auto sweep = US::Test::probeSweep("C5", TrackerID("T1"));
	EXPECT_FALSE(SweepCalibrationDataIO::createCompatible(DataList{sweep.get()}));
	// Starts as null so the refusal below can show that the out parameter is left untouched. After
	// the successful call the test owns the object and deletes it.
	Algorithm* created = nullptr;
	EXPECT_FALSE(SweepCalibrationDataIO::createCompatible(DataList{sweep.get()}, &created));
	EXPECT_EQ(created, nullptr);
	ASSERT_TRUE(SweepCalibrationDataIO::createCompatible(DataList(), &created));
	EXPECT_TRUE(dynamic_cast<SweepCalibrationDataIO*>(created));
	delete created;
}

TEST(SweepCalibrationDataIO, SavesCanonicalXmlAndLoadsItBack)
{
	const TemporaryDirectory folder;
	// An empty database is an empty document, and reads back empty.
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "empty.ucal", SweepCalibrationData()));
	const std::string emptyBytes = fileBytes(folder / "empty.ucal");
	// With a start position of 0, rfind can match nowhere but at the first byte, so this tests
	// that the document begins with the XML declaration.
	EXPECT_EQ(emptyBytes.rfind("<?xml", 0), 0u) << emptyBytes;
	auto empty = SweepCalibrationDataIO::load(folder / "empty.ucal");
	ASSERT_TRUE(empty);
	EXPECT_TRUE(empty->isEmpty());

	const SweepCalibrationData data = twoProbes();
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "two.ucal", data));
	auto back = SweepCalibrationDataIO::load(folder / "two.ucal");
	ASSERT_TRUE(back);
	EXPECT_TRUE(*back == data);
	// Blocks in key order: C5-2 before L14-5.
	const std::string bytes = fileBytes(folder / "two.ucal");
	// twoProbes() added these in the opposite order, so the comparison holds because the writer
	// sorts its blocks.
	EXPECT_LT(bytes.find("C5-2"), bytes.find("L14-5"));
	// The content is first written under this name, and a successful save must leave nothing
	// there.
	EXPECT_EQ(std::filesystem::exists(folder / "two.ucal.partial"), false);
}

TEST(SweepCalibrationDataIO, AnOlderFileLoadsWithTheLegacyMessageAndSavesCanonically)
{
	const TemporaryDirectory folder;
	const auto file = folder / "old.ucal";
	// Two old forms in one file: CalibrationOld has no ProbeTracker block and is dropped with a
	// warning, while Calibration1 names its tracker with the old key "tracker" and is kept. The
	// matrix is stored row by row, so its translation (1.5, -2, 30) is the 4th, 8th and 12th
	// number.
	writeBytes(file, R"(<?xml version="1.0" encoding="UTF-8"?>
<properties version="1">
	<properties name="CalibrationOld">
		<param name="mat" value="1 0 0 5 0 1 0 6 0 0 1 7 0 0 0 1" />
	</properties>
	<properties name="Calibration1">
		<param name="mat" value="0 -1 0 1.5 1 0 0 -2 0 0 1 30 0 0 0 1" />
		<properties name="ProbeTracker">
			<param name="probe" value="L14-5" />
			<param name="tracker" value="Optical-2" />
		</properties>
	</properties>
</properties>
)");
	Log::CaptureSink log(Log::Info);
	auto data = SweepCalibrationDataIO::load(file);
	ASSERT_TRUE(data);
	EXPECT_EQ(countContaining(log, Log::Warning, "legacy calibrations without probe-tracker pair"), 1u);
	ASSERT_EQ(data->knownProbeTrackerPairs(), std::vector<ProbeTrackerPair>{ProbeTrackerPair("L14-5", "Optical-2")});

	// Saving over the file just loaded turns it into the current form.
	ASSERT_TRUE(SweepCalibrationDataIO::save(file, *data));
	// Reads the plain property tree instead of calling load(), which also accepts the old key and
	// would hide it if it had been written again.
	const auto tree = PropertiesIO::readXml(fileBytes(file));
	ASSERT_TRUE(tree);
	ASSERT_EQ(tree->numSubProperties(), 1u);
	const Properties* block = tree->subProperties("Calibration");
	ASSERT_TRUE(block);
	const Properties* key = block->subProperties("ProbeTracker");
	ASSERT_TRUE(key);
	EXPECT_EQ(key->paramKeys(), (std::vector<std::string>{"probe", "trackerID"}));
	EXPECT_EQ(*key->paramText("trackerID"), "Optical-2");
	const std::string bytes = fileBytes(file);
	EXPECT_EQ(bytes.find("CalibrationOld"), std::string::npos);
	EXPECT_EQ(bytes.find("\"tracker\""), std::string::npos);
	// The numbers must come back in their short form, 1.5 and not 1.500000. The searched text
	// stops at the closing quote, so it does not depend on how the element ends.
	EXPECT_NE(bytes.find("<param name=\"mat\" value=\"0 -1 0 1.5 1 0 0 -2 0 0 1 30 0 0 0 1\""), std::string::npos) << bytes;
}

TEST(SweepCalibrationDataIO, RefusesWhatIsNoCalibrationFile)
{
	const TemporaryDirectory folder;
	std::filesystem::create_directory(folder / "folder.ucal");
	// The platform's text form of a property tree is no calibration file: an
	// export must not take such a file (or a note that reads like one) for an empty one.
	writeBytes(folder / "text.ucal", "Calibration {\n\tmat = 1 0 0 0 0 1 0 0 0 0 1 0 0 0 0 1\n}\n");
	writeBytes(folder / "notes.ucal", "{ probe notes }\n");
	writeBytes(folder / "broken.ucal", "<properties version=\"1\"><properties name=\"Calibration\">");
	// The length is given because the bytes contain zeros: built from the bare literal, the string
	// would end after 8 of its 16 bytes.
	writeBytes(folder / "binary.ucal", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
	struct Case
	{
		std::string name;
		std::string message;
	};
	// The folder does exist, so it gets past the existence check and is refused at parsing, like
	// the files with unusable content.
	const Case cases[] = {
		{"absent.ucal", "File does not exist"},
		{"folder.ucal", "Could not parse properties"},
		{"text.ucal", "Could not parse properties"},
		{"notes.ucal", "Could not parse properties"},
		{"broken.ucal", "Could not parse properties"},
		{"binary.ucal", "Could not parse properties"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		Log::CaptureSink log(Log::Warning);
		EXPECT_FALSE(SweepCalibrationDataIO::load(folder / c.name));
		const auto errors = log.entries(Log::Error, "");
		// Has to be an ASSERT, since the next line reads the first entry.
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, c.message);
		// The reason comes beside it, naming the file.
		EXPECT_EQ(countContaining(log, Log::Warning, c.name), 1u);
	}
}

/// Runs `action` as a user whom folder permissions bind: as root, in a child
/// process that gives up root first. Returns what the action returned.
bool asUnprivilegedUser(const std::function<bool()>& action)
{
	// Root is not held back by permission bits, so a write into the locked folder would succeed.
	// Any other user can run the action directly.
	if (::geteuid() != 0)
		return action();
	// The action runs on the child's copy of memory: files it changes are seen by the test, but
	// messages it logs are not. Its result comes back as the exit code, 0 for true and 1 for
	// false, with 2 kept for a child that could not change user.
	const pid_t child = ::fork();
	if (child == 0)
	{
		// The group has to go first, because after setuid the process no longer has the right to
		// change it. _exit ends the child without running the exit handlers and stream flushes it
		// inherited from the test process.
		if (::setgid(65534) != 0 || ::setuid(65534) != 0)
			::_exit(2);
		::_exit(action() ? 0 : 1);
	}
	int status = 0;
	if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status))
		return true;    // no answer counts as a write that happened
	// Code 2 would otherwise come out as false, which the caller would take for the refused save
	// it expects.
	EXPECT_NE(WEXITSTATUS(status), 2) << "could not give up root";
	return WEXITSTATUS(status) == 0;
}

TEST(SweepCalibrationDataIO, AFailedSaveLeavesTheOldFileByteForByte)
{
	const TemporaryDirectory folder;
	// The unprivileged child must be able to pass through this folder, or the save could fail here
	// and not at the locked folder inside it.
	std::filesystem::permissions(folder.path(), std::filesystem::perms::all);
	const SweepCalibrationData old = twoProbes();
	SweepCalibrationData changed = old;
	// One entry more than the old data, so a save that did go through would show in the bytes.
	ASSERT_TRUE(changed.addTipOfProbeCalibration(Eigen::Matrix4d::Identity(), ProbeTrackerPair()));

	// A folder nobody may write into.
	const auto locked = folder / "locked";
	std::filesystem::create_directory(locked);
	ASSERT_TRUE(SweepCalibrationDataIO::save(locked / "cal.ucal", old));
	// Write permission is taken away after the old file is in place. Reading and entering stay
	// allowed, so the test can still compare and load the file.
	std::filesystem::permissions(locked, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec |
											 std::filesystem::perms::group_read | std::filesystem::perms::group_exec |
											 std::filesystem::perms::others_read | std::filesystem::perms::others_exec);
	// The name the new content is first written under is taken by a folder.
	const auto blocked = folder / "blocked";
	std::filesystem::create_directory(blocked);
	ASSERT_TRUE(SweepCalibrationDataIO::save(blocked / "cal.ucal", old));
	// A folder cannot be opened as a file for writing, not even by root, so this case needs no
	// change of user.
	std::filesystem::create_directory(blocked / "cal.ucal.partial");

	struct Case
	{
		std::filesystem::path file;
		bool unprivileged;
	};
	for (const Case& c : {Case{locked / "cal.ucal", true}, Case{blocked / "cal.ucal", false}})
	{
		const auto& file = c.file;
		SCOPED_TRACE(file.string());
		const std::string before = fileBytes(file);
		Log::CaptureSink log(Log::Warning);
		const auto save = [&] { return SweepCalibrationDataIO::save(file, changed); };
		EXPECT_FALSE(c.unprivileged ? asUnprivilegedUser(save) : save());
		EXPECT_EQ(fileBytes(file), before);
		auto back = SweepCalibrationDataIO::load(file);
		ASSERT_TRUE(back);
		EXPECT_TRUE(*back == old);
	}
	// Entries can be removed from a folder only with write permission on it, so it is given back
	// before the temporary folder is cleaned up.
	std::filesystem::permissions(locked, std::filesystem::perms::owner_all);
}

TEST(SweepCalibrationDataIO, OpeningAFileListsItsCalibrationsOrFails)
{
	const TemporaryDirectory folder;
	ASSERT_TRUE(SweepCalibrationDataIO::save(folder / "two.ucal", twoProbes()));
	writeBytes(folder / "notes.ucal", "not a calibration file\n");
	struct Case
	{
		std::string name;
		int status;
		std::string message;
	};
	// The listed name is the probe and the tracker joined by a hyphen: "L14-5" and "0|PLUS|Probe"
	// give "L14-5-0|PLUS|Probe".
	const Case cases[] = {
		{"two.ucal", Algorithm::Success, "\"L14-5-0|PLUS|Probe\" (probe \"L14-5\", tracker \"0|PLUS|Probe\"), to the tip of the probe:\n"},
		{"absent.ucal", Algorithm::Error, "File does not exist"},
		{"notes.ucal", Algorithm::Error, "Could not parse properties"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SweepCalibrationDataIO io;
		Properties settings;
		settings.setParam("location", (folder / c.name).string());
		io.configure(&settings);
		// Captures from Info upwards because the listing is logged at that level, and starts after
		// configure() so that just the messages of compute() are counted.
		Log::CaptureSink log(Log::Info);
		io.compute();
		EXPECT_EQ(io.status(), c.status);
		EXPECT_EQ(countContaining(log, c.status == Algorithm::Success ? Log::Info : Log::Error, c.message), 1u);
		if (c.status == Algorithm::Success)
		{
			EXPECT_TRUE(log.contains(Log::Info, "2 calibrations in "));
			// One message for each of the two calibrations, beside the summary that gives their
			// number.
			EXPECT_EQ(countContaining(log, Log::Info, "to the tip of the probe:\n"), 2u);
		}
	}
}

}    // namespace
}    // namespace Talvoren::US
