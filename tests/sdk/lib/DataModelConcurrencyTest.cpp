/*
 * Lets four threads hammer one component factory and one image, 200 rounds each, and counts the
 * calls that gave a usable result. A lost or failed call shows up as a total below 800.
 */
#include "sdk/lib/DataComponent.h"
#include "sdk/lib/DataComponentFactory.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

using namespace Talvoren;

namespace {

struct CountComponent : DataComponent<CountComponent>
{
	std::string id() const override { return "TestCountComponent"; }
};

}    // namespace

// Readers on worker threads (OpenMP loops, thread pools) share one image and
// the one component factory.
TEST(DataModelConcurrency, SharedImageAndFactoryServeSeveralThreads)
{
	auto& factory = DataComponentFactory::get();
	factory.registerComponent<CountComponent>();
	SharedImage img(std::make_shared<TypedImage<uint16_t>>(ImageDescriptor(UShort, 16, 16)));
	std::atomic<int> created{0}, seen{0};
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([&] {
			for (int i = 0; i < 200; ++i)
			{
				if (factory.create("TestCountComponent"))
					++created;
				if (img.mem() && img.isMemValid())
					++seen;
				// Changes the image's state while other threads may be asking for its memory, so
				// reads and writes mix.
				img.setDirtyMem();
			}
		});
	for (auto& t : threads)
		t.join();
	EXPECT_EQ(created.load(), 800);
	EXPECT_EQ(seen.load(), 800);
	// The factory outlives the test, so the id is taken out again.
	factory.unregister("TestCountComponent");
}
