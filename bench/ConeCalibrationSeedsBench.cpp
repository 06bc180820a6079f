// The cone calibration as the guide runs it, on eight phantoms whose seeds
// and true calibrations the tests use nowhere else (the command-line test
// runs seed 83's): the tool's `cones` command at
// 90 frames of 224 pixels, the import a few millimetres and degrees off the
// truth, `US.UltrasoundConeCalibration` with the shipped ONNX graph, each
// through the `talvoren` and `talvoren-phantom` programs beside this one.
// Counters per seed: how far the found calibration puts the fan box's
// corners from the truth's (mm), its rotation from the truth's (degrees),
// the start's figures for comparison, and the run's seconds.
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/TalvorenFile.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/SweepDataComponents.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"
#include "us/sweep/UltrasoundSweep.h"

#include <benchmark/benchmark.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

namespace fs = std::filesystem;

struct ConeSeedCase
{
	int seed;
	const char* calibration;    // the truth, as the tool takes it
};
// The guide's start lies (3, -2, 2.5) mm and (3, -2, 2.5) degrees from its truth;
// these starts lie as far from theirs. Seed 41 under the guide's own truth
// is the phantom on which 90 frames first fell short; seed 83 is the one
// the command-line test runs.
const ConeSeedCase coneSeedCases[] = {{19, "4,-50,15,80,6,-175"}, {23, "6,-58,10,88,-2,-165"}, {31, "3,-53,13,83,4,-172"},
                                      {41, "5,-55,12,85,3,-170"}, {47, "2,-56,17,86,-4,-168"}, {59, "7,-51,11,82,1,-178"},
                                      {67, "4,-54,14,90,2,-163"}, {83, "3,-57,16,84,-3,-171"}};

fs::path coneSeedProgram(const char* name)
{
	return fs::read_symlink("/proc/self/exe").parent_path() / name;
}

/// Runs a program to its end, standard output and error into `log`; its exit status.
int coneSeedRun(const std::vector<std::string>& arguments, const fs::path& log)
{
	const pid_t pid = fork();
	if (pid == 0)
	{
		if (std::FILE* out = std::fopen(log.c_str(), "a"))
		{
			dup2(fileno(out), 1);
			dup2(fileno(out), 2);
		}
		std::vector<char*> argv;
		for (const std::string& a : arguments)
			argv.push_back(const_cast<char*>(a.c_str()));
		argv.push_back(nullptr);
		execv(argv[0], argv.data());
		_exit(127);
	}
	int status = 0;
	if (pid < 0 || waitpid(pid, &status, 0) != pid)
		return -1;
	return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

double coneSeedCornerError(const UltrasoundSweep& sweep, const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	const Geometry::AlignedBox fan = sweep.frameGeometry().convertTo(CoordinateSystem::Image)->bounds();
	double worst = 0.0;
	for (const double x : {fan.lowerCorner().x(), fan.upperCorner().x()})
		for (const double y : {fan.lowerCorner().y(), fan.upperCorner().y()})
			worst = std::max(worst, ((found - truth) * Eigen::Vector4d(x, y, 0.0, 1.0)).head<3>().norm());
	return worst;
}

double coneSeedDegrees(const Eigen::Matrix4d& found, const Eigen::Matrix4d& truth)
{
	double translation = 0.0, rotation = 0.0;
	Pose::distance(truth, found, translation, rotation);
	return rotation;
}

void BM_ConeCalibrationAtTheGuidesSettings(benchmark::State& state)
{
	const ConeSeedCase& c = coneSeedCases[state.range(0)];
	state.SetLabel(fmt::format("seed {}, truth {}", c.seed, c.calibration));
	const fs::path host = coneSeedProgram("talvoren"), phantom = coneSeedProgram("talvoren-phantom");
	if (!fs::exists(host) || !fs::exists(phantom))
	{
		state.SkipWithError("The talvoren or talvoren-phantom program beside this one is missing.");
		return;
	}
	registerSweepDataComponents(DataComponentFactory::get());
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	const fs::path folder = fs::temp_directory_path() / fmt::format("cone-seeds-{}-{}", getpid(), c.seed);
	fs::remove_all(folder);
	fs::create_directories(folder);
	const fs::path log = folder / "log.txt";
	for (auto _ : state)
	{
		if (coneSeedRun({phantom.string(), "cones", (folder / "scan").string(), "--sweeps", "3", "--seed", std::to_string(c.seed), "--frames", "90",
		                 "--frame-width", "224", "--calibration", c.calibration},
		                log) != 0)
		{
			state.SkipWithError(("The phantom tool failed; see " + log.string()).c_str());
			return;
		}
		std::string error;
		const std::unique_ptr<Properties> truthFile = PropertiesIO::readFile(folder / "scan/truth.xml", &error);
		std::vector<double> truthParameters;
		if (!truthFile || !truthFile->param("calibration", truthParameters))
		{
			state.SkipWithError(("No truth: " + error).c_str());
			return;
		}
		const Eigen::Matrix4d truth = Pose::eulerToMat(truthParameters);
		const Eigen::Matrix4d start = truth * Pose::eulerToMat(std::vector<double>{3.0, -2.0, 2.5, 3.0, -2.0, 2.5});
		std::vector<std::string> run{host.string(), "run", "US.UltrasoundConeCalibration", "--set", "modelPath=Models/ConesCalibration-ONNX.yaml"};
		for (int s = 0; s < 3; ++s)
		{
			const std::string sweep = (folder / fmt::format("s{}.tvf", s)).string();
			if (coneSeedRun({host.string(), "run", "US.FreehandUSFileIo", "--config", (folder / "scan/import.xml").string(), "--set",
			                 fmt::format("location={}", (folder / fmt::format("scan/sweep{}.mha", s)).string()), "--set",
			                 fmt::format("calibration={}", fmt::join(Pose::matToEuler(start), " ")), "-o", sweep},
			                log) != 0)
			{
				state.SkipWithError(("The import failed; see " + log.string()).c_str());
				return;
			}
			run.push_back(sweep);
		}
		for (int s = 0; s < 3; ++s)
			run.insert(run.end(), {"-o", (folder / fmt::format("c{}.tvf", s)).string()});
		const auto began = std::chrono::steady_clock::now();
		const int status = coneSeedRun(run, log);
		const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
		state.SetIterationTime(seconds);
		if (status != 0)
		{
			state.SkipWithError(("The calibration failed; see " + log.string()).c_str());
			return;
		}
		TalvorenFile file(folder / "c0.tvf");
		std::unique_ptr<OwningDataList> loaded = file.load();
		const std::unique_ptr<UltrasoundSweep> sweep = loaded ? loaded->extractFirst<UltrasoundSweep>() : nullptr;
		if (!sweep)
		{
			state.SkipWithError(("The calibrated sweep cannot be read: " + file.error()).c_str());
			return;
		}
		const Eigen::Matrix4d found = sweep->tracking(-1)->calibration();
		state.counters["found_mm"] = coneSeedCornerError(*sweep, found, truth);
		state.counters["found_deg"] = coneSeedDegrees(found, truth);
		state.counters["start_mm"] = coneSeedCornerError(*sweep, start, truth);
		state.counters["start_deg"] = coneSeedDegrees(start, truth);
		state.counters["seconds"] = seconds;
	}
	fs::remove_all(folder);
}
BENCHMARK(BM_ConeCalibrationAtTheGuidesSettings)->DenseRange(0, static_cast<int>(std::size(coneSeedCases)) - 1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}    // namespace

BENCHMARK_MAIN();
