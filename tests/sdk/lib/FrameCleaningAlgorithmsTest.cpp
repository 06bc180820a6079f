/*
 * Tests operations that copy, crop, mask, fill or drop image frames, using small synthetic images
 * whose pixel values can be computed by hand. Two helpers build the ramp images and the masks. The
 * algorithms share one pattern: construct with input and mask or selection, set options, call
 * compute, then read the status and either the changed input or a separate output. Since sets
 * share the images' memory, in-place results are visible through the pointers the tests keep.
 */
#include "sdk/lib/ApplyMaskAlgorithm.h"
#include "sdk/lib/ImageInpaintingAlgorithm.h"
#include "sdk/lib/ImageProcessing.h"
#include "sdk/lib/ReduceToSelection.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TrackedSharedImageSet.h"
#include "sdk/lib/TrackingSequence.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

namespace Talvoren {
namespace {

// Each sample is 10 + x + 10 * y + c. The lowest is 10, so a sample that reads 0 must have been
// blacked out, and a 6 x 5 image peaks at 57, well within a byte.
std::shared_ptr<TypedImage<unsigned char>> rgbRamp(int w, int h)
{
	auto image = std::make_shared<TypedImage<unsigned char>>(ImageDescriptor(UByte, w, h, 1, 3));
	for (int y = 0; y < h; ++y)
		for (int x = 0; x < w; ++x)
			for (int c = 0; c < 3; ++c)
				image->at(x, y, 0, c) = static_cast<unsigned char>(10 + x + 10 * y + c);
	return image;
}

// Both corners are included: (1, 1) to (3, 2) sets 3 * 2 = 6 pixels to 1 and leaves the rest 0.
std::unique_ptr<TypedImage<unsigned char>> maskOf(int w, int h, int x0, int y0, int x1, int y1)
{
	auto mask = TypedImage<unsigned char>::zeros(Eigen::Vector3i(w, h, 1), 1);
	for (int y = y0; y <= y1; ++y)
		for (int x = x0; x <= x1; ++x)
			mask->at(x, y) = 1;
	return mask;
}

TEST(TypedImageFactories, ZerosAndCreateRefuseSizesThatAreNoImage)
{
	auto zeros = TypedImage<std::uint16_t>::zeros(Eigen::Vector3i(4, 3, 2), 2);
	ASSERT_TRUE(zeros);
	EXPECT_EQ(zeros->descriptor().pixelType(), UShort);
	EXPECT_EQ(zeros->channels(), 2);
	for (std::uint16_t v : *zeros)
		EXPECT_EQ(v, 0);
	EXPECT_TRUE(TypedImage<float>::create(Eigen::Vector3i(1, 1, 1), 1));
	// Covers an empty axis, a negative one, and 2^90 pixels, a count too large for 64 bits.
	// Refusal is a null pointer, not an exception.
	for (const Eigen::Vector3i& dims : {Eigen::Vector3i(0, 3, 1), Eigen::Vector3i(4, -1, 1), Eigen::Vector3i(1 << 30, 1 << 30, 1 << 30)})
		EXPECT_FALSE(TypedImage<unsigned char>::zeros(dims, 1)) << dims.transpose();
	EXPECT_FALSE(TypedImage<unsigned char>::create(Eigen::Vector3i(2, 2, 1), 0));
}

TEST(CopyPixelData, CopiesABoxAndRefusesBoxesOutsideOrOfAnotherType)
{
	auto source = rgbRamp(6, 5);
	auto target = TypedImage<unsigned char>::zeros(Eigen::Vector3i(8, 8, 1), 3);
	ASSERT_TRUE(ImageProcessing::copyPixelData(*source, Eigen::Vector3i(1, 2, 0), *target, Eigen::Vector3i(4, 5, 0), Eigen::Vector3i(3, 2, 1)));
	for (int y = 0; y < 8; ++y)
		for (int x = 0; x < 8; ++x)
		{
			// The box moves from (1, 2) to (4, 5), a shift of 3 on both axes, so target (4, 5)
			// must equal source (1, 2) and everything around the 3 x 2 box must still be 0.
			const bool inside = x >= 4 && x < 7 && y >= 5 && y < 7;
			for (int c = 0; c < 3; ++c)
				EXPECT_EQ(target->at(x, y, 0, c), inside ? source->at(x - 3, y - 3, 0, c) : 0) << x << "," << y;
		}
	// Snapshot for the comparison at the end, which shows that refused copies did not write part
	// of their box to target.
	auto before = target->clone();
	auto gray = TypedImage<unsigned char>::zeros(Eigen::Vector3i(8, 8, 1), 1);
	// Three channels do not fit into one, even though the box lies within both images.
	EXPECT_FALSE(ImageProcessing::copyPixelData(*source, Eigen::Vector3i::Zero(), *gray, Eigen::Vector3i::Zero(), Eigen::Vector3i(2, 2, 1)));
	// Columns 5 and 6 are requested, but the source ends at column 5.
	EXPECT_FALSE(ImageProcessing::copyPixelData(*source, Eigen::Vector3i(5, 0, 0), *target, Eigen::Vector3i::Zero(), Eigen::Vector3i(2, 1, 1)));
	// Here the source box fits and the target is too small: columns 7 and 8 of a width of 8.
	EXPECT_FALSE(ImageProcessing::copyPixelData(*source, Eigen::Vector3i::Zero(), *target, Eigen::Vector3i(7, 7, 0), Eigen::Vector3i(2, 1, 1)));
	// An empty box counts as an error, not as a copy with nothing to do.
	EXPECT_FALSE(ImageProcessing::copyPixelData(*source, Eigen::Vector3i::Zero(), *target, Eigen::Vector3i::Zero(), Eigen::Vector3i(0, 1, 1)));
	EXPECT_EQ(std::memcmp(before->data(), target->data(), target->byteSize()), 0);
}

TEST(CreateCroppedSizeAndOrigin, MinusOneKeepsTheWholeAxis)
{
	auto source = rgbRamp(6, 5);
	// The -1 in both size and origin stands for the full z axis, which is one slice deep here.
	auto cropped = ImageProcessing::createCropped(*source, ImageProcessing::CropSize{Eigen::Vector3i(3, 2, -1)}, Eigen::Vector3i(2, 1, -1));
	ASSERT_TRUE(cropped);
	EXPECT_EQ(cropped->dimensions(), Eigen::Vector3i(3, 2, 1));
	// Pixel (0, 0) of the crop comes from the origin (2, 1) of the source.
	EXPECT_EQ(cropped->valueAsDouble(0, 0, 0, 1), source->at(2, 1, 0, 1));
	// A box leaving the frame is refused, never clipped silently.
	EXPECT_FALSE(ImageProcessing::createCropped(*source, ImageProcessing::CropSize{Eigen::Vector3i(5, 2, -1)}, Eigen::Vector3i(2, 1, -1)));
}

TEST(ApplyMaskAlgorithm, BlacksOutEveryChannelWhereTheMaskIsZero)
{
	struct Case
	{
		bool invert;
		bool allChannels;
	};
	for (const Case c : {Case{false, true}, Case{true, true}, Case{false, false}})
	{
		auto frame = rgbRamp(5, 4);
		const auto original = frame->clone();
		SharedImageSet set;
		// The set shares memory with frame, so compute changes frame itself; original is the
		// untouched copy to compare with.
		set.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(frame)));
		const auto mask = maskOf(5, 4, 1, 1, 3, 2);
		ApplyMaskAlgorithm algorithm(set, *mask);
		algorithm.invertMask = c.invert;
		algorithm.applyToAllChannels = c.allChannels;
		algorithm.compute();
		EXPECT_EQ(algorithm.status(), Algorithm::Success);
		for (int y = 0; y < 4; ++y)
			for (int x = 0; x < 5; ++x)
				for (int ch = 0; ch < 3; ++ch)
				{
					// The != acts as an exclusive or. At (0, 0) the mask is 0, so the pixel is
					// blacked normally and kept when inverted; without applyToAllChannels just
					// channel 0 is touched.
					const bool blacked = (mask->at(x, y) == 0) != c.invert && (c.allChannels || ch == 0);
					EXPECT_EQ(frame->at(x, y, 0, ch), blacked ? 0 : original->valueAsDouble(x, y, 0, ch)) << x << "," << y << "," << ch;
				}
	}
}

