#include "sdk/lib/TalvorenFile.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/us/motion/SweepMotionTestSupport.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

std::unique_ptr<OwningDataList> loadFile(const std::filesystem::path& path)
{
	TalvorenFile file(path);
	return file.load();
}

std::string sweepMotionBytes(const std::filesystem::path& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return std::move(bytes).str();
}

}    // namespace

TEST(SweepMotionHost, WritesTheChangedSweepOfARunThatHandsOverNothing)
{
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	Talvoren::Test::TemporaryDirectory dir;
	auto sweep = US::Test::trackedSweep(6);
	const auto tracked = US::Test::framePoses(*sweep);
	{
		TalvorenFile file(dir / "in.tvf");
		ASSERT_TRUE(file.save(*sweep)) << file.error();
	}
	const std::vector<std::string> run = {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "run", "US.SweepMotion",
		"--set", "replace=1", "--set", "addMotion=true", "--set", "SimpleMotion/parameters=0 -3 0 0 0 0",
		"--set", "SimpleMotion/distributeSymmetrically=false", (dir / "in.tvf").string()};
	auto with = [&](std::vector<std::string> extra) {
		auto a = run;
		a.insert(a.end(), extra.begin(), extra.end());
		return Talvoren::Test::runHost(a);
	};

	const auto r = with({"-o", (dir / "out.tvf").string()});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(r.err, "");
	auto written = loadFile(dir / "out.tvf");
	ASSERT_TRUE(written);
	auto* out = dynamic_cast<UltrasoundSweep*>((*written)[0]);
	ASSERT_NE(out, nullptr);
	EXPECT_EQ(out->numTracking(), 2);
	EXPECT_EQ(out->trackingUsed(), 1);
	// Each frame moved along its own depth axis by its share of -3 mm.
	for (int i = 0; i < 6; ++i)
	{
		const Eigen::Matrix4d expected = tracked[size_t(i)] * Talvoren::Test::pose(0, -3.0 * i / 5.0, 0, 0, 0, 0);
		EXPECT_TRUE(Talvoren::Test::posesNear(out->matrix(i), expected, 1e-6)) << i;
	}

	// One file per input: a second one has nothing to take (refused before
	// the run), and a file that cannot be written is a failure to write.
	const auto two = with({"-o", (dir / "a.tvf").string(), "-o", (dir / "b.tvf").string()});
	EXPECT_EQ(two.exitCode, 2);
	EXPECT_NE(two.err.find("give one file for each input file"), std::string::npos) << two.err;
	EXPECT_FALSE(std::filesystem::exists(dir / "a.tvf"));
	const auto unwritable = with({"-o", (dir / "missing" / "out.tvf").string()});
	EXPECT_EQ(unwritable.exitCode, 4) << unwritable.err;

	const auto help = Talvoren::Test::runHost({"--help"});
	EXPECT_NE(help.out.find("one file per input, in input order"), std::string::npos) << help.out;
}

// A weight outside 0 … 1 or a parameter that is no usable number would move
// the frames anywhere (replace -5: 113 mm); the run fails naming the setting
// and writes nothing.
TEST(SweepMotionHost, RefusedSettingsFailTheRunAndWriteNothing)
{
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	Talvoren::Test::TemporaryDirectory dir;
	auto sweep = US::Test::trackedSweep(6);
	{
		TalvorenFile file(dir / "in.tvf");
		ASSERT_TRUE(file.save(*sweep)) << file.error();
	}
	struct Case
	{
		const char* setting;
		const char* named;
		int exitCode;    // 0: any failure
	};
	// The simple drift takes 2 values or 6: a seventh to twelfth were dropped without a word.
	const std::vector<Case> cases = {
		{"replace=-5", "\"replace\"", 0},
		{"replace=nan", "replace=nan", 0},
		{"SimpleMotion/parameters=0 0 1e300 0 0 0", "Motion parameter 3", 0},
		{"SimpleMotion/parameters=0 -3 0 0 0 0 7", "refuses the setting SimpleMotion/parameters=0 -3 0 0 0 0 7: it holds 7 values; SimpleMotion takes 2 or 6", 2},
		{"SimpleMotion/parameters=1 2 3 4 5 6 7 8 9 10 11 12", "it holds 12 values; SimpleMotion takes 2 or 6", 2},
		{"SimpleMotion/parameters=1 2 3", "it holds 3 values; SimpleMotion takes 2 or 6", 2},
	};
	const std::string before = sweepMotionBytes(dir / "in.tvf");
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.setting);
		const auto out = dir / "out.tvf";
		const auto r = Talvoren::Test::runHost({"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "run", "US.SweepMotion", "--set", c.setting,
		                                        (dir / "in.tvf").string(), "-o", out.string()});
		EXPECT_NE(r.exitCode, 0);
		if (c.exitCode != 0)
			EXPECT_EQ(r.exitCode, c.exitCode);
		EXPECT_NE(r.err.find(c.named), std::string::npos) << r.err;
		EXPECT_FALSE(std::filesystem::exists(out));
		EXPECT_EQ(sweepMotionBytes(dir / "in.tvf"), before);
	}
}
