/*
 * Drives the process-wide DataLogger through its EnabledScope: image sets are stored as copies
 * under a name while a scope is alive, and forgotten when it ends. The first test takes the logger
 * from off to on and back to off, so its checks depend on their order and on no other scope being
 * open. The second feeds the same logger from four threads.
 */
#include "sdk/lib/DataLogger.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

using namespace Talvoren;

namespace {

std::unique_ptr<SharedImageSet> frames(int count, unsigned char value)
{
	// Each frame is zero except for value at pixel (0, 0), the pixel read back below; a count of 0
	// gives an empty set.
	auto set = std::make_unique<SharedImageSet>();
	for (int i = 0; i < count; ++i)
	{
		auto image = TypedImage<unsigned char>::zeros(Eigen::Vector3i(4, 3, 1), 1);
		image->at(0, 0) = value;
		set->add(std::shared_ptr<MemImage>(std::move(image)));
	}
	return set;
}

}    // namespace

TEST(DataLogger, KeepsCopiesOnlyWhileEnabled)
{
	DataLogger& logger = DataLogger::get();
	ASSERT_FALSE(logger.isEnabled()) << "off unless switched on";
	auto set = frames(2, 7);
	logger.addImage("Step", *set);
	EXPECT_EQ(logger.image("Step"), nullptr);
	EXPECT_TRUE(logger.names().empty());
	{
		DataLogger::EnabledScope on;
		logger.addImage("Step", *set);
		logger.addImage("Other", *frames(1, 1));
		// A copy: later changes of the set do not reach it.
		set->mem(0)->setValueFromDouble(9.0, 0, 0);
		auto kept = logger.image("Step");
		ASSERT_NE(kept, nullptr);
		EXPECT_EQ(kept->size(), 2);
		EXPECT_EQ(kept->mem(0)->valueAsDouble(0, 0), 7.0);

		// The same name again replaces the copy and keeps its place.
		logger.addImage("Step", *frames(3, 5));
		EXPECT_EQ(logger.image("Step")->size(), 3);
		EXPECT_EQ(logger.names(), (std::vector<std::string>{"Step", "Other"}));
		// A copy handed out stays valid after it was replaced.
		EXPECT_EQ(kept->size(), 2);
	}
	EXPECT_FALSE(logger.isEnabled());
	EXPECT_TRUE(logger.names().empty()) << "switching off forgets what was kept";
}

TEST(DataLogger, TakesDataFromSeveralThreads)
{
	DataLogger::EnabledScope on;
	std::vector<std::thread> threads;
	for (int t = 0; t < 4; ++t)
		threads.emplace_back([t] {
			auto set = frames(1, static_cast<unsigned char>(t));
			for (int i = 0; i < 50; ++i)
				DataLogger::get().addImage("Thread" + std::to_string(t), *set);
		});
	for (auto& thread : threads)
		thread.join();
	// The 200 calls use four distinct names, 50 calls to each, so repeats must replace rather than
	// add.
	EXPECT_EQ(DataLogger::get().names().size(), 4u);
	// Clearing drops the entries but, unlike leaving the scope, keeps logging switched on.
	DataLogger::get().clear();
	EXPECT_TRUE(DataLogger::get().names().empty());
	EXPECT_TRUE(DataLogger::get().isEnabled());
}
