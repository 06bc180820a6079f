/*
 * Checks how the plug-in's controller factory chooses a panel for an algorithm and which data
 * panels it offers. Small algorithm classes are bound to rows by type; create goes through the
 * rows, and the first one that accepts the object supplies the panel. Further tests use the
 * bindings that are really built and a data panel whose consent can be switched. Panels are Qt
 * widgets, so the tests that build algorithm panels first make sure that an application object
 * exists.
 */
#include "sdk/gui/DefaultAlgorithmController.h"
#include "sdk/gui/IoController.h"
#include "sdk/lib/DataController.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/IoAlgorithm.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "us/plugin/USAlgorithmControllerFactory.h"
#include "us/plugin/USAlgorithmFactory.h"

#include <QPushButton>

#include <algorithm>

#include <gtest/gtest.h>

#include <QWidget>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

// Offers the question that the conditional row of bindings() asks before it supplies a panel.
struct Base : Algorithm
{
	void compute() override {}
	virtual bool useDefaultAlgorithmController() const { return true; }
};
// Fits its own row and, being a Base, the base row as well, so the order of the rows decides which
// panel it gets.
struct Derived : Base
{
};
// Passes the cast to Base in the conditional row but answers no, which makes that row decline.
struct Refusing : Base
{
	bool useDefaultAlgorithmController() const override { return false; }
};
struct Reader : IoAlgorithm
{
	Reader() : IoAlgorithm(Load, SingleFile) {}
	void compute() override {}
};
// Not a Base, so neither bone segmentation row fits it; in the first test the ConvertToSweep row
// takes it.
struct Unlisted : Algorithm
{
	void compute() override {}
};

/// A panel of the plug-in's own kind: a widget that is a panel of its algorithm.
struct OwnPanel : QWidget, AlgorithmController
{
	explicit OwnPanel(Derived* algorithm) : AlgorithmController(algorithm) {}
};

/// Bindings shaped like the real ones: a derived class's row before its base's,
/// and a conditional row that passes on to the next.
USAlgorithmControllerFactory::Bindings bindings()
{
	using F = USAlgorithmControllerFactory;
	// The match depends on the bound type and not on the row's name, which is why the
	// ConvertToSweep row accepts an Unlisted. The true given to its defaultPanel comes back as
	// closesAfterCompute in the test below.
	return {
		{"ConvertToSweep", F::defaultPanel<Unlisted>(false, true)},
		{"FreehandUSFileIoAlgorithm", F::ioPanel<Reader>(false, false)},
		{"BoneSegmentationAlgorithm", F::own<Derived>([](Derived* a) { return new OwnPanel(a); })},
		{"BoneSegmentationBaseAlgorithm",
			[](Algorithm* algorithm) -> std::optional<std::unique_ptr<AlgorithmController>> {
				// The cast also gives null for an algorithm of another type. Returning nullopt
				// means "not mine" and lets the search go on, while a returned pointer ends it.
				auto* base = dynamic_cast<Base*>(algorithm);
				if (!base || !base->useDefaultAlgorithmController())
					return std::nullopt;
				return std::make_unique<DefaultAlgorithmController>(base, std::string(), false, false);
			}},
	};
}

TEST(ControllerFactory, PicksThePanelByTheFirstMatchingRow)
{
	Talvoren::Test::guiApplication();
	const USAlgorithmControllerFactory factory(bindings(), {});
	EXPECT_EQ(factory.name(), "US");
	EXPECT_EQ(factory.create(nullptr), nullptr);

	Derived derived;
	// Both the own row and the base row would accept this object; getting an OwnPanel proves that
	// the earlier one wins.
	auto own = factory.create(&derived);
	ASSERT_NE(dynamic_cast<OwnPanel*>(own.get()), nullptr);
	EXPECT_EQ(own->algorithm(), &derived);

	Base base;
	auto generic = factory.create(&base);
	auto* panel = dynamic_cast<DefaultAlgorithmController*>(generic.get());
	ASSERT_NE(panel, nullptr);
	EXPECT_FALSE(panel->liveUpdate());
	EXPECT_FALSE(panel->closesAfterCompute());
	EXPECT_EQ(panel->title(), "");

	Unlisted listed;
	auto oneShot = factory.create(&listed);
	ASSERT_NE(dynamic_cast<DefaultAlgorithmController*>(oneShot.get()), nullptr);
	EXPECT_TRUE(dynamic_cast<DefaultAlgorithmController*>(oneShot.get())->closesAfterCompute());

	Reader reader;
	EXPECT_NE(dynamic_cast<IoController*>(factory.create(&reader).get()), nullptr);

	// A row that declines passes the algorithm on; with no later row, no panel.
	Refusing refusing;
	EXPECT_EQ(factory.create(&refusing), nullptr);
}

