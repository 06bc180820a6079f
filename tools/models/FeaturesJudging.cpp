/*
 * Measures how well a pair of trained networks guides the registration, on synthetic recordings
 * whose true pose is known. The constructor does the costly part once: it renders the sweeps and
 * CTs and keeps them, so a training can judge many network folders against the same data. Each
 * judging call loads the networks from a folder, samples the similarity along lines through the
 * truth and, for unpressed recordings, also runs the global search from far starts. A pressed
 * recording is sampled along its compression alone. Both steps need a current OpenGL context;
 * construction throws on failure, while judging returns false with an error text.
 */
#include "tools/models/FeaturesModel.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "tests/us/registration/PhantomRegistrationCheck.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <stdexcept>

// Judges a trained pair by the registration itself: the same sweep, CT,
// model loading, feature prediction, grids and similarity as the
// learned-feature benchmark, so that what a training keeps is what the
// benchmark's runs will find. Like FeaturesExamples.cpp, this file uses the
// platform's headers and no libtorch.

namespace Talvoren::Tools::Models {

// The member order matters: members are destroyed in reverse, so the recordings go before the
// shader repository is unregistered.
struct FeaturesJudge::Data
{
	/// Serves the plug-in's GPU programs to the compounding while it lives.
	struct Shaders
	{
		Shaders() { Resource::addRepository(&repository); }
		~Shaders() { Resource::removeRepository(&repository); }
		Repository_TalvorenUS repository;
	} shaders;

