// Motion models configured from property trees (a workspace, a user's
// settings file) must never crash, read or write outside their parameters, or
// hit undefined behaviour, whatever the tree holds: every registry model is
// configured from the tree and then used as the sweep motion algorithm uses it.
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/PropertiesIO.h"
#include "us/motion/MotionTrajectoryModel.h"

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
	return 0;
}
