/*
 * Loads real plug-in libraries built for the tests and checks how they are found, inspected,
 * verified, initialised and refused. SharedLibraryInspector reads the symbols a library defines,
 * from a file or from memory, and PluginLoader loads the plug-ins, checks their descriptors and
 * runs their init in dependency order. Plug-ins hand their factories to the one FactoryRegistry,
 * which outlives a single loader, so the tests compare its size before and after rather than
 * expect a fixed count. Failures come back from load as messages, while loadOne throws.
 */
#include "sdk/core/Log.h"
#include "sdk/lib/FactoryRegistry.h"
#include "sdk/lib/PluginBase.h"
#include "sdk/lib/PluginLoader.h"
#include "sdk/lib/SharedLibraryInspector.h"
#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <elf.h>

#include <fmt/format.h>

#include <cstring>
#include <fstream>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

// Loads one library and returns the first message, or an empty string on success, so a library
// accepted by mistake fails the caller's search for the expected text.
std::string firstError(PluginLoader& loader, const fs::path& path)
{
	auto errors = loader.load({path});
	return errors.empty() ? std::string() : errors.front();
}

}    // namespace

TEST(PluginLoader, LoadsThePluginChecksItAndRunsInit)
{
	PluginLoader loader;
	const PluginLoader::Plugin& plugin = loader.loadOne(TALVOREN_TEST_PLUGIN);
	EXPECT_EQ(plugin.id, "Talvoren.Test");
	EXPECT_TRUE(plugin.initialized);
	EXPECT_EQ(plugin.descriptor.hostVersion(), "4.5.0");
	EXPECT_EQ(plugin.descriptor.pluginVersion(), "");
	ASSERT_TRUE(plugin.object);
	EXPECT_EQ(plugin.object->description(), "Test algorithms for the host and the plug-in loader");
	// Compares addresses: the lookup by id must return the very entry that loadOne returned, not a
	// copy.
	EXPECT_EQ(loader.plugin("Talvoren.Test"), &plugin);

	// init handed a factory to the registry; its algorithms can be created by id.
	auto threshold = FactoryRegistry::get().algorithmDescriptor("Test.Threshold");
	ASSERT_TRUE(threshold);
	EXPECT_EQ(threshold->name, "Test;Threshold");
	auto ramp = FactoryRegistry::get().instantiateAlgorithm("Test.Ramp", DataList());
	ASSERT_TRUE(ramp);
	ramp->compute();
	EXPECT_EQ(ramp->status(), Algorithm::Success);
	EXPECT_EQ(ramp->takeOutput().size(), 1);

	// Loading the same library again, by any path, changes nothing.
	const size_t factories = FactoryRegistry::get().getAlgorithmFactories().size();
	// The extra "." makes a different spelling of the same file, so comparing path strings alone
	// would not recognise it.
	EXPECT_TRUE(loader.load({fs::path(TALVOREN_TEST_PLUGIN).parent_path() / "." / fs::path(TALVOREN_TEST_PLUGIN).filename()}).empty());
	EXPECT_EQ(loader.plugins().size(), 1);
	EXPECT_EQ(FactoryRegistry::get().getAlgorithmFactories().size(), factories);
}

TEST(PluginLoader, RefusesLibrariesThatAreNoFittingPlugin)
{
	Talvoren::Test::TemporaryDirectory folder;
	// The temporary stream closes at the end of the statement, so the content is on disk before
	// the loader opens the file.
	std::ofstream(folder / "libtext.so") << "not a library";
	{
		// The first bytes of a real library, cut off before its section table.
		std::ifstream in(TALVOREN_CORE_LIBRARY, std::ios::binary);
		// 256 bytes hold the complete 64-byte ELF header, so the file passes as ELF and is refused
		// only when its section table turns out to lie beyond the end.
		std::string head(256, '\0');
		in.read(head.data(), head.size());
		std::ofstream(folder / "libcut.so", std::ios::binary) << head;
	}

	struct Case
	{
		fs::path path;
		std::string expected;
	};
	const std::vector<Case> cases = {
		{TALVOREN_MISMATCHED_PLUGIN, "It was built with hostversion \"4.4.0\", but this host has \"4.5.0\"."},
		{TALVOREN_CORE_LIBRARY, "it exports no talvorenPluginDescriptor, so it is no plug-in."},
		{folder / "libtext.so", "is not an ELF file"},
		{folder / "libcut.so", "is truncated"},
		{folder / "missing.so", "does not exist"},
	};
	for (const Case& c : cases)
	{
		// A fresh loader and log for each case, so that plug-ins and messages of an earlier case
		// cannot satisfy the checks below.
		PluginLoader loader;
		Log::CaptureSink log;
		const std::string error = firstError(loader, c.path);
		EXPECT_NE(error.find(c.expected), std::string::npos) << error;
		EXPECT_NE(error.find(c.path.filename().string()), std::string::npos) << "the message names the library: " << error;
		EXPECT_TRUE(loader.plugins().empty());
		// The refusal has to reach the log as well as the returned list.
		EXPECT_TRUE(log.contains(Log::Error, c.expected));
	}
	PluginLoader loader;
	EXPECT_THROW(loader.loadOne(TALVOREN_MISMATCHED_PLUGIN), std::runtime_error);
}

