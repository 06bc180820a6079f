#include "tools/models/FeaturesModel.h"

#include "sdk/core/Pose.h"
#include "sdk/core/Resource.h"
#include "sdk/gl/ContextManager.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/reg/DescriptorsRegistrationAlgorithm.h"
#include "sdk/reg/FeatureMapsRegistrationAlgorithm.h"
#include "tools/phantom/FreehandRecording.h"
#include "tools/phantom/Phantom.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/registration/UltrasoundDISARegistrationAlgorithm.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>

// Judges a trained pair by the registration itself: the same sweep, CT,
// model loading, feature prediction, grids and similarity as the
// learned-feature benchmark, so that what a training keeps is what the
// benchmark's runs will find. Like FeaturesExamples.cpp, this file uses the
// platform's headers and no libtorch.

namespace Talvoren::Tools::Models {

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
	};
	std::vector<Recording> recordings;
};

FeaturesJudge::FeaturesJudge(const std::vector<std::uint64_t>& seeds, std::uint64_t pressedSeed, double press)
{
	if (!GL::ContextManager::get().makeCurrent())
		throw std::runtime_error("judging the networks needs an OpenGL context: " + GL::ContextManager::get().lastError());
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
		m_data->recordings.push_back(std::move(r));
	};
	for (std::uint64_t seed : seeds)
		add(seed, 0.0);
	if (press > 0.0)
		add(pressedSeed, press);
}

FeaturesJudge::~FeaturesJudge() = default;

const char* FeaturesJudge::lineName(int line)
{
	static const char* names[6] = {"lateral", "depth", "across", "turn_lateral", "turn_depth", "turn_across"};
	return line >= 0 && line < 6 ? names[line] : "";
}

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
		if (!disa.prepare() || !disa.registrationAlgorithm() || !disa.registrationAlgorithm()->registrationAlgorithm())
		{
			error = "the registration could not prepare the features of " + folder.string();
			return false;
		}
		FeatureMapsRegistrationAlgorithm& features = *disa.registrationAlgorithm()->registrationAlgorithm();
		const int count = features.numberOfParameters();
		if (r.press > 0.0)
		{
			if (!features.deformation() || count < 7)
			{
				error = "the registration offers no probe compression";
				return false;
			}
			std::vector<double> amplitudes;
			std::vector<Eigen::VectorXd> poses;
			for (int k = 0; k <= 24; ++k)
			{
				amplitudes.push_back(0.005 * k);
				Eigen::VectorXd x = Eigen::VectorXd::Zero(count);
				x[6] = 100.0 * amplitudes.back();
				poses.push_back(x);
			}
			result.press = r.press;
			result.pressedPeak = FeatureMapsRegistrationAlgorithm::peakAlongLine(amplitudes, features.similarities(poses));
			continue;
		}
		const Eigen::Matrix4d middle = r.sweep->matrix(r.sweep->size() / 2);
		std::vector<double> offsets;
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
			peaks.lines[static_cast<std::size_t>(line)] = FeatureMapsRegistrationAlgorithm::peakAlongLine(offsets, features.similarities(poses));
		}
		result.recordings.push_back(peaks);
	}
	return true;
}

}    // namespace Talvoren::Tools::Models
