/*
 * Drives AdvancedParameter through a small operation whose members register with it, so that one
 * configure() call reads the settings from a Properties set and configuration() writes them back.
 * The tests build on a set that holds just the required values and change it per case. Refusals
 * are checked twice, as a ParamException and as a log entry under the operation's domain, which is
 * why a capture sink is set up before the call. The last tests follow values and rules through
 * writing, copying and assignment.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/ml/AdvancedParameter.h"
#include "sdk/ml/Operation.h"
#include "sdk/ml/ParamException.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

using namespace Talvoren;
using namespace Talvoren::ML;

namespace {

/// An operation with a setting of each kind the learning operations use.
class SettingsProbe : public Operation
{
public:
	SettingsProbe()
		: Operation("SettingsProbe")
	{
	}

	// Declaration order matters here: the members register in this order, so ratio is
	// parameters()[0] and the written keys run ratio, size, range, axis, list. The check returns
	// an empty text to accept a value, or the reason that ends the error message.
	AdvancedParameter<double> ratio{"ratio", 0.5, this, ParamRequirement::Optional, "old_ratio",
		[](const double& v) { return v <= 1.0 ? std::string() : std::string("at most 1"); }};
	AdvancedParameter<Eigen::Vector2i> size{"size", Eigen::Vector2i(4, 4), this, ParamRequirement::Optional};
	AdvancedParameter<Eigen::Vector2d> range{"range", Eigen::Vector2d(0.0, 1.0), this};
	AdvancedParameter<Eigen::Vector3d> axis{"axis", Eigen::Vector3d(0.0, 0.0, 1.0), this, ParamRequirement::Optional};
	// The default equals the "1" that requiredSettings() supplies, so a test that needs to see a
	// change has to set another list.
	AdvancedParameter<std::vector<double>> list{"list", {1.0}, this, ParamRequirement::Required};
};

/// The required settings, so that a case adds only what it is about.
Properties requiredSettings()
{
	Properties p;
	p.setParamText("range", "0 1");
	p.setParamText("list", "1");
	return p;
}

}    // namespace

TEST(AdvancedParameter, ReadsRefusesAndExplainsEachSetting)
{
	struct Case
	{
		const char* name;
		// Applied on top of requiredSettings(), so a case can add, overwrite or remove keys.
		std::function<void(Properties&)> settings;
		std::string error;    // empty: accepted
		// Called for accepted cases only; refused ones leave it null.
		std::function<void(const SettingsProbe&)> check;
	};
	// A three-number setting also takes fewer: "2" fills all axes, and "1 2" takes z from the
	// default (0, 0, 1) and gives (1, 2, 1), while four numbers are a syntax error. "0 nan" does
	// parse, and is refused by the later check for finite numbers, hence its different message.
	const Case cases[] = {
		{"values of every kind",
			[](Properties& p) {
				p.setParamText("ratio", "0.75");
				p.setParamText("size", "16 8");
				p.setParamText("range", "-30 30");
				p.setParamText("list", "0 45 90");
			},
			"",
			[](const SettingsProbe& o) {
				EXPECT_EQ(o.ratio.value(), 0.75);
				EXPECT_EQ(o.size.value(), Eigen::Vector2i(16, 8));
				EXPECT_EQ(o.range.value(), Eigen::Vector2d(-30.0, 30.0));
				EXPECT_EQ(o.list.value(), (std::vector<double>{0.0, 45.0, 90.0}));
			}},
		{"absent optional values keep theirs", [](Properties&) {}, "",
			[](const SettingsProbe& o) {
				// Neither key is in the required settings, so both values are still those given at
				// construction.
				EXPECT_EQ(o.ratio.value(), 0.5);
				EXPECT_EQ(o.axis.value(), Eigen::Vector3d(0.0, 0.0, 1.0));
			}},
		{"axis from one number", [](Properties& p) { p.setParamText("axis", "2"); }, "",
			[](const SettingsProbe& o) { EXPECT_EQ(o.axis.value(), Eigen::Vector3d(2.0, 2.0, 2.0)); }},
		{"axis from two numbers, z from the default", [](Properties& p) { p.setParamText("axis", "1 2"); }, "",
			[](const SettingsProbe& o) { EXPECT_EQ(o.axis.value(), Eigen::Vector3d(1.0, 2.0, 1.0)); }},
		{"axis from three numbers", [](Properties& p) { p.setParamText("axis", "1 2 3"); }, "",
			[](const SettingsProbe& o) { EXPECT_EQ(o.axis.value(), Eigen::Vector3d(1.0, 2.0, 3.0)); }},
		{"axis from four numbers", [](Properties& p) { p.setParamText("axis", "1 2 3 4"); },
			"Parameter 'axis' could not be parsed, please check the syntax", nullptr},
		{"an unparsable optional value", [](Properties& p) { p.setParamText("size", "16 x"); },
			"Parameter 'size' could not be parsed, please check the syntax", nullptr},
		{"a missing required value", [](Properties& p) { p.removeParam("list"); }, "Missing required configure parameter 'list'", nullptr},
		{"a value out of range", [](Properties& p) { p.setParamText("ratio", "2"); }, "Parameter 'ratio' cannot take the value '2': at most 1",
			nullptr},
		{"a value that is not finite", [](Properties& p) { p.setParamText("list", "0 nan"); },
			"Parameter 'list' cannot take the value '0 nan': the values must be finite numbers", nullptr},
		{"a deprecated key, before the key itself",
			[](Properties& p) {
				p.setParamText("ratio", "0.9");
				p.setParamText("old_ratio", "0.25");
			},
			"", [](const SettingsProbe& o) { EXPECT_EQ(o.ratio.value(), 0.25); }},
		{"an unreadable deprecated key gives way to the key", [](Properties& p) {
			 // A text that is no number is an error under the current key but not under the
			 // deprecated one: it is passed over, 0.9 is read, and the loop below still expects no
			 // logged error.
			 p.setParamText("ratio", "0.9");
			 p.setParamText("old_ratio", "much");
		 },
			"", [](const SettingsProbe& o) { EXPECT_EQ(o.ratio.value(), 0.9); }},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A new probe per case keeps values and requirements of one case out of the next.
		SettingsProbe probe;
		Properties settings = requiredSettings();
		c.settings(settings);
		Log::CaptureSink log;
		if (c.error.empty())
		{
			EXPECT_NO_THROW(probe.configure(settings));
			EXPECT_EQ(log.count(Log::Error), 0u);
			if (c.check)
				c.check(probe);
			continue;
		}
		try
		{
			probe.configure(settings);
			ADD_FAILURE() << "accepted";
		}
		catch (const ParamException& e)
		{
			EXPECT_EQ(e.what(), c.error);
		}
		// Logged first, under the owner's domain; the refused value is not taken.
		const auto errors = log.entries(Log::Error, "ML.SettingsProbe");
		ASSERT_EQ(errors.size(), 1u);
		EXPECT_EQ(errors[0].message, c.error);
		// 0.5 is the default. Where the case sets ratio to 2, this shows that the check runs
		// before the value is stored; the other refused cases leave ratio alone.
		EXPECT_EQ(probe.ratio.value(), 0.5);
	}
}

TEST(AdvancedParameter, OnlyTheExactTextFalseMakesASettingOptional)
{
	struct Case
	{
		const char* attribute;
		bool optionalAfter;
	};
	for (const Case c : {Case{"false", true}, Case{"False", false}, Case{"0", false}, Case{"true", false}, Case{"", false}})
	{
		SCOPED_TRACE(c.attribute);
		SettingsProbe probe;
		Properties marked = requiredSettings();
		// The attribute sits on the key "list" itself, next to its value, and is taken over while
		// configure() reads that key.
		marked.setParamAttributes("list", Properties::Attributes{{"required", c.attribute}});
		probe.configure(marked);
		EXPECT_EQ(probe.list.isRequired(), !c.optionalAfter);

		// The state stays for later settings without the value.
		Properties withoutList = requiredSettings();
		withoutList.removeParam("list");
		if (c.optionalAfter)
			EXPECT_NO_THROW(probe.configure(withoutList));
		else
			EXPECT_THROW(probe.configure(withoutList), ParamException);
		// This holds on both paths: the first configure() stored {1.0}, and neither an absent
		// optional value nor a refused set changes it.
		EXPECT_EQ(probe.list.value(), std::vector<double>{1.0});
	}
	// And a later "required" attribute of any other text makes it required again.
	SettingsProbe probe;
	// Starting from optional means that the requirement seen at the end can only come from the
	// attribute.
	probe.list.setRequirement(ParamRequirement::Optional);
	Properties marked = requiredSettings();
	marked.setParamAttributes("list", Properties::Attributes{{"required", "yes"}});
	probe.configure(marked);
	EXPECT_TRUE(probe.list.isRequired());
}

TEST(AdvancedParameter, DeprecatedKeysWarnUnderTheOwnersDomainOrTheirOwn)
{
	Properties settings = requiredSettings();
	settings.setParamText("old_ratio", "0.25");
	const std::string warning = "Using deprecated parameter 'old_ratio'. Please use: 'ratio' instead.";
	{
		// This sink lives in a block of its own, so the one below starts without this warning.
		Log::CaptureSink log;
		SettingsProbe probe;
		probe.configure(settings);
		const auto warnings = log.entries(Log::Warning, "ML.SettingsProbe");
		ASSERT_EQ(warnings.size(), 1u);
		EXPECT_EQ(warnings[0].message, warning);
	}
	// Without an owner: its own category, and errors are raised without a log line.
	Log::CaptureSink log;
	AdvancedParameter<double> alone("ratio", 0.5, nullptr, ParamRequirement::Optional, "old_ratio");
	// The set also holds range and list; a parameter on its own reads just its own keys and
	// ignores the others.
	alone.configure(&settings);
	EXPECT_EQ(alone.value(), 0.25);
	ASSERT_EQ(log.entries(Log::Warning, "ML.AdvancedParameter").size(), 1u);
	Properties unreadable;
	unreadable.setParamText("ratio", "half");
	EXPECT_THROW(alone.configure(&unreadable), ParamException);
	EXPECT_EQ(log.count(Log::Error), 0u);
	// A null set does nothing.
	EXPECT_NO_THROW(alone.configure(nullptr));
}

TEST(AdvancedParameter, ConfigurationWritesValueDefaultKindAndAttributes)
{
	SettingsProbe probe;
	probe.ratio = 0.8;
	// The type is set for ratio only, so that list can show the value written otherwise, 0.
	probe.ratio.setParamType(3);
	probe.ratio.setAttribute("label", "Ratio");
	probe.list = std::vector<double>{10.0, 20.0};
	const Properties written = probe.configuration();
	EXPECT_EQ(written.paramKeys(), (std::vector<std::string>{"ratio", "size", "range", "axis", "list"}));
	EXPECT_EQ(written.paramText("ratio"), "0.8");
	// The default stays the one from construction, although the value is now 0.8; the same goes
	// for list, with "10 20" beside "1".
	EXPECT_EQ(written.paramDefaultText("ratio"), "0.5");
	EXPECT_EQ(written.paramType("ratio"), 3);
	EXPECT_EQ(written.paramAttribute("ratio", "label"), "Ratio");
	EXPECT_EQ(written.paramText("list"), "10 20");
	EXPECT_EQ(written.paramDefaultText("list"), "1");
	EXPECT_EQ(written.paramType("list"), 0);
	EXPECT_EQ(written.paramText("axis"), "0 0 1");

	// What it writes configures another probe to the same values.
	SettingsProbe other;
	// The written set has all five keys, among them the required ones, so it can configure a probe
	// without requiredSettings().
	other.configure(written);
	EXPECT_EQ(other.ratio.value(), 0.8);
	EXPECT_EQ(other.list.value(), (std::vector<double>{10.0, 20.0}));
}

TEST(AdvancedParameter, CopiesBelongToTheCopiedOperationAndKeepTheirRules)
{
	SettingsProbe probe;
	probe.list.setRequirement(ParamRequirement::Optional);
	probe.ratio = 0.3;
	// The parameters hold a pointer to their owner, and the operation holds pointers to its
	// parameters. A copy has to get both anew, or it would point into the probe it was copied
	// from.
	SettingsProbe copy(probe);
	ASSERT_EQ(copy.parameters().size(), 5u);
	EXPECT_EQ(copy.parameters()[0], &copy.ratio);
	EXPECT_EQ(copy.ratio.owner(), &copy);
	EXPECT_EQ(copy.ratio.value(), 0.3);
	// The constructor makes list required, so optional here proves that the state changed at run
	// time was copied and not set up afresh.
	EXPECT_FALSE(copy.list.isRequired());
	Properties tooLarge;
	tooLarge.setParamText("ratio", "3");
	EXPECT_THROW(copy.configure(tooLarge), ParamException);
	EXPECT_EQ(copy.ratio.deprecatedNames(), std::vector<std::string>{"old_ratio"});

	// Assignment takes value and rules over and tells its listeners.
	SettingsProbe target;
	int changes = 0;
	// The listener is connected before the assignment and counts calls, so a missing notification
	// and a doubled one both fail.
	target.ratio.changed.connect([&] { ++changes; });
	target.ratio = probe.ratio;
	EXPECT_EQ(target.ratio.value(), 0.3);
	EXPECT_EQ(changes, 1);
	// The target's list was required until now; assigning a parameter, unlike assigning a plain
	// value, brings its requirement along.
	target.list = probe.list;
	EXPECT_FALSE(target.list.isRequired());
}
