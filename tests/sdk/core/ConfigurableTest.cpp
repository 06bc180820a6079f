/*
 * Checks how settings travel between typed parameters and the text tree of Properties. Parameters
 * register with the Configurable passed to them as `this`; configuration writes them to a tree and
 * configure reads them back. The tests compare the values after such a trip and count the change
 * signals on the way. Later tests follow values that cannot be taken: through the log, through the
 * collector of the current thread, and through the read marks the tree keeps for settings read by
 * hand. Sinks and collectors have to exist before the call they observe.
 */
#include "sdk/core/Configurable.h"
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Path.h"
#include "sdk/core/ReadProblemReason.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/core/SubProperty.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

using namespace Talvoren;

namespace {

// The fixed underlying type lets a variable hold integers that no enumerator names, which the test
// with 17 relies on.
enum class RenderMode : int
{
	Simple = 0,
	MaskZeroPixels = 1,
	Fancy = 2
};

// Covers the kinds of value a parameter can hold. Tests depend on there being eight parameters and
// on their declaration order, which is the order of the written keys.
struct Settings : Configurable
{
	Parameter<RenderMode> mode{"mode", RenderMode::Simple, this};
	Parameter<int> skip{"skip", 0, this};
	Parameter<bool> flip{"flip", true, this};
	Parameter<Eigen::Vector4d> color{"Color", Eigen::Vector4d::Zero(), this};
	Parameter<Eigen::Matrix4d> matrix{"matrix", Eigen::Matrix4d::Identity(), this};
	Parameter<std::string> path{"path", "", this};
	Parameter<std::optional<double>> limit{"limit", std::nullopt, this};
	Parameter<std::vector<Eigen::Vector3d>> points{"points", {}, this};

	Settings()
	{
		mode.setLabel("Render mode");
		// Labels go by position and are trimmed after the comma; the third differs from its
		// enumerator's name, so a label taken from the code instead of this text would be noticed.
		mode.setAttribute("values", "Simple, Mask Zero Pixels, Transfer Function");
		mode.setParamType(PropertiesDetail::Enumeration);
		color.setAttribute("type", "reduced");
		color.setParamType(PropertiesDetail::Color);
		// Assigned after construction, so the value differs from the declared default of zero, and
		// a test can tell the two apart.
		color = Eigen::Vector4d(1, 0, 1, 1);
		path.setAttribute("hidden", "true");
	}
};

struct Convex : Configurable
{
	Parameter<double> lateralMin{"steeringLateralMin", -35.0, this};
	Parameter<bool> pyramid{"pyramidMode", false, this};
	// Compares the two values and leaves names, defaults and attributes out.
	bool operator==(const Convex& o) const { return lateralMin == o.lateralMin.value() && pyramid == o.pyramid.value(); }
};

// Has one part that may be missing and one that is always there. The optional part starts out
// empty.
struct Geometry3D : Configurable
{
	Parameter<double> start{"beamStartDepth", 50.0, this};
	Parameter<double> end{"beamEndDepth", 140.0, this};
	SubProperty<std::optional<Convex>> convex{"convex", this};
	SubProperty<Convex> always{"always", this};
};

}    // namespace

// Writes a fresh Settings to a tree and checks each thing stored beside the value: default, kind
// and attributes.
TEST(Parameter, ConfigurationWritesValueDefaultKindAndAttributes)
{
	Settings s;
	Properties p;
	s.configuration(&p);
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"mode", "skip", "flip", "Color", "matrix", "path", "limit", "points"}));
	EXPECT_EQ(p.paramText("mode"), "0");
	// 8 and, further down, 7 are the stored numbers of the Enumeration and Color kinds set in the
	// constructor. Files carry these numbers, so a change of numbering must fail here.
	EXPECT_EQ(p.paramType("mode"), 8);
	EXPECT_EQ(p.paramAttributes("mode"), (Properties::Attributes{{"label", "Render mode"}, {"values", "Simple, Mask Zero Pixels, Transfer Function"}}));
	EXPECT_EQ(p.param<Eigen::Vector4d>("Color", Eigen::Vector4d::Zero()), Eigen::Vector4d(1, 0, 1, 1));
	EXPECT_EQ(p.paramDefaultText("Color"), "0 0 0 0");
	EXPECT_EQ(p.paramType("Color"), 7);
	EXPECT_EQ(p.paramType("skip"), 0);
	// An empty optional is written as an empty text, so the key itself is still present.
	EXPECT_EQ(p.paramText("limit"), "");
	EXPECT_EQ(p.paramAttribute("path", "hidden"), "true");
	EXPECT_TRUE(s.path.isHidden());
	EXPECT_EQ(s.mode.valueLabels(), (std::vector<std::string>{"Simple", "Mask Zero Pixels", "Transfer Function"}));

	// Leaves out the default of this one parameter; the others keep theirs.
	s.skip.setWritesDefault(false);
	Properties q;
	s.configuration(&q);
	EXPECT_FALSE(q.hasParamDefault("skip"));
	EXPECT_TRUE(q.hasParamDefault("flip"));
	// A null tree has to be accepted without a crash, as it is for configure below.
	s.configuration(nullptr);
}

