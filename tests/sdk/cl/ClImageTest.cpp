/*
 * Checks ClImage in its two forms, as a plain buffer and as an image object. The first test covers
 * uploads, downloads and refused arguments without a kernel. The second fills host images with
 * known values, lets the kernel above copy them texel by texel into buffers, and compares those
 * with the host memory. The fixture's SetUp provides the OpenCL environment before each test body.
 */
#include "tests/sdk/cl/ClTest.h"

#include "sdk/cl/ClImage.h"
#include "sdk/cl/ClKernel.h"
#include "sdk/cl/ClProgram.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/PixelType.h"

#include <cstdint>
#include <numeric>

using namespace Talvoren;

namespace {

// Copies two channels of every texel of a 3D float image with four channels, and of a 2D
// uint8 image, into buffers, at integer coordinates.
constexpr const char* kSample = R"(
__constant sampler_t exact = CLK_NORMALIZED_COORDS_FALSE | CLK_ADDRESS_CLAMP_TO_EDGE | CLK_FILTER_NEAREST;
__kernel void sample(__read_only image3d_t volume, __read_only image2d_t labels, __global float* values, __global uint* labelValues)
{
	const int x = get_global_id(0), y = get_global_id(1), z = get_global_id(2);
	const int w = get_image_width(volume), h = get_image_height(volume);
	const float4 v = read_imagef(volume, exact, (int4)(x, y, z, 0));
	const int i = (z * h + y) * w + x;
	values[2 * i] = v.x;
	values[2 * i + 1] = v.y;
	if (z == 0)
		labelValues[y * w + x] = read_imageui(labels, exact, (int2)(x, y)).x;
}
)";

class ClImageTest : public Test::ClTest
{
};

}    // namespace

TEST_F(ClImageTest, BuffersTakeUpdatesAndReadBack)
{
	// 5 x 3 pixels with two channels make 30 values of 4 bytes, 120 bytes in all, so the host
	// vectors below hold 30 elements.
	ClImage buffer(ImageDescriptor(UInt, 5, 3, 1, 2), ClImage::Buffer, ClImage::ReadWrite);
	EXPECT_EQ(buffer.byteSize(), 5u * 3 * 2 * 4);
	std::vector<uint32_t> values(30);
	std::iota(values.begin(), values.end(), 7u);
	buffer.update(values.data(), true);
	EXPECT_EQ(buffer.download<uint32_t>(), values);

	// A non-blocking update keeps its own copy: the caller's values may go at once.
	{
		std::vector<uint32_t> temporary(30, 42u);
		buffer.update(temporary.data(), false);
		// Overwriting the source makes a late read of the caller's memory show up as zeros instead
		// of 42.
		std::fill(temporary.begin(), temporary.end(), 0u);
	}
	EXPECT_EQ(buffer.download<uint32_t>(), std::vector<uint32_t>(30, 42u));

	// 60 values of 2 bytes fill the same 120 bytes, so it is the element type that gets refused,
	// not the size.
	EXPECT_THROW(buffer.update(std::vector<uint16_t>(60).data(), true), std::invalid_argument);
	EXPECT_THROW(buffer.download<double>(), std::invalid_argument);
	EXPECT_THROW(ClImage(ImageDescriptor(), ClImage::Buffer, ClImage::ReadOnly), std::invalid_argument);
	EXPECT_THROW(ClImage(ImageDescriptor(Float, 4, 1), 2, ClImage::ReadOnly), std::invalid_argument);
	EXPECT_THROW(ClImage(ImageDescriptor(Float, 4, 1), ClImage::Buffer, 0), std::invalid_argument);
	// Three channels and, in the next line, double pixels are refused for image objects.
	EXPECT_THROW(ClImage(ImageDescriptor(Float, 4, 4, 1, 3), ClImage::ImageObject, ClImage::ReadOnly), std::invalid_argument);
	EXPECT_THROW(ClImage(ImageDescriptor(Double, 4, 4), ClImage::ImageObject, ClImage::ReadOnly), std::invalid_argument);
	// Refused before the device is asked where the device has no such format (PoCL has no two-channel images).
	try
	{
		// Success and invalid_argument both pass here; an exception of another type fails the
		// test.
		ClImage twoChannels(ImageDescriptor(Float, 4, 4, 1, 2), ClImage::ImageObject, ClImage::ReadOnly);
	}
	catch (const std::invalid_argument&)
	{
	}
}

TEST_F(ClImageTest, ImageObjectsFromMemoryImagesAreSampledExactly)
{
	auto volume = MemImage::create(ImageDescriptor(Float, 4, 3, 2, 4));
	auto* v = static_cast<float*>(volume->data());
	// Each of the 96 values is different and exact in float, from -3 to 20.75, so a swapped
	// channel, row or slice shows up.
	for (int i = 0; i < 4 * 3 * 2 * 4; ++i)
		v[i] = 0.25f * i - 3.0f;
	auto labels = MemImage::create(ImageDescriptor(UByte, 4, 3));
	auto* l = static_cast<uint8_t*>(labels->data());
	for (int i = 0; i < 12; ++i)
		l[i] = static_cast<uint8_t>(200 + i);

	ClImage volumeImage(*volume, ClImage::ImageObject, ClImage::ReadOnly);
	ClImage labelImage(*labels, ClImage::ImageObject, ClImage::ReadOnly);
	// Two floats for each of the 24 texels: the kernel's highest index is 2 * 23 + 1 = 47.
	ClImage values(ImageDescriptor(Float, 24, 1, 1, 2), ClImage::Buffer, ClImage::ReadWrite);
	ClImage labelValues(ImageDescriptor(UInt, 12, 1), ClImage::Buffer, ClImage::ReadWrite);

	auto program = ClProgram::fromText(kSample, "TalvorenTest/Sample.cl");
	auto kernel = program->createSPKernel("sample");
	// The indices follow the order of the kernel's parameters.
	kernel->setArgument(0, volumeImage);
	kernel->setArgument(1, labelImage);
	kernel->setArgument(2, values);
	kernel->setArgument(3, labelValues);
	// One work item per texel of the volume; the labels are written only by the 12 items with z =
	// 0, since that image has a single slice.
	const size_t global[3] = {4, 3, 2};
	kernel->run(3, global);

	const auto read = values.download<float>();
	for (int i = 0; i < 24; ++i)
	{
		// Texel i starts at 4 * i in the volume but at 2 * i in the output: for texel 5, v[20] and
		// v[21] must arrive in read[10] and read[11].
		EXPECT_FLOAT_EQ(read[2 * i], v[4 * i]) << i;
		EXPECT_FLOAT_EQ(read[2 * i + 1], v[4 * i + 1]) << i;
	}
	const auto readLabels = labelValues.download<uint32_t>();
	for (int i = 0; i < 12; ++i)
		EXPECT_EQ(readLabels[i], 200u + i);

	// Images read back as they were written, and take new values.
	EXPECT_EQ(volumeImage.download<float>(), std::vector<float>(v, v + 96));
	std::vector<uint8_t> zeros(12, 0);
	// The image was created ReadOnly, which limits kernels; the host can still update it.
	labelImage.update(zeros.data(), true);
	EXPECT_EQ(labelImage.download<uint8_t>(), zeros);
}
