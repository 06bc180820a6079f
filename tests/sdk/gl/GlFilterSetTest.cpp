/*
 * Compares the filters that work on a whole image set with references computed on the CPU. Each
 * input volume comes from a formula, and the same formula feeds the reference, so the expected
 * values never depend on the images the filter may overwrite. The Gaussian test first writes to a
 * new set and then smooths the same set in place; that order matters, because the second run
 * replaces the input. The gradient test uses a linear ramp, whose slope is known exactly, and a
 * constant volume, which has no intensity range.
 */
#include "tests/sdk/gl/GlTest.h"

#include "sdk/gl/GlFilterSet.h"
#include "sdk/gl/GlImage.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <stdexcept>
#include <vector>

using namespace Talvoren;

namespace {

using GlFilterSetSize = Eigen::Vector3i;
using Values = std::function<double(int x, int y, int z)>;

// Three different spacings, so that swapped axes or an ignored spacing change the gradient.
const Eigen::Vector3d kSpacing(0.5, 1.0, 2.0);

// Values are stored as bytes, so the formula should give whole numbers from 0 to 255; otherwise
// the stored voxels differ from what gaussian() computes with.
std::shared_ptr<SharedImage> makeVolume(const GlFilterSetSize& size, const Values& values)
{
	std::shared_ptr<MemImage> mem = MemImage::create(ImageDescriptor(UByte, size.x(), size.y(), size.z(), 1));
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
				mem->setValueFromDouble(values(x, y, z), x, y, z);
	auto image = std::make_shared<SharedImage>(mem);
	image->setSpacing(kSpacing, true);
	return image;
}

// The product applies the rotation about the normalised axis (1, 2, 3) first and the shift after
// it.
Eigen::Matrix4d pose(double angle, const Eigen::Vector3d& shift)
{
	Eigen::Affine3d a = Eigen::Translation3d(shift) * Eigen::AngleAxisd(angle, Eigen::Vector3d(1, 2, 3).normalized());
	return a.matrix();
}

// The separable Gaussian of the filter set on the CPU: sigma = half / 2
// (at least 0.5) pixels, borders clamped, on the values as the texture
// reads them (8-bit normalised to 0 ... 1).
std::vector<double> gaussian(const GlFilterSetSize& size, const Values& values, int half)
{
	const double sigma = std::max(0.5, 0.5 * half);
	std::vector<double> weights;
	double sum = 0.0;
	// Fills the weights and their sum in one go, as emplace_back returns the new element. For half
	// = 2, sigma is 1 and the weights are about 0.135, 0.607, 1, 0.607, 0.135, with a sum of about
	// 2.484.
	for (int k = -half; k <= half; ++k)
		sum += weights.emplace_back(std::exp(-0.5 * k * k / (sigma * sigma)));
	auto index = [&](int x, int y, int z) { return static_cast<size_t>(x + size.x() * (y + size.y() * z)); };
	std::vector<double> result(static_cast<size_t>(size.prod()));
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
				result[index(x, y, z)] = values(x, y, z) / 255.0;
	for (int axis = 0; axis < 3; ++axis)
	{
		// A pass writes to a separate buffer, because neighbours must still hold the values from
		// before this axis was filtered.
		std::vector<double> next(result.size());
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
				{
					double value = 0.0;
					for (int k = -half; k <= half; ++k)
					{
						GlFilterSetSize p(x, y, z);
						// Only the coordinate along the current axis moves. At x = 0 with half =
						// 2, the offsets -2, -1 and 0 all read voxel 0, so the weights still add
						// up to the full sum.
						p[axis] = std::clamp(p[axis] + k, 0, size[axis] - 1);
						value += weights[static_cast<size_t>(k + half)] * result[index(p.x(), p.y(), p.z())];
					}
					next[index(x, y, z)] = value / sum;
				}
		result = next;
	}
	return result;
}

// The image must hold floats: the element count is taken from its size in bytes, and the raw bytes
// are read as floats.
std::vector<float> glFilterSetDownload(const GlImage& image)
{
	std::vector<float> values(image.byteSize() / sizeof(float));
	image.download(values.data());
	return values;
}

}    // namespace

using GlFilterSetTest = Test::GlTest;

