/*
 * Checks the byte containers and the size type: views that share memory and check their bounds,
 * buffers that own a copy, and sizes in units of 1024 that round down and stop at zero.
 */
#include "sdk/core/ByteBuffer.h"
#include "sdk/core/ByteSize.h"

#include <gtest/gtest.h>

#include <stdexcept>

using namespace Talvoren;

TEST(ByteBuffer, ViewsAreBoundsCheckedAndCopiesIndependent)
{
	ByteBuffer buffer = ByteBuffer::fromString("0123456789");
	ByteBufferView view = buffer;
	EXPECT_EQ(view.size(), 10u);
	EXPECT_EQ(view.subview(2, 3).toString(), "234");
	EXPECT_EQ(view.subview(8, 100).toString(), "89");    // clipped to the end
	// An offset equal to the size gives an empty view; one further throws. For at, the last valid
	// index is 9.
	EXPECT_EQ(view.subview(10).size(), 0u);
	EXPECT_THROW(view.subview(11), std::out_of_range);
	EXPECT_THROW(view.at(10), std::out_of_range);
	EXPECT_EQ(view.at(9), '9');

	// Building a buffer from a view copies the bytes, so the change to the copy leaves the source
	// alone.
	ByteBuffer copy(view.subview(0, 4));
	copy[0] = 'X';
	EXPECT_EQ(buffer.toString(), "0123456789");
	EXPECT_EQ(copy.toString(), "X123");
	EXPECT_TRUE(ByteBufferView("abc") == ByteBufferView(std::string_view("abc")));
	EXPECT_FALSE(ByteBufferView("abc") == ByteBufferView("abd"));
	EXPECT_TRUE(ByteBufferView() == ByteBuffer().view());

	// Appending a view of the buffer itself survives the reallocation it causes.
	ByteBuffer self = ByteBuffer::fromString("abc");
	// Each pass doubles the content: 3, 6, 12, 24, 48, 96 bytes.
	for (int i = 0; i < 5; ++i)
		self.append(self.view());
	EXPECT_EQ(self.size(), 3u * 32u);
	EXPECT_EQ(self.toString().substr(0, 9), "abcabcabc");

	// Release hands the bytes over and leaves the buffer empty.
	std::vector<uint8_t> released = self.release();
	EXPECT_EQ(released.size(), 96u);
	EXPECT_TRUE(self.empty());
}

TEST(ByteSize, BinaryUnitsAndSaturation)
{
	EXPECT_EQ(ByteSize::fromMB(3).numBytes(), 3u * 1024u * 1024u);
	EXPECT_EQ(ByteSize::fromGB(64).numMB(), 65536u);
	EXPECT_EQ(ByteSize(1024 * 1024 - 1).numMB(), 0u);    // whole units round down
	// A difference below zero becomes 0 instead of wrapping round to a huge unsigned number.
	EXPECT_EQ(ByteSize::fromMB(1) - ByteSize::fromMB(2), ByteSize(0));
	EXPECT_LT(ByteSize::fromKB(1023), ByteSize::fromMB(1));
	EXPECT_EQ(ByteSize(512).toString(), "512 bytes");
	// 1536 / 1024 = 1.5, shown with one decimal.
	EXPECT_EQ(ByteSize(1536).toString(), "1.5 KB");
	EXPECT_EQ(ByteSize::fromMB(256).toString(), "256.0 MB");
	EXPECT_EQ(ByteSize::fromGB(2).toString(), "2.0 GB");
}
