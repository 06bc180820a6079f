/*
 * Fixes the behaviour of the Properties tree that its callers rely on. Values go in through
 * setParam as text and come out through param, which converts that text to the type asked for and
 * reports whether it could. Around the value a parameter keeps its place, default, kind and
 * attributes, and blocks below the tree may share a name. Later tests build on this with copying,
 * comparing and merging of whole trees, the attribute text parser, and the marks that reading
 * leaves for unreadParamPaths. Each test makes its own trees, so none depends on another having
 * run.
 */
#include "sdk/core/Properties.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

using namespace Talvoren;

namespace {

// The jump to 7 matters: an enum stored by its position instead of its number would come back as 2
// and fail.
enum class Mode : int
{
	A = 0,
	B = 1,
	C = 7
};

// Sends one value through a fresh tree. For false, 0 or an empty string the result equals the
// initial value of out, so the check on the return of param is what proves that something was
// read. It is EXPECT and not ASSERT because ASSERT returns without a value, which a function with
// a result does not allow.
template <typename T>
T roundTrip(const T& value)
{
	Properties p;
	p.setParam("k", value);
	T out{};
	EXPECT_TRUE(p.param("k", out));
	return out;
}

}    // namespace

TEST(Properties, TypedValuesRoundTrip)
{
	EXPECT_EQ(roundTrip(true), true);
	EXPECT_EQ(roundTrip(false), false);
	EXPECT_EQ(roundTrip(-42), -42);
	EXPECT_EQ(roundTrip(std::numeric_limits<int>::min()), std::numeric_limits<int>::min());
	// 2^64 - 1 fits neither a signed 64-bit integer nor a double, which would round it to 2^64, so
	// the conversion must stay unsigned all the way.
	EXPECT_EQ(roundTrip(std::uint64_t(18446744073709551615ull)), 18446744073709551615ull);
	EXPECT_EQ(roundTrip(2.5f), 2.5f);
	EXPECT_EQ(roundTrip(std::string("a b, 'c'\nd")), "a b, 'c'\nd");
	EXPECT_EQ(roundTrip(std::string()), "");
	EXPECT_EQ(roundTrip(Mode::C), Mode::C);
	EXPECT_EQ(roundTrip(Eigen::Vector2i(3, -4)), Eigen::Vector2i(3, -4));
	EXPECT_EQ(roundTrip(Eigen::Vector3i(1, 2, 3)), Eigen::Vector3i(1, 2, 3));
	EXPECT_EQ(roundTrip(Eigen::Vector4i(1, 2, 3, 4)), Eigen::Vector4i(1, 2, 3, 4));
	EXPECT_EQ(roundTrip(Eigen::Vector2d(0.1, -0.2)), Eigen::Vector2d(0.1, -0.2));
	EXPECT_EQ(roundTrip(Eigen::Vector3d(1e-300, 0.3, 7)), Eigen::Vector3d(1e-300, 0.3, 7));
	EXPECT_EQ(roundTrip(Eigen::Vector4d(1, 0, 1, 1)), Eigen::Vector4d(1, 0, 1, 1));
	Eigen::Matrix4d m;
	m << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0.1, 0.2, 0.3, 1;
	EXPECT_EQ(roundTrip(m), m);
	EXPECT_EQ(roundTrip(std::vector<int>{5, -1, 0}), (std::vector<int>{5, -1, 0}));
	// An empty list is a proper value and must be read with success, whereas empty text read as an
	// int is refused further down.
	EXPECT_EQ(roundTrip(std::vector<double>{}), std::vector<double>{});
	EXPECT_EQ(roundTrip(std::vector<double>{0.1, 1e308}), (std::vector<double>{0.1, 1e308}));
	std::vector<Eigen::Vector3d> points{{1, 2, 3}, {0.5, -0.25, 1e-5}};
	EXPECT_EQ(roundTrip(points), points);
	EXPECT_EQ(roundTrip(std::optional<double>(3.25)), std::optional<double>(3.25));
	// An unset optional can be stored too: param must return true and hand back nullopt.
	EXPECT_EQ(roundTrip(std::optional<int>()), std::nullopt);
}

