/*
 * Checks type-name demangling, the reading of memory figures and the registry of plug-in ids. The
 * memory tests feed fixed text to the parser before asking the running system, where only
 * relations between the figures can be expected. The registry tests work through guard lifetimes:
 * an id is registered while a guard for it lives.
 */
#include "sdk/core/Platform.h"
#include "sdk/core/PluginAutoRegistrationGuard.h"

#include <gtest/gtest.h>

#include <memory>

using namespace Talvoren;

namespace Talvoren::SomePlugin {
struct SettingsHolder
{
};
}    // namespace Talvoren::SomePlugin

namespace {

const char* firstId()
{
	return "Test.First";
}
const char* secondId()
{
	return "Test.Second";
}

}    // namespace

TEST(Platform, DemangledTypeNames)
{
	EXPECT_EQ(Platform::demangleTypeName<SomePlugin::SettingsHolder>(), "Talvoren::SomePlugin::SettingsHolder");
	EXPECT_EQ(Platform::demangleTypeName(typeid(int)), "int");
	// Text that is no mangled name gives an empty string, as does a null pointer.
	EXPECT_EQ(Platform::demangleTypeName("not a mangled name!"), "");
	EXPECT_EQ(Platform::demangleTypeName(static_cast<const char*>(nullptr)), "");
}

TEST(Platform, MemoryFiguresFromMeminfo)
{
	const char* modern = "MemTotal:       16318592 kB\nMemFree:         1000000 kB\nMemAvailable:    8159296 kB\nBuffers: 10 kB\n";
	Platform::MemoryInfo info = Platform::parseMemoryInfo(modern);
	EXPECT_EQ(info.total, ByteSize::fromKB(16318592));
	EXPECT_EQ(info.available, ByteSize::fromKB(8159296));
	// 8159296 / 1024 is 7968.06, and the fraction is dropped.
	EXPECT_EQ(info.available.numMB(), 7968u);

	// Older kernels lack MemAvailable: free memory plus reclaimable caches.
	Platform::MemoryInfo old = Platform::parseMemoryInfo("MemTotal: 4096 kB\nMemFree: 1024 kB\nBuffers: 512 kB\nCached: 512 kB\n");
	// 1024 + 512 + 512 = 2048 kB.
	EXPECT_EQ(old.available, ByteSize::fromKB(2048));
	EXPECT_EQ(Platform::parseMemoryInfo("garbage\nMemTotal: lots kB\n").total, ByteSize(0));

	Platform::MemoryInfo live = Platform::memoryInfo();
	EXPECT_GT(live.total.numBytes(), 0u);
	EXPECT_GT(live.available.numBytes(), 0u);
	EXPECT_LE(live.available, live.total);
}

TEST(PluginAutoRegistrationGuard, RegistersWhileAlive)
{
	EXPECT_FALSE(PluginAutoRegistrationGuard::isRegistered("Test.First"));
	auto first = std::make_unique<PluginAutoRegistrationGuard>(&firstId);
	{
		PluginAutoRegistrationGuard second(&secondId);
		PluginAutoRegistrationGuard again(&firstId);
		auto ids = PluginAutoRegistrationGuard::registeredPluginIds();
		// Two living guards name this id, yet it is listed once.
		EXPECT_EQ(std::count(ids.begin(), ids.end(), "Test.First"), 1);
		EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered("Test.Second"));
	}
	EXPECT_FALSE(PluginAutoRegistrationGuard::isRegistered("Test.Second"));
	// The inner guard for the same id is gone, but the outer one keeps it registered until
	// reset().
	EXPECT_TRUE(PluginAutoRegistrationGuard::isRegistered("Test.First"));
	first.reset();
	EXPECT_FALSE(PluginAutoRegistrationGuard::isRegistered("Test.First"));
	EXPECT_THROW(PluginAutoRegistrationGuard(nullptr), std::invalid_argument);
}
