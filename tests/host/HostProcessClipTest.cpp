/*
 * Drives the phantom program and the host as separate processes and judges them by exit status,
 * printed text and written files. One test takes the same 12-frame scan along two routes, an
 * imported recording and a grabbed clip that is processed first, compounds both and compares each
 * volume with the phantom. The other changes a clip in place and then has bad depths refused.
 * Every step feeds on files the step before it wrote, so a failed exit status ends the test at
 * once.
 */
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>

using namespace Talvoren::Test;

namespace {

double correlation(const ProcessResult& r)
{
	// The word has 11 letters, so reading starts right behind it: "correlation 0.93" gives 0.93,
	// as atof skips the blank. Anything else between word and number, a colon for instance, would
	// give 0.
	const auto at = r.out.find("correlation");
	EXPECT_NE(at, std::string::npos) << r.out << r.err;
	// EXPECT_NE does not leave the function, so a missing word still needs a value; 0.0 then fails
	// the caller's limits too.
	return at == std::string::npos ? 0.0 : std::atof(r.out.c_str() + at + 11);
}

}    // namespace

// A grabbed clip cleaned with the settings the phantom writes beside it
// compounds into the same phantom as the recording it was grabbed from: the
// crop moved the calibration with the frames.
TEST(HostProcessClip, ProcessedGrabbedClipCompoundsLikeTheRecording)
{
	TemporaryDirectory folder;
	const auto path = [&](const std::string& name) { return (folder / name).string(); };
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", path("scan"), "--frames", "12"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"grab", path("grab"), "--frames", "12"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(std::filesystem::exists(folder / "grab" / "processing.xml"));

	r = runHost({"run", "US.FreehandUSFileIo", "--config", path("scan/import.xml"), "--set", "location=" + path("scan/recording.mha"), "-o",
		path("sweep.tvf")});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = runHost({"run", "US.ProcessUltrasoundClip", "--config", path("grab/processing.xml"), path("grab/clip.tvf"), "-o", path("processed.tvf")});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(r.err.find("has no setting"), std::string::npos) << "every key of processing.xml is a setting: " << r.err;

	r = runHost({"info", path("processed.tvf")});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	// The 12 scanner frames and the torn screen, which frame-by-frame duplicate removal passes on.
	EXPECT_NE(r.out.find("\"frames\": 13"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"channels\": 1"), std::string::npos) << r.out;

	double figures[2] = {0.0, 0.0};
	const std::string sweeps[2] = {"sweep", "processed"};
	for (int i = 0; i < 2; ++i)
	{
		// Both sweeps go through the same compounding and are compared with the same phantom and
		// recording, so a gap between the figures comes from the route to the sweep.
		r = runHost({"run", "US.GlSweepCompounding", path(sweeps[i] + ".tvf"), "-o", path(sweeps[i] + ".mha")});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		r = runProcess(TALVOREN_PHANTOM_EXECUTABLE,
			{"compare", path(sweeps[i] + ".mha"), "--phantom", path("scan/phantom.mha"), "--recording", path("scan/recording.mha")});
		ASSERT_EQ(r.exitCode, 0) << r.err;
		figures[i] = correlation(r);
	}
	std::printf("correlation with the phantom: recording %.3f, processed grabbed clip %.3f\n", figures[0], figures[1]);
	EXPECT_GT(figures[0], 0.8);
	// Relative to the recording's own figure: with 0.90 there, the clip may lie from 0.85 to 0.95,
	// on either side.
	EXPECT_NEAR(figures[1], figures[0], 0.05);
}

// Without a new image the clip itself changes, and -o writes it.
TEST(HostProcessClip, WithoutANewImageTheInputChangesInPlace)
{
	TemporaryDirectory folder;
	const auto path = [&](const std::string& name) { return (folder / name).string(); };
	ProcessResult r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"grab", path("grab"), "--frames", "3", "--depth", "60"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = runHost({"run", "US.ProcessUltrasoundClip", "--config", path("grab/processing.xml"), "--set", "createNewImage=false", path("grab/clip.tvf"),
		"-o", path("changed.tvf")});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	r = runHost({"info", path("changed.tvf")});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("\"frames\": 4"), std::string::npos) << "3 scanner frames and the torn screen: " << r.out;
	EXPECT_NE(r.out.find("\"channels\": 1"), std::string::npos) << r.out;

	// Zero, a negative number and a word that is no number are refused alike. The three runs share
	// one folder, so a clip left by any of them would be found.
	for (const char* depth : {"0", "-5", "deep"})
	{
		r = runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"grab", path("bad"), "--frames", "3", "--depth", depth});
		EXPECT_EQ(r.exitCode, 2) << depth;
		EXPECT_NE(r.err.find("--depth"), std::string::npos) << r.err;
		EXPECT_FALSE(std::filesystem::exists(folder / "bad" / "clip.tvf")) << depth;
	}
}
