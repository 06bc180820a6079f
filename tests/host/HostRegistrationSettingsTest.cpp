// The registrations' settings through the host as a user types them: the
// optimiser block under one rule, and a weighting asked for that cannot be
// made, which stops the run instead of registering without it.
#include "tests/host/HostHere.h"
#include "tests/host/HostProcess.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

using namespace Talvoren::Test;
namespace fs = std::filesystem;

namespace {

bool hostRegistrationContains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

/// Three frames of the phantom, 64 pixels wide, imported as a sweep, with
/// the phantom's CT.
class HostRegistrationSettings : public ::testing::Test
{
protected:
	static void SetUpTestSuite()
	{
		s_folder = new TemporaryDirectory;
		const ProcessResult made =
		    runProcess(TALVOREN_PHANTOM_EXECUTABLE, {"generate", path("scan"), "--frames", "3", "--frame-width", "64"});
		ASSERT_EQ(made.exitCode, 0) << made.err;
		const ProcessResult imported = runHost({"run", "US.FreehandUSFileIo", "--config", path("scan/import.xml"), "--set",
		                                        "location=" + path("scan/recording.mha"), "-o", path("sweep.tvf")});
		ASSERT_EQ(imported.exitCode, 0) << imported.err;
		std::ofstream(path("notes.txt")) << "not a model description\n";
	}
	static void TearDownTestSuite()
	{
		delete s_folder;
		s_folder = nullptr;
	}
	static std::string path(const std::string& name) { return (*s_folder / name).string(); }

	struct Case
	{
		const char* name;
		std::vector<std::string> arguments;    // the algorithm and its settings
		int exitCode;
		std::string stderrHolds;
	};

	/// Runs each case on the sweep and the CT with two outputs; a case
	/// that does not end with 0 writes neither.
	void runCases(const std::vector<Case>& cases)
	{
		for (const Case& c : cases)
		{
			SCOPED_TRACE(c.name);
			const fs::path one = m_out / "one.tvf", two = m_out / "two.tvf";
			fs::remove(one);
			fs::remove(two);
			std::vector<std::string> arguments = {"run"};
			arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
			arguments.insert(arguments.end(), {path("sweep.tvf"), path("scan/ct.mha"), "-o", one.string(), "-o", two.string()});
			const ProcessResult r = runHostHere(arguments);
			EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
			EXPECT_TRUE(hostRegistrationContains(r.err, c.stderrHolds)) << r.err;
			EXPECT_EQ(fs::exists(one), c.exitCode == 0);
			EXPECT_EQ(fs::exists(two), c.exitCode == 0);
		}
	}

	static TemporaryDirectory* s_folder;
	TemporaryDirectory m_out;
};

TemporaryDirectory* HostRegistrationSettings::s_folder = nullptr;

/// The registration's local rigid pass at 3 mm, three evaluations: quick,
/// and the block's optimiser settings are the pass's own.
std::vector<std::string> quickRigidPass(std::vector<std::string> more)
{
	std::vector<std::string> arguments = {"US.UltrasoundRegistration", "--set", "transformationMode=2", "--set", "targetVolumeSpacing=3",
	                                      "--set", "Registration Algorithm/Optimizer/maxEval=3"};
	for (const std::string& setting : more)
		arguments.insert(arguments.end(), {"--set", setting});
	return arguments;
}

}    // namespace

