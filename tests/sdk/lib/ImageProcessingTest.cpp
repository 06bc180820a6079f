/*
 * Runs the ImageProcessing functions on small images whose pixel values can be worked out by hand
 * from their coordinates. Most tests take their input from one ramp helper, call a function and
 * compare size, spacing and a few pixels with numbers derived from the ramp formula. Each test
 * builds its own images, so the order of the tests does not matter. Invalid arguments are expected
 * to throw std::invalid_argument, except in the size-and-origin form of the crop, which returns an
 * empty pointer.
 */
#include "sdk/lib/ImageProcessing.h"

#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Talvoren;

namespace {

// Each value names its own pixel: the units digit is x, the tens digit y and the hundreds digit
// the channel, so (2, 1) in channel 1 holds 112. This stays unique only up to 10 columns and 10
// rows, and the cast to a byte wraps above 255, which a third channel reaches from row 5, column
// 6.
std::unique_ptr<TypedImage<std::uint8_t>> imageProcessingRamp(int w, int h, int channels)
{
	auto image = std::make_unique<TypedImage<std::uint8_t>>(ImageDescriptor(PixelType::UByte, w, h, 1, channels));
	// The x and y spacings differ so that swapped axes show up, and both are exact in binary, so
	// the tests can compare spacings with plain equality.
	image->setSpacing(Eigen::Vector3d(0.5, 0.25, 1.0), true);
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			for (int c = 0; c < channels; ++c)
				image->at(x, y, 0, c) = std::uint8_t(10 * y + x + 100 * c);
	return image;
}

}    // namespace

TEST(ImageProcessing, CropKeepsSpacingAndClampsTheBox)
{
	auto image = imageProcessingRamp(6, 4, 2);
	// Both corners belong to the box: x from 1 to 3 gives 3 columns. The end row 10 is clamped to
	// the last row, 3, which leaves rows 2 and 3.
	auto cropped = ImageProcessing::createCropped(*image, {1, 2, 0}, {3, 10, 0});
	ASSERT_EQ(cropped->dimensions(), Eigen::Vector3i(3, 2, 1));
	EXPECT_EQ(cropped->spacing(), image->spacing());
	// Pixel (0, 0) of the crop is (1, 2) of the source: 20 + 1 + 100 in channel 1. Likewise (2, 1)
	// is (3, 3), hence 33 below.
	EXPECT_EQ(cropped->valueAsDouble(0, 0, 0, 1), 121);
	EXPECT_EQ(cropped->valueAsDouble(2, 1, 0, 0), 33);
	// The box starts at column 7 of an image with 6 columns, so clamping would leave no pixel to
	// return.
	EXPECT_THROW(ImageProcessing::createCropped(*image, {7, 0, 0}, {9, 1, 0}), std::invalid_argument);

	// The size-and-origin form gives the same box, and nothing for a box leaving the image.
	auto same = ImageProcessing::createCropped(*image, ImageProcessing::CropSize{{3, 2, 1}}, Eigen::Vector3i(1, 2, 0));
	ASSERT_TRUE(same);
	EXPECT_EQ(same->dimensions(), cropped->dimensions());
	EXPECT_EQ(std::memcmp(same->data(), cropped->data(), cropped->descriptor().byteSize()), 0);
	const auto dims = image->dimensions();
	// A full-size box moved by one column is not clamped as in the corner form, but gives an empty
	// pointer. A size of 0 and a negative origin end the same way.
	EXPECT_FALSE(ImageProcessing::createCropped(*image, ImageProcessing::CropSize{dims}, Eigen::Vector3i(1, 0, 0)));
	EXPECT_FALSE(ImageProcessing::createCropped(*image, ImageProcessing::CropSize{{0, 1, 1}}, Eigen::Vector3i(0, 0, 0)));
	EXPECT_FALSE(ImageProcessing::createCropped(*image, ImageProcessing::CropSize{{1, 1, 1}}, Eigen::Vector3i(-1, 0, 0)));
}

