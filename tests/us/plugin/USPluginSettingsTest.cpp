/*
 * Checks how the ultrasound settings reach the global settings, and how migrateLegacySettings()
 * fills them from an ini file. The storing tests let an instance go out of scope and then read
 * through the stored group or a fresh instance, so their inner braces decide what has been
 * written. The migration test reads the stored number back directly, and the version recorded for
 * the group decides whether a later run changes anything.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/SettingsMigration.h"
#include "tests/us/plugin/PluginTestSupport.h"
#include "us/settings/USPluginSettings.h"

#include <fstream>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

using SettingsTest = Talvoren::Test::SettingsFolderTest;

// Gives -1 when the group does not exist. No expected mode is negative, so a migration that stored
// nothing cannot pass for mode 0.
int storedInt(const std::string& name)
{
	int value = -1;
	auto group = GlobalSettings::group(USPluginSettings::settingsGroupName());
	if (group)
		group->param(name, value);
	return value;
}

TEST_F(SettingsTest, DefaultsAreStoredUnderTheQualifiedClassNameAndLabelledUltrasound)
{
	EXPECT_EQ(USPluginSettings::settingsGroupName(), "Talvoren::US::USPluginSettings");
	{
		USPluginSettings settings;
		EXPECT_EQ(settings.sweep3dRenderMode.value(), Sweep3dRenderMode::Simple);
		EXPECT_EQ(settings.mprLinkMode.value(), 0);
		EXPECT_TRUE(settings.enableScanlineScrolling.value());
		EXPECT_FALSE(settings.rulerOnRightSide.value());

		Properties block;
		settings.configuration(&block);
		EXPECT_EQ(block.paramKeys(), (std::vector<std::string>{"sweep3dRenderMode", "mprLinkMode", "enableScanlineScrolling", "rulerOnRightSide"}));
		EXPECT_EQ(block.attributes(), (Properties::Attributes{{"label", "Ultrasound"}}));
		EXPECT_EQ(block.paramType("sweep3dRenderMode"), 8);
		EXPECT_EQ(block.paramAttribute("mprLinkMode", "values"), "US Sweep-Centered, Anatomical Plane-Centered");
		EXPECT_EQ(block.paramAttribute("rulerOnRightSide", "label"), "Draw ruler on Right Side");
		settings.configuration(nullptr);
	}
	// Nothing was assigned above, yet all four parameters are stored once the instance is gone.
	auto stored = GlobalSettings::group(USPluginSettings::settingsGroupName());
	ASSERT_TRUE(stored);
	EXPECT_EQ(stored->numParams(), 4u);
}

TEST_F(SettingsTest, AnInstanceStoresOnlyWhatItChangedSoStaleInstancesUndoNothing)
{
	{
		USPluginSettings first;
		first.mprLinkMode = 1;
	}
	USPluginSettings seenAfter;
	EXPECT_EQ(seenAfter.mprLinkMode.value(), 1);

	// Two panels open at once: each keeps its own change, whichever closes last.
	{
		// Loaded before the editor, this instance still holds mprLinkMode 1 and the ruler off. It
		// closes last, so writing back all its values would undo both of the editor's changes;
		// only the scrolling flag may be written.
		USPluginSettings stale;
		{
			USPluginSettings editor;
			editor.rulerOnRightSide = true;
			editor.mprLinkMode = 0;
		}
		EXPECT_FALSE(stale.rulerOnRightSide.value());
		stale.enableScanlineScrolling = false;
	}
	USPluginSettings now;
	EXPECT_TRUE(now.rulerOnRightSide.value());
	EXPECT_EQ(now.mprLinkMode.value(), 0);
	EXPECT_FALSE(now.enableScanlineScrolling.value());
}

TEST_F(SettingsTest, AssigningFiresTheRenderModeSignalEvenWithoutChange)
{
	USPluginSettings a;
	USPluginSettings b;
	int fired = 0;
	b.sweep3dRenderMode.changed.connect([&fired]() { ++fired; });
	b = a;
	EXPECT_EQ(fired, 1);
	EXPECT_EQ(b.parameters().size(), 4u);
	// The lookup must lead to b's own member after the assignment; parameter pointers copied from
	// a would fail here.
	EXPECT_EQ(b.parameter("rulerOnRightSide"), &b.rulerOnRightSide);
}

class MigrationTest : public Talvoren::Test::SettingsFolderTest
{
protected:
	void writeQt(const std::string& text)
	{
		// The temporary stream closes at the end of the statement, so the text is in the file
		// before the migration reads it. Opening truncates, so each call replaces the previous
		// text.
		std::ofstream(qtSettingsFile()) << text;
	}
};

TEST_F(MigrationTest, OlderModeAndMaskBecomeOneRenderModeOnce)
{
	struct Case
	{
		const char* ini;
		int expected;
	};
	// With both old values readable, the mask matters only for mode 0: 0 without it stays 0, 0
	// with it becomes 1, and 1 becomes 2 either way.
	const Case cases[] = {
		{"[Ultrasound]\nsweep3dRenderMode=0\nmaskZeroPixels=false\n", 0},
		{"[Ultrasound]\nsweep3dRenderMode=0\nmaskZeroPixels=true\n", 1},
		{"[Ultrasound]\nsweep3dRenderMode=1\nmaskZeroPixels=false\n", 2},
		{"[Ultrasound]\nsweep3dRenderMode=1\nmaskZeroPixels=true\n", 2},
		// Values the older versions never wrote keep what was brought over.
		{"[Ultrasound]\nsweep3dRenderMode=2\nmaskZeroPixels=true\n", 2},
		{"[Ultrasound]\nsweep3dRenderMode=1\n", 1},
		{"[Ultrasound]\nsweep3dRenderMode=zero\nmaskZeroPixels=true\n", 0},
		{"[Ultrasound]\nsweep3dRenderMode=0\nmaskZeroPixels=maybe\n", 0},
		{"[Other]\nsweep3dRenderMode=1\nmaskZeroPixels=true\n", 0},
	};
	const std::string key = USPluginSettings::settingsGroupName();
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.ini);
		// The previous case ended with version 1 and mode 2, and either would hide this case's
		// result.
		GlobalSettings::removeGroup(key);
		writeQt(c.ini);
		migrateLegacySettings();
		EXPECT_EQ(storedInt("sweep3dRenderMode"), c.expected);
		EXPECT_EQ(SettingsMigration::version(key), 1);

		// Once recorded, later starts leave the settings to the user.
		writeQt("[Ultrasound]\nsweep3dRenderMode=0\nmaskZeroPixels=true\n");
		{
			USPluginSettings settings;
			settings.sweep3dRenderMode = Sweep3dRenderMode::TransferFunction;
		}
		// The file now holds mode 0 with the mask on, which a first migration would turn into 1.
		// Reading 2 shows that the user's choice survived.
		migrateLegacySettings();
		EXPECT_EQ(storedInt("sweep3dRenderMode"), 2);
	}
}

}    // namespace
