/*
 * Tests how algorithms and controllers are found by name or type through registered factories. The
 * registry is shared by the whole process and takes ownership of the factories, so each test notes
 * their raw pointers in a Registration object that removes them at the end. The second half does
 * the same for controllers that are built from data instead of from an algorithm.
 */
#include "sdk/lib/AlgorithmControllerFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

// The number makes each instantiation a distinct type, so a dynamic_cast can tell which
// registration produced an object.
template <int N>
class Numbered : public Algorithm
{
public:
	static bool createCompatible(const DataList& data, Algorithm** out)
	{
		// A null out asks only whether the data fits; otherwise the caller receives, and must
		// delete, the new object.
		if (out)
			*out = new Numbered<N>();
		return true;
	}
	void compute() override {}
};

// The front flag decides the place in the search order, and the using declaration lets tests
// register algorithms from outside the class.
class Factory : public AlgorithmFactory
{
public:
	Factory(std::string name, bool front) : AlgorithmFactory(std::move(name)), m_front(front) {}
	bool addAlgorithmFactoryToFront() const override { return m_front; }
	using AlgorithmFactory::registerAlgorithm;

private:
	bool m_front;
};

class Panel : public AlgorithmController
{
public:
	using AlgorithmController::AlgorithmController;
};

class Panels : public AlgorithmControllerFactory
{
public:
	Panels() : AlgorithmControllerFactory("Panels") {}
	std::unique_ptr<AlgorithmController> create(Algorithm* algorithm) const override
	{
		// A null algorithm also ends in the nullptr return, because dynamic_cast of null gives
		// null.
		if (dynamic_cast<Numbered<2>*>(algorithm))
			return std::make_unique<Panel>(algorithm);
		return nullptr;
	}
};

/// Removes what a test registered from the process-wide registry again.
struct Registration
{
	// These pointers do not own anything; they merely tell the registry which entries to remove.
	std::vector<const AlgorithmFactory*> factories;
	std::vector<const AlgorithmControllerFactory*> controllers;
	// As a destructor this also runs when a failed ASSERT leaves the test early.
	~Registration()
	{
		for (auto* f : factories)
			FactoryRegistry::get().removeAlgorithmFactory(f);
		for (auto* c : controllers)
			FactoryRegistry::get().removeAlgorithmControllerFactory(c);
	}
};

}    // namespace

TEST(FactoryRegistry, SearchesFactoriesInOrderWithFrontFactoriesFirst)
{
	auto& registry = FactoryRegistry::get();
	Registration registration;

	auto first = std::make_unique<Factory>("RegA", false);
	first->registerAlgorithm<Numbered<1>>("Shared", "A;Shared");
	first->registerAlgorithm<Numbered<2>>("OnlyA", "A;Only A");
	auto second = std::make_unique<Factory>("RegA", true);
	second->registerAlgorithm<Numbered<3>>("Shared", "B;Shared");
	// The addresses must be read before the moves below empty both unique_ptrs.
	registration.factories = {first.get(), second.get()};

	// Has to exist before the second registration, which is expected to warn that the id
	// RegA.Shared is already taken.
	Log::CaptureSink log;
	registry.registerFactories(std::move(first), std::make_unique<Panels>());
	// The Panels object was created inside the call, so its address is fetched from the end of the
	// list, where the newest factory sits.
	registration.controllers = {registry.getAlgorithmControllerFactories().back()};
	registry.registerFactories(std::move(second), nullptr);
	EXPECT_TRUE(log.contains(Log::Warning, "RegA.Shared"));

	// The front factory answers first, and lists first.
	auto shared = registry.instantiateAlgorithm("RegA.Shared", DataList());
	EXPECT_TRUE(dynamic_cast<Numbered<3>*>(shared.get()));
	// Collects display names, filtered by id prefix because the registry may hold factories from
	// elsewhere.
	std::vector<std::string> ids;
	for (const auto& d : registry.algorithmDescriptors())
		if (d.id.starts_with("RegA."))
			ids.push_back(d.name);
	EXPECT_EQ(ids, (std::vector<std::string>{"B;Shared", "A;Shared", "A;Only A"}));

	auto onlyA = registry.instantiateAlgorithm("RegA.OnlyA", DataList());
	ASSERT_TRUE(onlyA);
	// The registered text is split at the semicolon: "A;Only A" gives the name "Only A".
	EXPECT_EQ(onlyA->factoryInfo().name, "Only A");
	EXPECT_FALSE(registry.instantiateAlgorithm("RegA.Missing", DataList()));

	auto panel = registry.createAlgorithmController(onlyA.get());
	ASSERT_TRUE(panel);
	EXPECT_EQ(panel->algorithm(), onlyA.get());
	// Panels serves Numbered<2> alone, and this object is a Numbered<3>.
	EXPECT_FALSE(registry.createAlgorithmController(shared.get()));
	EXPECT_FALSE(registry.createAlgorithmController(nullptr));
}

namespace {

// Counts panels really built, which separates a mere compatibility query from a creation.
int g_displayPanels = 0;

class DisplayPanel : public DataController
{
public:
	using DataController::DataController;
	static bool createCompatible(const DataList& data, DataController** out)
	{
		if (data.empty())
			return false;
		if (out)
		{
			*out = new DisplayPanel(data);
			++g_displayPanels;
		}
		return true;
	}
};

class DataPanels : public AlgorithmControllerFactory
{
public:
	explicit DataPanels(const std::string& fullName) : AlgorithmControllerFactory("DataPanels") { registerDataController<DisplayPanel>(fullName); }
};

}    // namespace

TEST(AlgorithmControllerFactory, DataPanelsAnswerByFullOrShortNameAndAreNotRegisteredTwice)
{
	Registration registration;
	auto panels = std::make_unique<DataPanels>("Test;Sweep Display");
	// Moving the unique_ptr hands over ownership without moving the object, so this reference
	// stays good while the registry holds it.
	const DataPanels& factory = *panels;
	registration.controllers = {panels.get()};
	FactoryRegistry::get().registerFactories(nullptr, std::move(panels));

	SharedImageSet set;
	DataList data;
	data.add(&set);
	g_displayPanels = 0;
	EXPECT_EQ(factory.compatibleDataControllers(data), (std::vector<std::string>{"Test;Sweep Display"}));
	EXPECT_TRUE(factory.compatibleDataControllers(DataList()).empty());
	// Both queries above must have asked without building a panel.
	EXPECT_EQ(g_displayPanels, 0);

	struct Case
	{
		std::string requested;
		bool created;
	};
	// A request may give the whole name or the part after the semicolon, but its letter case must
	// match; the check for duplicates further down ignores case.
	for (const Case& c : std::vector<Case>{{"Test;Sweep Display", true}, {"Sweep Display", true}, {"sweep display", false}, {"Other", false}})
	{
		auto panel = factory.createDataController(data, c.requested);
		EXPECT_EQ(bool(panel), c.created) << c.requested;
	}
	EXPECT_EQ(g_displayPanels, 2);
	EXPECT_EQ(factory.dataControllerName(typeid(DisplayPanel)), "Test;Sweep Display");

	// Another factory offering the same short name, in other letters, registers nothing.
	DataPanels duplicate("Other;SWEEP display");
	EXPECT_TRUE(duplicate.dataControllerNames().empty());
	DataPanels distinct("Other;Raw Data");
	EXPECT_EQ(distinct.dataControllerNames(), (std::vector<std::string>{"Other;Raw Data"}));
}
