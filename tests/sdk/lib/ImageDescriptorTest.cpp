/*
 * Tests the description of an image's geometry and layout together with the memory images built on
 * it. The descriptor converts between pixel, image and texture coordinates, computes sizes,
 * compares selected properties and maps stored values to original ones. MemImage turns a
 * descriptor into storage of the right pixel type, and TypedImage adds typed access to owned or
 * borrowed memory.
 */
#include "sdk/lib/ImageDescriptor.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/TypedImage.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

using namespace Talvoren;

TEST(ImageDescriptor, PixelAndImageCoordinatesFollowTheCentreConvention)
{
	// image = (pixel - (dims - 1) / 2) * spacing
	ImageDescriptor d(UByte, 64, 48, 1);
	d.setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
	struct Case
	{
		Eigen::Vector3d pixel, image;
	};
	// For the first pixel, (0 - 31.5) * 0.5 = -15.75 and (0 - 23.5) * 0.25 = -5.875; the middle
	// falls between pixels because both sizes are even.
	const Case cases[] = {
		{{0, 0, 0}, {-15.75, -5.875, 0}},
		{{31.5, 23.5, 0}, {0, 0, 0}},
		{{63, 47, 0}, {15.75, 5.875, 0}},
		{{-0.5, -0.5, 0}, {-16.0, -6.0, 0}},    // outer edge of the first pixel
	};
	for (const auto& c : cases)
	{
		// Eigen's isApprox is relative and of little use against a zero vector, so the absolute
		// distance covers the centre case.
		EXPECT_TRUE(d.pixelToImage(c.pixel).isApprox(c.image, 1e-12) || (d.pixelToImage(c.pixel) - c.image).norm() < 1e-12)
			<< c.pixel.transpose() << " -> " << d.pixelToImage(c.pixel).transpose();
		EXPECT_LT((d.imageToPixel(c.image) - c.pixel).norm(), 1e-12);
		const Eigen::Vector4d h = d.pixelToImageMatrix() * c.pixel.homogeneous();
		EXPECT_LT((h.head<3>() - c.image).norm(), 1e-12);
		const Eigen::Vector4d back = d.imageToPixelMatrix() * c.image.homogeneous();
		EXPECT_LT((back.head<3>() - c.pixel).norm(), 1e-12);
	}
	// The extent includes the whole outer pixels: 64 * 0.5 = 32, not the 31.5 between the first
	// and last centres.
	EXPECT_TRUE(d.extent().isApprox(Eigen::Vector3d(32.0, 12.0, 2.0)));
}

TEST(ImageDescriptor, SizesTypesAndValidity)
{
	ImageDescriptor d(UShort, Eigen::Vector3i(10, 20, 30), 3);
	EXPECT_TRUE(d.isValid());
	EXPECT_EQ(d.dimension(), 3);
	EXPECT_EQ(d.typeSize(), 2u);
	// Two bytes times three channels make 6 bytes a pixel, and 6000 pixels make 36000 bytes.
	EXPECT_EQ(d.pixelSize(), 6u);
	EXPECT_EQ(d.numberOfPixels(), 6000u);
	EXPECT_EQ(d.byteSize(), 36000u);

	// Sizes are 64-bit: 100000^2 * 10 pixels of 8 bytes do not overflow.
	ImageDescriptor big(Double, 100000, 100000, 10);
	EXPECT_EQ(big.byteSize(), 800000000000ull);

	EXPECT_FALSE(ImageDescriptor().isValid());
	// A zero axis, an unknown type code or zero channels is enough to make a descriptor invalid;
	// building one does not throw.
	EXPECT_FALSE(ImageDescriptor(UByte, 0, 10).isValid());
	EXPECT_FALSE(ImageDescriptor(1234, 10, 10).isValid());
	EXPECT_FALSE(ImageDescriptor(Float, 10, 10, 1, 0).isValid());
	EXPECT_EQ(ImageDescriptor(Float, 10, 10).dimension(), 2);
}

