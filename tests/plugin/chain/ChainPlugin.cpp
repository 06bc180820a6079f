// One source for several small plug-ins that differ in id, dependency and
// whether their start-up fails, for the tests of the loader's ordering. The
// build gives CHAIN_ID, and optionally CHAIN_DEPENDENCY and CHAIN_INIT_THROWS.
#include "sdk/core/Log.h"
#include "sdk/lib/PluginExport.h"

#include <stdexcept>

namespace {

class ChainPlugin : public Talvoren::PluginBase
{
public:
	static const char* id() { return CHAIN_ID; }
	std::string author() const override { return "Talvoren"; }
	std::string description() const override { return "A link of a chain of test plug-ins"; }
	std::vector<std::string> dependencies() const override
	{
#ifdef CHAIN_DEPENDENCY
		return {CHAIN_DEPENDENCY};
#else
		return {};
#endif
	}

protected:
	Status init() override
	{
#ifdef CHAIN_INIT_THROWS
		throw std::runtime_error("the chain link " CHAIN_ID " refuses to start");
#endif
		Talvoren::Log::log(Talvoren::Log::Info, "ChainPlugin", "init " CHAIN_ID);
		return Success;
	}
};

}    // namespace

TALVOREN_EXPORT_PLUGIN(ChainPlugin)
