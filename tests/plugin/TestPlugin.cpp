// A small plug-in for the tests of plug-in loading and of the host: it
// offers one honest algorithm, a generator of test data, an importer, a
// long computation that can be interrupted, and two that fail.
#include "sdk/lib/AlgorithmFactory.h"
#include "sdk/lib/PluginExport.h"
#include "sdk/lib/TalvorenLibPlugin.h"
#include "tests/plugin/FailingAlgorithm.h"
#include "tests/plugin/ImportAlgorithm.h"
#include "tests/plugin/RampAlgorithm.h"
#include "tests/plugin/ThresholdAlgorithm.h"
#include "tests/plugin/ThrowingAlgorithm.h"
#include "tests/plugin/WaitAlgorithm.h"

namespace Talvoren::Test {

class TestAlgorithmFactory : public AlgorithmFactory
{
public:
	TestAlgorithmFactory() : AlgorithmFactory("Test")
	{
		registerAlgorithm<ThresholdAlgorithm>("Threshold", "Test;Threshold", Featured);
		registerAlgorithm<RampAlgorithm>("Ramp", "Test;Generate;Ramp");
		registerAlgorithm<FailingAlgorithm>("Fail", "Test;Advanced;Always Fail");
		registerAlgorithm<ThrowingAlgorithm>("Throw", "Test;Advanced;Throw on Creation", Hidden);
		registerAlgorithm<ImportAlgorithm>("Import", "IO;Test;Import");
		registerAlgorithm<WaitAlgorithm>("Wait", "Test;Advanced;Wait");
	}
};

class TestPlugin : public TalvorenLibPlugin
{
public:
	static const char* id() { return "Talvoren.Test"; }
	std::string author() const override { return "Talvoren"; }
	std::string description() const override { return "Test algorithms for the host and the plug-in loader"; }

protected:
	Status init() override
	{
		registerFactories(std::make_unique<TestAlgorithmFactory>(), nullptr);
		return Success;
	}
};

}    // namespace Talvoren::Test

TALVOREN_EXPORT_PLUGIN(Talvoren::Test::TestPlugin)
