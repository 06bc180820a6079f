/*
 * Checks the two embedded resource repositories of the ultrasound plug-in, both asked directly and
 * through the process-wide Resource lookup. Asked directly, a repository takes the bare key;
 * Resource::get finds it only while it is registered, by "TalvorenUS/" plus the key for shaders
 * and by the full request path for models. Registrations and log sinks are scoped objects, so
 * their lifetimes mark which steps a check covers. The last test starts the plug-in itself and
 * compares how often each repository name is registered before, during and after its life.
 */
#include "sdk/core/Log.h"
#include "sdk/core/Resource.h"
#include "sdk/lib/FactoryRegistry.h"
#include "tests/sdk/gui/GuiTestSupport.h"
#include "tests/support/TestSupport.h"
#include "tests/us/plugin/PluginTestSupport.h"
#include "us/plugin/USPlugin.h"
#include "us/plugin/Repository_TalvorenUS.h"
#include "us/plugin/Repository_TalvorenUSModels.h"
#include "us/plugin/UsEmbeddedResources.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

using namespace Talvoren;
namespace fs = std::filesystem;

namespace {

// Binary mode keeps line ends as they are stored, so that the result can be compared byte for
// byte. A file that cannot be opened gives an empty string, not an error.
std::string readFile(const fs::path& path)
{
	std::ifstream in(path, std::ios::binary);
	return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Built from pointer and size, so zero bytes inside the buffer do not end the string.
std::string text(const ByteBuffer& bytes)
{
	return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Keeps a repository registered for one test only.
struct Registration
{
	// The registry is given the address of the caller's object. Declare the repository before its
	// Registration: locals die in reverse order, so it is withdrawn before it goes.
	explicit Registration(Resource::Repository& r) : repository(r) { Resource::addRepository(&repository); }
	~Registration() { Resource::removeRepository(&repository); }
	Resource::Repository& repository;
};

// The table ends with an entry whose name is null, and the loop relies on that mark. The match is
// exact, and the result points into the table itself; nullptr means no such name.
const US::EmbeddedResources::StoredEntry* storedEntry(const US::EmbeddedResources::StoredEntry* table, std::string_view name)
{
	for (; table->name; ++table)
		if (name == table->name)
			return table;
	return nullptr;
}

}    // namespace

TEST(UsResourceRepositories, EveryGpuSourceIsServedByNameWithTheFileBytes)
{
	Repository_TalvorenUS shaders;
	Registration registration(shaders);
	EXPECT_EQ(shaders.name(), "TalvorenUS");

	size_t files = 0;
	for (const fs::directory_entry& file : fs::directory_iterator(Talvoren::Test::sourcePath() / "us/resources"))
	{
		// The iterator does not descend, and a subfolder such as models is skipped here, so the
		// count below covers the files of this folder alone.
		if (!file.is_regular_file())
			continue;
		++files;
		const std::string name = file.path().filename().string();
		SCOPED_TRACE(name);
		EXPECT_TRUE(shaders.contains(name));
		std::optional<ByteBuffer> served = Resource::get("TalvorenUS/" + name);
		// An ASSERT leaves the test here, so the optional is not dereferenced when nothing was
		// served.
		ASSERT_TRUE(served);
		EXPECT_EQ(text(*served), readFile(file.path()));

		// The library must not carry the source in plain view.
		const US::EmbeddedResources::StoredEntry* stored = storedEntry(US::EmbeddedResources::shaderEntries(), name);
		ASSERT_NE(stored, nullptr);
		const std::string storedText(reinterpret_cast<const char*>(stored->bytes), stored->size);
		// The first 32 bytes of the source serve as the pattern to look for; a shorter file is
		// searched for as a whole.
		EXPECT_EQ(storedText.find(readFile(file.path()).substr(0, 32)), std::string::npos);
	}
	EXPECT_GT(files, 0u);
	// The loop shows that each file has an entry; the equal count adds that there is no entry
	// without a file.
	EXPECT_EQ(shaders.numEntries(), files);
	EXPECT_TRUE(Resource::exists("TalvorenUS/FanMask.glh"));
}

TEST(UsResourceRepositories, OnlyExactKeysAreFoundAndUnknownOnesAreSilent)
{
	Repository_TalvorenUS shaders;
	Repository_TalvorenUSModels models;
	// Created after the repositories, so only lines logged by the lookups below count.
	Log::CaptureSink log;

	struct Case
	{
		const Resource::Repository& repository;
		std::string key;
		bool found;
	};
	// Near misses of one good key: the prefixed form, which Resource::get takes but a repository
	// asked directly does not, another case, a trailing space and the empty key. The last row
	// shows that the model repository does not answer for a shader.
	const Case cases[] = {
		{shaders, "FanMask.glh", true},
		{shaders, "TalvorenUS/FanMask.glh", false},
		{shaders, "fanmask.glh", false},
		{shaders, "FanMask.glh ", false},
		{shaders, "", false},
		{shaders, "Missing.frag", false},
		{models, "ConesCalibration.pt", false},
		{models, "FanMask.glh", false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.key);
		EXPECT_EQ(c.repository.contains(c.key), c.found);
		EXPECT_EQ(c.repository.fetch(c.key).has_value(), c.found);
	}
	// The sink is still capturing, so a miss through the resource layer has to be as silent as a
	// direct one.
	EXPECT_FALSE(Resource::get("TalvorenUS/NoSuchProgram.frag"));
	EXPECT_TRUE(log.entries().empty());
}

// Changes one bit in the nonce, in the enciphered body or in the tag at the end of a stored entry.
// Wherever the change sits, fetch must give nothing and log exactly one line naming the entry and
// the repository.
TEST(UsResourceRepositories, TamperedEntryGivesNothingAndOneLogLine)
{
	Repository_TalvorenUS shaders;
	const US::EmbeddedResources::StoredEntry* stored = storedEntry(US::EmbeddedResources::shaderEntries(), "FanMask.glh");
	ASSERT_NE(stored, nullptr);

	struct Case
	{
		const char* name;
		size_t offset;    // byte to flip, counted from the start
	};
	const Case cases[] = {{"NonceFlipped.glh", 0}, {"BodyFlipped.glh", Cryptography::MonoCypher::nonceSize + 1}, {"TagFlipped.glh", stored->size - 1}};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// The change is made in a separate buffer, so the stored table stays intact; the last
		// check of this test reads the original entry again.
		ByteBuffer tampered{ByteBufferView(stored->bytes, stored->size)};
		// Exclusive-or with 1 alters the byte whatever its value was, while writing a fixed value
		// could hit the one already there.
		tampered.data()[c.offset] ^= 0x01;
		shaders.addOwnedEntry(c.name, std::move(tampered));

		// A new sink for each case keeps the expected count at one line.
		Log::CaptureSink log;
		EXPECT_FALSE(shaders.fetch(c.name));
		const std::vector<Log::Entry> lines = log.entries();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_EQ(lines[0].level, 4);
		EXPECT_EQ(lines[0].category, "Core.Resource.Repository");
		EXPECT_EQ(lines[0].message, std::string("Error during decryption of resource ") + c.name + " from repository TalvorenUS");
	}

	// A truncated entry fails the same way.
	shaders.addOwnedEntry("Truncated.glh", ByteBuffer(ByteBufferView(stored->bytes, Cryptography::MonoCypher::overhead - 1)));
	Log::CaptureSink log;
	EXPECT_FALSE(shaders.fetch("Truncated.glh"));
	EXPECT_EQ(log.count(4), 1u);
	// The untouched entry still reads.
	EXPECT_TRUE(shaders.fetch("FanMask.glh"));
}

TEST(UsResourceRepositories, ModelsAreServedUnderTheirRequestPath)
{
	Repository_TalvorenUSModels models;
	EXPECT_EQ(models.name(), "TalvorenUSModels");
	const fs::path folder = Talvoren::Test::sourcePath() / "us/resources/models";
	size_t files = 0;
	// Without a models folder no entry is expected, and the check also keeps the iterator from
	// throwing on a missing path. Models may lie in nested folders, hence the recursive walk.
	if (fs::is_directory(folder))
		for (const fs::directory_entry& file : fs::recursive_directory_iterator(folder))
			if (file.is_regular_file())
				++files;
	// Compared before the sample entry is added below, because that one has no file behind it.
	EXPECT_EQ(models.numEntries(), files);

	// A model stored as the build stores them (compressed, then enciphered with
	// the plug-in's key) round-trips through the resource layer by full path.
	const std::string content = "name: ConesCalibration\nengine: torch\n" + std::string(4000, 'x');
	models.addOwnedEntry("Models/Test/Sample.yaml",
		Resource::EmbeddedRepository::seal(ByteBufferView(content), Resource::EmbeddedRepository::Compressed | Resource::EmbeddedRepository::Enciphered,
			US::EmbeddedResources::cipherKey()));
	Registration registration(models);
	EXPECT_TRUE(models.contains("Models/Test/Sample.yaml"));
	// "Models/" is part of the key here and not a repository name to be cut off, so the shorter
	// path is a miss.
	EXPECT_FALSE(models.contains("Test/Sample.yaml"));
	std::optional<ByteBuffer> served = Resource::get("Models/Test/Sample.yaml");
	ASSERT_TRUE(served);
	EXPECT_EQ(text(*served), content);
}

namespace {

using PluginResources = Talvoren::Test::SettingsFolderTest;

// Counts instead of answering yes or no, because several repositories may be registered under the
// same name at once.
std::size_t registeredCount(const std::string& name)
{
	const std::vector<std::string> names = Resource::repositoryNames();
	return size_t(std::count(names.begin(), names.end(), name));
}

TEST_F(PluginResources, ServedWhileThePluginLivesAndWithdrawnWithIt)
{
	Talvoren::Test::guiApplication();
	// The using declaration makes init public in this struct, so the test can start the plug-in
	// directly.
	struct Started : US::USPlugin
	{
		using US::USPlugin::init;
	};
	const std::string fanMask = readFile(Talvoren::Test::sourcePath() / "us/resources/FanMask.glh");
	// Counted relative to what other plug-in objects of this process registered.
	const size_t shadersBefore = registeredCount("TalvorenUS");
	const size_t modelsBefore = registeredCount("TalvorenUSModels");
	// These are copies taken before the start; the clean-up at the end removes each factory that
	// is not in them.
	const auto algorithmFactoriesBefore = FactoryRegistry::get().getAlgorithmFactories();
	const auto controllerFactoriesBefore = FactoryRegistry::get().getAlgorithmControllerFactories();
	{
		Started plugin;
		// Constructing the plug-in registers nothing yet; the repositories appear with init.
		EXPECT_EQ(registeredCount("TalvorenUS"), shadersBefore);
		ASSERT_EQ(plugin.init(), PluginBase::Success);
		EXPECT_EQ(registeredCount("TalvorenUS"), shadersBefore + 1);
		EXPECT_EQ(registeredCount("TalvorenUSModels"), modelsBefore + 1);
		std::optional<ByteBuffer> served = Resource::get("TalvorenUS/FanMask.glh");
		ASSERT_TRUE(served);
		EXPECT_EQ(text(*served), fanMask);

		// A second start replaces the repositories rather than stacking them.
		ASSERT_EQ(plugin.init(), PluginBase::Success);
		EXPECT_EQ(registeredCount("TalvorenUS"), shadersBefore + 1);
		EXPECT_EQ(registeredCount("TalvorenUSModels"), modelsBefore + 1);
		EXPECT_TRUE(Resource::get("TalvorenUS/FanMask.glh"));
	}
	// The plug-in was destroyed at the end of the block above, and both counts must be back at
	// their starting values.
	EXPECT_EQ(registeredCount("TalvorenUS"), shadersBefore);
	EXPECT_EQ(registeredCount("TalvorenUSModels"), modelsBefore);
	// If another plug-in object had registered the same name before, it still serves the key, so
	// absence can be checked only when there was none.
	if (shadersBefore == 0)
	{
		EXPECT_FALSE(Resource::get("TalvorenUS/FanMask.glh"));
	}
	// The factories the starts registered go too, so that later tests build
	// their own without finding the plug-in's panels taken.
	for (AlgorithmFactory* f : FactoryRegistry::get().getAlgorithmFactories())
		if (std::find(algorithmFactoriesBefore.begin(), algorithmFactoriesBefore.end(), f) == algorithmFactoriesBefore.end())
			FactoryRegistry::get().removeAlgorithmFactory(f);
	for (AlgorithmControllerFactory* f : FactoryRegistry::get().getAlgorithmControllerFactories())
		if (std::find(controllerFactoriesBefore.begin(), controllerFactoriesBefore.end(), f) == controllerFactoriesBefore.end())
			FactoryRegistry::get().removeAlgorithmControllerFactory(f);
}

}    // namespace
