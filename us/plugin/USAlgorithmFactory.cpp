#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"

#include <dlfcn.h>

#include <cstdint>

namespace Talvoren::US {

USAlgorithmFactory::USAlgorithmFactory() : USAlgorithmFactory(builtAlgorithms(), &USAlgorithmFactory::hasOpenCL) {}

USAlgorithmFactory::USAlgorithmFactory(const Bindings& bindings, const std::function<bool()>& openClAvailable) : AlgorithmFactory("US")
{
	setGuardedCompatibilityTests(true);
	std::optional<bool> openCl;
	for (const USAlgorithmRow& row : usAlgorithmTable())
	{
		auto binding = bindings.find(row.shortId);
		if (binding == bindings.end())
			continue;
		if (row.needsOpenCL)
		{
			if (!openCl)
				openCl = openClAvailable && openClAvailable();
			if (!*openCl)
				continue;
		}
		binding->second(*this, row);
	}

	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	DeformationFactory::get().registerDeformation<GlProbeDeformation>();
}

USAlgorithmFactory::~USAlgorithmFactory() = default;

bool USAlgorithmFactory::hasOpenCL()
{
	// The loader library is opened rather than linked so that machines
	// without any OpenCL installation still load the plug-in.
	static const bool available = [] {
		void* library = dlopen("libOpenCL.so.1", RTLD_NOW | RTLD_LOCAL);
		if (!library)
			return false;
		using GetPlatformIds = int32_t (*)(uint32_t, void*, uint32_t*);
		auto getPlatformIds = reinterpret_cast<GetPlatformIds>(dlsym(library, "clGetPlatformIDs"));
		uint32_t count = 0;
		const bool found = getPlatformIds && getPlatformIds(0, nullptr, &count) == 0 && count > 0;
		// Kept open: ICDs do not always survive being unloaded.
		return found;
	}();
	return available;
}

}    // namespace Talvoren::US