TEST(ImageProcessing, DownsampleAveragesBlocksAndScalesSpacing)
{
	auto image = imageProcessingRamp(5, 4, 1);
	// With the rounding flag off, 5 columns make two whole blocks and the fifth column is dropped.
	auto half = ImageProcessing::createDownsampled(*image, 2, 2, 1, false, ImageProcessing::Average);
	ASSERT_EQ(half->dimensions(), Eigen::Vector3i(2, 2, 1));
	EXPECT_EQ(half->spacing(), Eigen::Vector3d(1.0, 0.5, 1.0));
	EXPECT_EQ(half->valueAsDouble(0, 0), 6);     // (0 + 1 + 10 + 11) / 4 = 5.5, rounded up
	EXPECT_EQ(half->valueAsDouble(1, 1), 28);    // (22 + 23 + 32 + 33) / 4 = 27.5
	// With the flag on, the leftover column forms a third block. PickFirst takes a block's first
	// pixel, so output (2, 1) reads input (4, 2), which is 24.
	auto rounded = ImageProcessing::createDownsampled(*image, 2, 2, 1, true, ImageProcessing::PickFirst);
	ASSERT_EQ(rounded->width(), 3);
	EXPECT_EQ(rounded->valueAsDouble(2, 1), 24);
	EXPECT_THROW(ImageProcessing::createDownsampled(*image, 0, 1, 1), std::invalid_argument);
}

TEST(ImageProcessing, GrayscaleAndFlip)
{
	auto rgb = std::make_unique<TypedImage<std::uint8_t>>(ImageDescriptor(PixelType::UByte, 1, 1, 1, 3));
	rgb->at(0, 0, 0, 0) = 30;
	rgb->at(0, 0, 0, 1) = 60;
	rgb->at(0, 0, 0, 2) = 91;
	// Channel −1 combines all channels, and the last argument selects plain mean (0) or weighted
	// sum (1). A channel of 0 or above copies that channel alone, so 3 is out of range for an RGB
	// pixel.
	EXPECT_EQ(ImageProcessing::createGrayscale(*rgb, -1, 0)->valueAsDouble(0, 0), 60);    // mean 60.33
	EXPECT_EQ(ImageProcessing::createGrayscale(*rgb, -1, 1)->valueAsDouble(0, 0), 55);    // 0.299·30 + 0.587·60 + 0.114·91 = 54.56
	EXPECT_EQ(ImageProcessing::createGrayscale(*rgb, 2)->valueAsDouble(0, 0), 91);
	EXPECT_THROW(ImageProcessing::createGrayscale(*rgb, 3), std::invalid_argument);

	auto image = imageProcessingRamp(3, 3, 1);
	// Axis 1 reverses the rows in place, so (1, 0) now holds what was at (1, 2), namely 21.
	ImageProcessing::computeFlipped(*image, 1);
	EXPECT_EQ(image->at(1, 0), 21);
	EXPECT_EQ(image->at(1, 2), 1);
	// This flip works on the result of the previous one. Together they turn the image by 180
	// degrees: corner (0, 0) gets the 22 of (2, 2), and the centre keeps its 11.
	ImageProcessing::computeFlipped(*image, 0);
	EXPECT_EQ(image->at(0, 0), 22);
	EXPECT_EQ(image->at(1, 1), 11);
}

TEST(ImageProcessing, QuarterTurns)
{
	// The worked pixel of the conventions: (x, y) of W × H goes to (H − 1 − y, x).
	auto image = imageProcessingRamp(5, 3, 2);
	auto turned = ImageProcessing::createRotated(*image, 2, 90, 0);
	ASSERT_EQ(turned->dimensions(), Eigen::Vector3i(3, 5, 1));
	// The spacings change places along with the sizes, so each pixel keeps its physical shape.
	EXPECT_EQ(turned->spacing(), Eigen::Vector3d(0.25, 0.5, 1.0));
	for (int y = 0; y < 3; ++y)
		for (int x = 0; x < 5; ++x)
			for (int c = 0; c < 2; ++c)
				EXPECT_EQ(turned->valueAsDouble(2 - y, x, 0, c), image->valueAsDouble(x, y, 0, c));
	// Four quarter turns, or −90 after 90, give the image back.
	auto back = ImageProcessing::createRotated(*turned, 2, -90);
	// The image already turned by 90 gets 180 and 90 more, which makes 360. The inner result is a
	// temporary that lives until the end of this statement, long enough for the outer call to read
	// it.
	auto full = ImageProcessing::createRotated(*ImageProcessing::createRotated(*turned, 2, 180), 2, 90);
	for (const MemImage* other : {back.get(), full.get()})
	{
		ASSERT_EQ(other->dimensions(), image->dimensions());
		EXPECT_EQ(std::memcmp(other->data(), image->data(), image->byteSize()), 0);
	}
	// About x in a volume: (y, z) goes to (D − 1 − z, y).
	TypedImage<float> volume(ImageDescriptor(PixelType::Float, 2, 3, 4));
	// Three different sizes expose a mixed-up axis. With D = 4, the marked voxel (1, 2, 1) moves
	// to (1, 4 − 1 − 1, 2) = (1, 2, 2).
	volume.setValue(7.0f, 1, 2, 1);
	auto aboutX = ImageProcessing::createRotated(volume, 0, 90);
	EXPECT_EQ(aboutX->dimensions(), Eigen::Vector3i(2, 4, 3));
	EXPECT_EQ(aboutX->valueAsDouble(1, 4 - 1 - 1, 2), 7.0);
	// Only quarter turns are accepted, and the axis must be 0, 1 or 2.
	EXPECT_THROW(ImageProcessing::createRotated(*image, 2, 45), std::invalid_argument);
	EXPECT_THROW(ImageProcessing::createRotated(*image, 3, 90), std::invalid_argument);
	EXPECT_THROW(ImageProcessing::createRotated(*image, 2, 90, 1), std::invalid_argument);
}