TEST(PluginLoader, FindsOnlyLibrariesWithTheEntryPoints)
{
	Talvoren::Test::TemporaryDirectory folder;
	fs::copy_file(TALVOREN_TEST_PLUGIN, folder / "libGood.so");
	// A plug-in for another host version is still found: the search goes by entry points, and the
	// version is checked on loading.
	fs::copy_file(TALVOREN_MISMATCHED_PLUGIN, folder / "libAlsoExports.so");
	fs::copy_file(TALVOREN_CORE_LIBRARY, folder / "libPlatform.so");
	// A real plug-in by content, so only its file name can keep it out of the result.
	fs::copy_file(TALVOREN_TEST_PLUGIN, folder / "Good.so.bak");
	std::ofstream(folder / "libtext.so") << "not a library";

	auto found = PluginLoader::findPlugins(folder.path());
	ASSERT_EQ(found.size(), 2u);
	// The result is ordered by file name, although libGood.so was copied first.
	EXPECT_EQ(found[0].filename(), "libAlsoExports.so");
	EXPECT_EQ(found[1].filename(), "libGood.so");
	EXPECT_TRUE(PluginLoader::findPlugins(folder / "missing").empty());

	SharedLibraryInspector inspector(TALVOREN_TEST_PLUGIN);
	EXPECT_TRUE(inspector.definesSymbol("talvorenCreatePlugin"));
	EXPECT_FALSE(inspector.definesSymbol("dlopen")) << "used, not defined";
}

TEST(PluginLoader, InitialisesDependenciesFirstAndStopsAtFailedOnes)
{
	const fs::path folder = TALVOREN_TEST_PLUGIN_FOLDER;
	auto link = [&](const char* name) { return folder / (std::string("libTalvorenChain") + name + "Plugin.so"); };

	PluginLoader loader;
	// Captures from Info upwards, because the init messages that reveal the order are logged at
	// that level.
	Log::CaptureSink log(Log::Info);
	// Given in the wrong order on purpose.
	const auto errors = loader.load({link("Third"), link("AfterBroken"), link("Second"), link("Broken"), link("First")});

	std::vector<std::string> inits;
	// Keeps the messages from the chain plug-ins alone, in the order they were logged.
	for (const auto& entry : log.entries(Log::Info, "ChainPlugin"))
		inits.push_back(entry.message);
	// Comparing the whole list also shows that neither ChainBroken nor ChainAfterBroken logged an
	// init message.
	EXPECT_EQ(inits, (std::vector<std::string>{"init Talvoren.ChainFirst", "init Talvoren.ChainSecond", "init Talvoren.ChainThird"}));

	ASSERT_EQ(errors.size(), 2u);
	// The cause comes before its consequence, although AfterBroken was given ahead of Broken.
	EXPECT_EQ(errors[0], "The plug-in Talvoren.ChainBroken failed to initialise: the chain link Talvoren.ChainBroken refuses to start");
	EXPECT_EQ(errors[1], "The plug-in Talvoren.ChainAfterBroken was not initialised: it needs Talvoren.ChainBroken, which failed to initialise.");

	// The failed plug-in stays, marked; the one that depends on it is gone.
	ASSERT_TRUE(loader.plugin("Talvoren.ChainBroken"));
	EXPECT_FALSE(loader.plugin("Talvoren.ChainBroken")->initialized);
	EXPECT_FALSE(loader.plugin("Talvoren.ChainAfterBroken"));
	EXPECT_TRUE(loader.plugin("Talvoren.ChainThird")->initialized);
}