// Moves five changed values from one object to another and counts signals at the parameters and at
// their owner.
TEST(Parameter, ConfigureReadsBackAndSignalsOnlyRealChanges)
{
	Settings source;
	source.mode = RenderMode::Fancy;
	source.skip = 4;
	source.limit = 2.5;
	source.matrix = Eigen::Matrix4d::Constant(0.1);
	source.points = {{1, 2, 3}, {4, 5, 6}};
	// The tree holds all eight keys, but flip, Color and path have the same values in both objects
	// and so must not signal.
	Properties p = source.configurationProperties();

	Settings target;
	int modeSignals = 0, flipSignals = 0, ownerSignals = 0;
	target.mode.changed.connect([&] { ++modeSignals; });
	target.flip.changed.connect([&] { ++flipSignals; });
	target.parameterChanged.connect([&](ParameterBase*) { ++ownerSignals; });
	target.configure(&p);
	EXPECT_EQ(target.mode.value(), RenderMode::Fancy);
	EXPECT_EQ(target.skip.value(), 4);
	EXPECT_EQ(target.limit.value(), 2.5);
	EXPECT_EQ(target.matrix.value(), Eigen::Matrix4d::Constant(0.1));
	EXPECT_EQ(target.points.value().size(), 2u);
	EXPECT_EQ(modeSignals, 1);
	EXPECT_EQ(flipSignals, 0);
	EXPECT_EQ(ownerSignals, 5);    // mode, skip, limit, matrix, points

	// The same tree a second time changes nothing, so the owner's count stays at 5.
	target.configure(&p);
	EXPECT_EQ(ownerSignals, 5);

	// Absent or unreadable keys leave values as they are.
	Properties partial;
	// "many" cannot be read as an int, so skip keeps its 4.
	partial.setParam("skip", "many");
	target.configure(&partial);
	EXPECT_EQ(target.skip.value(), 4);
	target.configure(nullptr);

	// Goes back to the declared defaults, not to the state after construction: the color becomes
	// zero, not the 1 0 1 1 assigned in the constructor. For mode this is the second real change,
	// from Fancy to Simple.
	target.configureDefaults();
	EXPECT_EQ(target.mode.value(), RenderMode::Simple);
	EXPECT_EQ(target.color.value(), Eigen::Vector4d::Zero());
	EXPECT_EQ(target.limit.value(), std::nullopt);
	EXPECT_EQ(modeSignals, 2);
}

// A parameter without bounds takes a number that matches no enumerator, so a value unknown to this
// program is not lost on reading.
TEST(Parameter, EnumerationsKeepAnyInteger)
{
	Parameter<RenderMode> mode("mode", RenderMode::Simple);
	Properties p;
	p.setParam("mode", 17);
	mode.configure(&p);
	EXPECT_EQ(static_cast<int>(mode.value()), 17);
}

TEST(Parameter, CopyAssignmentReplacesEverythingAndAlwaysSignals)
{
	Parameter<RenderMode> a("a", RenderMode::Simple);
	// The default (Fancy) and the value set next (MaskZeroPixels) differ, so that mixing them up
	// in the copy would show.
	Parameter<RenderMode> b("b", RenderMode::Fancy);
	b.setValue(RenderMode::MaskZeroPixels);
	b.setParamType(8);
	b.setAttribute("values", "x, y");
	int signals = 0;
	a.changed.connect([&] { ++signals; });

	// Takes over value, default, kind and attributes, while the name stays: it is the key under
	// which the parameter is stored.
	a = b;
	EXPECT_EQ(a.name(), "a");
	EXPECT_EQ(a.value(), RenderMode::MaskZeroPixels);
	EXPECT_EQ(a.defaultValue(), RenderMode::Fancy);
	EXPECT_EQ(a.paramType(), 8);
	EXPECT_EQ(a.attribute("values"), "x, y");
	EXPECT_EQ(signals, 1);
	a = b;    // nothing differs, yet the listeners hear of it
	EXPECT_EQ(signals, 2);
	auto& self = a;
	// Assigning a parameter to itself is the exception to the rule above and sends no signal.
	a = self;
	EXPECT_EQ(signals, 2);

	a = RenderMode::MaskZeroPixels;    // a value assignment signals only a change
	EXPECT_EQ(signals, 2);
	a = RenderMode::Simple;
	EXPECT_EQ(signals, 3);
}

