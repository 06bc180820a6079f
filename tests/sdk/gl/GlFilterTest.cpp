/*
 * Checks single-image filters on the GPU against results worked out on the CPU or known in closed
 * form. Smoothing and the sharpen filter's blur are repeated axis by axis with clamped borders,
 * the gradient is taken of a linear ramp, and the noise is judged by its range, mean and
 * repeatability. Several runs pass one image as both input and output, which fails if a filter
 * reads voxels it has already overwritten. Wrong sizes or channel counts must end in an exception.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlGradient.h"
#include "sdk/gl/GlImage.h"
#include "sdk/gl/GlNoiseFilter.h"
#include "sdk/gl/GlSharpenFilter.h"
#include "sdk/gl/GlSmoothingFilter.h"
#include "sdk/lib/PixelType.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

using namespace Talvoren;

namespace {

using GlFilterSize = Eigen::Vector3i;

// For float images only: the byte size is divided by the size of a float and the bytes are read as
// they are.
std::vector<float> glFilterDownload(const GlImage& image)
{
	std::vector<float> values(image.byteSize() / sizeof(float));
	image.download(values.data());
	return values;
}

// Index with x running fastest, then y, then z. In a 9 x 7 x 5 volume, (4, 3, 2) gives 4 + 9 * (3
// + 7 * 2) = 157. The factors are widened before they are multiplied, so the product is not
// limited to the range of int.
size_t at(const GlFilterSize& size, int x, int y, int z)
{
	return static_cast<size_t>(x) + static_cast<size_t>(size.x()) * (static_cast<size_t>(y) + static_cast<size_t>(size.y()) * static_cast<size_t>(z));
}

}    // namespace

class GlFilterTest : public Talvoren::Test::GlTest
{
};

TEST_F(GlFilterTest, SmoothingMatchesASeparableGaussianWithClampedBordersInPlace)
{
	const GlFilterSize size(9, 7, 5);
	std::vector<float> values(static_cast<size_t>(size.prod()), 0.0f);
	values[at(size, 4, 3, 2)] = 1000.0f;
	values[at(size, 0, 0, 0)] = 100.0f;    // at a corner: the clamped border keeps its mass inside
	GlImage image(size, 1, Float, values.data());

	GlSmoothingFilter filter;
	// With a negative sigma the filter derives one from the kernel size, which for nine weights is
	// 1.7.
	filter.setKernelSize(9, -1.0);
	EXPECT_NEAR(filter.sigma(), 1.7, 1e-12);
	ASSERT_EQ(filter.kernelSize(), 9);
	filter.compute(image, image);
	const std::vector<float> smoothed = glFilterDownload(image);

	// The same filter on the CPU, axis by axis.
	const std::vector<float>& k = filter.kernel();
	std::vector<float> expected = values;
	for (int axis = 0; axis < 3; ++axis)
	{
		std::vector<float> next(expected.size());
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
				{
					double sum = 0.0;
					// Offsets -4 to 4 map to weights 0 to 8. Nine taps are more than the 7 rows
					// and 5 slices, so in the middle of y and z the clamp acts at both ends at
					// once.
					for (int t = -4; t <= 4; ++t)
					{
						GlFilterSize p(x, y, z);
						p[axis] = std::clamp(p[axis] + t, 0, size[axis] - 1);
						sum += k[static_cast<size_t>(t + 4)] * expected[at(size, p.x(), p.y(), p.z())];
					}
					next[at(size, x, y, z)] = static_cast<float>(sum);
				}
		expected = next;
	}
	for (size_t i = 0; i < expected.size(); ++i)
		ASSERT_NEAR(smoothed[i], expected[i], 1e-3) << "voxel " << i;
	// After all three passes the bright voxel keeps about 1000 * k[4]^3. Had one axis been
	// skipped, it would still hold at least 1000 * k[4]^2 and fail here.
	EXPECT_LT(smoothed[at(size, 4, 3, 2)], 1000.0f * k[4] * k[4]);
}

TEST_F(GlFilterTest, SharpenBlurIsAKernelRelativeGaussianWithClampedBorders)
{
	// The blur on the CPU: weights exp(-(i / sd)^2 / 2), sd = sigma * radius / 3,
	// normalised; along x, then y; outside the image the edge pixel repeats.
	auto reference = [](const std::vector<float>& values, int w, int h, int channels, int size, double sigma) {
		// For size 9 and sigma 1 the radius is 4 and sd is 4 / 3; for size 15 and sigma 0.5 the
		// radius is 7 and sd about 1.17.
		const int r = size / 2;
		std::vector<double> k(static_cast<size_t>(size), 1.0);
		double total = 0.0;
		// Each weight is stored and added to the total in the same expression. Radius 0 needs its
		// own branch, since i / sd would be 0 / 0 there.
		for (int i = -r; i <= r; ++i)
			total += k[static_cast<size_t>(i + r)] = r == 0 ? 1.0 : std::exp(-0.5 * std::pow(i / (sigma * r / 3.0), 2.0));
		std::vector<double> current(values.begin(), values.end());
		for (int axis = 0; axis < 2; ++axis)
		{
			// Starts at zero because the taps are accumulated into it, and is separate from
			// current so that a pass never reads its own output.
			std::vector<double> next(current.size(), 0.0);
			for (int y = 0; y < h; ++y)
				for (int x = 0; x < w; ++x)
					for (int i = -r; i <= r; ++i)
					{
						const int sx = axis == 0 ? std::clamp(x + i, 0, w - 1) : x;
						const int sy = axis == 1 ? std::clamp(y + i, 0, h - 1) : y;
						for (int c = 0; c < channels; ++c)
							next[static_cast<size_t>((y * w + x) * channels + c)] +=
							    k[static_cast<size_t>(i + r)] / total * current[static_cast<size_t>((sy * w + sx) * channels + c)];
					}
			current = next;
		}
		return current;
	};

	struct Case
	{
		const char* name;
		int w, h, channels;
		int size;
		double sigma;
	};
	// A bright band along the left edge and one along the bottom, a corner dot and a little texture.
	auto picture = [](const Case& c) {
		// All values are whole numbers between 20 and 250, so the byte cases can convert them
		// without loss.
		std::vector<float> v(static_cast<size_t>(c.w * c.h * c.channels));
		for (int y = 0; y < c.h; ++y)
			for (int x = 0; x < c.w; ++x)
				for (int ch = 0; ch < c.channels; ++ch)
					v[static_cast<size_t>((y * c.w + x) * c.channels + ch)] =
					    x < 2 || y >= c.h - 2 ? 230.0f : (x == c.w - 1 && y == 0 ? 250.0f : static_cast<float>(20 + (x * 7 + y * 13 + ch * 29) % 50));
		return v;
	};
	// Four channels select the byte path below and one channel the float path. Kernel 101 has a
	// radius of 50 on a picture 30 pixels wide, so every pixel has taps clamped at both sides.
	const Case cases[] = {
	    {"bytes, kernel 9", 23, 17, 4, 9, 1.0},
	    {"bytes, narrow sigma", 23, 17, 4, 15, 0.5},
	    {"floats, kernel 21", 30, 12, 1, 21, 1.0},
	    {"floats, kernel 101 wider than the image", 30, 12, 1, 101, 1.0},
	    {"floats, kernel 1 copies", 9, 5, 1, 1, 1.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const std::vector<float> values = picture(c);
		const std::vector<double> expected = reference(values, c.w, c.h, c.channels, c.size, c.sigma);
		const GlFilterSize size(c.w, c.h, 1);
		GL::GlSharpenFilter filter;
		filter.setKernelSize(c.size, c.sigma);
		ASSERT_EQ(filter.kernelSize(), c.size);
		if (c.channels == 4)
		{
			std::vector<unsigned char> bytes(values.begin(), values.end());
			GlImage in(size, 4, UByte, bytes.data());
			GlImage out(size, 4, UByte);
			filter.computeBlurred(in, out);
			std::vector<unsigned char> blurred(out.byteSize());
			out.download(blurred.data());
			// Rounding to a byte costs up to 0.5; the remaining 0.01 is for floating-point error
			// on the GPU.
			for (size_t i = 0; i < expected.size(); ++i)
				ASSERT_NEAR(blurred[i], expected[i], 0.51) << "value " << i;
		}
		else
		{
			GlImage image(size, 1, Float, values.data());
			filter.computeBlurred(image, image);    // in place
			const std::vector<float> blurred = glFilterDownload(image);
			for (size_t i = 0; i < expected.size(); ++i)
				ASSERT_NEAR(blurred[i], expected[i], 1e-3) << "pixel " << i;
		}
	}

	GL::GlSharpenFilter filter;
	GlImage plane(GlFilterSize(8, 8, 1), 1, Float);
	GlImage other(GlFilterSize(8, 7, 1), 1, Float);
	GlImage volume(GlFilterSize(8, 8, 2), 1, Float);
	// Input and output must agree in size, and the blur takes single-slice images only, so two
	// slices are refused even when both sizes match.
	EXPECT_THROW(filter.computeBlurred(plane, other), std::invalid_argument);
	EXPECT_THROW(filter.computeBlurred(volume, volume), std::invalid_argument);
}

TEST_F(GlFilterTest, GradientIsPerMillimetreWithItsMagnitude)
{
	// f = 2x + 3y - z in pixels, spacing (0.5, 1, 2) mm: (4, 3, -0.5) per mm everywhere, borders included.
	const GlFilterSize size(6, 5, 4);
	std::vector<float> values(static_cast<size_t>(size.prod()));
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
				values[at(size, x, y, z)] = static_cast<float>(2 * x + 3 * y - z);
	GlImage input(size, 1, Float, values.data());
	input.setSpacing(Eigen::Vector3d(0.5, 1.0, 2.0), true);
	GlImage output(size, 4, Float);
	GlGradient gradient;
	gradient.compute(input, output);
	const std::vector<float> g = glFilterDownload(output);
	// The square root of 25.25, about 5.025.
	const float magnitude = std::sqrt(16.0f + 9.0f + 0.25f);
	// Border voxels are compared too. There a central difference with a clamped neighbour would
	// give half the slope, for example 2 instead of 4 along x.
	for (size_t i = 0; i < values.size(); ++i)
	{
		ASSERT_NEAR(g[4 * i + 0], 4.0f, 1e-4) << i;
		ASSERT_NEAR(g[4 * i + 1], 3.0f, 1e-4) << i;
		ASSERT_NEAR(g[4 * i + 2], -0.5f, 1e-4) << i;
		ASSERT_NEAR(g[4 * i + 3], magnitude, 1e-4) << i;
	}

	// A 2D image has no z gradient; a wrong output is refused.
	GlImage plane(GlFilterSize(6, 5, 1), 1, Float, values.data());
	GlImage planeOut(GlFilterSize(6, 5, 1), 4, Float);
	gradient.compute(plane, planeOut);
	// Channel 2 of the first pixel is the z derivative, and it must be exactly zero, not merely
	// small.
	EXPECT_EQ(glFilterDownload(planeOut)[2], 0.0f);
	GlImage oneChannel(size, 1, Float);
	// The output needs four channels and the input's dimensions; the second case differs only in
	// its width.
	EXPECT_THROW(gradient.compute(input, oneChannel), std::runtime_error);
	GlImage smaller(GlFilterSize(3, 5, 4), 4, Float);
	EXPECT_THROW(gradient.compute(input, smaller), std::runtime_error);
}

TEST_F(GlFilterTest, NoiseIsUniformAndRepeatsWithItsSeed)
{
	const GlFilterSize size(16, 16, 16);
	// Each call starts from a fresh zero image, so two results can differ only through the seed.
	// The temporary vector lives until the constructor returns, long enough for the upload.
	auto noise = [&](std::uint32_t seed) {
		GlImage image(size, 1, Float, std::vector<float>(static_cast<size_t>(size.prod()), 0.0f).data());
		GlNoiseFilter filter;
		filter.setSeed(seed);
		filter.compute(image, image);
		return glFilterDownload(image);
	};
	const std::vector<float> a = noise(7);
	EXPECT_EQ(noise(7), a);
	const std::vector<float> b = noise(8);
	EXPECT_NE(b, a);
	double sum = 0.0;
	int equalNeighbours = 0;
	for (size_t i = 0; i < a.size(); ++i)
	{
		// The range is half open: 0 may occur, 1 may not.
		ASSERT_GE(a[i], 0.0f);
		ASSERT_LT(a[i], 1.0f);
		sum += a[i];
		// Adds 1 when a value repeats its predecessor; the test i > 0 comes first so that a[-1] is
		// never read. Noise that came out in blocks or rows of one value would push this count up.
		equalNeighbours += i > 0 && a[i] == a[i - 1];
	}
	// The mean of 4096 uniform values scatters by about 0.289 / 64 = 0.0045, so 0.02 is more than
	// four standard deviations.
	EXPECT_NEAR(sum / static_cast<double>(a.size()), 0.5, 0.02);
	EXPECT_LT(equalNeighbours, 3);
}
