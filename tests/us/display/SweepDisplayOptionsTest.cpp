/*
 * Tests the display switches stored with a sweep: where their first values come from, how they are
 * copied and merged, and which signals a change sends. The first two tests build options from a
 * sweep's older properties and from the plugin setting. The next two assign options to each other
 * and put them into a component list, counting signals with SignalCounter while expectFlags
 * compares the switches. The last test writes a configuration and reads it back into a component
 * made by the factory.
 */
#include "us/display/SweepDisplayOptions.h"

#include "sdk/lib/DataComponentFactory.h"
#include "tests/us/plugin/PluginTestSupport.h"
#include "tests/us/sweep/SweepTestSupport.h"
#include "us/display/SweepDisplayComponents.h"
#include "us/settings/USPluginSettings.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

using SweepDisplayOptionsTest = Talvoren::Test::SettingsFolderTest;

// The four boolean switches in the order used by the brace lists below; the render mode is not
// among them and is checked separately.
struct Flags
{
	bool linkMPR, showInMPR, showIn3d, rulerVisible;
};

void expectFlags(const SweepDisplayOptions& o, const Flags& f)
{
	EXPECT_EQ(o.linkMPR.value(), f.linkMPR);
	EXPECT_EQ(o.showInMPR.value(), f.showInMPR);
	EXPECT_EQ(o.showIn3d.value(), f.showIn3d);
	EXPECT_EQ(o.rulerVisible.value(), f.rulerVisible);
}

/// Counts the change signals of all five parameters.
struct SignalCounter
{
	// The connected lambdas keep this counter's address, so it must stay in place for as long as
	// the options can signal. Three parameters changing in one assignment count as three.
	explicit SignalCounter(SweepDisplayOptions& o)
	{
		for (ParameterBase* p : o.parameters())
			p->changed.connect([this] { ++count; });
	}
	int count = 0;
};

