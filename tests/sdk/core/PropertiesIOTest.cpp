/*
 * Checks that a Properties tree survives being written and read back in both the XML and the text
 * form, and that unacceptable input gives an error text and no tree. The parameterized tests run
 * once per format: richTree() supplies the difficult sample, nested() builds documents of a chosen
 * depth, and readAs() calls the reader of one format. PropertiesIO::read and readFile are not told
 * the format, so the tests that use them also cover its detection. The plain tests at the end
 * cover reported line numbers, XML entities and the leniency of the text form.
 */
#include "sdk/core/PropertiesIO.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <limits>

using namespace Talvoren;
using namespace std::string_literals;

namespace {

using Format = PropertiesIO::Format;

// Gathers values that writing and reading could damage: characters the text form uses as syntax,
// control bytes, broken UTF-8, extreme doubles, and empty or repeated names. A parameter added
// here is covered in both formats, in memory and through a file.
Properties richTree()
{
	Properties p("FreehandUSFileIo");
	p.setAttributes({{"label", "Ultrasound"}, {"note", "a, b: 'c' (d) {e} [f] = #g"}});
	// The value has to come first: setParamType and the attribute setters return false for a
	// parameter that does not exist yet, and that result is not looked at here.
	p.setParam("skip", 4, 0);
	p.setParamType("skip", 3);
	p.setParamAttributes("skip", std::string_view("label: 'Number of Frames to skip', useroption: r, min: 0, max: 999"));
	p.setParam("Color", Eigen::Vector4d(1, 0, 1, 1), Eigen::Vector4d::Zero());
	p.setParamType("Color", -7);
	Eigen::Matrix4d m;
	// The values go in row by row. Besides infinities and the limits of double there are
	// subnormals (2.2250738585072009e-308 lies just below the smallest normal number) and an
	// integer above 2^53, which a double holds only rounded.
	m << 0.1, 1e-300, -0.0, std::numeric_limits<double>::max(), std::numeric_limits<double>::denorm_min(),
		std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(), 1.0 / 3.0, 5e-324, 2.2250738585072009e-308,
		-1e308, 123456789012345678.0, 0, 0, 0, 1;
	p.setParam("matrix", m);
	p.setParam("path", std::string("C:\\data\\my file.txt"));
	p.setParam("empty", std::string());
	p.setParam("blanks", std::string("  two  blanks  "));
	p.setParam("control", "a\x01\nb\"c\td\re\\f\x7f"s);
	// The s suffix keeps all three characters. As a plain C string the value would end at the zero
	// byte and hold just "x".
	p.setParam("nul", "x\0y"s);
	p.setParam("utf8", std::string("Schallgeschwindigkeit \xC3\xBC \xE2\x82\xAC"));
	// \xC3 announces a second byte that '(' cannot be, and \xFF occurs nowhere in UTF-8, so these
	// bytes must come back unchanged without being valid text.
	p.setParam("brokenUtf8", std::string("\xC3(\xFF"));
	// Here the key itself holds '=', ',' and ':', so names need the same protection as values.
	p.setParam("=odd key, with: punctuation", true);
	p.setParam("points", std::vector<Eigen::Vector3d>{{1, 2, 3}, {-0.5, 0.25, 1e-9}});
	p.setParamAttribute("points", "", "empty name");
	auto* convex = p.addSubProperties("convex");
	convex->setParam("pyramidMode", false);
	convex->setAttribute("doNotDeleteIfEmpty", "1");
	// addSubProperties returns the new block, so this chain puts "deep" inside a block whose name
	// is empty.
	convex->addSubProperties("")->addSubProperties("deep")->setParam("v", -2);
	// Two blocks share a name and the second stays empty. A reader that looked blocks up by name
	// would merge them and lose one.
	p.addSubProperties("Label_1")->setParam("ultrasoundMedium", 3);
	p.addSubProperties("Label_1");
	p.addSubProperties("{weird name}");
	return p;
}

// Bypasses the detection in PropertiesIO::read, so that even an empty document is judged by the
// reader of the given format.
std::unique_ptr<Properties> readAs(Format format, std::string_view text, std::string* error, const PropertiesIO::Limits& limits = {})
{
	return format == Format::Xml ? PropertiesIO::readXml(text, error, limits) : PropertiesIO::readText(text, error, limits);
}

// The depth counts the blocks below the root. For text and depth 2 the result is "{", "b {", "b
// {", "}", "}", "}", each on its own line.
std::string nested(Format format, int depth)
{
	std::string open, close;
	for (int i = 0; i < depth; ++i)
	{
		open += format == Format::Xml ? "<properties name=\"b\">" : "b {\n";
		close += format == Format::Xml ? "</properties>" : "}\n";
	}
	return format == Format::Xml ? "<properties>" + open + close + "</properties>" : "{\n" + open + close + "}\n";
}

class PropertiesIOForms : public ::testing::TestWithParam<Format>
{
};

}    // namespace

