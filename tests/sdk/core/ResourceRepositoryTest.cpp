/*
 * Follows embedded resources from their stored form to lookup. Test data is sealed with a form and
 * a key and added to a repository, whose fetch undoes the sealing. The Resource functions then
 * find entries across the registered repositories. That registry is shared by the whole process
 * and is handed raw pointers, while the tests keep ownership, so each test leaves it without its
 * own repositories. Failed fetches give an empty result, and damaged data also logs one error.
 */
#include "sdk/core/EmbeddedRepository.h"
#include "sdk/core/Resource.h"

#include "sdk/core/Log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

using namespace Talvoren;
using Resource::EmbeddedRepository;

namespace {

// Builds the same key on every call, so data sealed in one place can be opened in another. The
// cast keeps the low eight bits, which matters from i = 37 on, where 262 becomes 6.
Cryptography::MonoCypher::Key testKey()
{
	Cryptography::MonoCypher::Key key;
	for (size_t i = 0; i < key.size(); ++i)
		key[i] = static_cast<uint8_t>(i * 7 + 3);
	return key;
}

const std::string fanMaskSource = "// fan mask\nbool insideFan(vec2 p) { return true; }\n";
// The long run of one character gives compression something to shrink.
const std::string modelDescription = std::string(4000, '#') + "\nengine: torch\n";

/// A shader-like repository (enciphered) and a models-like one (compressed, then enciphered).
struct Repositories
{
	std::unique_ptr<EmbeddedRepository> shaders;
	std::unique_ptr<EmbeddedRepository> models;

	// The form and key given to seal must match those of the repository that receives the entry,
	// because fetch undoes exactly what the repository was told.
	Repositories()
	{
		shaders = std::make_unique<EmbeddedRepository>("TestShaders", EmbeddedRepository::Enciphered, testKey());
		shaders->addOwnedEntry("FanMask.glh", EmbeddedRepository::seal(ByteBuffer::fromString(fanMaskSource), EmbeddedRepository::Enciphered, testKey()));
		ByteBuffer tampered = EmbeddedRepository::seal(ByteBuffer::fromString("void main() {}"), EmbeddedRepository::Enciphered, testKey());
		// Flips one bit after sealing. An exclusive or with 1 changes the byte whatever its value,
		// so the entry is certain to be damaged.
		tampered[tampered.size() / 2] ^= 0x01;
		shaders->addOwnedEntry("Tampered.frag", std::move(tampered));

		const unsigned form = EmbeddedRepository::Enciphered | EmbeddedRepository::Compressed;
		models = std::make_unique<EmbeddedRepository>("TestModels", form, testKey());
		// The folder is part of the entry's name, and it differs from the repository's name,
		// TestModels. The lookup tests rely on that difference.
		models->addOwnedEntry("Models/Cones.yaml", EmbeddedRepository::seal(ByteBuffer::fromString(modelDescription), form, testKey()));
	}
};

}    // namespace

TEST(EmbeddedRepository, ServesEntriesByExactName)
{
	Repositories r;
	EXPECT_EQ(r.shaders->name(), "TestShaders");
	EXPECT_TRUE(r.shaders->contains("FanMask.glh"));
	// Names are case-sensitive, and a repository does not accept its own name as a prefix; only
	// the Resource functions resolve that.
	EXPECT_FALSE(r.shaders->contains("fanmask.glh"));
	EXPECT_FALSE(r.shaders->contains("TestShaders/FanMask.glh"));
	EXPECT_TRUE(r.models->contains("Models/Cones.yaml"));
	EXPECT_FALSE(r.models->contains("Cones.yaml"));

	EXPECT_EQ(r.shaders->fetch("FanMask.glh")->toString(), fanMaskSource);
	EXPECT_EQ(r.models->fetch("Models/Cones.yaml")->toString(), modelDescription);

	Log::CaptureSink capture;
	EXPECT_FALSE(r.shaders->fetch("Missing.glh"));
	// A missing name is an ordinary outcome and stays silent, unlike a damaged entry.
	EXPECT_TRUE(capture.entries().empty());

	// Entries over several chunks are joined in order; plain entries pass unchanged.
	EmbeddedRepository plain("Plain", EmbeddedRepository::Plain);
	static const char part1[] = "ab", part2[] = "cd";
	// The arrays are three bytes long with their terminating zero; a length of 2 keeps that zero
	// out of the joined data.
	plain.addEntry("joined", {ByteBufferView(part1, 2), ByteBufferView(part2, 2)});
	EXPECT_EQ(plain.fetch("joined")->toString(), "abcd");
}