TEST(Parameter, DeprecatedKeysAreReadWithAWarning)
{
	// Captures log entries from here on, so it has to be in place before the first configure call.
	Log::CaptureSink capture;
	Parameter<std::vector<double>> angles("angles", {});
	angles.addDeprecatedName("angle_list");
	angles.addDeprecatedName("oldAngles");

	struct Case
	{
		std::vector<std::pair<std::string, std::string>> entries;
		std::vector<double> expected;
		size_t warnings;
	};
	// The rows run on the same parameter, so the last one expects the 6 7 left by the third. The
	// current name wins without a warning. Among the old names the order of addDeprecatedName
	// decides, not the order in the tree: the second row takes 3 from angle_list although
	// oldAngles comes first. In the third row the text "x" cannot be read, so the next old name is
	// tried, and only the name that was used brings a warning.
	const Case cases[] = {
		{{{"angles", "1 2"}, {"angle_list", "3"}}, {1, 2}, 0},
		{{{"oldAngles", "5"}, {"angle_list", "3"}}, {3}, 1},
		{{{"angle_list", "x"}, {"oldAngles", "6 7"}}, {6, 7}, 1},
		{{{"other", "1"}}, {6, 7}, 0},
	};
	for (const auto& c : cases)
	{
		// Cleared for each row, so that the count belongs to this row alone.
		capture.clear();
		Properties p;
		for (const auto& [k, v] : c.entries)
			p.setParamText(k, v);
		angles.configure(&p);
		EXPECT_EQ(angles.value(), c.expected);
		EXPECT_EQ(capture.entries(Log::Warning, "Core.Parameter").size(), c.warnings);
	}
	capture.clear();
	Properties p;
	p.setParam("oldAngles", 9.0);
	angles.configure(&p);
	ASSERT_EQ(capture.entries(Log::Warning, "Core.Parameter").size(), 1u);
	EXPECT_EQ(capture.entries(Log::Warning, "Core.Parameter")[0].message,
			  "Using deprecated parameter name 'oldAngles'. Please use: 'angles' instead.");
}

TEST(Configurable, CopiesRegisterTheirOwnParameters)
{
	// Held by pointer so that it can be destroyed before the copy is used; a copy that still
	// pointed at the original's parameters would then read freed memory.
	auto original = std::make_unique<Settings>();
	original->skip = 3;
	original->skip.setLabel("Skip");
	Settings copy(*original);
	EXPECT_EQ(copy.parameters().size(), 8u);
	// Compares addresses: the copy's list has to lead to its own member, not to the original's.
	EXPECT_EQ(copy.parameter("skip"), &copy.skip);
	EXPECT_EQ(original->parameters().size(), 8u);
	original.reset();

	Properties p = copy.configurationProperties();
	EXPECT_EQ(p.param<int>("skip", 0), 3);
	EXPECT_EQ(p.paramAttribute("skip", "label"), "Skip");

	Settings assigned;
	assigned = copy;
	// Assignment must not register the parameters again: eight, not sixteen.
	EXPECT_EQ(assigned.parameters().size(), 8u);
	EXPECT_EQ(assigned.skip.value(), 3);

	// A parameter outliving its owner is left alone by the owner's destructor.
	auto loose = std::make_unique<Parameter<int>>("loose", 1);
	{
		Settings owner;
		// Registers the parameter as the ninth, beside the eight members of the owner.
		loose->setParent(&owner);
		EXPECT_EQ(owner.parameters().size(), 9u);
	}
	// The owner's end has cleared the back pointer, so the parameter can later be destroyed
	// without reaching for an owner that is gone.
	EXPECT_EQ(loose->parent(), nullptr);
}

// Follows the optional part through its states: absent, engaged by a block in the tree, changed
// from inside, and emptied again.
TEST(SubProperty, OptionalPartIsEngagedByItsBlockAndEmptiedWithout)
{
	Geometry3D g;
	Properties p = g.configurationProperties();
	// The keys list the parameters of this level alone; parts appear as blocks of their own, and
	// the empty one has none.
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"beamStartDepth", "beamEndDepth"}));
	EXPECT_EQ(p.subProperties("convex"), nullptr);
	ASSERT_NE(p.subProperties("always"), nullptr);

	// A copy, because p is needed again below as the tree without the block.
	Properties withConvex = p;
	withConvex.addSubProperties("convex")->setParam("pyramidMode", true);
	int signals = 0;
	g.convex.changed.connect([&] { ++signals; });
	g.configure(&withConvex);
	ASSERT_TRUE(g.convex.has_value());
	// The block names only pyramidMode, so this value comes from the default of Convex.
	EXPECT_EQ(g.convex->lateralMin.value(), -35.0);
	EXPECT_TRUE(g.convex->pyramid.value());
	EXPECT_GE(signals, 1);

	Properties written = g.configurationProperties();
	ASSERT_NE(written.subProperties("convex"), nullptr);
	EXPECT_EQ(written.subProperties("convex")->attribute("doNotDeleteIfEmpty"), "1");
	EXPECT_EQ(written.subProperties("convex")->param<double>("steeringLateralMin", 0), -35.0);

	// Changes of the held value reach the part's listeners.
	signals = 0;
	g.convex->lateralMin = -20.0;
	// A listener of the part hears changes made directly on the value it holds.
	EXPECT_EQ(signals, 1);

	// Without the block the part is emptied, and writing removes a stale block.
	signals = 0;
	// A missing block empties an optional part, whereas a missing key leaves a plain parameter as
	// it is.
	g.configure(&p);
	EXPECT_FALSE(g.convex.has_value());
	EXPECT_EQ(signals, 1);
	// The tree still holds the block written earlier, so writing an empty part has to remove it
	// and not merely skip it.
	g.configuration(&written);
	EXPECT_EQ(written.subProperties("convex"), nullptr);
}