	struct Recording
	{
		std::uint64_t seed = 0;
		double press = 0.0;
		std::unique_ptr<Tools::FreehandRecording> recording;
		std::unique_ptr<US::UltrasoundSweep> sweep;
		std::unique_ptr<SharedImageSet> ct;
		/// The sweep as rendered, before any registration read it, and the
		/// CT moved to each far start, where the global runs begin.
		std::unique_ptr<US::UltrasoundSweep> unregistered;
		std::vector<US::RegistrationTest::PhantomMovedCt> moved;
	};
	std::vector<Recording> recordings;
};

// An index out of range gets the nearest start, so 5 gives the second one. The reference points to
// static storage and stays valid.
const std::array<double, 6>& FeaturesJudge::globalStart(int start)
{
	// The benchmark's (BM_DisaFromStart's) starts of its global runs from
	// 25 mm and 20°.
	static const std::array<double, 6> starts[globalStartCount] = {{15, 15, 13, 12, -12, 10}, {-20, 10, -10, 0, 20, -5}};
	return starts[std::clamp(start, 0, globalStartCount - 1)];
}

FeaturesJudge::FeaturesJudge(const std::vector<std::uint64_t>& seeds, std::uint64_t pressedSeed, double press, int globalStarts)
{
	if (!GL::ContextManager::get().makeCurrent())
		throw std::runtime_error("judging the networks needs an OpenGL context: " + GL::ContextManager::get().lastError());
	// Made before the first recording, because rendering a sweep may need the GPU programs that
	// this registers.
	m_data = std::make_unique<Data>();
	auto add = [&](std::uint64_t seed, double pressure) {
		Tools::FreehandRecording::Settings settings;
		settings.frames = 40;
		settings.seed = seed;
		settings.press = pressure;
		Data::Recording r;
		r.seed = seed;
		r.press = pressure;
		r.recording = std::make_unique<Tools::FreehandRecording>(settings);
		r.sweep = r.recording->renderedSweep();
		// The CT at its true pose on the phantom tool's grid, as the
		// registration tests and benchmarks make it.
		r.ct = r.recording->phantom().rasteriseHounsfield(1.0, Tools::FreehandRecording::phantomToReference(), Tools::Phantom::ctGridShift());
		if (!r.sweep || !r.ct)
			throw std::runtime_error("a judging recording could not be made");
		// Pressed recordings get no moved CTs, since judging them ends before the global runs.
		if (pressure <= 0.0)
		{
			// A count of zero or less makes no moved CT, and one above the number of known starts
			// is cut to it.
			for (int k = 0; k < std::min(globalStarts, globalStartCount); ++k)
			{
				const std::array<double, 6>& start = globalStart(k);
				r.moved.push_back(US::RegistrationTest::phantomMovedCt(*r.recording, std::vector<double>(start.begin(), start.end())));
				if (!r.moved.back().ct)
					throw std::runtime_error("a judging CT could not be made");
			}
			if (!r.moved.empty())
				r.unregistered = r.sweep->clone();
		}
		m_data->recordings.push_back(std::move(r));
	};
	for (std::uint64_t seed : seeds)
		add(seed, 0.0);
	if (press > 0.0)
		add(pressedSeed, press);
}

FeaturesJudge::~FeaturesJudge() = default;

// The order matches the line index in judge(): three shifts, then three turns about the same axes.
// Any other index gives an empty string.
const char* FeaturesJudge::lineName(int line)
{
	static const char* names[6] = {"lateral", "depth", "across", "turn_lateral", "turn_depth", "turn_across"};
	return line >= 0 && line < 6 ? names[line] : "";
}

// The result is reset first and filled as the recordings are judged, so after a failure it may
// hold the earlier recordings' values.
bool FeaturesJudge::judge(const std::filesystem::path& folder, FeaturesJudgement& result, std::string& error)
{
	result = FeaturesJudgement();
	if (!GL::ContextManager::get().makeCurrent())
	{
		error = "judging the networks needs an OpenGL context: " + GL::ContextManager::get().lastError();
		return false;
	}
	for (Data::Recording& r : m_data->recordings)
	{
		US::UltrasoundDISARegistrationAlgorithm disa(*r.sweep, *r.ct, nullptr);
		disa.p_volumeModelPath.setValue((folder / "volume-Torch.yaml").string());
		disa.p_ultrasoundModelPath.setValue((folder / "us-Torch.yaml").string());
		disa.p_probeDeformation.setValue(r.press > 0.0);
		// The order of the tests matters: the inner algorithm is asked for once prepare() has
		// succeeded, and each pointer is tested before it is followed.
		if (!disa.prepare() || !disa.registrationAlgorithm() || !disa.registrationAlgorithm()->registrationAlgorithm())
		{
			error = "the registration could not prepare the features of " + folder.string();
			return false;
		}
		FeatureMapsRegistrationAlgorithm& features = *disa.registrationAlgorithm()->registrationAlgorithm();
		const int count = features.numberOfParameters();
		if (r.press > 0.0)
		{
			// The compression is written to x[6] below, so at least seven parameters must exist.
			if (!features.deformation() || count < 7)
			{
				error = "the registration offers no probe compression";
				return false;
			}
			std::vector<double> amplitudes;
			std::vector<Eigen::VectorXd> poses;
			// Samples 25 amplitudes from 0 to 0.12. A press of 0.05 falls on k = 10, where x[6]
			// becomes 5; the six pose parameters stay zero, which holds the pose at the truth.
			for (int k = 0; k <= 24; ++k)
			{
				amplitudes.push_back(0.005 * k);
				Eigen::VectorXd x = Eigen::VectorXd::Zero(count);
				x[6] = 100.0 * amplitudes.back();
				poses.push_back(x);
			}
			// A press above zero tells callers that pressedPeak was measured.
			result.press = r.press;
			result.pressedPeak = FeatureMapsRegistrationAlgorithm::peakAlongLine(amplitudes, features.similarities(poses));
			continue;
		}
		const Eigen::Matrix4d middle = r.sweep->matrix(r.sweep->size() / 2);
		std::vector<double> offsets;
		// Gives 41 offsets from -10 to 10 in steps of 0.5, read as mm for the shifts and as
		// degrees for the turns.
		for (int i = -20; i <= 20; ++i)
			offsets.push_back(0.5 * i);
		FeaturesPeaks peaks;
		peaks.seed = r.seed;
		for (int line = 0; line < 6; ++line)
		{
			const Eigen::Vector3d axis = middle.block<3, 1>(0, line % 3).normalized();
			std::vector<Eigen::VectorXd> poses;
			for (double o : offsets)
			{
				Eigen::VectorXd x = Eigen::VectorXd::Zero(count);
				if (line >= 3)
					x.segment<3>(3) = Pose::matToEuler(Eigen::Matrix3d(Eigen::AngleAxisd(o * M_PI / 180.0, axis).toRotationMatrix()));
				else
					x.head<3>() = o * axis;
				poses.push_back(x);
			}
			// The offsets are relative to the truth, so a peak at 0 is a perfect one.
			peaks.lines[static_cast<std::size_t>(line)] = FeatureMapsRegistrationAlgorithm::peakAlongLine(offsets, features.similarities(poses));
		}
		result.recordings.push_back(peaks);

		// The global search from the far starts, as the benchmark runs it:
		// the sweep as rendered, the CT moved, a registration of its own.
		const std::clock_t cpuStarted = std::clock();
		for (std::size_t k = 0; k < r.moved.size(); ++k)
		{
			const US::RegistrationTest::PhantomMovedCt& moved = r.moved[k];
			// Every run starts from a fresh clone, so a pose left by one search cannot become the
			// start of the next.
			std::unique_ptr<US::UltrasoundSweep> sweep = r.unregistered->clone();
			// The corners and the first matrix are taken before compute(), which may move the
			// sweep; the error below is measured against them.
			const std::vector<Eigen::Vector3d> corners = US::RegistrationTest::phantomRegistrationCorners(*sweep);
			const Eigen::Matrix4d sweepStart = sweep->matrix(0);
			US::UltrasoundDISARegistrationAlgorithm global(*sweep, *moved.ct, nullptr);
			global.p_volumeModelPath.setValue((folder / "volume-Torch.yaml").string());
			global.p_ultrasoundModelPath.setValue((folder / "us-Torch.yaml").string());
			global.p_mode.setValue(US::UltrasoundDISARegistrationAlgorithm::GlobalRegistration);
			global.compute();
			FeaturesGlobalRun run;
			run.seed = r.seed;
			run.start = static_cast<int>(k);
			// A search without success does not fail the judging: the run is still recorded, and
			// the caller decides what it costs.
			run.found = global.status() == Algorithm::Success;
			const US::RegistrationTest::PhantomRegistrationError e =
				US::RegistrationTest::phantomRegistrationError(*sweep, sweepStart, *moved.ct, moved.truth, corners);
			run.mm = e.mean;
			run.degrees = e.degrees;
			result.globals.push_back(run);
		}
		// Sums processor time over the recordings, not elapsed time, so work spread over several
		// threads counts for each of them.
		result.globalCpuSeconds += static_cast<double>(std::clock() - cpuStarted) / CLOCKS_PER_SEC;
	}
	return true;
}

}    // namespace Talvoren::Tools::Models