TEST(EmbeddedRepository, TamperedEntryGivesNothingAndOneLogLine)
{
	Repositories r;
	Log::CaptureSink capture;
	EXPECT_FALSE(r.shaders->fetch("Tampered.frag"));
	auto lines = capture.entries();
	// This has to be an assertion that stops the test, since the next lines index the first entry.
	ASSERT_EQ(lines.size(), 1u);
	EXPECT_EQ(lines[0].level, Log::Error);
	EXPECT_EQ(lines[0].category, "Core.Resource.Repository");
	EXPECT_EQ(lines[0].message, "Error during decryption of resource Tampered.frag from repository TestShaders");

	// Compressed without a cipher: damaged bytes fail in decompression, still one line.
	EmbeddedRepository packed("Packed", EmbeddedRepository::Compressed);
	ByteBuffer stored = EmbeddedRepository::seal(ByteBuffer::fromString(std::string(1000, 'z')), EmbeddedRepository::Compressed);
	// Cutting the last three bytes leaves a compressed stream that ends too early.
	stored.resize(stored.size() - 3);
	packed.addOwnedEntry("cut.bin", std::move(stored));
	// Drops the line from the first failure, so the count below covers this fetch alone.
	capture.clear();
	EXPECT_FALSE(packed.fetch("cut.bin"));
	ASSERT_EQ(capture.entries().size(), 1u);
	EXPECT_EQ(capture.entries()[0].category, "Core.Resource.Repository");
	EXPECT_TRUE(capture.contains(Log::Error, "Error during decompression of resource cut.bin from repository Packed"));
}

TEST(Resource, RequestsResolveByRepositoryNameOrFullPath)
{
	Repositories r;
	Resource::addRepository(r.shaders.get());
	Resource::addRepository(r.models.get());
	Resource::addRepository(r.models.get());    // twice changes nothing
	// Names come in order of registration, not sorted; sorted, TestModels would be first.
	EXPECT_EQ(Resource::repositoryNames(), (std::vector<std::string>{"TestShaders", "TestModels"}));

	// Two ways of naming an entry: here the first part is the repository's name and the rest the
	// entry. In the next request no repository is called Models, so the whole path has to match an
	// entry's name.
	EXPECT_EQ(Resource::get("TestShaders/FanMask.glh")->toString(), fanMaskSource);
	EXPECT_EQ(Resource::get("Models/Cones.yaml")->toString(), modelDescription);
	EXPECT_TRUE(Resource::exists("TestShaders/FanMask.glh"));
	EXPECT_FALSE(Resource::exists("FanMask.glh/TestShaders"));
	// An unknown repository name is not dropped to search for the rest, although FanMask.glh
	// exists elsewhere.
	EXPECT_FALSE(Resource::get("OtherRepo/FanMask.glh"));
	EXPECT_FALSE(Resource::get("TestShaders/Missing.glh"));
	EXPECT_THROW(Resource::addRepository(nullptr), std::invalid_argument);

	EXPECT_TRUE(Resource::removeRepository(r.shaders.get()));
	// The second removal finds nothing and says so instead of failing.
	EXPECT_FALSE(Resource::removeRepository(r.shaders.get()));
	EXPECT_FALSE(Resource::get("TestShaders/FanMask.glh"));

	// A destroyed repository withdraws itself: no request reaches freed memory.
	r.models.reset();
	EXPECT_FALSE(Resource::get("Models/Cones.yaml"));
	EXPECT_TRUE(Resource::repositoryNames().empty());
}

TEST(Resource, FetchesFromEightThreadsAtOnce)
{
	Repositories r;
	Resource::addRepository(r.shaders.get());
	Resource::addRepository(r.models.get());

	// An empty result and wrong bytes both count as bad, so each of the 320 fetches lands in one
	// of the two counters.
	std::atomic<int> good{0}, bad{0};
	// Holds the threads back until all eight exist; otherwise early ones could finish before later
	// ones start, and the fetches would hardly overlap.
	std::atomic<bool> go{false};
	std::vector<std::thread> threads;
	for (int t = 0; t < 8; ++t)
	{
		// The thread number is captured by value because the loop changes it while the threads
		// run. The other captures outlive the threads, which are joined below.
		threads.emplace_back([&, t] {
			while (!go)
				std::this_thread::yield();
			for (int i = 0; i < 40; ++i)
			{
				// Half the threads read the compressed models through the one shared context.
				auto bytes = (t + i) % 2 ? Resource::get("Models/Cones.yaml") : Resource::get("TestShaders/FanMask.glh");
				// Uses the same parity as the request. A thread alternates between the
				// repositories, and neighbouring threads start on different ones.
				const std::string& expected = (t + i) % 2 ? modelDescription : fanMaskSource;
				(bytes && bytes->toString() == expected ? good : bad)++;
			}
		});
	}
	go = true;
	for (auto& thread : threads)
		thread.join();
	// Checked after the joins, when the counters can no longer change.
	EXPECT_EQ(good, 8 * 40);
	EXPECT_EQ(bad, 0);
	Resource::removeRepository(r.shaders.get());
	Resource::removeRepository(r.models.get());
}