TEST_F(SweepDisplayOptionsTest, OlderFlagsOfTheSweepAreTakenOverWhenMadeFromIt)
{
	struct Case
	{
		const char* name;
		std::vector<std::pair<std::string, bool>> properties;
		Flags expected;
	};
	// With no properties, linking is off and the rest is on. hide3D works inverted and on two
	// switches: true turns off both showInMPR and showIn3d, while false gives the same result as
	// no property.
	const Case cases[] = {
	    {"nothing", {}, {false, true, true, true}},
	    {"hide3D true", {{"hide3D", true}}, {false, false, false, true}},
	    {"hide3D false", {{"hide3D", false}}, {false, true, true, true}},
	    {"link and ruler", {{"linkMPR", true}, {"rulerVisible", false}}, {true, true, true, false}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		auto sweep = US::Test::makeSweep(2);
		for (const auto& [key, value] : c.properties)
			sweep->properties().setParam(key, value);
		const SweepDisplayOptions options(*sweep);
		expectFlags(options, c.expected);
		EXPECT_EQ(options.renderMode3d.value(), SweepDisplayOptions::RenderMode3d::Simple);
	}
}

TEST_F(SweepDisplayOptionsTest, OnlyANewComponentTakesTheRenderModeFromThePluginSetting)
{
	{
		// The inner block ends this object before any options are built, so the value has to reach
		// them through the stored setting.
		USPluginSettings settings;
		settings.sweep3dRenderMode = Sweep3dRenderMode::TransferFunction;
	}
	const SweepDisplayOptions fresh;
	EXPECT_EQ(fresh.renderMode3d.value(), SweepDisplayOptions::RenderMode3d::Fancy);
	auto sweep = US::Test::makeSweep(1);
	EXPECT_EQ(SweepDisplayOptions(*sweep).renderMode3d.value(), SweepDisplayOptions::RenderMode3d::Fancy);

	SweepDisplayOptions simple;
	simple.renderMode3d = SweepDisplayOptions::RenderMode3d::Simple;
	// The setting still says TransferFunction here, so a copy that read it again would come out
	// Fancy instead of Simple.
	const SweepDisplayOptions copy(simple);
	EXPECT_EQ(copy.renderMode3d.value(), SweepDisplayOptions::RenderMode3d::Simple);
	EXPECT_TRUE(copy == simple);
	const auto cloned = simple.clone();
	EXPECT_TRUE(cloned->equals(simple));
	EXPECT_EQ(cloned->id(), "SweepDisplayOptions");

	// Reading the setting must not write it back changed.
	USPluginSettings after;
	EXPECT_EQ(after.sweep3dRenderMode.value(), Sweep3dRenderMode::TransferFunction);
}

TEST_F(SweepDisplayOptionsTest, AssignmentSignalsOnlyTheParametersThatChange)
{
	SweepDisplayOptions target;
	SignalCounter counter(target);
	int anyChanged = 0;
	target.parameterChanged.connect([&](ParameterBase*) { ++anyChanged; });

	SweepDisplayOptions source;
	// Both objects are freshly made and hold equal values, so this assignment must stay silent.
	target = source;
	EXPECT_EQ(counter.count, 0) << "equal values signal nothing";
	EXPECT_TRUE(target.equals(source));

	source.rulerVisible = false;
	EXPECT_FALSE(target == source);
	EXPECT_TRUE(target.assign(source));
	EXPECT_EQ(counter.count, 1);
	EXPECT_EQ(anyChanged, 1);
	EXPECT_TRUE(target == source);

	// A value outside the enumeration is kept as it is.
	source.renderMode3d = static_cast<SweepDisplayOptions::RenderMode3d>(7);
	// The rulers already agree, so the render mode alone differs and the count goes from 1 to 2.
	target = source;
	EXPECT_EQ(static_cast<int>(target.renderMode3d.value()), 7);
	EXPECT_EQ(counter.count, 2);
}

TEST_F(SweepDisplayOptionsTest, GetOrCreateMakesItFromTheSweepOnceAndAddMergesIntoIt)
{
	auto sweep = US::Test::makeSweep(2);
	// Must be set before getOrCreate, which reads the older property at the moment it makes the
	// component.
	sweep->properties().setParam("hide3D", true);
	int listChanges = 0;
	sweep->components().changed.connect([&] { ++listChanges; });
	const size_t before = sweep->components().size();

	auto& made = sweep->components().getOrCreate<SweepDisplayOptions>();
	expectFlags(made, {false, false, false, true});
	EXPECT_EQ(made.owner(), sweep.get());
	EXPECT_EQ(listChanges, 1);
	EXPECT_EQ(&sweep->components().getOrCreate<SweepDisplayOptions>(), &made);
	EXPECT_EQ(sweep->components().size(), before + 1);

	auto second = std::make_unique<SweepDisplayOptions>();
	second->linkMPR = true;
	SignalCounter counter(made);
	// The list keeps its existing component, takes over the new one's values and returns the kept
	// one. The switches go from false, false, false, true to all true, which makes three signals,
	// and the list itself reports no change.
	auto* kept = sweep->components().add(std::move(second));
	EXPECT_EQ(kept, &made);
	EXPECT_EQ(sweep->components().size(), before + 1);
	EXPECT_EQ(sweep->components().getAll<SweepDisplayOptions>().size(), 1u);
	expectFlags(made, {true, true, true, true});
	EXPECT_EQ(counter.count, 3) << "linkMPR, showInMPR and showIn3d changed";
	EXPECT_EQ(listChanges, 1);

	// A list without a sweep as owner makes the default component.
	DataComponentList loose;
	EXPECT_TRUE(loose.getOrCreate<SweepDisplayOptions>().showIn3d.value());
}

TEST_F(SweepDisplayOptionsTest, ConfigurationHasExactlyTheFiveKeysAndTheFactoryMakesItById)
{
	SweepDisplayOptions options;
	Properties written;
	options.configuration(&written);
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"linkMPR", "showInMPR", "showIn3d", "renderMode3d", "rulerVisible"}));

	SignalCounter counter(options);
	Properties empty;
	// Keys absent from the properties leave their parameters as they are, so an empty set signals
	// nothing.
	options.configure(&empty);
	EXPECT_EQ(counter.count, 0);

	options.showInMPR = false;
	options.renderMode3d = SweepDisplayOptions::RenderMode3d::MaskZeroPixels;
	Properties changed;
	options.configuration(&changed);
	// The mode is stored as its integer value; the default of -1 would show up if the key had not
	// been written.
	EXPECT_EQ(changed.param<int>("renderMode3d", -1), 1);

	// Registration comes first because create looks the component up by its id.
	registerSweepDisplayComponents(DataComponentFactory::get());
	auto made = DataComponentFactory::get().create("SweepDisplayOptions");
	ASSERT_NE(made, nullptr);
	made->configure(&changed);
	EXPECT_TRUE(made->equals(options));
}

}    // namespace
