// Motion models configured from property trees (a workspace, a user's
// settings file) must never crash, read or write outside their parameters, or
// hit undefined behaviour, whatever the tree holds: every registry model is
// configured from the tree and then used as the sweep motion algorithm uses
// it, and the sweep motion algorithm itself is configured from the tree and run.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "sdk/core/Pose.h"
#include "sdk/lib/GatingMetadata.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"
#include "us/motion/MotionTrajectoryModel.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/UltrasoundSweep.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

using namespace Talvoren;
using namespace Talvoren::US;

[[noreturn]] void failure(const char* what, const std::string& model, int frames)
{
	std::fprintf(stderr, "fuzz check failed: %s (%s, %d frames)\n", what, model.c_str(), frames);
	std::abort();
}

/// A small tracked sweep, gated on request, whose tracking moves or stands still.
std::unique_ptr<UltrasoundSweep> smallSweep(int frames, bool gated, bool still)
{
	auto sweep = std::make_unique<UltrasoundSweep>();
	auto tracking = std::make_unique<TrackingSequence>("probe");
	std::vector<double> phases;
	for (int i = 0; i < frames; ++i)
	{
		ImageDescriptor desc(5121, 4, 3, 1, 1);
		sweep->add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(std::make_shared<TypedImage<std::uint8_t>>(desc))));
		tracking->add(Pose::eulerToMat(std::vector<double>{0.0, 0.0, still ? 0.0 : 0.5 * i, still ? 0.0 : 2.0 * i, 0.0, 0.0}));
		phases.push_back(0.13 * i);
	}
	if (gated)
		sweep->components().add(std::make_unique<GatingMetadata>(phases));
	sweep->addTracking(std::move(tracking));
	return sweep;
}

/// The sweep motion algorithm configured from the tree (a workspace's block).
void sweepMotion(const Properties& tree, int frames, std::uint8_t flags)
{
	auto sweep = smallSweep(frames, flags & 1, flags & 2);
	SweepMotion motion(*sweep);
	motion.setErrorParameter(flags >> 2);
	motion.configure(&tree);
	std::vector<Eigen::Matrix4d> before;
	for (int i = 0; i < sweep->size(); ++i)
		before.push_back(sweep->matrix(i));
	motion.compute();
	// Settings the algorithm cannot use ("replace" outside 0 ... 1, parameters
	// beyond the limit, a motion whose poses are not finite) are refused: that
	// refusal says why and leaves every frame where it stood. Anything else
	// that is not a success, a silent refusal or a moved frame is a fault.
	if (motion.status() == Algorithm::InvalidInput)
	{
		if (motion.statusMeaning() == Algorithm::statusText(Algorithm::InvalidInput))
			failure("compute refused the settings without saying why", "SweepMotion", frames);
		for (int i = 0; i < sweep->size(); ++i)
			if (sweep->matrix(i) != before[static_cast<size_t>(i)])
				failure("a refused compute moved a frame", "SweepMotion", frames);
		return;
	}
	if (motion.status() != Algorithm::Success)
		failure("compute did not succeed", "SweepMotion", frames);
	if (motion.hasError() && motion.error().size() != static_cast<size_t>(frames))
		failure("the errors are not one per frame", "SweepMotion", frames);
	std::vector<double> parameters;
	motion.parameters(parameters);
	parameters.push_back(1.0);
	motion.setParameters(parameters);
	Properties written;
	motion.configuration(&written);
	motion.configure(&written);
	motion.compute();
}

}    // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size)
{
	static const bool quiet = [] {
		Log::setConsoleLevel(100);
		return true;
	}();
	(void)quiet;
	if (size < 1)
		return 0;
	// The first byte picks the frame count (0 to 50), the rest is the tree.
	const int frames = data[0] % 51;
	auto tree = PropertiesIO::readText(std::string_view(reinterpret_cast<const char*>(data + 1), size - 1));
	if (!tree)
		return 0;

	for (const auto& [name, factory] : MotionTrajectoryModel::supportedModels())
	{
		auto model = factory(frames);
		model->configure(tree.get());
		// Configured sub-blocks named like the model count too.
		for (const Properties* block : tree->subPropertiesList(name))
			model->configure(block);

		const auto poses = model->defineMotion();
		if (!poses.empty() && poses.size() != static_cast<size_t>(frames))
			failure("defineMotion gave another number of poses than frames", name, frames);
		const auto parameters = model->parameters();
		if (static_cast<size_t>(model->numberOfParameters()) != parameters.size())
			failure("numberOfParameters differs from the parameters' length", name, frames);
		model->setParameters(parameters);
		std::vector<double> more = parameters;
		more.insert(more.end(), {0.5, -1.0, 2.0, 1e300, -0.0, 7.0, 3.0});
		model->setParameters(more);
		(void)model->defineMotion();
		(void)model->fitMatrices(std::vector<Eigen::Matrix4d>(static_cast<size_t>(frames), Eigen::Matrix4d::Identity()));
		(void)model->defineMotion();

		Properties written;
		model->configuration(&written);
		auto again = factory(frames);
		again->configure(&written);
		(void)again->defineMotion();
	}
	// A sweep of up to 12 frames keeps each run short.
	sweepMotion(*tree, frames % 13, data[0]);
	return 0;
}