TEST(ApplyMaskAlgorithm, LeavesFramesOfAnotherSizeAloneAndCanWorkOnCopies)
{
	auto small = rgbRamp(3, 3);
	auto fitting = rgbRamp(5, 4);
	SharedImageSet set;
	set.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(small)));
	set.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(fitting)));
	// Pixel (0, 0) alone is kept, so (4, 3) must turn black in a frame that fits.
	const auto mask = maskOf(5, 4, 0, 0, 0, 0);
	const auto smallBefore = small->clone();
	ApplyMaskAlgorithm inPlace(set, *mask);
	inPlace.compute();
	// InvalidInput does not mean that nothing happened: the 3 x 3 frame is skipped, yet the
	// fitting frame is still masked.
	EXPECT_EQ(inPlace.status(), Algorithm::InvalidInput);
	EXPECT_EQ(std::memcmp(small->data(), smallBefore->data(), small->byteSize()), 0);
	EXPECT_EQ(fitting->at(4, 3, 0, 2), 0);

	auto kept = rgbRamp(5, 4);
	SharedImageSet original;
	original.add(std::make_shared<SharedImage>(std::static_pointer_cast<MemImage>(kept)));
	ApplyMaskAlgorithm copying(original, *mask);
	copying.createNewImages = true;
	copying.compute();
	// The source sample is 10 + 4 + 30 + 2 = 46, and stays so because the black pixel goes into
	// the new image.
	EXPECT_NE(kept->at(4, 3, 0, 2), 0);
	auto out = copying.takeOutput();
	ASSERT_EQ(out.size(), 1);
	auto copy = out.extractFirstImage();
	EXPECT_EQ(copy->mem(0)->valueAsDouble(4, 3, 0, 2), 0.0);
	EXPECT_EQ(copy->mem(0)->valueAsDouble(0, 0, 0, 2), kept->at(0, 0, 0, 2));
}