TEST(ImageDescriptor, IsApproxComparesOnlyTheFlaggedProperties)
{
	ImageDescriptor volume(Float, 64, 64, 32);
	volume.setSpacing(Eigen::Vector3d(1.0, 1.0, 2.0), true);

	ImageDescriptor labels = volume;
	labels.setPixelType(UByte);
	ImageDescriptor otherSpacing = volume;
	otherSpacing.setSpacing(Eigen::Vector3d(1.0, 1.0, 2.5), true);
	ImageDescriptor otherSlices = volume;
	otherSlices.setDimensions(Eigen::Vector3i(64, 64, 31));
	ImageDescriptor notMetric = volume;
	notMetric.setMetric(false);
	ImageDescriptor tinySpacingNoise = volume;
	// Small enough for the tolerance of isApprox, yet enough for the exact operator== to see a
	// difference.
	tinySpacingNoise.setSpacing(Eigen::Vector3d(1.0 + 1e-9, 1.0, 2.0), true);

	const int grid = ImageDescriptor::CompareSize | ImageDescriptor::CompareSpacing | ImageDescriptor::CompareSlices;    // 97
	// Pins the combined number, so a change to the flag values cannot pass unnoticed.
	EXPECT_EQ(grid, 97);
	EXPECT_TRUE(labels.isApprox(volume, grid));
	EXPECT_FALSE(labels.isApprox(volume));
	EXPECT_FALSE(otherSpacing.isApprox(volume, grid));
	EXPECT_FALSE(otherSlices.isApprox(volume, grid));
	// CompareSize by itself ignores the slice count, 31 against 32 here; CompareSlices has to be
	// added for that.
	EXPECT_TRUE(otherSlices.isApprox(volume, ImageDescriptor::CompareSize));
	EXPECT_TRUE(notMetric.isApprox(volume, grid));
	EXPECT_FALSE(notMetric.isApprox(volume, grid | ImageDescriptor::CompareMetric));
	EXPECT_TRUE(tinySpacingNoise.isApprox(volume));
	EXPECT_FALSE(tinySpacingNoise == volume);

	// Sharing a pixel buffer depends on the layout: another spacing is fine, another pixel type is
	// not.
	EXPECT_TRUE(otherSpacing.isPixelBufferCompatible(volume));
	EXPECT_FALSE(labels.isPixelBufferCompatible(volume));
}

TEST(ImageDescriptor, ValueMappingRoundTrips)
{
	ImageDescriptor d(Short, 4, 4);
	d.setShiftScale(1024.0, 0.5);
	// The shift counts in original units: -1024 is stored as 0, and 0 reads back as -1024.
	EXPECT_DOUBLE_EQ(d.originalToStorage(-1024.0), 0.0);
	EXPECT_DOUBLE_EQ(d.storageToOriginal(0.0), -1024.0);
	EXPECT_DOUBLE_EQ(d.storageToOriginal(d.originalToStorage(37.25)), 37.25);
	// A scale of 0 could not be inverted, and the refused call leaves the earlier 0.5 in place.
	EXPECT_THROW(d.setShiftScale(0.0, 0.0), std::invalid_argument);
	EXPECT_DOUBLE_EQ(d.scale(), 0.5);
}

TEST(MemImage, CreatePicksTheTypedImageAndConvertsValues)
{
	struct Case
	{
		int type;
		double in, stored;
	};
	// Values are clamped to the type's range and rounded, not cut off: 300.7 becomes 255, -200
	// becomes -128, 1.5 becomes 2 and -1.5 becomes -2.
	const Case cases[] = {
		{UByte, 300.7, 255}, {UByte, -3, 0}, {Byte, -200, -128}, {UShort, 1.5, 2}, {Short, -1.5, -2},
		{Int, 1e12, 2147483647}, {UInt, -1, 0}, {Float, 0.1, static_cast<double>(0.1f)}, {Double, 0.1, 0.1},
	};
	for (const auto& c : cases)
	{
		auto img = MemImage::create(ImageDescriptor(c.type, 3, 2, 1, 2));
		ASSERT_TRUE(img);
		EXPECT_EQ(img->type(), c.type);
		// 3 * 2 pixels with two channels make 12 samples.
		EXPECT_EQ(img->byteSize(), 12u * pixelTypeSize(c.type));
		img->setValueFromDouble(c.in, 2, 1, 0, 1);
		EXPECT_DOUBLE_EQ(img->valueAsDouble(2, 1, 0, 1), c.stored) << pixelTypeName(c.type);
		EXPECT_DOUBLE_EQ(img->valueAsDouble(0, 0, 0, 0), 0.0);
		EXPECT_DOUBLE_EQ(img->valueAsDouble(3, 0, 0, 0), 0.0) << "outside reads as 0";
	}
	EXPECT_THROW(MemImage::create(ImageDescriptor()), std::invalid_argument);
	// Each axis is valid alone, but 2^80 pixels exceed a 64-bit size, so creation must refuse
	// before allocating.
	EXPECT_THROW(MemImage::create(ImageDescriptor(UByte, 1 << 30, 1 << 30, 1 << 20)), std::invalid_argument);
}