TEST_P(PropertiesIOForms, TreesRoundTripExactly)
{
	const Properties original = richTree();
	const std::string text = PropertiesIO::write(original, GetParam());
	std::string error;
	auto back = PropertiesIO::read(text, &error);
	ASSERT_TRUE(back) << error << "\n" << text;
	std::string diff;
	EXPECT_TRUE(back->compareWith(original, Properties::CompareAll, &diff)) << diff << "\n" << text;
	// Writing the tree that was read must give the same text again, so repeated saving does not
	// alter a document.
	EXPECT_EQ(PropertiesIO::write(*back, GetParam()), text);

	// Names that could be mistaken for a byte order mark or for XML at the start of a document.
	for (const char* rootName : {"", "<angle", "\xEF\xBB\xBF" "bom"})
	{
		// A fresh copy for each name leaves the original as it was for the matrix comparison
		// below.
		Properties named = original;
		named.setName(rootName);
		auto again = PropertiesIO::read(PropertiesIO::write(named, GetParam()), &error);
		ASSERT_TRUE(again) << error;
		EXPECT_EQ(again->name(), rootName);
	}

	// Bit patterns are compared because == takes -0.0 and 0.0 as equal. The index splits into row
	// and column: i = 6 is row 1, column 2, the negative infinity.
	Eigen::Matrix4d m, expected;
	ASSERT_TRUE(back->param("matrix", m));
	ASSERT_TRUE(original.param("matrix", expected));
	for (int i = 0; i < 16; ++i)
		EXPECT_EQ(std::bit_cast<std::uint64_t>(m(i / 4, i % 4)), std::bit_cast<std::uint64_t>(expected(i / 4, i % 4))) << i;
	double nanValue = 0;
	// NaN gets a tree of its own since it is unequal even to itself. Just being NaN is required,
	// not particular bits.
	Properties withNan;
	withNan.setParam("n", std::numeric_limits<double>::quiet_NaN());
	auto nanBack = PropertiesIO::read(PropertiesIO::write(withNan, GetParam()));
	ASSERT_TRUE(nanBack && nanBack->param("n", nanValue));
	EXPECT_TRUE(std::isnan(nanValue));
}

TEST_P(PropertiesIOForms, FilesRoundTripAndFailuresLeaveNothingBehind)
{
	Talvoren::Test::TemporaryDirectory dir;
	// writeFile gets no format below, so the extension decides: "XML" must count in upper case
	// too, and "cfg" must give text.
	const auto file = dir / (GetParam() == Format::Xml ? "settings.XML" : "settings.cfg");
	const Properties original = richTree();
	std::string error;
	ASSERT_TRUE(PropertiesIO::writeFile(original, file, &error)) << error;
	std::ifstream in(file);
	std::string first;
	std::getline(in, first);
	// rfind with position 0 can match at the very start only, which makes it a prefix test.
	EXPECT_EQ(first.rfind("<?xml", 0) == 0, GetParam() == Format::Xml) << first;
	auto back = PropertiesIO::readFile(file, &error);
	ASSERT_TRUE(back) << error;
	EXPECT_EQ(*back, original);
	// After a successful write no file with ".partial" added to the full name, such as
	// settings.cfg.partial, may remain.
	EXPECT_FALSE(std::filesystem::exists(dir / (file.filename().string() + ".partial")));

	// The parent directory does not exist and writeFile must not create it; the error has to name
	// the path.
	EXPECT_FALSE(PropertiesIO::writeFile(original, dir / "missing" / "x.xml", GetParam(), &error));
	EXPECT_NE(error.find("missing"), std::string::npos) << error;
	EXPECT_FALSE(PropertiesIO::readFile(dir / "absent.xml", &error));
	EXPECT_NE(error.find("absent.xml"), std::string::npos) << error;

	// A broken file names itself and its line.
	std::ofstream(dir / "broken") << (GetParam() == Format::Xml ? "<properties>\n<param name=\"a\">\n</properties>" : "{\n a = 1\n b = \"open\n}");
	// The name has no extension, so the content alone tells the reader which form it has.
	EXPECT_FALSE(PropertiesIO::readFile(dir / "broken", &error));
	EXPECT_NE(error.find("broken"), std::string::npos) << error;
	EXPECT_NE(error.find("line "), std::string::npos) << error;
}