TEST(Properties, DoublesAreKeptBitForBit)
{
	const double cases[] = {0.1,
							1e-300,
							-0.0,
							0.0,
							std::numeric_limits<double>::max(),
							std::numeric_limits<double>::lowest(),
							std::numeric_limits<double>::denorm_min(),
							std::numeric_limits<double>::min() / 3,
							1.0 / 3.0,
							std::numeric_limits<double>::infinity(),
							-std::numeric_limits<double>::infinity()};
	for (double v : cases)
	{
		// A start value that is not among the cases, so an output left unwritten shows in the
		// comparison.
		double out = 12345;
		Properties p;
		p.setParam("x", v);
		ASSERT_TRUE(p.param("x", out)) << v;
		// The bits are compared because 0.0 == -0.0 holds although their sign bits differ. The
		// stored text is printed on failure.
		EXPECT_EQ(std::bit_cast<std::uint64_t>(out), std::bit_cast<std::uint64_t>(v)) << *p.paramText("x");
	}
	double nanOut = 0;
	Properties p;
	p.setParam("x", std::numeric_limits<double>::quiet_NaN());
	ASSERT_TRUE(p.param("x", nanOut));
	EXPECT_TRUE(std::isnan(nanOut));
}

// A failed read returns false and leaves the argument alone, so callers can preset a variable with
// its default and ignore the result.
TEST(Properties, ParamLeavesValueUntouchedWhenAbsentOrNotConvertible)
{
	Properties p;
	p.setParam("text", "hello");
	p.setParam("vec", Eigen::Vector3d(1, 2, 3));
	// Far above the int maximum of 2147483647, so it must be refused rather than cut down.
	p.setParam("big", 1e20);
	p.setParam("half", 2.5);
	p.setParam("empty", std::string());

	int i = 7;
	EXPECT_FALSE(p.param("missing", i));
	EXPECT_FALSE(p.param("text", i));
	EXPECT_FALSE(p.param("big", i));     // out of range for int
	EXPECT_FALSE(p.param("half", i));    // not an integer
	EXPECT_FALSE(p.param("empty", i));
	// One check after five failed reads is enough, since a write by any of them would show here.
	EXPECT_EQ(i, 7);

	Eigen::Vector2d v2(9, 9);
	// Three stored numbers do not fill a vector of two; the surplus is not dropped silently.
	EXPECT_FALSE(p.param("vec", v2));    // wrong count
	EXPECT_EQ(v2, Eigen::Vector2d(9, 9));
	bool b = true;
	EXPECT_FALSE(p.param("half", b));
	EXPECT_TRUE(b);

	// Conversions the text allows do work.
	std::vector<double> list;
	// A list has no fixed length, so the same text that failed for Vector2d converts here.
	EXPECT_TRUE(p.param("vec", list));
	EXPECT_EQ(list, (std::vector<double>{1, 2, 3}));
	p.setParam("int", 3);
	double d = 0;
	EXPECT_TRUE(p.param("int", d));
	EXPECT_EQ(d, 3.0);
	std::string s;
	// Read as a string, a value gives its stored text, here the components joined by single
	// blanks.
	EXPECT_TRUE(p.param("vec", s));
	EXPECT_EQ(s, "1 2 3");

	// Eigen expressions, literals and defaults of another type are stored as the value's type.
	p.setParam("zero", Eigen::Vector3d::Zero(), Eigen::Vector3d::Ones() * 2);
	EXPECT_EQ(p.paramText("zero"), "0 0 0");
	EXPECT_EQ(p.paramDefaultText("zero"), "2 2 2");
	p.setParam("label", "abc", "");
	EXPECT_EQ(p.paramDefaultText("label"), "");
	p.setParam("ratio", 1.5, 0);
	EXPECT_EQ(p.paramDefaultText("ratio"), "0");

	EXPECT_EQ(p.param<int>("missing", 5), 5);
	// The fallback is returned for text that does not convert as well as for a missing key, so
	// this form cannot tell the two apart. paramValue gives nullopt for a missing key instead.
	EXPECT_EQ(p.param<int>("text", 5), 5);
	EXPECT_EQ(p.param<double>("half", 0), 2.5);
	EXPECT_EQ(p.paramValue<int>("missing"), std::nullopt);
}

