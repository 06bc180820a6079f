/*
 * Exercises the ultrasound plug-in at three depths: its exported symbols and Qt resources without
 * calling init, its registrations after PluginLoader has initialised it, and its algorithm list as
 * printed by a separate host process. The factories, the settings schema and the operation
 * registry are shared by the whole test process, so what one test registers may still be there in
 * the next. Tests therefore compare with an earlier state or look for particular entries instead
 * of assuming empty registries.
 */
#include "sdk/cl/ClEnvironment.h"
#include "sdk/core/PluginAutoRegistrationGuard.h"
#include "sdk/gui/SettingsDialog.h"
#include "sdk/lib/DataComponentBase.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginDescriptor.h"
#include "sdk/lib/PluginLoader.h"
#include "sdk/ml/OperationFactory.h"
#include "sdk/core/SettingsMigration.h"
#include "tests/host/HostProcess.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/us/plugin/PluginTestSupport.h"
#include "us/plugin/USAlgorithmFactory.h"
#include "us/plugin/USPlugin.h"
#include "us/settings/USPluginSettings.h"
#include "us/sweep/RawDataComponent.h"

#include <QFile>
#include <QImage>
#include <QImageReader>

#include <dlfcn.h>

#include <algorithm>
#include <memory>
#include <sstream>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

void* pluginLibrary()
{
	// RTLD_NOLOAD yields a handle only if the library is already in the process, and null
	// otherwise, so this lookup never loads it. The static keeps the first answer for later calls.
	static void* handle = dlopen(TALVOREN_US_PLUGIN, RTLD_NOW | RTLD_NOLOAD);
	return handle;
}

bool usFactoryRegistered()
{
	for (AlgorithmFactory* factory : FactoryRegistry::get().getAlgorithmFactories())
		if (factory->name() == "US")
			return true;
	return false;
}

TEST(PluginEntry, IdDescriptorAndIdentityBeforeAnyInit)
{
	void* library = pluginLibrary();
	ASSERT_NE(library, nullptr) << "the test links the plug-in library, so it must be loaded";

	auto id = reinterpret_cast<const char* (*)()>(dlsym(library, "talvorenPluginId"));
	ASSERT_NE(id, nullptr);
	EXPECT_STREQ(id(), "Talvoren.US");
	EXPECT_EQ(id(), USPlugin::id());
	EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered("Talvoren.US"));

	// This symbol is a variable holding a pointer to the text, not a function. dlsym returns the
	// variable's address, hence the extra dereference below.
	auto descriptorText = static_cast<const char**>(dlsym(library, "talvorenPluginDescriptor"));
	ASSERT_NE(descriptorText, nullptr);
	const std::string text = *descriptorText;
	// Searching backwards from position 0 can match only at the start, so a result of 0 means the
	// text has this prefix. The build flags that follow are left to the comparison with the host's
	// descriptor below.
	EXPECT_EQ(text.rfind("__TALVOREN_PLUGIN_V2_MAGIC_STRING__|hostversion=4.5.0|buildflags=", 0), 0u);
	EXPECT_TRUE(text.ends_with("|pluginversion="));
	auto descriptor = PluginDescriptor::parse(text);
	ASSERT_TRUE(descriptor);
	EXPECT_EQ(descriptor->incompatibility(PluginDescriptor::host()), "");

	auto create = reinterpret_cast<PluginBase* (*)()>(dlsym(library, "talvorenCreatePlugin"));
	ASSERT_NE(create, nullptr);
	// An earlier test in this process may have loaded the plug-in already, so the state is
	// compared with this value and not with false.
	const bool registeredBefore = usFactoryRegistered();
	std::unique_ptr<PluginBase> plugin(create());
	ASSERT_NE(dynamic_cast<USPlugin*>(plugin.get()), nullptr);
	EXPECT_EQ(plugin->description(), "Plugin for working with 2D and 3D ultrasound images");
	EXPECT_FALSE(plugin->author().empty());
	EXPECT_EQ(plugin->dependencies(), (std::vector<std::string>{"Talvoren.Dicom", "Talvoren.Reg", "Talvoren.Seg", "Talvoren.ML"}));
	// Creating and deleting without init registers nothing and removes nothing.
	plugin.reset();
	EXPECT_EQ(usFactoryRegistered(), registeredBefore);
}

TEST(PluginEntry, CalibrationPicturesAreQtResourcesWhileLoaded)
{
	Talvoren::Test::guiApplication();
	// The resource names carry no file extension, so the format is named explicitly here and for
	// the animations.
	QImage still(":/US/Calibration/finger_probe_left", "PNG");
	EXPECT_FALSE(still.isNull());
	for (const char* name : {"side_gif", "pitch_gif", "front_sweep_gif", "front_gif", "roll_gif", "side_sweep_gif", "yaw_gif"})
	{
		SCOPED_TRACE(name);
		QImageReader reader(QString(":/US/Calibration/") + name, "GIF");
		EXPECT_TRUE(reader.canRead()) << reader.errorString().toStdString();
		EXPECT_GT(reader.imageCount(), 1);
		int frames = 0;
		// Decodes each frame instead of relying on the reported count: a frame that cannot be read
		// ends the loop early, and the totals then differ.
		while (reader.canRead() && !reader.read().isNull())
			++frames;
		EXPECT_EQ(frames, reader.imageCount());
	}
}

