/*
 * Checks that a capturing sink receives messages with level, category and text, and that the
 * streaming macro evaluates its operands only when a message is accepted.
 */
#include "sdk/core/Log.h"

#include <gtest/gtest.h>

using namespace Talvoren;

TEST(Log, CaptureSinkRecordsLevelCategoryAndText)
{
	Log::CaptureSink capture;
	Log::log(3, "US.Test", "first");
	Log::logf(4, "", "Depth {}mm", 42);
	TALVOREN_LOG(1, "Cat") << "value " << 3.5;
	auto entries = capture.entries();
	ASSERT_EQ(entries.size(), 3u);
	EXPECT_EQ(entries[0].level, 3);
	EXPECT_EQ(entries[0].category, "US.Test");
	EXPECT_EQ(entries[1].message, "Depth 42mm");
	EXPECT_EQ(entries[1].category, "");
	EXPECT_EQ(entries[2].message, "value 3.5");
	EXPECT_TRUE(capture.contains(4, "Depth"));
	EXPECT_EQ(capture.entries(3, "US.Test").size(), 1u);
}

TEST(Log, MessagesAreBuiltOnlyWhenAccepted)
{
	Log::CaptureSink capture(Log::Warning);
	int built = 0;
	auto expensive = [&] {
		++built;
		return "x";
	};
	// With the console at Error and the capture at Warning, levels 1 and 2 find no taker, but 3
	// does.
	Log::setConsoleLevel(Log::Error);
	TALVOREN_LOG(1, "Cat") << expensive();
	EXPECT_EQ(built, 0);
	EXPECT_FALSE(Log::isAccepted(2, "Cat"));
	TALVOREN_LOG(3, "Cat") << expensive();
	EXPECT_EQ(built, 1);
	Log::setConsoleLevel(Log::Warning);
}