TEST(Properties, ParametersKeepOrderDefaultsKindsAndAttributes)
{
	Properties p("Algo");
	p.setParam("skip", 0, 0);
	p.setParam("flip", true, false);
	p.setParam("name", "x");
	EXPECT_TRUE(p.setParamType("skip", PropertiesDetail::Integer));
	EXPECT_TRUE(p.setParamAttributes("skip", std::string_view("label: 'Number of Frames to skip', useroption: r, min: 0, max: 999")));
	EXPECT_EQ(p.paramAttributes("skip"), (Properties::Attributes{{"label", "Number of Frames to skip"}, {"useroption", "r"}, {"min", "0"}, {"max", "999"}}));
	// A second call merges: min is replaced, hidden is added and the other three stay, which makes
	// 4 + 1 = 5 attributes.
	EXPECT_TRUE(p.setParamAttributes("skip", Properties::Attributes{{"min", "1"}, {"hidden", "true"}}));
	EXPECT_EQ(p.paramAttribute("skip", "min"), "1");
	EXPECT_EQ(p.paramAttribute("skip", "label"), "Number of Frames to skip");
	EXPECT_EQ(p.paramAttributes("skip").size(), 5u);
	EXPECT_EQ(p.paramType("skip"), 3);
	// Kind and attributes attach to existing parameters only. The call fails and does not create
	// the key, as hasParam confirms.
	EXPECT_FALSE(p.setParamType("absent", 8));
	EXPECT_FALSE(p.setParamAttribute("absent", "a", "b"));
	EXPECT_FALSE(p.hasParam("absent"));
	// Malformed attribute text is refused as a whole, and the parameter is left without
	// attributes.
	EXPECT_FALSE(p.setParamAttributes("flip", std::string_view("label: 'unterminated")));
	EXPECT_TRUE(p.paramAttributes("flip").empty());

	// Starts as the opposite of the stored default, so the false below must come from the tree.
	bool def = true;
	EXPECT_TRUE(p.paramDefault("flip", def));
	EXPECT_FALSE(def);
	EXPECT_FALSE(p.hasParamDefault("name"));

	// Rewriting a value keeps default, kind and attributes.
	p.setParam("skip", 4);
	EXPECT_EQ(p.paramType("skip"), 3);
	EXPECT_EQ(p.paramDefaultText("skip"), "0");
	// Setting skip again left it in first place; a rewrite does not move a key to the end.
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"skip", "flip", "name"}));

	EXPECT_TRUE(p.removeParam("flip"));
	EXPECT_FALSE(p.removeParam("flip"));
	// With flip gone, name moves from third to second place. The reads below check that each
	// remaining key still finds its own value.
	EXPECT_EQ(p.paramKeys(), (std::vector<std::string>{"skip", "name"}));
	EXPECT_EQ(p.param<int>("skip", 0), 4);
	EXPECT_EQ(p.param<std::string>("name", ""), "x");
}

