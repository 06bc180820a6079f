#include "sdk/lib/DataIO.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::Test;

// The main job as a user runs it: import a tracked recording with the
// ultrasound plug-in found beside the host, compound it on the GPU and look
// at the result. The host itself must supply the OpenGL context.
TEST(HostFreehand, ImportedRecordingCompoundsIntoAVolume)
{
	TemporaryDirectory folder;
	const std::string recording = sharedDataFile("tracked-us/SpinePhantomFreehand.igs.mha").string();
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

// The importer reads its calibration without listing it: no warning for it,
// but one for a mistyped key, and the calibration reaches the sweep.
TEST(HostFreehand, SettingsReadButNotListedRaiseNoWarningMistypedOnesDo)
{
	TemporaryDirectory folder;
	const std::string recording = sharedDataFile("tracked-us/SpinePhantomFreehand.igs.mha").string();
	const std::string sweep = (folder / "sweep.tvf").string();
	ProcessResult r = runHost({"run", "US.FreehandUSFileIo", "--set", "location=" + recording, "--set", "calibration=1 2 3 0 0 0",
		"--set", "calibraton=4 5 6 0 0 0", "-o", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.err.find("has no setting \"calibraton\"; it was not used."), std::string::npos) << r.err;
	EXPECT_EQ(r.err.find("\"calibration\""), std::string::npos) << r.err;

	r = runHost({"info", sweep});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("\"calibration\": [1, 0, 0, 1, 0, 1, 0, 2, 0, 0, 1, 3, 0, 0, 0, 1]"), std::string::npos) << r.out;
}
