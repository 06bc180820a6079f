/*
 * Checks that groups of settings survive in a file from one object to the next, and that an older
 * Qt INI store is carried over into them once. The fixture points both stores into a temporary
 * folder through environment variables, so a test starts with nothing stored. A DisplaySettings
 * object reads its group when constructed and writes it when destroyed, so the tests steer reads
 * and writes through scopes: a closing brace is a write. Many expectations therefore hang on the
 * order in which objects are created and destroyed.
 */
#include "sdk/core/GlobalSettings.h"
#include "sdk/core/SettingsMigration.h"

#include "sdk/core/Configurable.h"
#include "sdk/core/File.h"
#include "sdk/core/Log.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Platform.h"
#include "sdk/core/PropertiesIO.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

using namespace Talvoren;

namespace Talvoren::SettingsTest {

/// Display settings shaped like a plug-in's: loaded on construction, stored on destruction.
class DisplaySettings : public Configurable
{
public:
	// Declaration order matters here: the first test expects the stored group to list its keys in
	// this order.
	Parameter<int> renderMode{"renderMode", 0, this};
	Parameter<int> linkMode{"linkMode", 0, this};
	Parameter<bool> scrolling{"scrolling", true, this};
	Parameter<bool> rulerRight{"rulerRight", false, this};

	DisplaySettings()
	{
		renderMode.setAttribute("values", "Simple, Mask Zero Pixels, Transfer Function");
		renderMode.setParamType(8);
		// Two entries give linkMode the indices 0 and 1, which is why the migration test expects a
		// stored 5 to be refused.
		linkMode.setAttribute("values", "Sweep-Centered, Plane-Centered");
		linkMode.setParamType(8);
		// Loading comes last, once the parameters and their value lists exist. With no stored
		// group under the key, the defaults above stay in place.
		GlobalSettings::load(key(), *this);
	}
	// The destructor body runs before the members are destroyed, so the parameters still hold
	// their values here. Even a temporary such as DisplaySettings().rulerRight therefore writes
	// the group.
	~DisplaySettings() override { GlobalSettings::store(key(), *this); }

	static std::string key() { return Platform::demangleTypeName<DisplaySettings>(); }
};

}    // namespace Talvoren::SettingsTest

using SettingsTest::DisplaySettings;

namespace {

/// Points the settings store and the older Qt store at a fresh folder.
class SettingsFixture : public ::testing::Test
{
protected:
	void SetUp() override
	{
		// The old values are saved before the first setenv; the other way round, TearDown would
		// restore the temporary paths.
		remember("TALVOREN_SETTINGS_DIR");
		remember("TALVOREN_QT_SETTINGS_FILE");
		// These two are not changed here, but SettingsFolderFollowsTheEnvironment overwrites them
		// in its body.
		remember("XDG_CONFIG_HOME");
		remember("HOME");
		::setenv("TALVOREN_SETTINGS_DIR", (dir.path() / "settings").c_str(), 1);
		::setenv("TALVOREN_QT_SETTINGS_FILE", (dir.path() / "qt" / "Talvoren.conf").c_str(), 1);
	}
	void TearDown() override
	{
		for (const auto& [name, value] : saved)
		{
			if (value)
				::setenv(name.c_str(), value->c_str(), 1);
			else
				::unsetenv(name.c_str());
		}
	}
	void remember(const std::string& name)
	{
		const char* v = std::getenv(name.c_str());
		// The text is copied at once, because a later setenv or unsetenv may invalidate the
		// pointer getenv returned.
		saved.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
	}
	void writeQtSettings(const std::string& text)
	{
		// A failing ASSERT leaves this helper but not the calling test, which runs on with the
		// failure recorded.
		ASSERT_TRUE(SettingsMigration::qtSettingsFile().asFile().writeAtomically(ByteBuffer::fromString(text)));
	}

	Talvoren::Test::TemporaryDirectory dir;
	// An empty optional means the variable was not set, so TearDown removes it instead of setting
	// it to empty text.
	std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};

}    // namespace