TEST_P(PropertiesIOForms, NestingAndEntryLimitsAreEnforced)
{
	std::string error;
	PropertiesIO::Limits limits;
	// Both sides of the boundary are tried: eight blocks below the root pass and nine fail, so the
	// root itself is not counted.
	limits.maxDepth = 8;
	EXPECT_TRUE(readAs(GetParam(), nested(GetParam(), 8), &error, limits)) << error;
	EXPECT_FALSE(readAs(GetParam(), nested(GetParam(), 9), &error, limits));
	EXPECT_NE(error.find("nested deeper than 8"), std::string::npos) << error;
	// The default limit holds against a hostile depth.
	EXPECT_FALSE(readAs(GetParam(), nested(GetParam(), 5000), &error));

	Properties many;
	for (int i = 0; i < 50; ++i)
		many.setParam("k" + std::to_string(i), i);
	// Resetting to the defaults first means that just one limit is tight at a time, and the error
	// can come from no other.
	limits = {};
	limits.maxEntries = 40;
	EXPECT_FALSE(readAs(GetParam(), PropertiesIO::write(many, GetParam()), &error, limits));
	EXPECT_NE(error.find("more than 40 entries"), std::string::npos) << error;
	limits = {};
	// The names k0 to k49 alone take 140 bytes (10 of two characters, 40 of three), so both forms
	// exceed 100.
	limits.maxInputBytes = 100;
	EXPECT_FALSE(readAs(GetParam(), PropertiesIO::write(many, GetParam()), &error, limits));
	EXPECT_NE(error.find("more than the limit"), std::string::npos) << error;
}

// The lambda gives the instances readable names. GoogleTest requires these suffixes to be unique
// and free of blanks and punctuation.
INSTANTIATE_TEST_SUITE_P(BothForms, PropertiesIOForms, ::testing::Values(Format::Xml, Format::Text),
						 [](const auto& info) { return info.param == Format::Xml ? "Xml" : "Text"; });

TEST(PropertiesIO, MalformedDocumentsGiveTheirLineAndNoTree)
{
	struct Case
	{
		Format format;
		const char* document;
		// Counted from 1; the error must begin with "line N: ".
		int line;
		const char* message;
	};
	const Case cases[] = {
		{Format::Xml, "", 1, "malformed XML"},
		{Format::Xml, "<?xml version=\"1.0\"?>", 1, "malformed XML"},
		{Format::Xml, "<properties>\n<param name=\"a\" value=\"1\">\n</properties>", 3, "malformed XML"},
		{Format::Xml, "<properties>\n\n<param value=\"1\"/>\n</properties>", 3, "has no 'name'"},
		{Format::Xml, "<properties>\n<param name=\"a\"/>\n</properties>", 2, "has no 'value'"},
		{Format::Xml, "<properties>\n<param name=\"a\" value=\"1\"/>\n<param name=\"a\" value=\"2\"/></properties>", 3, "given twice"},
		{Format::Xml, "<properties>\n<param name=\"a\" value=\"1\" kind=\"x\"/></properties>", 2, "not an integer"},
		{Format::Xml, "<properties>\n<param name=\"a\" value=\"1\" unit=\"mm\"/></properties>", 2, "unknown attribute 'unit'"},
		{Format::Xml, "<properties>\n<param name=\"a\" value.b64=\"!!!!\"/></properties>", 2, "not valid base64"},
		{Format::Xml, "<properties>\n<block/>\n</properties>", 2, "unknown element <block>"},
		{Format::Xml, "<properties>\n text </properties>", 1, "unexpected text"},
		{Format::Xml, "<settings/>", 1, "not <properties>"},
		{Format::Xml, "<properties version=\"2\"/>", 1, "unknown format version"},
		{Format::Xml, "<properties>\n<properties/>\n</properties>", 2, "has no 'name'"},
		{Format::Xml, "<properties>\n<attribute name=\"x\" value=\"1\"/><attribute name=\"x\" value=\"2\"/>\n</properties>", 2, "given twice"},
		{Format::Text, "", 1, "holds no block"},
		{Format::Text, "{\n a = 1\n a = 2\n}", 3, "'a' is given twice"},
		{Format::Text, "{\n a = \"open\n}\n", 2, "not closed"},
		{Format::Text, "{\n a = \"bad \\q\"\n}", 2, "unknown escape"},
		{Format::Text, "{\n a = \"\\x4\"\n}", 2, "two hexadecimal digits"},
		{Format::Text, "{\n a = 1\n", 3, "not closed"},
		{Format::Text, "{\n\n a 1\n}", 3, "expected '=' or '{'"},
		{Format::Text, "{\n a = 1 \"x\"\n}", 2, "mixes quoted text"},
		{Format::Text, "{\n a = 1 [kind: three]\n}", 2, "not an integer"},
		{Format::Text, "{\n a = 1 [unit: mm]\n}", 2, "unknown setting"},
		{Format::Text, "{\n a = 1 (label x)\n}", 2, "expected ':'"},
		{Format::Text, "{\n a = 1 (x: 1, x: 2)\n}", 2, "given twice"},
		{Format::Text, "{\n a = 1 (x: 1\n}", 3, "expected ',' or ')'"},
		{Format::Text, "{\n a = 1 ) \n}", 2, "unexpected"},
		{Format::Text, "{}\n}", 2, "after the root block"},
		{Format::Text, "{\n a = 1\x01\n}", 2, "unexpected character"},
	};
	for (const auto& c : cases)
	{
		std::string error;
		auto tree = readAs(c.format, c.document, &error);
		EXPECT_FALSE(tree) << c.document;
		EXPECT_EQ(error.rfind("line " + std::to_string(c.line) + ": ", 0), 0u) << c.document << " -> " << error;
		EXPECT_NE(error.find(c.message), std::string::npos) << c.document << " -> " << error;
	}
}

