/*
 * Splits two small volumes into 2D frames and checks order, pixel values, spacing and poses of the
 * result. Control runs from createCompatible through compute to takeOutput, and a set holding just
 * a single-slice image is turned down at the first step.
 */
#include "sdk/lib/ExtractImagesFromVolumeAlgorithm.h"

#include "sdk/lib/DataList.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Talvoren;

TEST(ExtractImagesFromVolumeAlgorithm, SlicesBecomeFramesAtTheirPlaces)
{
	SharedImageSet set;
	for (int v = 0; v < 2; ++v)
	{
		auto volume = std::make_shared<TypedImage<std::uint16_t>>(ImageDescriptor(PixelType::UShort, 3, 2, 4));
		volume->setSpacing(Eigen::Vector3d(0.5, 0.5, 2.0), true);
		// The marker names volume and slice: frame 5 is slice 1 of volume 1, since 5 = 1 * 4 + 1,
		// and reads 101.
		for (int z = 0; z < 4; ++z)
			volume->at(1, 1, z) = std::uint16_t(100 * v + z);
		const int i = set.add(std::shared_ptr<MemImage>(volume));
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = 10.0 * v;
		set.setMatrix(pose, i);
	}
	DataList input;
	input.add(&set);
	Algorithm* created = nullptr;
	ASSERT_TRUE(ExtractImagesFromVolumeAlgorithm::createCompatible(input, &created));
	// The new algorithm arrives as a raw pointer, so the test takes ownership of it here.
	std::unique_ptr<Algorithm> algorithm(created);
	algorithm->compute();
	ASSERT_EQ(algorithm->status(), 0);
	auto frames = algorithm->takeOutput().extractFirst<SharedImageSet>();
	ASSERT_TRUE(frames);
	ASSERT_EQ(frames->size(), 8);
	EXPECT_EQ(frames->img(5)->dimensions(), Eigen::Vector3i(3, 2, 1));
	EXPECT_EQ(frames->img(5)->spacing(), Eigen::Vector3d(0.5, 0.5, 2.0));
	EXPECT_EQ(frames->mem(5)->valueAsDouble(1, 1), 101);
	EXPECT_DOUBLE_EQ(frames->matrix(5)(0, 3), 10.0);
	EXPECT_DOUBLE_EQ(frames->matrix(5)(2, 3), -1.0);    // slice 1 of 4, 2 mm apart: (1 - 1.5) · 2
	// The input set still holds its two volumes; the frames came out in a set of their own.
	EXPECT_EQ(set.size(), 2);

	SharedImageSet flat;
	flat.add(std::shared_ptr<MemImage>(std::make_shared<TypedImage<std::uint8_t>>(ImageDescriptor(PixelType::UByte, 3, 2, 1))));
	DataList flatInput;
	flatInput.add(&flat);
	EXPECT_FALSE(ExtractImagesFromVolumeAlgorithm::createCompatible(flatInput));
}