TEST(Properties, SubBlocksFindCreateAppendAndRemove)
{
	Properties p;
	// Without the second argument a lookup creates nothing, so the tree is still empty afterwards.
	EXPECT_EQ(p.subProperties("Label_1"), nullptr);
	EXPECT_TRUE(p.isEmpty());
	Properties* created = p.subProperties("Label_1", true);
	ASSERT_NE(created, nullptr);
	// The create flag makes a block only if none of that name exists; here it returns the one made
	// before.
	EXPECT_EQ(p.subProperties("Label_1", true), created);
	// addSubProperties appends even when the name is taken, which is how repeated blocks come
	// about.
	Properties* second = p.addSubProperties("Label_1");
	EXPECT_NE(second, created);
	p.addSubProperties("Other")->setParam("v", 2);
	second->setParam("v", 1);
	EXPECT_EQ(p.subPropertiesList("Label_1").size(), 2u);
	EXPECT_EQ(p.subPropertiesList().size(), 3u);
	const Properties& cp = p;
	// A lookup by name returns the first of several blocks. The list form gives them in the order
	// they were added, so index 1 is the second.
	EXPECT_EQ(cp.subProperties("Label_1"), created);
	EXPECT_EQ(cp.subPropertiesList("Label_1")[1]->param<int>("v", 0), 1);

	// The pointer picks out one block among namesakes. It is only compared from here on, not
	// followed.
	EXPECT_TRUE(p.removeSubProperties(created));
	// The two pointers differ, so this passes &p. A tree is not its own sub block, and the call
	// must return false.
	EXPECT_FALSE(p.removeSubProperties(created == second ? nullptr : &p));
	// Removing a neighbour must not move the remaining block: the pointer obtained earlier still
	// refers to it.
	EXPECT_EQ(p.subProperties("Label_1"), second);
	// Removal by name returns the number of blocks removed, while removal by pointer returns
	// success or failure.
	EXPECT_EQ(p.removeSubProperties("Label_1"), 1);
	EXPECT_EQ(p.numSubProperties(), 1u);
	p.subProperties("Other")->setAttribute("label", "Other block");
	EXPECT_EQ(p.subProperties("Other")->attribute("label"), "Other block");
}

TEST(Properties, CopiesAreDeepAndCompareEqual)
{
	Properties a("root");
	a.setParam("x", 1.5, 0.0);
	a.setParamAttribute("x", "label", "X");
	a.addSubProperties("child")->addSubProperties("grandchild")->setParam("y", Eigen::Vector3d(1, 2, 3));
	a.setAttributes({{"label", "Ultrasound"}});

	Properties b = a;
	EXPECT_EQ(a, b);
	// The change is made two levels down, where a copy that shared its blocks would alter a as
	// well.
	b.subProperties("child")->subProperties("grandchild")->setParam("y", Eigen::Vector3d(1, 2, 4));
	EXPECT_NE(a, b);
	EXPECT_EQ(a.subProperties("child")->subProperties("grandchild")->param<Eigen::Vector3d>("y", {}), Eigen::Vector3d(1, 2, 3));

	std::string diff;
	EXPECT_FALSE(a.compareWith(b, Properties::CompareAll, &diff));
	// The whole text is compared, so its layout is fixed: block names joined by '/' from the root,
	// then the key and both values, and a line break after each difference.
	EXPECT_EQ(diff, "root/child/grandchild: value of 'y' differs: '1 2 3' vs '1 2 4'\n");

	Properties c = a;
	// The target already holds blocks here. Assignment has to replace them, or c would end up with
	// two children and differ from b.
	c = b;
	EXPECT_EQ(c, b);
	Properties moved = std::move(c);
	EXPECT_EQ(moved, b);
}