// Checks that copies of a part share no state and that each copy reports the changes of its own
// value.
TEST(SubProperty, CopiesAreDeepAndKeepForwarding)
{
	Geometry3D a;
	// emplace engages the part and returns the new value, so a field can be set in the same
	// statement.
	a.convex.emplace().lateralMin = -10.0;
	a.always->pyramid = true;
	Geometry3D b(a);
	ASSERT_TRUE(b.convex.has_value());
	EXPECT_EQ(b.convex->lateralMin.value(), -10.0);
	EXPECT_TRUE(b.always->pyramid.value());
	// Changed after the copy was made; the copy has to keep its -10.
	a.convex->lateralMin = -5.0;
	EXPECT_EQ(b.convex->lateralMin.value(), -10.0);

	int signals = 0;
	b.convex.changed.connect([&] { ++signals; });
	// The listener belongs to the copy, so the copied part must have been connected to its own
	// held value.
	b.convex->lateralMin = 1.0;
	EXPECT_EQ(signals, 1);

	Geometry3D c;
	int cSignals = 0;
	c.convex.changed.connect([&] { ++cSignals; });
	// Filling an empty part is a change. The count then goes 1, 1, 2, 3: no signal for equal
	// values, one for the inner change and one for emptying.
	c.convex = b.convex;
	EXPECT_EQ(cSignals, 1);
	c.convex = b.convex;    // equal values: no change to report
	EXPECT_EQ(cSignals, 1);
	// After an assignment the part has to follow the value it now holds itself.
	c.convex->lateralMin = 2.0;
	EXPECT_EQ(cSignals, 2);
	c.convex = std::nullopt;
	EXPECT_FALSE(c.convex.has_value());
	EXPECT_EQ(cSignals, 3);
	EXPECT_EQ(c.configurationProperties().subProperties("convex"), nullptr);
}

// A path goes through the tree as plain text. The space in the file name checks that the text is
// taken whole and not split like a list.
TEST(Parameter, PathsAreStoredAsTheirText)
{
	Parameter<Filesystem::Path> path("path", Filesystem::Path(""));
	path.setAttribute("type", "OpenFile");
	Properties p;
	p.setParam("path", "/data/calibration file.xml");
	path.configure(&p);
	EXPECT_EQ(path.value().str(), "/data/calibration file.xml");
	Properties written;
	path.configuration(&written);
	EXPECT_EQ(written.paramText("path"), "/data/calibration file.xml");
	EXPECT_EQ(written.paramDefaultText("path"), "");
	EXPECT_EQ(written.paramAttribute("path", "type"), "OpenFile");
}

