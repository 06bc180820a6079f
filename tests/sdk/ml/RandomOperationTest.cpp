/*
 * Checks a wrapper that, with a set probability, draws new values for chosen settings of the
 * operation it holds and then lets that operation process the item. Counting stands in as the held
 * operation and records the offset in force at each call; RandomCounting supplies the draw and
 * records which element it was handed. Tests of probability, seeding and moving go through
 * process(), while the choice of element is tested by calling randomizeOperation() with a whole
 * item, so chance plays no part there. The rest checks how settings and state are shared between
 * wrapper and held operation.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/ml/DataItem.h"
#include "sdk/ml/OperationException.h"
#include "sdk/ml/ParamException.h"
#include "sdk/ml/RandomOperation.h"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

using namespace Talvoren;
using namespace Talvoren::ML;

namespace {

/// Counts the image sets it sees; "offset" is what the random wrapper draws.
class Counting : public Operation
{
public:
	Counting()
		: Operation("Counting", ProcessingPolicy::EverythingButLabels)
	{
	}
	// Notes the offset as it stands at the call, so offsets gains one entry per processed item.
	// Returning the same pointer lets a test see that the item's image set was not replaced.
	std::shared_ptr<SharedImageSet> processImages(std::shared_ptr<SharedImageSet> input) override
	{
		++processed;
		offsets.push_back(offset.value());
		return input;
	}
	bool configure(const Properties& properties) override
	{
		// Stands for an operation that rejects its settings: it returns before the base class
		// reads anything. Settings without a mode go on to the base.
		if (properties.paramText("mode") == std::optional<std::string>("refuse"))
			return false;
		return Operation::configure(properties);
	}
	using Operation::configure;
	bool doesNotModifyInput() const override { return true; }

	// Declared required so that the settings test can see the wrapper turn it optional. The start
	// value 0.0 is what the tests compare with when no draw has happened.
	AdvancedParameter<double> offset{"offset", 0.0, this, ParamRequirement::Required};
	AdvancedParameter<double> gain{"gain", 1.0, this, ParamRequirement::Optional};
	int processed = 0;
	std::vector<double> offsets;
};

/// Draws "offset" from [0, 10) and remembers the element the draw was told of.
class RandomCounting : public RandomOperation<Counting>
{
public:
	explicit RandomCounting(double p = 1.0)
		: RandomOperation<Counting>("RandomCounting", std::make_unique<Counting>(), p)
	{
		// The base already owns the Counting here, so its offset can be registered. Registering
		// makes the setting optional and keeps it out of the written configuration.
		setRandomizedParameters({&operation().offset});
	}
	using RandomOperation<Counting>::randomizeOperation;
	// This override would hide the base's overload that takes a DataItem, hence the using
	// declaration. That overload picks the element and then calls this one, with null when it
	// found none.
	void randomizeOperation(const DataElement* element) override
	{
		told.push_back(element);
		// Draws from the wrapper's own engine, so seedRandomEngine() makes the values repeatable.
		operation().offset = static_cast<double>(m_random.getUniformReal<float>(0.0f, 10.0f));
	}
	std::vector<const DataElement*> told;
};

std::shared_ptr<SharedImageSet> emptySet()
{
	return std::make_shared<SharedImageSet>();
}

DataItem imageItem()
{
	DataItem item;
	item.set("image", std::make_shared<DataElement>(emptySet()));
	return item;
}

}    // namespace

TEST(RandomOperation, ProcessesAnItemWhenTheDrawLiesBelowTheProbability)
{
	struct Case
	{
		double probability;
		// Bounds on the processed count, both inclusive. At 0.25 the mean is 2500 and the standard
		// deviation sqrt(10000 * 0.25 * 0.75), about 43, so 2300 to 2700 leaves more than four
		// deviations on each side.
		int lowest;
		int highest;
	};
	// 10,000 items: none at 0, all at 1, about a quarter at 0.25.
	for (const Case c : {Case{0.0, 0, 0}, Case{1.0, 10000, 10000}, Case{0.25, 2300, 2700}})
	{
		SCOPED_TRACE(c.probability);
		RandomCounting random(c.probability);
		// Seeding comes before the first item, so the count is the same on each run.
		random.seedRandomEngine(42);
		DataItem item = imageItem();
		const auto before = item.get("image")->images();
		for (int i = 0; i < 10000; ++i)
			random.process(item);
		EXPECT_GE(random.operation().processed, c.lowest);
		EXPECT_LE(random.operation().processed, c.highest);
		// One draw for each processed item and none for a skipped one.
		EXPECT_EQ(static_cast<int>(random.told.size()), random.operation().processed);
		EXPECT_EQ(item.get("image")->images(), before);
		// An item that loses the draw leaves the last drawn value as it was.
		if (c.probability == 0.0)
		{
			EXPECT_EQ(random.operation().offset.value(), 0.0);
		}
	}
}

TEST(RandomOperation, TheSameSeedDrawsTheSameValues)
{
	// Each run builds a new wrapper and operation, so only the seed can make two results differ.
	auto run = [](unsigned seed) {
		RandomCounting random(0.5);
		random.seedRandomEngine(seed);
		DataItem item = imageItem();
		for (int i = 0; i < 50; ++i)
			random.process(item);
		return random.operation().offsets;
	};
	const auto first = run(42);
	// About 25 of the 50 items are expected to be processed. The lower limit keeps the equality
	// below from passing on two empty lists.
	EXPECT_GT(first.size(), 10u);
	EXPECT_EQ(run(42), first);
	EXPECT_NE(run(43), first);
}

TEST(RandomOperation, ChoosesTheElementTheDrawDependsOn)
{
	struct Element
	{
		const char* name;
		bool target;
		bool image;
	};
	struct Case
	{
		const char* description;
		std::vector<Element> elements;
		// No value means that all fields may be chosen; a set limits the choice to the names in
		// it.
		std::optional<std::set<std::string>> active;
		const char* chosen;    // null: none, with the warning
	};
	const Case cases[] = {
		{"an image before other kinds", {{"boxes", false, false}, {"image", false, true}}, std::nullopt, "image"},
		{"targets are passed over", {{"label", true, true}, {"image", false, true}}, std::nullopt, "image"},
		{"another kind when no image is there", {{"label", true, true}, {"boxes", false, false}}, std::nullopt, "boxes"},
		{"only targets: the first", {{"label", true, true}, {"mask", true, true}}, std::nullopt, "label"},
		{"only among the active fields", {{"image", false, true}, {"second", false, true}}, std::set<std::string>{"second"}, "second"},
		{"an active target when nothing else is active", {{"image", false, true}, {"label", true, true}}, std::set<std::string>{"label"},
			"label"},
		{"no active element", {{"image", false, true}}, std::set<std::string>{"other"}, nullptr},
		{"an empty item", {}, std::nullopt, nullptr},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.description);
		DataItem item;
		for (const Element& e : c.elements)
		{
			auto element = e.image ? std::make_shared<DataElement>(emptySet(), e.target)
								   : std::make_shared<DataElement>(std::make_shared<BoundingBoxSet>(), e.target);
			item.set(e.name, element);
		}
		RandomCounting random;
		random.setActiveFields(c.active);
		// Created anew for each case, so a warning from an earlier case cannot be counted here.
		Log::CaptureSink log;
		const double before = random.operation().offset.value();
		random.randomizeOperation(item);
		ASSERT_EQ(random.told.size(), 1u);
		// Compares addresses: the draw must be told of the item's own element, not of a copy.
		EXPECT_EQ(random.told[0], c.chosen ? item.get(c.chosen).get() : nullptr);
		const bool warned = log.contains(Log::Warning, "Could not find a relevant data to randomize the random operation.");
		EXPECT_EQ(warned, c.chosen == nullptr);
		if (warned)
		{
			EXPECT_EQ(log.entries(Log::Warning, "ML.RandomCounting").size(), 1u);
		}
		// The value is drawn all the same.
		EXPECT_NE(random.operation().offset.value(), before);
	}
	// With errors on unexpected behaviour the missing element stops the draw.
	RandomCounting strict;
	// The flag also reaches the wrapped operation, which is checked after the throw.
	strict.setErrorOnUnexpectedBehaviour(true);
	EXPECT_THROW(strict.randomizeOperation(DataItem()), OperationException);
	EXPECT_TRUE(strict.operation().errorOnUnexpectedBehaviour());
}

TEST(RandomOperation, HandsEachOperationTheSettingsItKnows)
{
	RandomCounting random;
	EXPECT_FALSE(random.operation().offset.isRequired()) << "a randomised setting is optional";
	Properties settings;
	settings.setParamText("probability", "0.4");
	settings.setParamText("gain", "3");
	settings.setParamText("offset", "7");
	settings.setParamText("elsewhere", "1");
	// Clears the marks first, so that the unread list below depends on configure() alone.
	settings.clearReadMarks();
	EXPECT_TRUE(random.configure(settings));
	EXPECT_EQ(random.probability.value(), 0.4);
	EXPECT_EQ(random.operation().gain.value(), 3.0);
	// A randomised setting can still be given a value from outside, although it is left out when
	// the configuration is written.
	EXPECT_EQ(random.operation().offset.value(), 7.0);
	// The wrapped operation reads gain and offset, the wrapper reads probability, and only the key
	// neither knows stays unread.
	EXPECT_EQ(settings.unreadParamPaths(), std::vector<std::string>{"elsewhere"});

	// The wrapped operation's settings without the randomised one, then its own.
	const Properties written = random.configuration();
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"gain", "probability"}));

	// A refusal of the wrapped operation ends before the wrapper reads its own.
	Properties refused;
	refused.setParamText("mode", "refuse");
	refused.setParamText("probability", "0.9");
	EXPECT_FALSE(random.configure(refused));
	EXPECT_EQ(random.probability.value(), 0.4);

	for (const char* probability : {"1.5", "-0.1", "nan", "often"})
	{
		Properties bad;
		bad.setParamText("probability", probability);
		EXPECT_THROW(random.configure(bad), ParamException) << probability;
	}
	// None of the four failed attempts may leave a partly applied value, so the 0.4 from the first
	// configuration stands.
	EXPECT_EQ(random.probability.value(), 0.4);
}

TEST(RandomOperation, PassesItsStateOnAndMovesWithItsOperation)
{
	RandomCounting random;
	// Read before any setter is called, since the next line replaces the policy in both objects.
	EXPECT_EQ(random.processingPolicy(), ProcessingPolicy::EverythingButLabels) << "the wrapped operation's policy";
	random.setProcessingPolicy(ProcessingPolicy::OnlyLabels);
	random.setComputingDevice(ComputingDevice::GPUIfAvailable);
	random.setErrorOnUnexpectedBehaviour(true);
	EXPECT_EQ(random.operation().processingPolicy(), ProcessingPolicy::OnlyLabels);
	EXPECT_EQ(random.operation().computingDevice(), ComputingDevice::GPUIfAvailable);
	EXPECT_TRUE(random.operation().errorOnUnexpectedBehaviour());
	EXPECT_TRUE(random.doesNotModifyInput());

	// Active fields reach the wrapped operation with each processed item.
	random.setProcessingPolicy(ProcessingPolicy::Everything);
	random.setActiveFields(std::set<std::string>{"image"});
	DataItem item = imageItem();
	item.set("other", std::make_shared<DataElement>(emptySet()));
	random.process(item);
	EXPECT_EQ(random.operation().activeFields(), (std::optional<std::set<std::string>>(std::set<std::string>{"image"})));
	EXPECT_EQ(random.operation().processed, 1);

	// The wrapped operation changes hands here, so random must not be used afterwards.
	RandomCounting moved(std::move(random));
	EXPECT_EQ(moved.parameters().size(), 1u);
	// The parameter list holds pointers. After the move it must point at the new object's own
	// probability, not at the one in the moved-from wrapper.
	EXPECT_EQ(moved.parameters()[0], &moved.probability);
	EXPECT_EQ(moved.randomizedParameters().count(&moved.operation().offset), 1u);
	moved.process(item);
	// The count goes on from 1 to 2 because the same Counting came across with its state.
	EXPECT_EQ(moved.operation().processed, 2);

	// Without a wrapped operation there is nothing to apply.
	RandomOperation<Counting> none("None", nullptr);
	EXPECT_EQ(none.processingPolicy(), ProcessingPolicy::Everything);
	EXPECT_THROW(none.process(item), OperationException);
}
