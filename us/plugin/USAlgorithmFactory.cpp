#include "us/plugin/USAlgorithmFactory.h"

#include "sdk/cl/ClEnvironment.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/DeformationFactory.h"
#include "sdk/lib/TalvorenFile.h"
#include "us/deformation/GlProbeDeformation.h"
#include "us/display/FrameGrabbingConfigComponent.h"
#include "us/sweep/SweepTalvorenFilePlugin.h"

namespace Talvoren::US {

USAlgorithmFactory::USAlgorithmFactory() : USAlgorithmFactory(builtAlgorithms(), &ClEnvironment::hasOpenCL) {}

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

	DataComponentFactory::get().registerComponent<FrameGrabbingConfigComponent>();
	// Presets files of older versions stored the component under its former id.
	DataComponentFactory::get().registerAlias("UltrasoundFrameGrabbingConfigComponent", "FrameGrabbingConfigComponent");
	TalvorenFile::addPlugin(std::make_unique<SweepTalvorenFilePlugin>());
	DeformationFactory::get().registerDeformation<GlProbeDeformation>();
}

USAlgorithmFactory::~USAlgorithmFactory() = default;

}    // namespace Talvoren::US