TEST_F(GlFilterSetTest, GaussianSmoothsEveryImageIntoANewSetOrWhereItIs)
{
	const GlFilterSetSize size(10, 8, 6);
	// Jumps between neighbours nearly everywhere, while the second volume is flat but for one
	// bright voxel, which spreads out in the shape of the kernel.
	const Values first = [](int x, int y, int z) { return double((x * 37 + y * 11 + z * 53) % 256); };
	const Values second = [](int x, int y, int z) { return x == 4 && y == 3 && z == 2 ? 250.0 : 20.0; };
	SharedImageSet set;
	set.add(makeVolume(size, first));
	set.add(makeVolume(size, second));
	// Two different poses, so that a result with a lost or exchanged matrix fails the comparison
	// below.
	set.setMatrix(pose(0.3, {10, -5, 40}), 0);
	set.setMatrix(pose(-0.7, {-2, 8, 1}), 1);
	const std::vector<double> expected[2] = {gaussian(size, first, 2), gaussian(size, second, 2)};

	GlFilterSet newOutput(&set, GlFilterSet::Gaussian);
	newOutput.setHalfKernelSize(2);
	newOutput.setCreateNewOutput(true);
	newOutput.compute();
	OwningDataList list = newOutput.takeOutput();
	std::unique_ptr<SharedImageSet> smoothed = list.extractFirstImage();
	ASSERT_NE(smoothed, nullptr);
	ASSERT_EQ(smoothed->size(), 2);
	for (int i = 0; i < 2; ++i)
	{
		SCOPED_TRACE(i);
		EXPECT_TRUE(smoothed->matrix(i).isApprox(set.matrix(i)));
		EXPECT_EQ(smoothed->get(i)->descriptor().spacing(), kSpacing);
		const GlImage* gl = smoothed->get(i)->gl();
		ASSERT_NE(gl, nullptr);
		EXPECT_EQ(gl->pixelType(), static_cast<unsigned>(Float));
		const std::vector<float> values = glFilterSetDownload(*gl);
		ASSERT_EQ(values.size(), expected[i].size());
		for (size_t v = 0; v < values.size(); ++v)
		{
			// One grey step is 1/255, about 0.0039, so this tolerance is roughly a fortieth of a
			// step and a result rounded to bytes would not pass.
			ASSERT_NEAR(values[v], expected[i][v], 1e-4) << "voxel " << v;
		}
	}

	// Where they are: the 8-bit images hold the smoothed values, nothing is handed over.
	GlFilterSet inPlace(&set, GlFilterSet::Gaussian);
	// setCreateNewOutput() is not called here, so this also pins working in place as the default.
	inPlace.setHalfKernelSize(2);
	inPlace.compute();
	EXPECT_EQ(inPlace.takeOutput().size(), 0);
	for (int i = 0; i < 2; ++i)
	{
		// Read through the CPU side, which must show the filtered values and not those from before
		// the filter ran. The expected values are scaled back by 255, and the tolerance of 1.5
		// leaves room for rounding to whole bytes.
		const MemImage* mem = set.get(i)->mem();
		ASSERT_NE(mem, nullptr);
		EXPECT_EQ(mem->descriptor().pixelType(), UByte);
		for (int z = 0; z < size.z(); ++z)
			for (int y = 0; y < size.y(); ++y)
				for (int x = 0; x < size.x(); ++x)
					ASSERT_NEAR(mem->valueAsDouble(x, y, z), 255.0 * expected[i][static_cast<size_t>(x + size.x() * (y + size.y() * z))], 1.5)
					    << i << ": " << x << ", " << y << ", " << z;
	}
}

TEST_F(GlFilterSetTest, SmoothedGradientIsPerMillimetreOfTheIntensitiesNormalisedByTheirRange)
{
	// 10 + 4x + 6y + 2z spans 96 grey values; spacing (0.5, 1, 2) mm.
	const GlFilterSetSize size(9, 9, 9);
	SharedImageSet set;
	set.add(makeVolume(size, [](int x, int y, int z) { return 10.0 + 4 * x + 6 * y + 2 * z; }));
	set.add(makeVolume(size, [](int, int, int) { return 77.0; }));
	GlFilterSet filter(&set, GlFilterSet::SmoothedGradient);
	filter.setHalfKernelSize(1);
	filter.setCreateNewOutput(true);
	filter.compute();
	std::unique_ptr<SharedImageSet> gradients = filter.takeOutput().extractFirstImage();
	ASSERT_NE(gradients, nullptr);
	ASSERT_EQ(gradients->size(), 2);

	const GlImage* ramp = gradients->get(0)->gl();
	ASSERT_NE(ramp, nullptr);
	ASSERT_EQ(ramp->channels(), 4);
	EXPECT_EQ(gradients->get(0)->descriptor().spacing(), kSpacing);
	const std::vector<float> g = glFilterSetDownload(*ramp);
	// The slope per voxel divided by the spacing gives 8, 6 and 1 per millimetre; divided by the
	// range of 96 that is about 0.0833, 0.0625 and 0.0104. Smoothing does not alter this inside
	// the volume, since a symmetric kernel leaves a linear ramp as it is.
	const Eigen::Vector3d perMillimetre = Eigen::Vector3d(4 / 0.5, 6 / 1.0, 2 / 2.0) / 96.0;
	// Inside, where neither the smoothing nor the differences reach the border.
	for (int z = 2; z < 7; ++z)
		for (int y = 2; y < 7; ++y)
			for (int x = 2; x < 7; ++x)
			{
				// Four floats per voxel: the x, y and z derivatives, then their magnitude.
				const size_t i = 4 * static_cast<size_t>(x + 9 * (y + 9 * z));
				ASSERT_NEAR(g[i + 0], perMillimetre.x(), 1e-4) << x << ", " << y << ", " << z;
				ASSERT_NEAR(g[i + 1], perMillimetre.y(), 1e-4);
				ASSERT_NEAR(g[i + 2], perMillimetre.z(), 1e-4);
				ASSERT_NEAR(g[i + 3], perMillimetre.norm(), 1e-4);
			}
	// Covers the border voxels too, which the loop above leaves out.
	for (float value : g)
	{
		ASSERT_TRUE(std::isfinite(value));
	}

	// A constant image has no range: every channel is 0.
	const std::vector<float> flat = glFilterSetDownload(*gradients->get(1)->gl());
	// Dividing by the empty range would give NaN, which fails this comparison as well, since NaN
	// equals nothing.
	EXPECT_TRUE(std::all_of(flat.begin(), flat.end(), [](float v) { return v == 0.0f; }));

	// An unknown filter type is refused by the constructor, before any compute().
	EXPECT_THROW(GlFilterSet(&set, 7), std::invalid_argument);
}
