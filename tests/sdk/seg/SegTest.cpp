/*
 * Checks that Seg::createCompatibleLabelMap makes a blank label map laid out like a given image
 * set. The source gets three frames with their own times and poses, and the map must repeat these
 * along with size, spacing and focus. Pixel type and channel count must not follow the source.
 */
#include "sdk/lib/MemImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/seg/Seg.h"

#include <gtest/gtest.h>

using namespace Talvoren;

TEST(SegTest, CompatibleLabelMapMatchesEveryFrameAndIsEmpty)
{
	SharedImageSet image;
	for (int i = 0; i < 3; ++i)
	{
		ImageDescriptor descriptor(5126, Eigen::Vector3i(7, 5, 1), 2);
		descriptor.setSpacing(Eigen::Vector3d(0.3, 0.4, 1.0), true);
		std::shared_ptr<MemImage> frame(MemImage::create(descriptor));
		// One pixel that is not zero, so a map that copied the source's pixels would fail the
		// check for zeros.
		frame->setValueFromDouble(9.0, 1, 1, 0, 0);
		image.add(frame);
		image.setTimestamp(10.0 * i, i);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		// The shift differs by frame (0, 1.5, 3), so swapped poses would show.
		pose(2, 3) = 1.5 * i;
		image.setMatrix(pose, i);
	}
	Selection selection = image.selection();
	selection.setFocus(2);
	image.setSelection(selection);

	const auto labels = Seg::createCompatibleLabelMap(image);
	ASSERT_NE(labels, nullptr);
	EXPECT_EQ(labels->modality(), Data::Label);
	EXPECT_TRUE(labels->name().empty());
	// This stops the test on a wrong size, as the loop below indexes three frames.
	ASSERT_EQ(labels->size(), 3);
	EXPECT_EQ(labels->focus(), 2);
	for (int i = 0; i < 3; ++i)
	{
		const ImageDescriptor& d = labels->img(i)->descriptor();
		EXPECT_EQ(d.pixelType(), 5121);
		EXPECT_EQ(d.channels(), 1);
		EXPECT_EQ(d.dimensions(), Eigen::Vector3i(7, 5, 1));
		EXPECT_TRUE(d.spacing().isApprox(Eigen::Vector3d(0.3, 0.4, 1.0)));
		EXPECT_TRUE(labels->matrix(i).isApprox(image.matrix(i)));
		EXPECT_DOUBLE_EQ(labels->timestamp(i), 10.0 * i);
		for (int y = 0; y < 5; ++y)
			for (int x = 0; x < 7; ++x)
				ASSERT_EQ(labels->mem(i)->valueAsDouble(x, y), 0.0);
	}
	EXPECT_EQ(Seg::createCompatibleLabelMap(SharedImageSet()), nullptr);
}