// A value that cannot be taken keeps the old one and says so, with the key
// and the value, for the log and for whoever configured (the host stops on
// it); a range the parameter clamps to takes the nearest end and says that.
TEST(Parameter, AValueIsAppliedOrRefusedNeverPassedOver)
{
	// Its parameters differ in what they do at their limits: frames clamps, the others refuse. The
	// first value of limit, 256, lies outside the range set below and stays, since setting a range
	// does not touch the current value.
	struct Ranged : Configurable
	{
		Parameter<double> spacing{"spacing", 0.5, this};
		Parameter<int> frames{"frames", 4, this};
		Parameter<std::optional<int>> limit{"limit", 256, this};
		Parameter<Eigen::Vector3d> origin{"origin", Eigen::Vector3d::Zero(), this};
		Parameter<bool> flip{"flip", false, this};
		Parameter<RenderMode> mode{"mode", RenderMode::Simple, this};
		Ranged()
		{
			spacing.setMinimum(0.0, Parameter<double>::Bound::Exclusive);
			frames.setRange(1, 10).setClampedToRange(true);
			limit.setRange(1, 64);
			mode.setRange(RenderMode::Simple, RenderMode::Fancy);
		}
	};
	// One text for one key, with the outcome expected. With an empty reason nothing may be
	// reported at all.
	struct Case
	{
		const char* key;
		const char* text;
		const char* reason;        // empty: applied
		const char* clampedTo;     // set: taken clamped
		const char* after;         // the value as configuration writes it afterwards
	};
	// Clamping needs a number of the right form first: "20" for frames becomes 10, but "2.5" is no
	// whole number and is refused, so the 4 stays. An empty text is a value for the optional
	// limit. Numbers that are not finite are refused even where no range is set, as for origin.
	const std::vector<Case> cases = {
		{"spacing", "0.25", "", nullptr, "0.25"},
		{"spacing", "abc", "it is not a number", nullptr, "0.5"},
		{"spacing", "nan", "it is not a finite number", nullptr, "0.5"},
		{"spacing", "-inf", "it is not a finite number", nullptr, "0.5"},
		{"spacing", "0", "it must be greater than 0", nullptr, "0.5"},
		{"frames", "7", "", nullptr, "7"},
		{"frames", "2.5", "it is not a whole number", nullptr, "4"},
		{"frames", "20", "it must be between 1 and 10", "10", "10"},
		{"frames", "-3", "it must be between 1 and 10", "1", "1"},
		{"limit", "", "", nullptr, ""},
		{"limit", "0", "it must be between 1 and 64", nullptr, "256"},
		{"origin", "1 inf 2", "it is not a finite number", nullptr, "0 0 0"},
		{"origin", "1 2", "it is not 3 numbers", nullptr, "0 0 0"},
		{"flip", "maybe", "it is not true or false (1 or 0)", nullptr, "0"},
		{"mode", "5", "it must be between 0 and 2", nullptr, "0"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(std::string(c.key) + "=" + c.text);
		// A fresh object for each case, so a refused value is expected to leave the initial one.
		Ranged target;
		Properties p;
		p.setParamText(c.key, c.text);
		Log::CaptureSink log(Log::Warning);
		// Like the log sink, it must exist before configure runs.
		SettingRefusals::Collector collector;
		target.configure(&p);
		// Compares the text written back, which lets one table serve parameters of different
		// types.
		EXPECT_EQ(target.configurationProperties().paramText(c.key), c.after);
		EXPECT_TRUE(collector.otherProblems().empty());
		if (!*c.reason)
		{
			EXPECT_TRUE(collector.refusals().empty());
			EXPECT_TRUE(log.entries().empty());
			continue;
		}
		ASSERT_EQ(collector.refusals().size(), 1u);
		// A clamped value is recorded here too; clampedTo is what tells it from a value that was
		// refused and left out.
		const SettingRefusals::Refusal& r = collector.refusals()[0];
		EXPECT_EQ(r.key, c.key);
		EXPECT_EQ(r.value, c.text);
		EXPECT_EQ(r.reason, c.reason);
		EXPECT_EQ(r.clampedTo, c.clampedTo ? std::optional<std::string>(c.clampedTo) : std::nullopt);
		ASSERT_EQ(log.entries(Log::Warning).size(), 1u);
		// The log line must carry the same key, value and reason as the record.
		EXPECT_EQ(log.entries(Log::Warning)[0].message, c.clampedTo ? fmt::format("The value '{}' of '{}' was clamped to {}: {}.", c.text, c.key, c.clampedTo, c.reason)
		                                                           : fmt::format("The value '{}' of '{}' was refused: {}.", c.text, c.key, c.reason));
	}
	Parameter<double> spacing("spacing", 1.0);
	spacing.setMinimum(0.0, Parameter<double>::Bound::Exclusive).setMaximum(10.0);
	// The text names the open lower end and the closed upper end differently. Accordingly 10.0 is
	// accepted, shown by an empty refusal, while 10.5 is not.
	EXPECT_EQ(spacing.rangeText(), "greater than 0 and at most 10");
	EXPECT_EQ(spacing.refusal(10.5), "it must be greater than 0 and at most 10");
	EXPECT_EQ(spacing.refusal(10.0), "");
}

// What a collector hears: refusals and notices of its own thread, and every
// other warning there (a refusal that did not name its key); nothing of
// other threads, and only the innermost of nested collectors.
TEST(SettingRefusals, ACollectorHearsItsOwnThreadOnly)
{
	SettingRefusals::Collector outer;
	{
		// While it lives, this collector takes what would otherwise go to the outer one.
		SettingRefusals::Collector inner;
		SettingRefusals::refuse("Test", "a", "1", "it is odd");
		SettingRefusals::notice("Test", "An older key was read.");
		Log::log(Log::Error, "Test", "The geometry block cannot be read.");
		// An Info entry is no problem and must not appear among the three lists.
		Log::log(Log::Info, "Test", "Read 3 keys.");
		// Joined at once, so that the message has surely been logged before the checks and its
		// absence is not a matter of timing.
		std::thread([] { Log::log(Log::Warning, "Test", "Elsewhere."); }).join();
		ASSERT_EQ(inner.refusals().size(), 1u);
		EXPECT_EQ(inner.refusals()[0].key, "a");
		ASSERT_EQ(inner.notices().size(), 1u);
		EXPECT_EQ(inner.notices()[0].message, "An older key was read.");
		ASSERT_EQ(inner.otherProblems().size(), 1u);
		EXPECT_EQ(inner.otherProblems()[0].message, "The geometry block cannot be read.");
		EXPECT_FALSE(inner.isClean());
	}
	// Nothing was passed on to the outer collector when the inner one ended.
	EXPECT_TRUE(outer.isClean());
	// With the inner collector gone, the outer one hears reports again; a clamp arrives as a
	// refusal with the value taken instead.
	SettingRefusals::clamp("Test", "b", "9", "5", "it must be at most 5");
	ASSERT_EQ(outer.refusals().size(), 1u);
	EXPECT_EQ(outer.refusals()[0].clampedTo, std::optional<std::string>("5"));
}

// Settings read by hand, not through a parameter: the tree remembers every
// text no typed read could take, and numbers read that are not finite.
TEST(Properties, ReadProblemsNameWhatNoReaderCouldTake)
{
	Properties p;
	p.setParamText("count", "many");
	p.setParamText("either", "7");
	p.setParamText("depth", "inf");
	p.setParamText("label", "x");
	p.setParamText("unread", "?");
	// The flag true creates the block on the first call; the second call gets the same block.
	p.subProperties("block", true)->setParamText("scale", "1e999");
	p.subProperties("block", true)->setParamText("flag", "perhaps");

	int count = 3;
	// A failed read leaves the caller's variable untouched, here at 3.
	EXPECT_FALSE(p.param("count", count));
	EXPECT_EQ(count, 3);
	bool asBool = false;
	EXPECT_FALSE(p.param("either", asBool));    // then taken as a number: no problem
	int asInt = 0;
	EXPECT_TRUE(p.param("either", asInt));
	double depth = 0.0;
	// The read succeeds because "inf" has the form of a number, yet the tree notes it as a
	// problem, with no expected form to name.
	EXPECT_TRUE(p.param("depth", depth));
	std::string label;
	EXPECT_TRUE(p.param("label", label));
	const Properties* block = p.subProperties("block");
	double scale = 1.0;
	// The result is not looked at: what matters is the record the tree keeps of the attempt.
	block->param("scale", scale);
	bool flag = false;
	block->param("flag", flag);

	const std::vector<Properties::ReadProblem> problems = p.readProblems();
	// Four remain: "either" was read as a number in the end, any text is a valid label, and
	// "unread" was never asked for. Keys of the top level come first, then those of the block with
	// its name in front.
	ASSERT_EQ(problems.size(), 4u);
	EXPECT_EQ(problems[0].path, "count");
	EXPECT_EQ(problems[0].expected, "a whole number");
	EXPECT_EQ(problems[1].path, "depth");
	EXPECT_EQ(problems[1].expected, "");
	EXPECT_EQ(problems[2].path, "block/scale");
	EXPECT_EQ(problems[3].path, "block/flag");
	EXPECT_EQ(problems[3].text, "perhaps");
	EXPECT_EQ(problems[3].expected, "true or false (1 or 0)");
	// Names the type that finally took the text, so the failed attempt as a switch leaves no trace
	// here.
	EXPECT_EQ(p.paramReadAs("either"), std::optional<std::string>("a whole number"));
	EXPECT_EQ(p.paramReadAs("unread"), std::nullopt);

	// Forgets the attempts but not the entries.
	p.clearReadMarks();
	EXPECT_TRUE(p.readProblems().empty());
}

// A number too large (or too near 0) for the type that reads it is a number
// all the same: the reason says its size is the fault, not its form, in a
// list as alone, and for a whole number whatever its form; anything else
// stays "not a number".
TEST(Properties, ANumberBeyondItsTypeIsRefusedForItsSizeNotItsForm)
{
	// Selects the variable, and so the overload of param, that reads the text of a case.
	enum Type
	{
		Float,
		Double,
		Int,
		Point,
		MaybePoint,
		List,
		FloatList,
		PointList,
		WholeList,
		Long,
		Unsigned
	};
	struct Case
	{
		Type type;
		const char* text;
		const char* reason;
	};
	// Digits and exponent count together: -0.0002e+312 is -2e308, just past the double limit. For
	// Int, "1e3" would fit, so its form is the fault, while "2.147483648e9" is one above
	// 2147483647, so its size is. "9e18" is too large for Int but not for Long, where the form is
	// blamed instead. In a list, an entry that is no number is named before one that is too large,
	// and a wrong count of values comes before both: "1 2 1e300 4" is reported as holding 4
	// values.
	const std::vector<Case> cases = {
		{Float, "1e308", "it is beyond its range: this setting holds numbers of at most about 3.4e+38"},
		{Float, "-4e38", "it is beyond its range: this setting holds numbers of at least about -3.4e+38"},
		{Float, "1e-60", "it is beyond its range: this setting holds no number this close to 0 but 0 itself"},
		{Double, "1e400", "it is beyond its range: no number beyond about 1.8e+308 can be held"},
		{Double, "-0.0002e+312", "it is beyond its range: no number below about -1.8e+308 can be held"},
		{Double, "123456e-340", "it is beyond its range: no number this close to 0 can be held but 0 itself"},
		{Double, "1e400x", "it is not a number"},
		{Double, "1e4.5", "it is not a number"},
		{Float, "abc", "it is not a number"},
		{Int, "99999999999999999999", "it is beyond its range: it is a whole number larger than this setting can hold"},
		{Int, "-99999999999", "it is beyond its range: it is a whole number smaller than this setting can hold"},
		{Int, " -2147483649", "it is beyond its range: it is a whole number smaller than this setting can hold"},
		{Int, "+2147483648", "it is beyond its range: it is a whole number larger than this setting can hold"},
		{Int, "1e3", "it is not a whole number"},
		{Point, "1 1e400 2", "it holds 1e400, which is beyond its range: no number beyond about 1.8e+308 can be held"},
		{Point, "1 x 2", "it holds \"x\", which is not a finite number; it must be 3 numbers"},
		{Point, "1e300 x 2", "it holds \"x\", which is not a finite number; it must be 3 numbers"},
		{MaybePoint, "1 1e400 1", "it holds 1e400, which is beyond its range: no number beyond about 1.8e+308 can be held"},
		{MaybePoint, "1 2", "it holds 2 values; it must be 3 numbers or nothing"},
		{List, "1 1e400 1", "it holds 1e400, which is beyond its range: no number beyond about 1.8e+308 can be held"},
		{List, "1, -1e400", "it holds -1e400, which is beyond its range: no number below about -1.8e+308 can be held"},
		{List, "1e300 x", "it holds \"x\", which is not a finite number; it must be a list of numbers"},
		{FloatList, "2 1e300", "it holds 1e300, which is beyond its range: this setting holds numbers of at most about 3.4e+38"},
		{PointList, "1 2 3 4 5 1e300", "it holds 1e300, which is beyond its range: this setting holds numbers of at most about 3.4e+38"},
		{PointList, "1 2 1e300 4", "it holds 4 values; it must be a list of numbers in groups of 3"},
		{WholeList, "1 1e400", "it holds 1e400, which is beyond its range: it is a whole number larger than this setting can hold"},
		{WholeList, "1, -99999999999999999999", "it holds -99999999999999999999, which is beyond its range: it is a whole number smaller than this setting can hold"},
		{WholeList, "1 x", "it holds \"x\", which is not a finite number; it must be a list of whole numbers"},
		{WholeList, "1 1.5", "it is not a list of whole numbers"},
		{Int, "-9e18", "it is beyond its range: it is a whole number smaller than this setting can hold"},
		{Int, "9e18", "it is beyond its range: it is a whole number larger than this setting can hold"},
		{Int, "1e19", "it is beyond its range: it is a whole number larger than this setting can hold"},
		{Int, "-1e30", "it is beyond its range: it is a whole number smaller than this setting can hold"},
		{Int, "2.147483648e9", "it is beyond its range: it is a whole number larger than this setting can hold"},
		{Int, "1e400", "it is beyond its range: it is a whole number larger than this setting can hold"},
		{Int, "1.5", "it is not a whole number"},
		{Int, "-2.5e9", "it is beyond its range: it is a whole number smaller than this setting can hold"},
		{Int, "1.5e9", "it is not a whole number"},
		{Int, "1e-400", "it is not a whole number"},
		{Long, "9e18", "it is not a whole number"},
		{Long, "-9.3e18", "it is beyond its range: it is a whole number smaller than this setting can hold"},
		{Unsigned, "-1e3", "it is beyond its range: it is a whole number smaller than this setting can hold"},
		{Unsigned, "4294967296", "it is beyond its range: it is a whole number larger than this setting can hold"},
		{Unsigned, "-0.5", "it is not a whole number of at least 0"},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.text);
		// A fresh tree for each case, so that exactly one problem can be expected.
		Properties p;
		p.setParamText("v", c.text);
		// The targets are declared before the switch because a jump to a case label may not skip
		// the initialisation of a variable in the same scope.
		float f = 0.0f;
		double d = 0.0;
		int i = 0;
		Eigen::Vector3d v = Eigen::Vector3d::Zero();
		std::optional<Eigen::Vector3d> maybe;
		std::vector<double> list;
		std::vector<float> floats;
		std::vector<Eigen::Vector3f> points;
		std::vector<int> wholes;
		long long l = 0;
		unsigned u = 0;
		bool read = false;
		switch (c.type)
		{
		case Float: read = p.param("v", f); break;
		case Double: read = p.param("v", d); break;
		case Int: read = p.param("v", i); break;
		case Point: read = p.param("v", v); break;
		case MaybePoint: read = p.param("v", maybe); break;
		case List: read = p.param("v", list); break;
		case FloatList: read = p.param("v", floats); break;
		case PointList: read = p.param("v", points); break;
		case WholeList: read = p.param("v", wholes); break;
		case Long: read = p.param("v", l); break;
		case Unsigned: read = p.param("v", u); break;
		}
		EXPECT_FALSE(read);
		const std::vector<Properties::ReadProblem> problems = p.readProblems();
		ASSERT_EQ(problems.size(), 1u);
		// Turns the record, which holds path, text and expected form, into the sentence shown to
		// the user.
		EXPECT_EQ(readProblemReason(problems[0]), c.reason);
	}
}

