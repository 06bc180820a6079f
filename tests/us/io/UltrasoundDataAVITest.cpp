#include "us/io/UltrasoundDataAVI.h"

#include "sdk/lib/MemImage.h"
#include "sdk/lib/VideoCapture.h"
#include "tests/support/TestSupport.h"
#include "us/io/FreehandUSFileIoAlgorithm.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace Talvoren;
using namespace Talvoren::US;

namespace {

std::uint8_t pixel(int frame, int x, int y) { return std::uint8_t((x * 5 + y * 11 + frame * 23) % 256); }

/// A lossless recording of 10 frames of 16 × 12 with its side files.
void writeRecording(const std::filesystem::path& avi, int timestamps)
{
	{
		FFmpegHelper::VideoWriter writer(avi.string(), 16, 12);
		ASSERT_TRUE(writer.isOpen()) << writer.error();
		std::vector<std::uint8_t> pixels(16 * 12);
		for (int f = 0; f < 10; ++f)
		{
			for (int y = 0; y < 12; ++y)
				for (int x = 0; x < 16; ++x)
					pixels[std::size_t(y * 16 + x)] = pixel(f, x, y);
			ASSERT_TRUE(writer.write(pixels.data()));
		}
	}
	const std::string base = UltrasoundDataAVI::basePath(avi.string());
	std::ofstream vt(base + "-VT.txt");
	for (int f = 0; f < timestamps; ++f)
		vt << 100 + f * 10 << "\n";
	std::ofstream tracking(base + ".txt");
	for (int s = 0; s < 3; ++s)
		tracking << "1 0 0 " << s << " 0 1 0 0 0 0 1 0 0 0 0 1\n";
	std::ofstream(base + "-TT.txt") << "100 140 190";
}

}    // namespace

TEST(UltrasoundDataAVI, RecordingImportsPixelExact)
{
	Talvoren::Test::TemporaryDirectory dir;
	const auto folder = dir / "run.avi.d";
	std::filesystem::create_directories(folder);
	writeRecording(folder / "scan01.avi", 10);
	EXPECT_EQ(UltrasoundDataAVI::basePath((folder / "scan01.avi").string()), (folder / "scan01").string());

	FreehandUSFileIoAlgorithm algorithm;
	algorithm.skip = 2;
	algorithm.flip = false;
	algorithm.setLocation((folder / "scan01.avi").string());
	algorithm.compute();
	ASSERT_EQ(algorithm.status(), 0);
	auto sweep = algorithm.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(sweep);
	ASSERT_EQ(sweep->size(), 4);
	EXPECT_EQ(sweep->name(), "Ultrasound scan01");
	EXPECT_EQ(sweep->timestamps(), (std::vector<double>{100, 130, 160, 190}));
	for (int i = 0; i < 4; ++i)
	{
		const auto* data = static_cast<const std::uint8_t*>(sweep->mem(i)->data());
		for (int y = 0; y < 12; ++y)
			for (int x = 0; x < 16; ++x)
				ASSERT_EQ(data[y * 16 + x], pixel(3 * i, x, y)) << i << " " << x << " " << y;
	}
	ASSERT_EQ(sweep->numTracking(), 1);
	EXPECT_EQ(sweep->tracking()->timestamps(), (std::vector<double>{100, 140, 190}));
	EXPECT_TRUE(sweep->useTimestamps());
	EXPECT_DOUBLE_EQ(sweep->tracking()->rawMatrix(2)(0, 3), 2.0);

	// Flipped: the last row comes first.
	FreehandUSFileIoAlgorithm flipped;
	flipped.setLocation((folder / "scan01.avi").string());
	flipped.compute();
	auto upsideDown = flipped.takeOutput().extractFirst<UltrasoundSweep>();
	ASSERT_TRUE(upsideDown);
	EXPECT_EQ(upsideDown->size(), 10);
	EXPECT_EQ(static_cast<const std::uint8_t*>(upsideDown->mem(1)->data())[0], pixel(1, 0, 11));
}

TEST(UltrasoundDataAVI, ShortSideFilesAndBrokenVideos)
{
	Talvoren::Test::TemporaryDirectory dir;
	writeRecording(dir / "short.avi", 7);
	std::ofstream(dir / "short-TT.txt") << "1 2";    // fewer times than samples
	UltrasoundDataAVI sweep((dir / "short.avi").string());
	ASSERT_TRUE(sweep.load(0, false, false, 40, 30));
	EXPECT_EQ(sweep.size(), 10);
	EXPECT_FALSE(sweep.hasTimestamps());
	EXPECT_DOUBLE_EQ(sweep.img(0)->descriptor().spacing()[0], 2.5);
	ASSERT_EQ(sweep.numTracking(), 1);
	EXPECT_FALSE(sweep.useTimestamps());
	EXPECT_DOUBLE_EQ(sweep.tracking()->timestamp(2), 0.2);

	std::ofstream(dir / "broken.avi") << "not a video";
	UltrasoundDataAVI broken((dir / "broken.avi").string());
	std::string error;
	EXPECT_FALSE(broken.load(0, false, true, 0, 0, &error));
	EXPECT_FALSE(error.empty());
	EXPECT_EQ(broken.size(), 0);
}