TEST(Properties, CompareFlagsSelectWhatCounts)
{
	// Both trees hold x = 1 and y = 2 but differ in order, default, kind and attributes, so each
	// flag added to CompareValues is enough to make them unequal.
	Properties a;
	a.setParam("x", 1, 0);
	a.setParam("y", 2);
	Properties b;
	b.setParam("y", 2);
	b.setParam("x", 1, 5);
	b.setParamType("x", 8);
	b.setParamAttribute("x", "label", "X");

	struct Case
	{
		int flags;
		bool equal;
	};
	const Case cases[] = {
		{Properties::CompareValues, true},
		{Properties::CompareValues | Properties::CompareDefaults, false},
		{Properties::CompareValues | Properties::CompareParamTypes, false},
		{Properties::CompareValues | Properties::CompareParamAttributes, false},
		{Properties::CompareValues | Properties::CompareParamOrder, false},
		{Properties::CompareAll, false},
	};
	for (const auto& c : cases)
		EXPECT_EQ(a.compareWith(b, c.flags), c.equal) << c.flags;

	// A parameter that one side lacks counts as a difference even when just values are compared.
	// "Second" in the message means the argument of compareWith.
	b.setParam("z", 0);
	std::string diff;
	EXPECT_FALSE(a.compareWith(b, Properties::CompareValues, &diff));
	EXPECT_NE(diff.find("parameter 'z' only in the second"), std::string::npos) << diff;
}

TEST(Properties, CopyFromMergesParametersAndAppendsBlocks)
{
	// Target and source share the key a and the block s, while keep and b exist on one side only.
	// Each variant below starts from a new copy of target.
	Properties target;
	target.setParam("a", 1);
	target.setParam("keep", 9);
	target.addSubProperties("s")->setParam("p", 1);
	Properties source;
	source.setParam("a", 2, 0);
	source.setParamType("a", 3);
	source.setParam("b", "x");
	source.addSubProperties("s")->setParam("q", 2);

	Properties plain = target;
	// By default the source wins for shared keys and brings its kind along. New keys go to the
	// end, and block s is appended next to the existing one.
	plain.copyFrom(source);
	EXPECT_EQ(plain.param<int>("a", 0), 2);
	EXPECT_EQ(plain.paramType("a"), 3);
	EXPECT_EQ(plain.param<int>("keep", 0), 9);
	EXPECT_EQ(plain.paramKeys(), (std::vector<std::string>{"a", "keep", "b"}));
	EXPECT_EQ(plain.subPropertiesList("s").size(), 2u);

	Properties merged = target;
	// MergeSubBlocks joins blocks of the same name, so one s holds both p and q; KeepExisting
	// leaves a at 1.
	merged.copyFrom(source, Properties::MergeSubBlocks | Properties::KeepExisting);
	EXPECT_EQ(merged.param<int>("a", 0), 1);
	ASSERT_EQ(merged.subPropertiesList("s").size(), 1u);
	EXPECT_TRUE(merged.subProperties("s")->hasParam("p"));
	EXPECT_TRUE(merged.subProperties("s")->hasParam("q"));

	Properties filtered = target;
	// The name list lets only b through. Block s is not appended either, so the filter applies to
	// blocks as well as parameters.
	filtered.copyFrom(source, Properties::CopyDefault, {"b"});
	EXPECT_EQ(filtered.param<int>("a", 0), 1);
	EXPECT_TRUE(filtered.hasParam("b"));
	EXPECT_EQ(filtered.subPropertiesList("s").size(), 1u);
}