TEST(ImageInpaintingAlgorithm, FillsHolesFromTheirNeighbourhoodOnly)
{
	// A smooth ramp with a hole wider than the kernel: the fill follows the
	// ramp closely, and the known pixels stay as they were.
	auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(Float, 40, 30, 1, 1));
	for (int y = 0; y < 30; ++y)
		for (int x = 0; x < 40; ++x)
			image->at(x, y) = static_cast<float>(2 * x + y);
	const auto truth = image->clone();
	// A mask value of 1 marks a known pixel and 0 a hole to fill; it starts as all known.
	auto mask = maskOf(40, 30, 0, 0, 39, 29);
	for (int y = 8; y < 22; ++y)
		for (int x = 10; x < 30; ++x)
		{
			mask->at(x, y) = 0;
			// Far above the ramp's maximum of 2 * 39 + 29 = 107, so a hole value leaking into the
			// fill would break the error limit below.
			image->at(x, y) = 1000.0f;
		}
	SharedImage shared(std::static_pointer_cast<MemImage>(image));
	// Must run before the in-place pass, which overwrites the holes in the shared image. It keeps
	// the default settings, and the comparison below expects the same values as with kernel size
	// 9.
	ImageInpaintingAlgorithm notInPlace(shared, *mask);
	notInPlace.compute();
	auto copy = notInPlace.takeResult();
	ASSERT_TRUE(copy);
	EXPECT_EQ(image->at(20, 15), 1000.0f);

	ImageInpaintingAlgorithm inpainting(shared, *mask);
	inpainting.setKernelSize(9);
	inpainting.setInPlace(true);
	inpainting.compute();
	EXPECT_EQ(inpainting.status(), Algorithm::Success);
	double worst = 0.0;
	for (int y = 0; y < 30; ++y)
		for (int x = 0; x < 40; ++x)
		{
			if (mask->at(x, y))
				EXPECT_EQ(image->at(x, y), truth->valueAsDouble(x, y));
			else
				worst = std::max(worst, std::abs(image->at(x, y) - truth->valueAsDouble(x, y)));
			EXPECT_EQ(copy->valueAsDouble(x, y), image->at(x, y));
		}
	// The ramp climbs by 2 per column, so the limit equals an error of six columns.
	EXPECT_LT(worst, 12.0);
}

TEST(ImageInpaintingAlgorithm, RefusesAMaskOfAnotherSize)
{
	auto image = rgbRamp(5, 4);
	const auto before = image->clone();
	SharedImage shared(std::static_pointer_cast<MemImage>(image));
	const auto mask = maskOf(4, 4, 1, 1, 2, 2);
	ImageInpaintingAlgorithm inpainting(shared, *mask);
	inpainting.setInPlace(true);
	inpainting.compute();
	// The mask is one column narrower than the image; the status reports it and no pixel changes.
	EXPECT_EQ(inpainting.status(), Algorithm::InvalidInput);
	EXPECT_EQ(std::memcmp(image->data(), before->data(), image->byteSize()), 0);
}

TEST(ReduceToSelection, KeepsSelectedFramesWithTheirTimestampsAndPosesByIndex)
{
	TrackedSharedImageSet set;
	auto tracking = std::make_unique<TrackingSequence>();
	// Frame i carries i in its pixels, 10 * i as its timestamp and i as its x position, so a
	// mix-up between the three lists would be noticed.
	for (int i = 0; i < 8; ++i)
	{
		auto frame = TypedImage<unsigned char>::zeros(Eigen::Vector3i(2, 2, 1), 1);
		frame->fill(static_cast<unsigned char>(i));
		set.add(std::make_shared<SharedImage>(std::shared_ptr<MemImage>(std::move(frame))), 10.0 * i);
		Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
		pose(0, 3) = i;
		tracking->add(pose);
	}
	set.addTracking(std::move(tracking));
	set.setSelection(Selection(std::vector<int>{1, 2, 5, 7}));
	ReduceToSelection reduce(set);
	reduce.compute();
	// Four of eight frames go, and the set itself shrinks; old frame 5 is found at index 2 with
	// timestamp 50.
	EXPECT_EQ(reduce.removedFrames(), 4);
	ASSERT_EQ(set.size(), 4);
	const int kept[] = {1, 2, 5, 7};
	for (int k = 0; k < 4; ++k)
	{
		EXPECT_EQ(set.mem(k)->valueAsDouble(0, 0), kept[k]);
		EXPECT_EQ(set.timestamp(k), 10.0 * kept[k]);
		EXPECT_EQ(set.matrix(k)(0, 3), kept[k]);
		// Selection indices are renumbered along with the frames, so the survivors are all still
		// selected.
		EXPECT_TRUE(set.selection().isSelected(k));
	}

	// Nothing selected holds every frame.
	set.setSelection(Selection());
	ReduceToSelection none(set);
	none.compute();
	EXPECT_EQ(none.removedFrames(), 0);
	EXPECT_EQ(set.size(), 4);
}

}    // namespace
}    // namespace Talvoren
