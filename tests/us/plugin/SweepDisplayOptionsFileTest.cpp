/*
 * Saves a sweep with changed display options to a native data file and reads it back in two ways:
 * in this process, comparing the whole options component, and through the host in a process of its
 * own, comparing the text it prints. The host knows the component through the plug-in given on its
 * command line, this process through the two registrations at the start.
 */
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"

#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/display/SweepDisplayComponents.h"
#include "us/display/SweepDisplayOptions.h"
#include "us/sweep/SweepDataComponents.h"

#include <gtest/gtest.h>

using namespace Talvoren;

// Display options chosen for a sweep come back with it from the native data
// file, and the host lists them.
TEST(SweepDisplayOptionsFile, ChangedOptionsSurviveTheFileAndTheHostListsThem)
{
	// Both registrations come before the load, which needs the component types to be known in
	// order to rebuild them from the file.
	US::registerSweepDataComponents(DataComponentFactory::get());
	US::registerSweepDisplayComponents(DataComponentFactory::get());
	Talvoren::Test::TemporaryDirectory folder;
	const auto path = folder.path() / "shown.tvf";
	auto sweep = US::Test::makeSweep(3, 8, 6);
	auto& options = sweep->components().getOrCreate<US::SweepDisplayOptions>();
	options.showIn3d = false;
	options.linkMPR = true;
	options.renderMode3d = US::SweepDisplayOptions::RenderMode3d::MaskZeroPixels;
	{
		// The inner scope ends the writing object before the same path is opened for reading.
		TalvorenFile file(path);
		ASSERT_TRUE(file.save(*sweep)) << file.error();
	}

	TalvorenFile file(path);
	const auto loaded = file.load();
	ASSERT_NE(loaded, nullptr) << file.error();
	ASSERT_EQ(loaded->size(), 1u);
	const auto* back = loaded->at(0)->components().get<US::SweepDisplayOptions>();
	ASSERT_NE(back, nullptr);
	EXPECT_TRUE(*back == options);

	const auto r = Talvoren::Test::runHost({"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "info", path.string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	const auto at = r.out.find("\"id\": \"SweepDisplayOptions\"");
	ASSERT_NE(at, std::string::npos) << r.out;
	// Only the 400 characters from the component's id onward are searched, so an equal key far
	// away in the output does not count. Booleans are printed as 0 and 1, and MaskZeroPixels
	// appears as 1.
	const std::string listed = r.out.substr(at, 400);
	EXPECT_NE(listed.find("\"showIn3d\": 0"), std::string::npos) << listed;
	EXPECT_NE(listed.find("\"linkMPR\": 1"), std::string::npos) << listed;
	EXPECT_NE(listed.find("\"renderMode3d\": 1"), std::string::npos) << listed;
}