TEST_F(SettingsFixture, ValuesLiveFromOneInstanceToTheNext)
{
	EXPECT_EQ(DisplaySettings::key(), "Talvoren::SettingsTest::DisplaySettings");
	{
		DisplaySettings first;
		EXPECT_EQ(first.renderMode, 0);
		EXPECT_EQ(first.linkMode, 0);
		EXPECT_TRUE(first.scrolling);
		EXPECT_FALSE(first.rulerRight);
	}
	// Destroying it wrote all four values, defaults included.
	std::optional<Properties> stored = GlobalSettings::group(DisplaySettings::key());
	ASSERT_TRUE(stored);
	EXPECT_EQ(stored->paramKeys(), (std::vector<std::string>{"renderMode", "linkMode", "scrolling", "rulerRight"}));

	// Held by pointer so that reset() below can choose the moment of its store. It has loaded
	// rulerRight as false.
	auto before = std::make_unique<DisplaySettings>();
	{
		DisplaySettings changer;
		changer.rulerRight = true;
		changer.renderMode = 2;
	}
	DisplaySettings after;
	EXPECT_TRUE(after.rulerRight);
	EXPECT_EQ(after.renderMode, 2);
	EXPECT_FALSE(before->rulerRight);    // constructed before the change: an independent copy
	// The instance destroyed last decides what is stored.
	before.reset();
	// The changer had stored true, but the older object still held false and wrote that over it.
	// The temporary reads the result and stores it again as it dies.
	EXPECT_FALSE(DisplaySettings().rulerRight);

	// Other keys are kept when one group is stored.
	Properties other("x");
	other.setParam("answer", 42);
	ASSERT_TRUE(GlobalSettings::setGroup("Other", other));
	{
		// Loads and stores its own group, which rewrites the shared file; the group "Other" has to
		// come through untouched.
		DisplaySettings touch;
	}
	EXPECT_EQ(GlobalSettings::group("Other")->param<int>("answer", 0), 42);
	EXPECT_TRUE(GlobalSettings::removeGroup("Other"));
	EXPECT_FALSE(GlobalSettings::removeGroup("Other"));
	EXPECT_FALSE(GlobalSettings::group("Other"));

	// The file is an ordinary XML property tree.
	std::string error;
	auto tree = PropertiesIO::readFile(GlobalSettings::settingsFile().stdPath(), &error);
	ASSERT_TRUE(tree) << error;
	EXPECT_EQ(GlobalSettings::settingsFile().fileName(), "settings.xml");
}

TEST_F(SettingsFixture, SettingsFolderFollowsTheEnvironment)
{
	// The folder is looked for in three places: TALVOREN_SETTINGS_DIR as it stands, then an
	// absolute XDG_CONFIG_HOME, then .config under HOME. The steps below take away one source at a
	// time so that the next one shows.
	EXPECT_EQ(GlobalSettings::settingsFolder().str(), (dir.path() / "settings").string());
	::unsetenv("TALVOREN_SETTINGS_DIR");
	::setenv("XDG_CONFIG_HOME", "/tmp/xdg-config", 1);
	EXPECT_EQ(GlobalSettings::settingsFolder().str(), "/tmp/xdg-config/talvoren");
	::setenv("XDG_CONFIG_HOME", "relative/ignored", 1);
	::setenv("HOME", "/home/someone", 1);
	EXPECT_EQ(GlobalSettings::settingsFolder().str(), "/home/someone/.config/talvoren");
	::unsetenv("XDG_CONFIG_HOME");
	EXPECT_EQ(GlobalSettings::settingsFolder().str(), "/home/someone/.config/talvoren");
	::unsetenv("TALVOREN_QT_SETTINGS_FILE");
	EXPECT_EQ(SettingsMigration::qtSettingsFile().str(), "/home/someone/.config/Talvoren/Talvoren.conf");
}

TEST_F(SettingsFixture, AnUnreadableFileIsKeptAsideNotOverwritten)
{
	Filesystem::Path file = GlobalSettings::settingsFile();
	ASSERT_TRUE(file.asFile().writeAtomically(ByteBuffer::fromString("<properties version=\"1\"><param name=")));
	Log::CaptureSink capture;
	{
		DisplaySettings settings;    // loads nothing: defaults
		EXPECT_EQ(settings.renderMode, 0);
		settings.renderMode = 1;
	}
	EXPECT_TRUE(capture.contains(Log::Warning, "cannot be read"));
	Filesystem::Path aside(file.str() + ".unreadable");
	ASSERT_TRUE(aside.exists());
	EXPECT_EQ(aside.asFile().readAll()->toString(), "<properties version=\"1\"><param name=");
	// The destructor above wrote a fresh file holding 1, while the broken text lives on under the
	// .unreadable name.
	EXPECT_EQ(DisplaySettings().renderMode, 1);
}