TEST(ImageProcessing, FloatCopiesKeepStoredValuesOrNormaliseIntegers)
{
	auto bytes = imageProcessingRamp(3, 2, 2);
	auto same = ImageProcessing::createFloat(*bytes);
	EXPECT_EQ(same->descriptor().pixelType(), PixelType::Float);
	EXPECT_EQ(same->dimensions(), bytes->dimensions());
	EXPECT_EQ(same->channels(), 2);
	EXPECT_EQ(same->spacing(), bytes->spacing());
	// Without a normalisation argument the stored number is kept: 10 · 1 + 2 + 100 = 112.
	EXPECT_EQ(same->valueAsDouble(2, 1, 0, 1), 112.0);

	auto scaled = ImageProcessing::createFloat(*bytes, 1);
	EXPECT_FLOAT_EQ(static_cast<float>(scaled->valueAsDouble(2, 1, 0, 1)), 112.0f / 255.0f);

	TypedImage<std::int16_t> negative(ImageDescriptor(PixelType::Short, 1, 1, 1, 1));
	// Mode 1 divides by the largest value of the pixel type, 32767 for a short, so −32767 lands
	// exactly on −1.
	negative.at(0, 0, 0, 0) = -32767;
	EXPECT_FLOAT_EQ(static_cast<float>(ImageProcessing::createFloat(negative, 1)->valueAsDouble(0, 0)), -1.0f);
	EXPECT_THROW(ImageProcessing::createFloat(*bytes, 3), std::invalid_argument);
	EXPECT_THROW(ImageProcessing::createFloat(*bytes, -1), std::invalid_argument);
}

// Normalisation 2 maps each image's own range onto [0, 1], whatever the
// pixel type, over all channels; an image of one value becomes 0.
TEST(ImageProcessing, FloatCopiesMapTheImagesRangeToTheUnitRange)
{
	TypedImage<uint8_t> dim(ImageDescriptor(PixelType::UByte, 3, 1, 1, 2));
	// The smallest value, 20, and the largest, 60, lie in different channels, so scaling each
	// channel by itself would fail here. With a span of 40, 30 becomes 10 / 40 = 0.25 and 25
	// becomes 0.125.
	const uint8_t dimValues[] = {20, 30, 40, 60, 50, 25};
	std::copy(std::begin(dimValues), std::end(dimValues), dim.pointer());
	auto unit = ImageProcessing::createFloat(dim, 2);
	const float expected[] = {0.0f, 0.25f, 0.5f, 1.0f, 0.75f, 0.125f};
	for (int i = 0; i < 6; ++i)
		EXPECT_FLOAT_EQ(static_cast<const float*>(unit->data())[i], expected[i]) << i;

	TypedImage<float> signedValues(ImageDescriptor(PixelType::Float, 3, 1));
	// The range from −2 to 6 spans 8, so 0 maps to 2 / 8 = 0.25.
	signedValues.at(0, 0) = -2.0f;
	signedValues.at(1, 0) = 0.0f;
	signedValues.at(2, 0) = 6.0f;
	auto fromFloat = ImageProcessing::createFloat(signedValues, 2);
	EXPECT_FLOAT_EQ(static_cast<float>(fromFloat->valueAsDouble(1, 0)), 0.25f);
	EXPECT_FLOAT_EQ(static_cast<float>(fromFloat->valueAsDouble(2, 0)), 1.0f);

	TypedImage<uint16_t> flat(ImageDescriptor(PixelType::UShort, 2, 2));
	// Equal pixels make the range 0, which cannot serve as a divisor; the result must be 0 and not
	// NaN.
	std::fill(flat.pointer(), flat.pointer() + 4, uint16_t(700));
	auto zero = ImageProcessing::createFloat(flat, 2);
	for (int i = 0; i < 4; ++i)
		EXPECT_EQ(static_cast<const float*>(zero->data())[i], 0.0f);
}