// A printed configuration leaves the settings it has no value of empty (a
// frame size without frames): read back, an empty text that a number, a
// switch or a matrix cannot hold is no value, as if the key were absent,
// and no problem; a text, a list or what may be nothing reads it as empty.
// A block left empty is taken whole for "as it is", and its keys count as
// read; a key with a value in it stays for its reader.
TEST(Properties, AnEmptyValueIsNoValueWhereTheTypeNeedsOne)
{
	Settings s;
	// skip and limit get values other than their defaults, so that keeping, resetting and emptying
	// can be told apart.
	s.skip = 4;
	s.limit = 2.5;
	Properties p;
	for (const char* key : {"skip", "flip", "matrix", "path", "limit", "points"})
		p.setParamText(key, key == std::string("flip") ? " \t" : "");
	s.configure(&p);
	// An int cannot hold "nothing", so the 4 stays, while the optional limit goes from 2.5 to no
	// value.
	EXPECT_EQ(s.skip.value(), 4);
	EXPECT_TRUE(s.flip.value());
	EXPECT_EQ(s.matrix.value(), Eigen::Matrix4d::Identity());
	EXPECT_EQ(s.path.value(), "");
	EXPECT_EQ(s.limit.value(), std::nullopt);    // "nothing" is a value of its own
	EXPECT_TRUE(p.readProblems().empty());
	// The keys passed over for being empty still count as read, so they are not reported as
	// unknown settings.
	EXPECT_TRUE(p.unreadParamPaths().empty());

	Properties tree;
	Properties* fan = tree.subProperties("fan", true);
	fan->setParamText("depth", "");
	fan->subProperties("inner", true)->setParamText("width", "");
	// Keys with empty texts, at whatever depth, do not make a tree hold values.
	EXPECT_FALSE(tree.holdsValues());
	EXPECT_TRUE(tree.unreadParamPaths().empty());
	// Starts the marks anew, so that the next check does not rest on the previous one.
	tree.clearReadMarks();
	fan->setParamText("widht", "30");
	EXPECT_TRUE(tree.holdsValues());
	// Only the key with a value is reported, with its block in front; the empty depth and
	// inner/width stay out of the list.
	EXPECT_EQ(tree.unreadParamPaths(), std::vector<std::string>{"fan/widht"});
	EXPECT_TRUE(fan->hasParamValue("widht"));
	EXPECT_FALSE(fan->hasParamValue("depth"));
}

// Help texts give the range a setting read by hand takes from what its
// owner says, and a registered parameter's from its bounds.
TEST(Configurable, SettingRangesComeFromTheParameterOrTheOwner)
{
	Settings s;
	// This range is set on the parameter; the two below are plain texts given to the owner for
	// settings that have no parameter.
	s.skip.setRange(0, 9);
	s.setSettingRange("spacing", "0, or at least 0.001");
	s.setSettingRange("tissues/*/speed", "greater than 0");
	EXPECT_EQ(s.settingRange("skip"), "between 0 and 9");
	EXPECT_EQ(s.settingRange("spacing"), "0, or at least 0.001");
	// The * in the pattern stands for the name of a block, here liver.
	EXPECT_EQ(s.settingRange("tissues/liver/speed"), "greater than 0");
	// Without bounds and without a text from the owner the range is empty.
	EXPECT_EQ(s.settingRange("flip"), "");
	const Settings copy = s;
	// The texts given to the owner are copied along with the parameters.
	EXPECT_EQ(copy.settingRange("spacing"), "0, or at least 0.001");
}