TEST_F(SettingsFixture, StoresFromManyThreadsLoseNothing)
{
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
	{
		// The counter is captured by value, as the loop changes it while the threads run. Eight
		// different keys share one file, so a store that read, changed and wrote it back without
		// excluding the others would drop their groups.
		threads.emplace_back([t] {
			Properties values;
			values.setParam("thread", t);
			GlobalSettings::setGroup("Thread" + std::to_string(t), values);
		});
	}
	for (auto& thread : threads)
		thread.join();
	for (int t = 0; t < 8; ++t)
	{
		auto group = GlobalSettings::group("Thread" + std::to_string(t));
		ASSERT_TRUE(group) << t;
		// The fallback -1 is no thread number, so a missing parameter fails as well.
		EXPECT_EQ(group->param<int>("thread", -1), t);
	}
}

TEST_F(SettingsFixture, QtSettingsMigrateOnceAndOnlyWhatFits)
{
	const std::string key = DisplaySettings::key();
	// The renderMode under [General] is a decoy: the expected 1 shows that the named group was
	// read.
	writeQtSettings("[General]\nrenderMode=2\n\n[Ultrasound]\nrenderMode=1\nlinkMode=5\nscrolling=false\nrulerRight=sometimes\n"
					"maskZeroPixels=true\ngeometry=@ByteArray(\\x1)\n");
	EXPECT_EQ(SettingsMigration::version(key), 0);
	Properties current;
	{
		DisplaySettings settings;
		settings.rulerRight = true;    // a value the user set before the migration
		// Taken while the object is alive, so it holds rulerRight as true; the closing brace then
		// stores the same value.
		settings.configuration(&current);
	}
	Log::CaptureSink capture;
	EXPECT_TRUE(SettingsMigration::migrateQt("Ultrasound", key, current));
	EXPECT_EQ(SettingsMigration::version(key), 1);
	{
		DisplaySettings settings;
		EXPECT_EQ(settings.renderMode, 1);     // in range: taken
		EXPECT_EQ(settings.linkMode, 0);       // 5 is no link mode: refused
		EXPECT_FALSE(settings.scrolling);      // "false" for a bool: taken
		EXPECT_TRUE(settings.rulerRight);      // "sometimes" is no bool: the stored value stays
	}
	// One warning for linkMode=5 and one for rulerRight=sometimes. The entries maskZeroPixels and
	// geometry match no parameter and add none.
	EXPECT_EQ(capture.entries(Log::Warning, "Core.SettingsMigration").size(), 2u);

	// Once is enough: a second run reads nothing and changes nothing.
	writeQtSettings("[Ultrasound]\nrenderMode=2\n");
	EXPECT_FALSE(SettingsMigration::migrateQt("Ultrasound", key, current));
	EXPECT_EQ(DisplaySettings().renderMode, 1);

	// Without older settings nothing is migrated, yet the version is recorded.
	const std::string fresh = "Fresh.Settings";
	std::remove(SettingsMigration::qtSettingsFile().c_str());
	EXPECT_FALSE(SettingsMigration::migrateQt("Ultrasound", fresh, current));
	EXPECT_EQ(SettingsMigration::version(fresh), 1);
	// The version is known although the group does not exist, so a caller cannot use one to infer
	// the other.
	EXPECT_FALSE(GlobalSettings::group(fresh));
}

TEST(SettingsMigration, ReadsGroupsOfQtIniText)
{
	const std::string ini = "; comment\n[Other]\na=1\n[Ultrasound]\nsweep3dRenderMode=1\nname=\"a \\\"quoted\\\" text\"\n"
							"  spaced  =  x y  \nblob=@Variant(\\0\\0)\nnoequals\n[Ultrasound]\nlate=2\n";
	auto group = SettingsMigration::readQtGroup(ini, "Ultrasound");
	ASSERT_TRUE(group);
	EXPECT_EQ(group->at("sweep3dRenderMode"), "1");
	EXPECT_EQ(group->at("name"), "a \"quoted\" text");
	EXPECT_EQ(group->at("spaced"), "x y");
	// The section is opened twice in the text, and the entries of both parts end up in one group.
	EXPECT_EQ(group->at("late"), "2");
	EXPECT_EQ(group->count("blob"), 0u);
	EXPECT_EQ(group->count("a"), 0u);
	EXPECT_FALSE(SettingsMigration::readQtGroup(ini, "Missing"));
	// A section without entries gives an empty map, while a missing one gives no map.
	EXPECT_TRUE(SettingsMigration::readQtGroup("[Empty]\n", "Empty")->empty());
}
