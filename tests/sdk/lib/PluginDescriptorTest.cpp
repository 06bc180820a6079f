/*
 * Checks the text by which a plug-in states what it was built for. The text exported by the macro
 * is parsed into fields, and the result is compared with the host's own descriptor. Malformed text
 * yields no descriptor, while a well-formed one that does not fit yields a message naming the
 * field at fault; an empty message means compatible.
 */
#include "sdk/lib/PluginDescriptor.h"

#include <gtest/gtest.h>

using Talvoren::PluginDescriptor;

TEST(PluginDescriptor, TheExportedTextHasTheFixedFieldsAndAnEmptyPluginVersion)
{
	const std::string text = TALVOREN_PLUGIN_DESCRIPTOR_TEXT;
	EXPECT_TRUE(text.starts_with("__TALVOREN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags="));
	EXPECT_TRUE(text.ends_with("|pluginversion="));
	auto parsed = PluginDescriptor::parse(text);
	ASSERT_TRUE(parsed);
	EXPECT_EQ(parsed->hostVersion(), "4.5.0");
	EXPECT_EQ(parsed->buildFlags(), TALVOREN_PLUGIN_BUILD_FLAGS);
	EXPECT_EQ(parsed->pluginVersion(), "");
	EXPECT_EQ(parsed->incompatibility(PluginDescriptor::host()), "");
}

TEST(PluginDescriptor, ParsingRefusesTextsThatAreNoDescriptor)
{
	// Besides the wrong magic string, this covers a field without an equals sign, a field with an
	// empty name, and a leading space, which is not trimmed.
	for (const char* text : {"", "hostversion=4.5.0", "__TALVOREN_PLUGIN_V1_MAGIC_STRING__|hostversion=4.5.0",
			 "__TALVOREN_PLUGIN_V2_MAGIC_STRING__|hostversion", "__TALVOREN_PLUGIN_V2_MAGIC_STRING__|=4.5.0",
			 " __TALVOREN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0"})
		EXPECT_FALSE(PluginDescriptor::parse(text)) << text;
	// The magic string alone is a valid descriptor without fields; looking one up then gives an
	// empty result.
	auto bare = PluginDescriptor::parse("__TALVOREN_PLUGIN_V2_MAGIC_STRING__");
	ASSERT_TRUE(bare);
	EXPECT_FALSE(bare->value("hostversion"));
}

TEST(PluginDescriptor, IncompatibilityNamesTheFieldThatDiffers)
{
	const std::string flags = TALVOREN_PLUGIN_BUILD_FLAGS;
	struct Case
	{
		std::string text;
		std::string expected;
	};
	// The last case shows that field order, an unknown extra field and the value of pluginversion
	// do not matter, though the case before it shows that pluginversion must be present.
	const std::vector<Case> cases = {
		{"__TALVOREN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.4.0|buildflags=" + flags + "|pluginversion=", "hostversion \"4.4.0\""},
		{"__TALVOREN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=other|pluginversion=1.0", "buildflags \"other\""},
		{"__TALVOREN_PLUGIN_V2_MAGIC_STRING__|buildflags=" + flags + "|pluginversion=", "no field \"hostversion\""},
		{"__TALVOREN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=" + flags, "no field \"pluginversion\""},
		{"__TALVOREN_PLUGIN_V2_MAGIC_STRING__|pluginversion=2|buildflags=" + flags + "|hostversion=4.5.0|extra=1", ""},
	};
	for (const Case& c : cases)
	{
		auto parsed = PluginDescriptor::parse(c.text);
		ASSERT_TRUE(parsed) << c.text;
		const std::string why = parsed->incompatibility(PluginDescriptor::host());
		// An empty expectation needs its own branch, because find("") succeeds on any string and
		// would accept every message.
		if (c.expected.empty())
			EXPECT_EQ(why, "") << c.text;
		else
			EXPECT_NE(why.find(c.expected), std::string::npos) << why;
	}
}