TEST(TypedImage, LayoutCloneAndWrappedMemory)
{
	TypedImage<uint16_t> img(ImageDescriptor(UShort, 4, 3, 2, 2));
	img.setValue(7, 3, 2, 1, 1);
	EXPECT_EQ(img.pointer()[img.index(3, 2, 1, 1)], 7);
	// Channels vary fastest, then x, y and z. The last sample lands at (5 * 4 + 3) * 2 + 1 = 47,
	// the end of 48 entries.
	EXPECT_EQ(img.index(3, 2, 1, 1), ((1u * 3 + 2) * 4 + 3) * 2 + 1);
	img.setValue(9, 4, 0, 0, 0);    // outside: ignored
	EXPECT_EQ(img.value(4, 0), 0);

	std::vector<float> external(6, 1.5f);
	// The view borrows the vector's memory, so the vector has to outlive it and must not
	// reallocate meanwhile.
	TypedImage<float> view(ImageDescriptor(Float, 3, 2), external.data());
	EXPECT_FALSE(view.ownsMemory());
	view.setValue(4.0f, 1, 1);
	// Pixel (1, 1) in a row width of 3 is element 1 * 3 + 1 = 4, so the write went straight to the
	// vector.
	EXPECT_EQ(external[4], 4.0f);
	auto copy = view.clone();
	EXPECT_TRUE(copy->ownsMemory());
	static_cast<TypedImage<float>&>(*copy).setValue(0.0f, 1, 1);
	EXPECT_EQ(external[4], 4.0f) << "a clone owns its values";
}

// Texture coordinates run from the outer edge of the first pixel (0) to the
// outer edge of the last (1): the image's extent around its centre.
TEST(ImageDescriptor, TextureCoordinatesSpanTheImageExtent)
{
	ImageDescriptor d(UByte, 64, 48, 4);
	d.setSpacing(Eigen::Vector3d(0.5, 0.25, 2.0), true);
	const Eigen::Matrix4d toImage = d.textureToImageMatrix();
	// The corner lies half the extent from the centre: 64 * 0.5 / 2 = 16, 48 * 0.25 / 2 = 6 and 4
	// * 2 / 2 = 4.
	EXPECT_LT(((toImage * Eigen::Vector4d(0, 0, 0, 1)).head<3>() - Eigen::Vector3d(-16.0, -6.0, -4.0)).norm(), 1e-12);
	EXPECT_LT(((toImage * Eigen::Vector4d(1, 1, 1, 1)).head<3>() - Eigen::Vector3d(16.0, 6.0, 4.0)).norm(), 1e-12);
	// The centre of pixel (0, 0, 0) lies half a pixel in.
	const Eigen::Vector3d firstCentre((0.5 / 64), (0.5 / 48), (0.5 / 4));
	// Half a pixel in from -16 is -16 + 0.25 = -15.75, the value pixelToImage gives for x = 0.
	EXPECT_LT(((toImage * firstCentre.homogeneous()).head<3>() - d.pixelToImage(Eigen::Vector3d::Zero())).norm(), 1e-12);
	EXPECT_TRUE((d.imageToTextureMatrix() * toImage).isApprox(Eigen::Matrix4d::Identity(), 1e-12));
}