TEST(PropertiesIO, XmlEntitiesAreNeverExpanded)
{
	Talvoren::Test::TemporaryDirectory dir;
	std::ofstream(dir / "secret.txt") << "SECRET";
	// The entity points at a file that really exists, so a reader that resolved it would have
	// "SECRET" at hand; the error text is searched for it below.
	const std::string external = "<?xml version=\"1.0\"?>\n<!DOCTYPE properties [\n<!ENTITY xxe SYSTEM \"file://" +
								 (dir / "secret.txt").string() + "\">\n]>\n<properties>\n<param name=\"a\" value=\"&xxe;\"/>\n</properties>";
	// Here the entities are nested: &b; would grow to 8 times 10 characters. The document is
	// refused at the declaration, before any use of them matters.
	const std::string internal = "<!DOCTYPE p [<!ENTITY a \"aaaaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>"
								 "<properties><param name=\"a\" value=\"&b;\"/></properties>";
	for (const auto& document : {external, internal})
	{
		std::string error;
		EXPECT_FALSE(PropertiesIO::readXml(document, &error));
		EXPECT_NE(error.find("document type declarations are not accepted"), std::string::npos) << error;
		EXPECT_EQ(error.find("SECRET"), std::string::npos);
	}
	// Without a declaration an unknown entity stays literal text.
	auto tree = PropertiesIO::readXml("<properties><param name=\"a\" value=\"&xxe;&lt;\"/></properties>");
	ASSERT_TRUE(tree);
	// The predefined &lt; is still decoded, while the unknown name stays as written.
	EXPECT_EQ(tree->paramText("a"), "&xxe;<");
}

TEST(PropertiesIO, HandWrittenTextIsForgiving)
{
	const char* document = "\xEF\xBB\xBF# settings written by hand\n"
						   "Settings (label: Ultrasound)\n"
						   "{\n"
						   "\tspacing = 0.5   0.5,1     # blanks and commas separate list items\n"
						   "\tname = \"two  blanks\"\n"
						   "\tmode = 2 [kind: 8, default: 0] (\n"
						   "\t\tlabel: \"Render mode\",\n"
						   "\t\tvalues: \"Simple, Mask Zero Pixels, Transfer Function\"\n"
						   "\t)\n"
						   "\ttrailing = 1 }\n";
	std::string error;
	// Detection has to see past the byte order mark and the leading comment to recognise the text
	// form.
	auto tree = PropertiesIO::read(document, &error);
	ASSERT_TRUE(tree) << error;
	EXPECT_EQ(tree->name(), "Settings");
	EXPECT_EQ(tree->attribute("label"), "Ultrasound");
	EXPECT_EQ(tree->param<Eigen::Vector3d>("spacing", Eigen::Vector3d::Zero()), Eigen::Vector3d(0.5, 0.5, 1));
	// In unquoted text a run of blanks shrinks to one, but the comma stays. Splitting into numbers
	// happens on conversion, where both separate items. The comment and the blanks before it are
	// dropped.
	EXPECT_EQ(tree->paramText("spacing"), "0.5 0.5,1");
	EXPECT_EQ(tree->paramText("name"), "two  blanks");
	EXPECT_EQ(tree->param<int>("mode", 0), 2);
	// Square brackets carry the kind and the default, round ones the free attributes, which may
	// span several lines and hold commas inside quotes.
	EXPECT_EQ(tree->paramType("mode"), 8);
	EXPECT_EQ(tree->paramDefaultText("mode"), "0");
	EXPECT_EQ(tree->paramAttribute("mode", "values"), "Simple, Mask Zero Pixels, Transfer Function");
	// The closing brace on the same line ends the value, which would otherwise read "1 }" and not
	// convert.
	EXPECT_EQ(tree->param<int>("trailing", 0), 1);
}