TEST(SharedLibraryInspector, ReadsLibrariesFromMemoryAndRefusesDamagedOnesByName)
{
	std::ifstream in(TALVOREN_TEST_PLUGIN, std::ios::binary);
	// The extra parentheses around the first iterator keep this from being parsed as a function
	// declaration.
	std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
	SharedLibraryInspector whole(bytes, "plugin in memory");
	EXPECT_TRUE(whole.definesSymbol("talvorenPluginId"));

	// Damaged libraries are refused by name, in memory and as files (which
	// are read in place): a section table or symbol tables that would reach
	// past the end, before anything is read through them, and an empty file.
	std::vector<uint8_t> pastTheEnd = bytes;
	// The table starts inside the file, but a 64-byte section header does not fit in the last 10
	// bytes, so checking the start offset alone would not catch it.
	reinterpret_cast<Elf64_Ehdr*>(pastTheEnd.data())->e_shoff = pastTheEnd.size() - 10;
	// Tables that say they reach past the end of the file.
	auto stretched = [&](bool names) {
		std::vector<uint8_t> copy = bytes;
		const auto* header = reinterpret_cast<const Elf64_Ehdr*>(copy.data());
		auto* sections = reinterpret_cast<Elf64_Shdr*>(copy.data() + header->e_shoff);
		for (int i = 0; i < header->e_shnum; ++i)
			if (sections[i].sh_type == SHT_DYNSYM)
			{
				// For a dynamic symbol table, sh_link is the index of the string table holding its
				// names, so one lambda can stretch either table.
				Elf64_Shdr& table = names ? sections[sections[i].sh_link] : sections[i];
				// Rounds the remaining bytes down to whole 24-byte symbols and adds one more. With
				// 1000 bytes left this gives 984 + 24 = 1008, which is past the end yet still a
				// multiple of the entry size, so the size looks regular apart from its reach.
				table.sh_size = (copy.size() - table.sh_offset) / sizeof(Elf64_Sym) * sizeof(Elf64_Sym) + sizeof(Elf64_Sym);
			}
		return copy;
	};
	const struct
	{
		const char* name;
		std::vector<uint8_t> bytes;
		const char* message;
	} cases[] = {
	    {"section table past the end", pastTheEnd, "is truncated"},
	    {"symbols past the end", stretched(false), "is truncated"},
	    {"names past the end", stretched(true), "is truncated"},
	    {"empty", {}, "is not an ELF file"},
	};
	Talvoren::Test::TemporaryDirectory folder;
	for (const auto& c : cases)
	{
		const fs::path file = folder / "libDamaged.so";
		// Each case overwrites the same file, and the temporary stream closes it before the
		// inspector reads it.
		std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(c.bytes.data()), static_cast<std::streamsize>(c.bytes.size()));
		for (bool asFile : {false, true})
			try
			{
				if (asFile)
					SharedLibraryInspector inspector(file);
				else
					SharedLibraryInspector inspector(c.bytes, "libDamaged.so");
				// Reached only if the constructor did not throw.
				ADD_FAILURE() << c.name << " accepted";
			}
			catch (const std::runtime_error& e)
			{
				// A file is named by its full path, a library in memory by the name given to the
				// constructor.
				const std::string expected = fmt::format("The library file {} {}", asFile ? file.string() : "libDamaged.so", c.message);
				EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << c.name << ": " << e.what();
			}
	}
	// The folder now holds the empty file of the last case; a search passes over it instead of
	// throwing.
	EXPECT_TRUE(PluginLoader::findPlugins(folder.path()).empty());

	// Names are looked up through the library's symbol hash; a hash whose
	// parts would lie outside its section is passed over, and the names are
	// then read one by one, with the same answers.
	std::vector<uint8_t> badHash = bytes;
	{
		const auto* header = reinterpret_cast<const Elf64_Ehdr*>(badHash.data());
		const auto* sections = reinterpret_cast<const Elf64_Shdr*>(badHash.data() + header->e_shoff);
		bool hashed = false;
		for (int i = 0; i < header->e_shnum; ++i)
			if (sections[i].sh_type == SHT_GNU_HASH)
			{
				// The first word of a GNU hash section is its bucket count. At 4 bytes a bucket,
				// 0x7fffffff buckets would take almost 8 GiB, far outside the section.
				const uint32_t buckets = 0x7fffffff;
				std::memcpy(badHash.data() + sections[i].sh_offset, &buckets, sizeof(buckets));
				hashed = true;
			}
		// Without a hash section nothing would have been damaged, and the comparison below would
		// prove nothing.
		EXPECT_TRUE(hashed) << "the test plug-in has no GNU symbol hash";
	}
	SharedLibraryInspector unhashed(badHash, "plugin with a damaged hash");
	// Covers two defined names, a defined name cut short by one letter, an imported one and the
	// empty name; a prefix must not count as a match.
	for (const char* name : {"talvorenPluginId", "talvorenCreatePlugin", "talvorenPluginI", "dlopen", ""})
		EXPECT_EQ(unhashed.definesSymbol(name), whole.definesSymbol(name)) << name;

	// Names found in a file stay readable for as long as the inspector, moved or not.
	SharedLibraryInspector fromFile(TALVOREN_TEST_PLUGIN);
	// Lookups through the new object must not depend on anything left behind in the moved-from
	// one.
	SharedLibraryInspector moved = std::move(fromFile);
	EXPECT_TRUE(moved.definesSymbol("talvorenPluginId"));
	EXPECT_FALSE(moved.definesSymbol("talvorenPluginI"));
}