// Every key of the optimiser block follows one rule: a tolerance is a
// finite distance of 0 or more, and a list holds one value per parameter
// or is empty, which leaves the pass's own; bounds hold the start of every
// run (0: the pass moves from the poses it is given). A negative tolerance
// ran as given (none could be met), while an empty selection was refused and
// empty steps and bounds passed; bounds that left out the start ran to the
// budget and did not move.
TEST_F(HostRegistrationSettings, TheOptimiserBlockHasOneRuleForEveryKey)
{
	const std::string block = "Registration Algorithm/Optimizer/";
	runCases({
	    {"negative absolute tolerance", quickRigidPass({block + "absTolX=-1"}), 2,
	     "refuses the setting " + block + "absTolX=-1: it must be a finite number of 0 (not used) or more"},
	    {"negative relative tolerance", quickRigidPass({block + "relTolF=-0.5"}), 2, "refuses the setting " + block + "relTolF=-0.5"},
	    {"selection of the wrong length", quickRigidPass({block + "selection=1 1 1"}), 2,
	     "refuses the setting " + block + "selection=1 1 1: it holds 3 values but there are 6 parameters (or leave it empty)"},
	    {"steps of the wrong length", quickRigidPass({block + "step=1 1"}), 2, "refuses the setting " + block + "step=1 1"},
	    {"a selection of no parameter", quickRigidPass({block + "selection=0 0 0 0 0 0"}), 2,
	     "refuses the setting " + block + "selection=0 0 0 0 0 0: it holds 1 (optimised) or 0 (kept) for each parameter, at least one 1"},
	    {"a selection of flags that are no choice", quickRigidPass({block + "selection=2 2 2 2 2 2"}), 2,
	     "refuses the setting " + block + "selection=2 2 2 2 2 2"},
	    {"lower bounds above the start", quickRigidPass({block + "lowerBounds=5 5 5 5 5 5"}), 2,
	     "refuses the setting " + block + "lowerBounds=5 5 5 5 5 5: the bounds of"},
	    {"upper bounds below the start", quickRigidPass({block + "upperBounds=-5 -5 -5 -5 -5 -5"}), 2,
	     "leave out its start 0, from which every run begins"},
	    {"bounds that hold the start", quickRigidPass({block + "lowerBounds=-5 -5 -5 -5 -5 -5", block + "upperBounds=0 5 5 5 5 5"}), 0, ""},
	    {"empty lists leave the pass's own", quickRigidPass({block + "selection=", block + "step=", block + "lowerBounds=", block + "upperBounds="}),
	     0, ""},
	    {"a gain of the slice-to-volume registration beyond a fraction", {"US.SliceToVolumeRegistration", "--set", "gain=1e30"}, 2,
	     "refuses the setting gain=1e30: it must be a fraction from 0 to 1"},
	});
}

// A weighting asked for and not possible ran unweighted with exit 0, its
// result passing for the weighted one: now it ends with status 1, the
// reason on standard error and nothing written.
TEST_F(HostRegistrationSettings, AWeightingThatCannotBeMadeStopsTheRun)
{
	const std::string stopped = "could not be made, so nothing was registered";
	runCases({
	    {"segmentation without a model", quickRigidPass({"weightingMode=1"}), 1, "Failed to load segmentation model from"},
	    {"segmentation without a model, the stop", quickRigidPass({"weightingMode=1"}), 1, stopped},
	    {"segmentation with a model that is missing", quickRigidPass({"weightingMode=1", "segmentationWeighting/modelPath=" + path("none.yaml")}), 1,
	     stopped},
	    {"landmarks without any", quickRigidPass({"weightingMode=2"}), 1, "Cannot compute landmark weighting without sweep points"},
	    {"learned features with a missing weighting model", {"US.UltrasoundDISARegistration", "--set", "weightModel=" + path("none.yaml")}, 1,
	     "The weighting model " + path("none.yaml") + " could not be loaded, so nothing was registered"},
	    {"learned features with a weighting model that is no description", {"US.UltrasoundDISARegistration", "--set", "weightModel=" + path("notes.txt")},
	     1, "The weighting model " + path("notes.txt") + " could not be loaded"},
	    {"learned features with one feature model alone", {"US.UltrasoundDISARegistration", "--set", "ultrasoundModelPath=" + path("notes.txt")}, 2,
	     "refuses the setting ultrasoundModelPath="},
	});
}

// A long sweep registers its focus frame only unless told otherwise; the
// run says so, and which setting registers every frame.
TEST_F(HostRegistrationSettings, ASingleFrameRunSaysOnlyTheFocusFrameWasRegistered)
{
	runCases({
	    {"focus frame only", {"US.SliceToVolumeRegistration", "--set", "singleFrame=1"}, 0,
	     "of the 3 selected frames was registered; set singleFrame=false to register all of them"},
	});
	const ProcessResult all = runHost({"run", "US.SliceToVolumeRegistration", "--set", "singleFrame=0", path("sweep.tvf"), path("scan/ct.mha"), "-o",
	                                   (m_out / "a.tvf").string(), "-o", (m_out / "b.tvf").string()});
	EXPECT_EQ(all.exitCode, 0) << all.err;
	EXPECT_FALSE(hostRegistrationContains(all.err, "Only the focus frame")) << all.err;
}

// The learned similarity has nothing here to evaluate it with: the run
// ended with "failed (status 1, failed)" and no cause. It says why now.
TEST_F(HostRegistrationSettings, ALearnedSimilarityThatCannotBeEvaluatedSaysWhy)
{
	runCases({
	    {"without a model", {"US.SliceToVolumeRegistration", "--set", "similarityMeasure=7"}, 1,
	     "the learned similarity (similarityMeasure 7) needs a model in mLModelFilePath, and none is given"},
	    {"with a model", {"US.SliceToVolumeRegistration", "--set", "similarityMeasure=7", "--set", "mLModelFilePath=" + path("notes.txt")}, 1,
	     "the learned similarity (similarityMeasure 7) cannot be evaluated in this build"},
	});
}