TEST(Properties, AttributeTextParsesQuotesAndRejectsMalformedText)
{
	using PropertiesDetail::parseAttributeText;
	Properties::Attributes a;
	ASSERT_TRUE(parseAttributeText("label: 'Compounding mode', values: 'Direct rendering, Backward Compounding'", a));
	// Commas inside quotes belong to the value, so four comma-separated words do not become extra
	// entries. The list also replaces whatever an earlier parse left in a.
	EXPECT_EQ(a, (Properties::Attributes{{"label", "Compounding mode"}, {"values", "Direct rendering, Backward Compounding"}}));
	ASSERT_TRUE(parseAttributeText("type: OpenFile", a));
	EXPECT_EQ(a, (Properties::Attributes{{"type", "OpenFile"}}));
	// A doubled quote inside a quoted value stands for one quote character.
	ASSERT_TRUE(parseAttributeText("label: 'It''s', empty: ''", a));
	EXPECT_EQ(a, (Properties::Attributes{{"label", "It's"}, {"empty", ""}}));
	ASSERT_TRUE(parseAttributeText("", a));
	EXPECT_TRUE(a.empty());

	// In order: no colon, a quote left open, text after a closing quote, an empty name, and a
	// quote inside an unquoted value.
	for (const char* bad : {"novalue", "label: 'open", "x: 'a' b", ": v", "a: it's"})
		EXPECT_FALSE(parseAttributeText(bad, a)) << bad;

	// Values that need quoting when formatted: a comma, a quote, blanks at the ends and an empty
	// string. The last one is plain, for contrast.
	Properties::Attributes tricky{{"values", "A, B"}, {"q", "it's"}, {"pad", " x "}, {"e", ""}, {"plain", "r"}};
	Properties::Attributes back;
	ASSERT_TRUE(parseAttributeText(PropertiesDetail::formatAttributeText(tricky), back));
	EXPECT_EQ(back, tricky);
}

// What a reader such as an algorithm's configure asked for, so that a host can
// name the settings nobody used (a mistyped key) and stay quiet about those
// read without being listed.
TEST(Properties, ReadMarksNameTheParametersNobodyAskedFor)
{
	Properties settings;
	settings.setParam("width", 3);
	settings.setParam("widht", 4);
	settings.setParam("label", std::string("x"));
	settings.setParam("flag", true);
	settings.subProperties("Geometry", true)->setParam("angle", 30.0);
	settings.subProperties("Unused", true)->setParam("depth", 5.0);
	settings.subProperties("Unused")->subProperties("Deeper", true)->setParam("gain", 2.0);
	// Storing is not reading, so all seven are listed: a block's own parameters first, then those
	// of its sub blocks, with the path joined by '/' and without the root's name.
	EXPECT_EQ(settings.unreadParamPaths(),
	          (std::vector<std::string>{"width", "widht", "label", "flag", "Geometry/angle", "Unused/depth", "Unused/Deeper/gain"}));

	// The marks are set through a const reference, so reading counts even for code that cannot
	// change the settings.
	const Properties& reader = settings;
	int width = 0;
	reader.param("width", width);
	(void)reader.paramText("label");
	(void)reader.hasParam("flag");
	// Looking a block up reads none of its keys: a mistyped key inside a
	// block is named like one at the top.
	const Properties* geometry = reader.subProperties("Geometry");
	ASSERT_NE(geometry, nullptr);
	// Three kinds of access count as reading: param, paramText and hasParam, which merely asks
	// whether a key exists.
	EXPECT_EQ(settings.unreadParamPaths(), (std::vector<std::string>{"widht", "Geometry/angle", "Unused/depth", "Unused/Deeper/gain"}));
	(void)geometry->param<double>("angle", 0.0);
	(void)reader.subProperties("Unused")->subProperties("Deeper");
	// Reading angle removes its path, but gain stays listed because its block was only looked up.
	EXPECT_EQ(settings.unreadParamPaths(), (std::vector<std::string>{"widht", "Unused/depth", "Unused/Deeper/gain"}));
	settings.clearReadMarks();
	(void)reader.subProperties("Geometry")->param<double>("angle", 0.0);
	(void)reader.param("width", width);
	(void)reader.paramText("label");
	(void)reader.hasParam("flag");
	// Marks can be set again after clearing, and the order of the reads makes no difference to the
	// list.
	EXPECT_EQ(settings.unreadParamPaths(), (std::vector<std::string>{"widht", "Unused/depth", "Unused/Deeper/gain"}));

	const Properties copy = settings;    // a copy remembers what was read
	EXPECT_EQ(copy.unreadParamPaths(), settings.unreadParamPaths());

	settings.clearReadMarks();
	// Clearing reaches the nested blocks as well: four parameters at the top and three below are
	// unread again.
	EXPECT_EQ(settings.unreadParamPaths().size(), 7u);
}
