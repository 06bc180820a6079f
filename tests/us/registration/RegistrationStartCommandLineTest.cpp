// Starting a registration from the command line as a new user does, on the
// phantom tool's data: a start that cannot run stops the run, the global
// initialisation's files each get their own data, a map that is not the
// anatomy is refused, and a placement its own fit calls poor says so.
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TalvorenFile.h"
#include "tests/support/TestSupport.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
#include "tests/host/HostProcess.h"
#endif

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace Talvoren::US {
namespace {

#if defined(TALVOREN_PHANTOM_EXECUTABLE) && defined(TALVOREN_HOST_EXECUTABLE)
using Talvoren::Test::ProcessResult;

ProcessResult startHost(std::vector<std::string> arguments)
{
	arguments.insert(arguments.begin(), {"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN});
	return Talvoren::Test::runHost(arguments);
}

bool startHas(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string startBytes(const std::string& path)
{
	std::ifstream in(path, std::ios::binary);
	std::ostringstream bytes;
	bytes << in.rdbuf();
	return std::move(bytes).str();
}

std::unique_ptr<OwningDataList> startLoad(const std::filesystem::path& path)
{
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	TalvorenFile file(path);
	std::unique_ptr<OwningDataList> loaded = file.load();
	EXPECT_TRUE(loaded) << path << ": " << file.error();
	return loaded;
}

/// Two short recordings of the phantom imported as sweeps (one as recorded,
/// one pressed by the probe), each with its CT moved 6 mm, the body and bone
/// label maps, and the first sweep compounded into an ultrasound volume.
class RegistrationStartCommandLine : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_folder = new Talvoren::Test::TemporaryDirectory;
		for (const auto& [name, extra] : std::vector<std::pair<std::string, std::vector<std::string>>>{{"scan", {}}, {"pressed", {"--press", "0.05"}}})
		{
			std::vector<std::string> arguments = {"generate", path(name), "--seed", "3", "--frames", "16", "--frame-width", "96", "--ct-offset", "4 -3 3 0 0 0"};
			arguments.insert(arguments.end(), extra.begin(), extra.end());
			const ProcessResult made = Talvoren::Test::runProcess(TALVOREN_PHANTOM_EXECUTABLE, arguments);
			ASSERT_EQ(made.exitCode, 0) << made.err;
			const ProcessResult imported = startHost({"run", "US.FreehandUSFileIo", "--config", path(name + "/import.xml"), "--set",
			                                          "location=" + path(name + "/recording.mha"), "-o", path(name + ".tvf")});
			ASSERT_EQ(imported.exitCode, 0) << imported.err;
		}
		const ProcessResult compounded = startHost({"run", "US.GlSweepCompounding", path("scan.tvf"), "-o", path("us-volume.tvf")});
		ASSERT_EQ(compounded.exitCode, 0) << compounded.err;
	}
	static void TearDownTestSuite()
	{
		delete s_folder;
		s_folder = nullptr;
	}
	static std::string path(const std::string& name) { return (*s_folder / name).string(); }
	std::string out(const std::string& name) const { return (m_out / name).string(); }

	static Talvoren::Test::TemporaryDirectory* s_folder;
	Talvoren::Test::TemporaryDirectory m_out;
};

Talvoren::Test::TemporaryDirectory* RegistrationStartCommandLine::s_folder = nullptr;

// The prediction-map start needs the skin segmentation of a plug-in this
// system does not include: the run logged that, then ran its passes from the
// unplaced start and ended 27.6 mm off with exit 0.
TEST_F(RegistrationStartCommandLine, AStartThatCannotRunStopsTheRunAndWritesNothing)
{
	const ProcessResult run = startHost({"run", "US.UltrasoundRegistration", path("scan.tvf"), path("scan/ct.mha"), "--set", "initializationMode=1",
	                                     "--set", "transformationMode=2", "--set", "targetVolumeSpacing=3", "--set", "resultFilename=" + out("reg.csv"),
	                                     "-o", out("a.tvf"), "-o", out("b.tvf")});
	EXPECT_EQ(run.exitCode, 1) << run.err;
	EXPECT_TRUE(startHas(run.err, "No skin label map")) << run.err;
	EXPECT_TRUE(startHas(run.err, "status 1")) << run.err;
	EXPECT_TRUE(startHas(run.err, "the registration did not run")) << run.err;
	for (const char* name : {"a.tvf", "b.tvf", "reg.csv"})
		EXPECT_FALSE(std::filesystem::exists(out(name))) << name;
}

// With the anatomy map as third input the run moves the sweep and hands out
// the map's surface distance: each file takes its own (before, the distance
// went into every file and the sweep and the CT were lost).
TEST_F(RegistrationStartCommandLine, EachFileOfTheGlobalInitialisationGetsItsOwnData)
{
	const ProcessResult run = startHost({"run", "US.SweepGlobalInit", "--set", "usePredMap=true", path("scan.tvf"), path("scan/ct.mha"),
	                                     path("scan/anatomy.tvf"), "-o", out("sweep.tvf"), "-o", out("ct.tvf"), "-o", out("anatomy.tvf"), "-o",
	                                     out("distance.tvf")});
	ASSERT_EQ(run.exitCode, 0) << run.err;
	struct Expected
	{
		const char* file;
		bool sweep;
		Data::Modality modality;
	};
	for (const Expected& e : {Expected{"sweep.tvf", true, Data::Ultrasound}, Expected{"ct.tvf", false, Data::CT},
	                          Expected{"anatomy.tvf", false, Data::Label}, Expected{"distance.tvf", false, Data::AnyModality}})
	{
		SCOPED_TRACE(e.file);
		const auto loaded = startLoad(out(e.file));
		ASSERT_TRUE(loaded);
		ASSERT_EQ(loaded->size(), 1);
		Data* d = (*loaded)[0];
		EXPECT_EQ(dynamic_cast<UltrasoundSweep*>(d) != nullptr, e.sweep);
		EXPECT_EQ(d->modality(), e.modality);
	}

	// One file for each input but none for the distance: which file would
	// take what is not clear, so the run writes none of them.
	Talvoren::Test::TemporaryDirectory other;
	const ProcessResult three =
	    startHost({"run", "US.SweepGlobalInit", "--set", "usePredMap=true", path("scan.tvf"), path("scan/ct.mha"), path("scan/anatomy.tvf"), "-o",
	               (other / "sweep.tvf").string(), "-o", (other / "ct.tvf").string(), "-o", (other / "anatomy.tvf").string()});
	EXPECT_EQ(three.exitCode, 4) << three.err;
	for (const char* name : {"sweep.tvf", "ct.tvf", "anatomy.tvf"})
		EXPECT_FALSE(std::filesystem::exists(other / name)) << name;
}

// Maps that are not the anatomy on the volume's grid are refused before
// anything moves, whatever they are named: the body's outline (it was taken
// as the anatomy, and the sweep's points were measured against the skin),
// the tissue map on the phantom's finer grid (it was read voxel for voxel
// beside the CT's and the run succeeded), and the anatomy map with the
// CT's size and spacing placed 20 mm and 10 degrees away (taken without a
// word).
TEST_F(RegistrationStartCommandLine, AMapThatIsNotTheAnatomyOnTheVolumesGridIsRefused)
{
	const std::string moved = out("moved-anatomy.tvf");
	{
		std::unique_ptr<OwningDataList> anatomy = startLoad(path("scan/anatomy.tvf"));
		ASSERT_TRUE(anatomy);
		auto* map = dynamic_cast<SharedImageSet*>((*anatomy)[0]);
		ASSERT_TRUE(map);
		Eigen::Matrix4d away = Eigen::Matrix4d::Identity();
		away.topLeftCorner<3, 3>() = Eigen::AngleAxisd(10.0 * 3.14159265358979323846 / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix();
		// Turned about its own centre, then moved 20 mm.
		const Eigen::Vector3d centre = map->matrixToWorld(0).topRightCorner<3, 1>();
		away.topRightCorner<3, 1>() = Eigen::Vector3d(12.0, -16.0, 0.0) + centre - away.topLeftCorner<3, 3>() * centre;
		map->setMatrixToWorld(away * map->matrixToWorld(0), 0);
		TalvorenFile file(moved);
		ASSERT_TRUE(file.save(*map)) << file.error();
	}
	struct Case
	{
		std::string map;
		std::vector<std::string> said;
	};
	const std::vector<Case> cases = {
		{path("scan/skin.tvf"), {"outline of the body"}},
		{path("scan/tissues.tvf"), {"must lie on the volume's grid"}},
		{moved, {"has the volume's", "but lies elsewhere: its centre is 20 mm from the volume's", "turned 10 degrees", "must lie on the volume's grid"}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.map);
		const std::vector<std::string> inputs = {path("scan.tvf"), path("scan/ct.mha"), c.map};
		std::vector<std::string> before;
		for (const std::string& input : inputs)
			before.push_back(startBytes(input));
		const Talvoren::Test::TemporaryDirectory folder;
		const ProcessResult run = startHost({"run", "US.SweepGlobalInit", "--set", "usePredMap=true", inputs[0], inputs[1], inputs[2], "-o",
		                                     (folder / "sweep.tvf").string(), "-o", (folder / "ct.tvf").string(), "-o", (folder / "map.tvf").string(),
		                                     "-o", (folder / "distance.tvf").string()});
		EXPECT_EQ(run.exitCode, 1) << run.err;
		for (const std::string& part : c.said)
			EXPECT_TRUE(startHas(run.err, part)) << part << " in " << run.err;
		EXPECT_TRUE(startHas(run.err, "Nothing was moved")) << run.err;
		for (const char* name : {"sweep.tvf", "ct.tvf", "map.tvf", "distance.tvf"})
			EXPECT_FALSE(std::filesystem::exists(folder / name)) << name;
		for (size_t i = 0; i < inputs.size(); ++i)
			EXPECT_EQ(startBytes(inputs[i]), before[i]) << inputs[i];
	}
}

// Placements the anatomy matching cannot vouch for ended with exit 0 and no
// word: a recording pressed by the probe (19.6 mm and 10 degrees became
// 13.9 mm and 8.4), and an ultrasound volume as the fixed side, where an
// aligned sweep was moved 43 mm. Sixteen frames do not hold the sweep along
// the phantom's layers either: this one slides 27 mm (the fit's mean
// distance 1.01 mm, the pressed one's 1.15; the guide's 40 frames, placed
// within 1.5 mm, end at 0.74 and are not warned of).
TEST_F(RegistrationStartCommandLine, APlacementItsOwnFitCallsPoorIsWarnedOf)
{
	struct Case
	{
		const char* name;
		std::string sweep, volume;
		const char* warning;    // empty: none
	};
	const Case cases[] = {
	    {"sixteen frames as taken", "scan.tvf", "scan/ct.mha", "the placement is poor"},
	    {"the pressed recording", "pressed.tvf", "pressed/ct.mha", "the placement is poor"},
	    {"an ultrasound volume", "scan.tvf", "us-volume.tvf", "not a CT or MR"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const ProcessResult run = startHost({"run", "US.SweepGlobalInit", "--set", "usePredMap=true", path(c.sweep), path(c.volume), "-o",
		                                     out("sweep.tvf"), "-o", out("volume.tvf")});
		ASSERT_EQ(run.exitCode, 0) << run.err;
		if (*c.warning)
			EXPECT_TRUE(startHas(run.err, c.warning)) << run.err;
		else
			EXPECT_FALSE(startHas(run.err, "the placement is poor") || startHas(run.err, "not a CT or MR")) << run.err;
	}
}
#endif

}    // namespace
}    // namespace Talvoren::US