// Uses the default constructors, so the real bindings apply. The importer gets its I/O panel,
// while the classes defined in this test fit no built row and get none.
TEST(ControllerFactory, BuiltAlgorithmsGetTheirPanelAndOthersNone)
{
	Talvoren::Test::guiApplication();
	const USAlgorithmControllerFactory built;
	const USAlgorithmFactory algorithms;
	auto importer = algorithms.instantiateAlgorithm("US.FreehandUSFileIo", DataList());
	ASSERT_NE(importer, nullptr);
	// Declared after the importer, so the panel is destroyed before the algorithm it was made for.
	auto panel = built.create(importer.get());
	auto* io = dynamic_cast<IoController*>(panel.get());
	ASSERT_NE(io, nullptr);
	EXPECT_FALSE(io->liveUpdate());
	EXPECT_FALSE(io->closesAfterCompute());
	EXPECT_EQ(io->computeButton()->text(), "Load");

	Derived derived;
	Reader reader;
	EXPECT_EQ(built.create(&derived), nullptr);
	EXPECT_EQ(built.create(&reader), nullptr);
	// Data panels that a factory known to the platform offers already (a
	// plug-in started by another test) are not registered twice.
	size_t offeredElsewhere = 0;
	for (const auto& [name, binder] : USAlgorithmControllerFactory::builtDataPanels())
		for (const AlgorithmControllerFactory* other : FactoryRegistry::get().getAlgorithmControllerFactories())
		{
			const auto names = other->dataControllerNames();
			if (std::find(names.begin(), names.end(), name) != names.end())
			{
				// The break counts a name once even if several factories offer it; otherwise the
				// subtraction below would take off too much.
				++offeredElsewhere;
				break;
			}
		}
	EXPECT_EQ(built.dataControllerNames().size(), USAlgorithmControllerFactory::builtDataPanels().size() - offeredElsewhere);
}

// With a null out, createCompatible only answers whether the data suits; with a target it also
// creates the panel.
struct SweepPanel : DataController
{
	using DataController::DataController;
	// Static because createCompatible is static and has no object to ask; the value therefore
	// outlives a test.
	static inline bool accepts = true;
	static bool createCompatible(const DataList& data, DataController** out)
	{
		if (!accepts)
			return false;
		if (out)
			*out = new SweepPanel(data);
		return true;
	}
};

TEST(ControllerFactory, DataPanelsCreateOnlyWhenAskedByTheirName)
{
	const USAlgorithmControllerFactory factory({}, {{"Ultrasound;Sweep Display", &USAlgorithmControllerFactory::bindDataPanel<SweepPanel>}});
	EXPECT_EQ(factory.dataControllerNames(), (std::vector<std::string>{"Ultrasound;Sweep Display"}));
	const DataList data;
	EXPECT_EQ(factory.compatibleDataControllers(data), (std::vector<std::string>{"Ultrasound;Sweep Display"}));
	// A panel is found by its full menu path or by the last part of it.
	for (const char* name : {"Sweep Display", "Ultrasound;Sweep Display"})
		EXPECT_NE(factory.createDataController(data, name), nullptr) << name;
	// The case of the letters counts, and an unknown name gives null.
	for (const char* name : {"sweep display", "Raw Data"})
		EXPECT_EQ(factory.createDataController(data, name), nullptr) << name;
	SweepPanel::accepts = false;
	EXPECT_TRUE(factory.compatibleDataControllers(data).empty());
	// Set back because the static flag would otherwise still refuse in whatever runs next.
	SweepPanel::accepts = true;
}

}    // namespace