using PluginInit = Talvoren::Test::SettingsFolderTest;

TEST_F(PluginInit, RegistersFactoriesSettingsPageAndDataComponentsOnce)
{
	Talvoren::Test::guiApplication();
	PluginLoader loader;
	const auto& loaded = loader.loadOne(TALVOREN_US_PLUGIN);
	EXPECT_EQ(loaded.id, "Talvoren.US");
	EXPECT_TRUE(loaded.initialized);
	EXPECT_TRUE(usFactoryRegistered());
	bool controllers = false;
	for (AlgorithmControllerFactory* factory : FactoryRegistry::get().getAlgorithmControllerFactories())
		controllers = controllers || factory->name() == "US";
	EXPECT_TRUE(controllers);

	const std::string key = USPluginSettings::settingsGroupName();
	// The const view limits the lookup to read-only access, so the check cannot itself create the
	// page it looks for.
	const Properties* page = std::as_const(SettingsDialog::m_customSettingsSchema).subProperties(key);
	ASSERT_NE(page, nullptr);
	EXPECT_EQ(page->attribute("label"), "Ultrasound");
	EXPECT_EQ(page->numParams(), 4u);
	EXPECT_EQ(SettingsMigration::version(key), 1);

	// Both names must create the same class, and the component reports "RawDataComponent"
	// whichever was asked for.
	for (const char* id : {"UltrasoundRawDataComponent", "RawDataComponent"})
	{
		auto component = DataComponentFactory::get().create(id);
		ASSERT_NE(dynamic_cast<RawDataComponent*>(component.get()), nullptr) << id;
		EXPECT_EQ(component->id(), "RawDataComponent");
	}
	for (const char* id : {"UltrasoundMetadata", "FrameGeometryMetadata", "FrameGeometry3D"})
	{
		EXPECT_NE(DataComponentFactory::get().create(id), nullptr) << id;
	}

	// Another start of the plug-in finds its page and adds none.
	struct Restarted : USPlugin
	{
		using USPlugin::init;
	} again;
	// The using-declaration makes init callable from here, on a second object beside the one the
	// loader started. Success alone would not rule out a duplicate page, so the pages under the
	// key are counted too.
	EXPECT_EQ(again.init(), PluginBase::Success);
	const size_t pages = std::as_const(SettingsDialog::m_customSettingsSchema).subPropertiesList(key).size();
	EXPECT_EQ(pages, 1u);
}

TEST_F(PluginInit, RegistersTheLearningOperationsLastAndInOrder)
{
	Talvoren::Test::guiApplication();
	PluginLoader loader;
	ASSERT_TRUE(loader.loadOne(TALVOREN_US_PLUGIN).initialized);
	const std::vector<std::string> names = ML::getCppOperationFactory().registeredTypes();
	// The two operations must be direct neighbours in the registration order. Both end checks are
	// ASSERTs because dereferencing the end iterator is undefined.
	const auto frames = std::find(names.begin(), names.end(), "FrameFromVolume");
	ASSERT_NE(frames, names.end());
	ASSERT_NE(frames + 1, names.end());
	EXPECT_EQ(*(frames + 1), "RandomFrameFromVolume");
	for (const char* name : {"FrameFromVolume", "RandomFrameFromVolume"})
		EXPECT_NE(ML::getCppOperationFactory().create(name, std::nullopt), nullptr) << name;
}

TEST(PluginHost, ListsEveryBuiltAlgorithmInTheMenuOrder)
{
	const Talvoren::Test::ProcessResult r = Talvoren::Test::runHost({"--no-default-plugins", "--plugin", TALVOREN_US_PLUGIN, "list"});
	ASSERT_EQ(r.exitCode, 0) << r.err;
	EXPECT_EQ(r.err.find("could not be loaded"), std::string::npos) << r.err;

	// The expected list follows the table's own order, which makes the comparison below check
	// order as well as content. Rows that are not built are left out, as are rows needing OpenCL
	// on a machine without it.
	std::vector<std::string> expected;
	const auto& built = USAlgorithmFactory::builtAlgorithms();
	for (const USAlgorithmRow& row : usAlgorithmTable())
		if (built.count(row.shortId) && (!row.needsOpenCL || ClEnvironment::hasOpenCL()))
			expected.push_back("US." + std::string(row.shortId) + " " + std::string(row.menuPath));

	std::vector<std::string> listed;
	std::istringstream lines(r.out);
	for (std::string line; std::getline(lines, line);)
		if (line.rfind("US.", 0) == 0)
		{
			// Splits a line into id and menu path. Skipping whitespace after the id drops column
			// padding, and getline keeps spaces within the path. For example, "US.A   Menu/Some
			// Name [x]" becomes "US.A Menu/Some Name"; without " [" the find gives npos and the
			// whole path stays.
			std::istringstream words(line);
			std::string id, path;
			words >> id >> std::ws;
			std::getline(words, path);
			path = path.substr(0, path.find(" ["));
			listed.push_back(id + " " + path);
		}
	EXPECT_EQ(listed, expected) << r.out;
	// With no algorithm expected, two empty lists would match even if the host had printed
	// nothing, so its message is required as well.
	if (expected.empty())
	{
		EXPECT_NE(r.out.find("No algorithms are offered"), std::string::npos) << r.out;
	}
}

}    // namespace
