// The display library's data components become known to files and
// workspaces as soon as the library is loaded.
#include "sdk/display/DisplayOptions2d.h"
#include "sdk/display/DisplayOptions3d.h"
#include "sdk/lib/DataComponentFactory.h"

namespace Talvoren {

namespace {

struct DisplayComponentsRegistrar
{
	DisplayComponentsRegistrar()
	{
		auto& factory = DataComponentFactory::get();
		factory.registerComponent<DisplayOptions2d>();
		factory.registerComponent<DisplayOptions3d>();
	}
};

const DisplayComponentsRegistrar displayComponentsRegistrar;

}    // namespace

}    // namespace Talvoren
