#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"

#include "sdk/lib/DataIO.h"
#include "sdk/lib/Mesh.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/display/SweepToMeshAlgorithm.h"

#include <gtest/gtest.h>

using namespace Talvoren;

// The user's way: the host runs the algorithm on a sweep file, writes the
// mesh as OBJ, describes it, and shows it beside the sweep in 3D.
TEST(SweepToMeshHost, TheWrittenMeshReadsBackEqualAndShowsIn3d)
{
	Talvoren::Test::TemporaryDirectory folder;
	const auto sweepPath = folder.path() / "sweep.tvf";
	const auto meshPath = folder.path() / "hull.obj";
	auto sweep = US::Test::makeSweep(11);
	sweep->setSelection(Selection::fromAll(11));    // as every import leaves it
	{
		TalvorenFile file(sweepPath);
		ASSERT_TRUE(file.save(*sweep)) << file.error();
	}
	const std::vector<std::string> plugin = {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN};
	auto args = plugin;
	args.insert(args.end(), {"run", "US.SweepToMesh", "--set", "skipFrames=4", sweepPath.string(), "-o", meshPath.string()});
	auto r = Talvoren::Test::runHost(args);
	ASSERT_EQ(r.exitCode, 0) << r.err;

	US::SweepToMeshAlgorithm inProcess(sweep.get());
	inProcess.compute();
	auto expected = inProcess.takeOutput().extractFirst<Mesh>();
	ASSERT_TRUE(expected);
	std::string error;
	auto loaded = DataIO::load(meshPath, &error);
	ASSERT_TRUE(loaded) << error;
	auto mesh = loaded->extractFirst<Mesh>();
	ASSERT_TRUE(mesh);
	EXPECT_TRUE(*mesh == *expected);
	EXPECT_EQ(mesh->numberOfFaces(), 2 * 4 * 4);    // four outline points, frames 0, 4, 8, 10

	args = plugin;
	args.insert(args.end(), {"info", meshPath.string()});
	r = Talvoren::Test::runHost(args);
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_NE(r.out.find("\"kind\": \"mesh\""), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"faces\": 32"), std::string::npos) << r.out;
	EXPECT_NE(r.out.find("\"closed\": true"), std::string::npos) << r.out;

	const auto picture = folder.path() / "hull.png";
	args = plugin;
	args.insert(args.end(), {"view", meshPath.string(), sweepPath.string(), "--layout", "3d", "-o", picture.string()});
	r = Talvoren::Test::runHost(args);
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_TRUE(std::filesystem::exists(picture));

	// A mesh alone has nothing to cut in MPR views.
	args = plugin;
	args.insert(args.end(), {"view", meshPath.string(), "--layout", "mpr", "-o", picture.string()});
	r = Talvoren::Test::runHost(args);
	EXPECT_NE(r.exitCode, 0);
	EXPECT_NE(r.err.find("holds no image to show"), std::string::npos) << r.err;

	// Refused settings end with a message naming the key and its range, and no file.
	args = plugin;
	const auto refused = folder.path() / "refused.obj";
	args.insert(args.end(), {"run", "US.SweepToMesh", "--set", "skipFrames=0", sweepPath.string(), "-o", refused.string()});
	r = Talvoren::Test::runHost(args);
	EXPECT_EQ(r.exitCode, 2);
	EXPECT_NE(r.err.find("refuses the setting skipFrames=0: it must be between 1 and 250"), std::string::npos) << r.err;
	EXPECT_FALSE(std::filesystem::exists(refused));
}
