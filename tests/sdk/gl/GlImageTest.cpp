/*
 * Checks that textures return exactly the bytes they were given, for each listed pixel type with
 * one to four channels and three texture kinds. It also pins which sizes, types and slice ranges
 * are refused with an exception. The last test follows one piece of storage through several
 * owners: an array texture, a view of one of its layers, and a small image that swaps textures
 * with that view. Its steps build on each other, as each one checks contents left by the step
 * before.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlImage.h"

#include <epoxy/gl.h>

#include <cstring>
#include <random>

using namespace Talvoren;

namespace {

/// Bytes of `count` values of a pixel type that cover its whole range,
/// extremes included; floating types get values a float holds exactly.
std::vector<unsigned char> patternFor(unsigned type, size_t count)
{
	// Seeded with the type, so every run tests the same bytes and a failure can be repeated. The
	// count must be at least 1, since the first and last elements are written below.
	std::mt19937 random(type);
	std::vector<unsigned char> bytes(count * GL::TextureFormat::typeSize(type));
	// The tag's value is ignored; only its type matters, and its size must equal typeSize(type)
	// for the final copy to fit.
	auto fill = [&](auto tag, auto lowest, auto highest) {
		using T = decltype(tag);
		std::vector<T> values(count);
		// Drawn as long long, which holds the limits of all the types below, including 4294967295,
		// and because the standard distribution does not accept 8-bit types.
		std::uniform_int_distribution<long long> d(static_cast<long long>(lowest), static_cast<long long>(highest));
		for (size_t i = 0; i < count; ++i)
			values[i] = static_cast<T>(d(random));
		// Random draws could miss the extremes, so they are set by hand. With a single value the
		// highest one wins.
		values[0] = static_cast<T>(lowest);
		values[count - 1] = static_cast<T>(highest);
		std::memcpy(bytes.data(), values.data(), bytes.size());
	};
	switch (type)
	{
		case GL_UNSIGNED_BYTE: fill(std::uint8_t{}, 0, 255); break;
		case GL_BYTE: fill(std::int8_t{}, -128, 127); break;
		case GL_UNSIGNED_SHORT: fill(std::uint16_t{}, 0, 65535); break;
		case GL_SHORT: fill(std::int16_t{}, -32768, 32767); break;
		case GL_UNSIGNED_INT: fill(std::uint32_t{}, 0u, 4294967295u); break;
		// Written as a difference because 2147483648 does not fit an int, so negating it would not
		// give an int.
		case GL_INT: fill(std::int32_t{}, -2147483647 - 1, 2147483647); break;
		// Halves are filled as raw 16-bit patterns. 0x7BFF is the largest finite one; the patterns
		// just above it are infinity and NaN.
		case GL_HALF_FLOAT: fill(std::uint16_t{}, 0, 0x7BFF); break;    // every finite non-negative half
		// Whole numbers up to a million lie well below 2^24, the limit up to which a float holds
		// every integer.
		case GL_FLOAT: fill(float{}, -1000000, 1000000); break;
		case GL_DOUBLE: fill(double{}, -1000000, 1000000); break;
	}
	return bytes;
}

}    // namespace

using GlImageTest = Test::GlTest;

TEST_F(GlImageTest, UploadDownloadRoundTripsEveryPixelTypeChannelCountAndKind)
{
	const unsigned types[] = {GL_UNSIGNED_BYTE, GL_BYTE, GL_UNSIGNED_SHORT, GL_SHORT, GL_UNSIGNED_INT,
	                          GL_INT, GL_HALF_FLOAT, GL_FLOAT, GL_DOUBLE};
	const GlImage::Kind kinds[] = {GlImage::Kind::Texture2D, GlImage::Kind::Texture3D, GlImage::Kind::Texture2DArray};
	for (unsigned type : types)
		for (int channels = 1; channels <= 4; ++channels)
			for (GlImage::Kind kind : kinds)
			{
				// Odd widths catch row padding.
				const Eigen::Vector3i size(7, 5, kind == GlImage::Kind::Texture2D ? 1 : 3);
				// A row of seven one-byte pixels takes 7 bytes, which OpenGL's default row
				// alignment of 4 would pad to 8 and so shift the rows that follow.
				const auto data = patternFor(type, static_cast<size_t>(size.prod() * channels));
				GlImage image(size, channels, type, data.data(), kind);
				ASSERT_EQ(image.byteSize(), data.size());
				EXPECT_EQ(image.download(), data) << "type " << type << ", " << channels << " channels, kind " << int(kind);
			}
}

TEST_F(GlImageTest, RefusesWhatNoTextureCanHold)
{
	// In turn: an empty width, a fifth channel, an unknown pixel type, two slices in a 2D texture,
	// and a width of 1048576.
	EXPECT_THROW(GlImage(Eigen::Vector3i(0, 4, 1), 1, GL_UNSIGNED_BYTE), std::invalid_argument);
	EXPECT_THROW(GlImage(Eigen::Vector3i(4, 4, 1), 5, GL_UNSIGNED_BYTE), std::invalid_argument);
	EXPECT_THROW(GlImage(Eigen::Vector3i(4, 4, 1), 1, 0x1234), std::invalid_argument);
	EXPECT_THROW(GlImage(Eigen::Vector3i(4, 4, 2), 1, GL_FLOAT, nullptr, GlImage::Kind::Texture2D), std::invalid_argument);
	EXPECT_THROW(GlImage(Eigen::Vector3i(1 << 20, 4, 1), 1, GL_FLOAT), std::invalid_argument);
	GlImage image(Eigen::Vector3i(4, 4, 2), 1, GL_FLOAT);
	// Two slices starting at slice 1 would end past the image's two. The vector holds just one
	// slice, so the range has to be checked before the data is read.
	EXPECT_THROW(image.uploadSlices(std::vector<float>(16).data(), 1, 2), std::invalid_argument);
	EXPECT_THROW(image.upload(nullptr), std::invalid_argument);
}

TEST_F(GlImageTest, SliceUploadsAndLayerViewsShareStorage)
{
	const Eigen::Vector3i size(4, 3, 3);
	// 36 values in steps of 1000 reach 35000 at most, which fits 16 bits, so every voxel is
	// distinct.
	std::vector<std::uint16_t> data(static_cast<size_t>(size.prod()));
	for (size_t i = 0; i < data.size(); ++i)
		data[i] = static_cast<std::uint16_t>(i * 1000);
	GlImage array(size, 1, GL_UNSIGNED_SHORT, data.data(), GlImage::Kind::Texture2DArray);

	auto view = array.createView(1);
	ASSERT_EQ(view->kind(), GlImage::Kind::Texture2D);
	ASSERT_EQ(view->dimensions(), Eigen::Vector3i(4, 3, 1));
	std::vector<std::uint16_t> layer(12);
	view->download(layer.data());
	// A layer has 4 * 3 = 12 values, so layer 1 begins at index 12.
	EXPECT_TRUE(std::equal(layer.begin(), layer.end(), data.begin() + 12));

	// Writing one slice of the array shows through the view.
	const std::vector<std::uint16_t> replacement(12, 4242);
	array.uploadSlices(replacement.data(), 1, 1);
	view->download(layer.data());
	EXPECT_EQ(layer, replacement);
	// Layers 2 and 3 are asked for, but the last layer is 2.
	EXPECT_THROW(array.createView(2, 2), std::invalid_argument);

	// Swapping textures exchanges contents and sizes; spacing stays with the image.
	GlImage small(Eigen::Vector3i(2, 2, 1), 1, GL_UNSIGNED_SHORT, std::vector<std::uint16_t>{1, 2, 3, 4}.data());
	small.setSpacing(Eigen::Vector3d(0.5, 0.5, 1.0), true);
	view->swapTexID(small);
	EXPECT_EQ(small.dimensions(), Eigen::Vector3i(4, 3, 1));
	EXPECT_EQ(small.spacing(), Eigen::Vector3d(0.5, 0.5, 1.0));
	// Sized for the 4 x 3 texture that small holds after the swap; its former 2 x 2 size would be
	// too short for the download.
	std::vector<std::uint16_t> swapped(12);
	small.download(swapped.data());
	EXPECT_EQ(swapped, replacement);
}
