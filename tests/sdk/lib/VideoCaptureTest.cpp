/*
 * Writes six small frames with VideoWriter, reads them back through VideoCapture and compares them
 * byte by byte, once per container name, then opens a file that is no video and expects an error
 * text and no frames.
 */
#include "sdk/lib/VideoCapture.h"

#include "tests/support/TestSupport.h"

#include <gtest/gtest.h>

#include <fstream>

using namespace Talvoren::FFmpegHelper;

TEST(VideoCapture, LosslessVideosReadBackPixelExact)
{
	Talvoren::Test::TemporaryDirectory dir;
	const int w = 36, h = 20, frames = 6;
	for (const char* name : {"clip.avi", "clip.mkv"})
	{
		SCOPED_TRACE(name);
		const std::string path = (dir / name).string();
		{
			VideoWriter writer(path, w, h);
			ASSERT_TRUE(writer.isOpen()) << writer.error();
			std::vector<std::uint8_t> pixels(std::size_t(w * h));
			for (int f = 0; f < frames; ++f)
			{
				// The factors 7 and 31 make neighbouring pixels and successive frames differ, so a
				// shifted or repeated frame shows: pixel 5 of frame 2 is 35 + 62 = 97.
				for (int i = 0; i < w * h; ++i)
					pixels[std::size_t(i)] = std::uint8_t((i * 7 + f * 31) % 256);
				ASSERT_TRUE(writer.write(pixels.data()));
			}
			ASSERT_TRUE(writer.close());
		}
		VideoCapture capture(path, true, 0);
		ASSERT_TRUE(capture.isOpen()) << capture.error();
		EXPECT_EQ(capture.width(), w);
		EXPECT_EQ(capture.height(), h);
		EXPECT_EQ(capture.numberOfFrames(), frames);
		std::vector<std::uint8_t> pixels;
		for (int f = 0; f < frames; ++f)
		{
			ASSERT_TRUE(capture.readNextFrame(pixels, 1)) << f;
			ASSERT_EQ(pixels.size(), std::size_t(w * h));
			for (int i = 0; i < w * h; ++i)
				ASSERT_EQ(pixels[std::size_t(i)], std::uint8_t((i * 7 + f * 31) % 256)) << f << " " << i;
		}
		EXPECT_FALSE(capture.readNextFrame(pixels, 1));
	}
	// The temporary stream closes at the end of this statement, so the text is on disk before the
	// capture opens it.
	std::ofstream(dir / "broken.avi") << "RIFF not really";
	VideoCapture broken((dir / "broken.avi").string());
	EXPECT_FALSE(broken.isOpen());
	EXPECT_FALSE(broken.error().empty());
	EXPECT_EQ(broken.numberOfFrames(), 0);
}
