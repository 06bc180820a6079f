#include "sdk/lib/ImageResamplingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"

#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImage.h"
#include "sdk/lib/SharedImageSet.h"
#include "sdk/lib/TypedImage.h"

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

/// A float image whose values rise linearly with the image coordinates
/// (millimetres from the centre): 1 + 2·x − 3·y + 0.5·z.
std::shared_ptr<MemImage> imageResamplingAlgorithmRamp(const Eigen::Vector3i& size, const Eigen::Vector3d& spacing)
{
	auto image = std::make_shared<TypedImage<float>>(ImageDescriptor(PixelType::Float, size));
	image->setSpacing(spacing, true);
	for (int z = 0; z < size.z(); ++z)
		for (int y = 0; y < size.y(); ++y)
			for (int x = 0; x < size.x(); ++x)
			{
				const Eigen::Vector3d p = image->descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
				image->at(x, y, z) = static_cast<float>(1.0 + 2.0 * p.x() - 3.0 * p.y() + 0.5 * p.z());
			}
	return image;
}

}    // namespace

// Per-axis spacings, with the extent kept or not, on images and volumes:
// linear interpolation reproduces the ramp wherever an output pixel lies
// between input pixel centres.
TEST(ImageResamplingAlgorithm, ResamplesEachAxisToItsSpacing)
{
	struct Case
	{
		const char* name;
		Eigen::Vector3i size;
		Eigen::Vector3d spacing, target;
		bool keepExtent;
		Eigen::Vector3i expectedSize;
		Eigen::Vector3d expectedSpacing;
	};
	const Case cases[] = {
		{"Image", {40, 30, 1}, {0.5, 0.5, 2.0}, {0.7, 1.0, 4.0}, false, {29, 15, 1}, {0.7, 1.0, 2.0}},
		{"ImageKeepingItsExtent", {40, 30, 1}, {0.5, 0.5, 2.0}, {0.7, 1.0, 4.0}, true, {29, 15, 1}, {20.0 / 29, 1.0, 2.0}},
		{"Volume", {12, 10, 8}, {1.0, 1.0, 1.0}, {2.0, 0.5, 2.0}, true, {6, 20, 4}, {2.0, 0.5, 2.0}},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		SharedImageSet set;
		set.add(imageResamplingAlgorithmRamp(c.size, c.spacing));
		const Eigen::Matrix4d pose = Pose::eulerToMat(std::vector<double>{4.0, -2.0, 30.0, 10.0, 20.0, -5.0});
		set.setMatrix(pose, 0);
		ImageResamplingAlgorithm resampling(set);
		resampling.setTargetSpacing(c.target);
		resampling.setKeepExtent(c.keepExtent);
		resampling.compute();
		ASSERT_EQ(resampling.status(), Algorithm::Success);
		auto output = resampling.takeOutput().extractFirstImage();
		ASSERT_TRUE(output);
		const auto& out = dynamic_cast<const TypedImage<float>&>(*output->mem(0));
		EXPECT_EQ(out.dimensions(), c.expectedSize);
		EXPECT_EQ(output->matrix(0), pose);
		EXPECT_TRUE(out.spacing().isApprox(c.expectedSpacing, 1e-12)) << out.spacing().transpose();
		const Eigen::Vector3d inHalf = 0.5 * (c.size.cast<double>() - Eigen::Vector3d::Ones()).cwiseProduct(c.spacing);
		for (int z = 0; z < out.slices(); ++z)
			for (int y = 0; y < out.height(); ++y)
				for (int x = 0; x < out.width(); ++x)
				{
					const Eigen::Vector3d p = out.descriptor().pixelToImage(Eigen::Vector3d(x, y, z));
					if ((p.cwiseAbs().array() > inHalf.array()).any())
						continue;    // beyond the outermost input centres the edge value repeats
					const double z0 = c.size.z() > 1 ? p.z() : 0.0;
					ASSERT_NEAR(out.at(x, y, z), 1.0 + 2.0 * p.x() - 3.0 * p.y() + 0.5 * z0, 1e-4) << x << ", " << y << ", " << z;
				}
	}
}

// The sequential face: one resampler made without inputs serves frames of
// different sizes one at a time, each at its own pose, with a spacing per
// axis (the third left alone on single images).
TEST(ImageResamplingAlgorithm, FramesOneAtATimeThroughAKeptResampler)
{
	ImageResamplingAlgorithm resampler;
	resampler.setCreateNew(false);
	resampler.setSequentialMode(true);
	resampler.setTargetSpacing(Eigen::Vector3d(0.35, 0.35, 1.0));
	resampler.compute();
	EXPECT_EQ(resampler.status(), Algorithm::Success);
	struct Case
	{
		Eigen::Vector3i size;
		Eigen::Vector3d spacing;
		Eigen::Vector3i expectedSize;
	};
	const Case cases[] = {{{40, 30, 1}, {0.5, 0.5, 2.0}, {57, 43, 1}}, {{20, 14, 1}, {0.7, 0.35, 1.0}, {40, 14, 1}}};
	int frame = 0;
	for (const Case& c : cases)
	{
		SCOPED_TRACE(frame);
		SharedImage image(imageResamplingAlgorithmRamp(c.size, c.spacing));
		const Eigen::Matrix4d pose = Pose::eulerToMat(std::vector<double>{4.0 + frame, -2.0, 30.0, 10.0, 20.0 * frame, -5.0});
		image.setMatrix(pose);
		const SequentialImageProcessor::Result result = resampler.processImage(image, DataComponentList());
		ASSERT_TRUE(result.first);
		const auto& out = dynamic_cast<const TypedImage<float>&>(*result.first->mem());
		EXPECT_EQ(out.dimensions(), c.expectedSize);
		EXPECT_EQ(out.spacing(), Eigen::Vector3d(0.35, 0.35, c.spacing.z()));
		EXPECT_EQ(result.first->matrix(), pose);
		const Eigen::Vector3d p = out.descriptor().pixelToImage(Eigen::Vector3d(c.expectedSize.x() / 2, c.expectedSize.y() / 2, 0));
		EXPECT_NEAR(out.at(c.expectedSize.x() / 2, c.expectedSize.y() / 2), 1.0 + 2.0 * p.x() - 3.0 * p.y(), 1e-4);
		++frame;
	}

	resampler.setTargetSpacing(Eigen::Vector3d(1e-9, 0.35, 1.0));
	Log::CaptureSink log(Log::Error);
	SharedImage image(imageResamplingAlgorithmRamp({40, 30, 1}, {0.5, 0.5, 1.0}));
	EXPECT_FALSE(resampler.processImage(image, DataComponentList()).first);
	EXPECT_TRUE(log.contains(Log::Error, "cannot be resampled to the spacing"));
}

TEST(ImageResamplingAlgorithm, NearestKeepsTheValuesOfLabelMaps)
{
	auto labels = std::make_shared<TypedImage<uint8_t>>(ImageDescriptor(PixelType::UByte, 9, 7));
	for (int y = 0; y < 7; ++y)
		for (int x = 0; x < 9; ++x)
			labels->at(x, y) = static_cast<uint8_t>(x < 4 ? 0 : (y < 3 ? 5 : 9));
	SharedImageSet set;
	set.add(std::static_pointer_cast<MemImage>(labels));
	ImageResamplingAlgorithm resampling(set);
	resampling.setTargetSpacing(0.37);
	resampling.setInterpolation(Nearest);
	resampling.compute();
	auto output = resampling.takeOutput().extractFirstImage();
	ASSERT_TRUE(output);
	const MemImage& out = *output->mem(0);
	for (int y = 0; y < out.height(); ++y)
		for (int x = 0; x < out.width(); ++x)
		{
			const double v = out.valueAsDouble(x, y);
			ASSERT_TRUE(v == 0 || v == 5 || v == 9) << v;
		}
}

// A tiny spacing asked for frames larger than an image may hold, and a
// spacing of 0 for frames of no size: both are refused before any frame
// changes, in place or into a new set, and a settings file cannot set them.
TEST(ImageResamplingAlgorithm, SizesAreCheckedBeforeAnyFrameChanges)
{
	const auto frames = [] {
		auto set = std::make_unique<SharedImageSet>();
		ImageDescriptor d(PixelType::UByte, 40, 30, 1, 1);
		d.setSpacing({0.5, 0.4, 1.0}, true);
		for (int i = 0; i < 2; ++i)
			set->add(MemImage::create(d));
		return set;
	};
	struct Case
	{
		double spacing;
		int status;
		const char* message;    // empty: resampled
		Eigen::Vector2i size;
	};
	const std::vector<Case> cases = {
		{0.25, Algorithm::Success, "", {80, 48}},
		{1e-300, Algorithm::InvalidInput, "would hold more than", {40, 30}},
		{0.0, Algorithm::InvalidInput, "must be positive", {40, 30}},
		// Far beyond the frames: one pixel, read at the frame's centre.
		{1e308, Algorithm::Success, "", {1, 1}},
	};
	for (const Case& c : cases)
		for (bool createNew : {false, true})
		{
			SCOPED_TRACE(testing::Message() << c.spacing << (createNew ? " into a new set" : " in place"));
			auto set = frames();
			ImageResamplingAlgorithm resampling(*set);
			resampling.setCreateNew(createNew);
			resampling.setTargetSpacing(c.spacing);
			Log::CaptureSink log(Log::Error);
			resampling.compute();
			EXPECT_EQ(resampling.status(), c.status);
			OwningDataList output = resampling.takeOutput();
			const SharedImageSet* result = createNew ? output.getImage() : set.get();
			if (*c.message)
			{
				EXPECT_TRUE(log.contains(Log::Error, c.message));
				EXPECT_TRUE(output.empty());
				EXPECT_EQ(set->img(0)->descriptor().dimensions(), Eigen::Vector3i(40, 30, 1));
				continue;
			}
			ASSERT_NE(result, nullptr);
			for (int i = 0; i < 2; ++i)
			{
				EXPECT_EQ(result->img(i)->descriptor().dimensions(), Eigen::Vector3i(c.size.x(), c.size.y(), 1));
			}
		}

	// From a property tree every spacing must be a finite number above 0, and
	// text that is not one or three numbers is refused, not skipped.
	for (const char* text : {"-2", "1 0 1", "inf", "abc", "0.5 0.7", "0.6mm", ""})
	{
		SCOPED_TRACE(text);
		auto set = frames();
		ImageResamplingAlgorithm resampling(*set);
		Properties p;
		p.setParamText("targetSpacing", text);
		SettingRefusals::Collector collector;
		resampling.configure(&p);
		EXPECT_EQ(resampling.targetSpacing(), Eigen::Vector3d::Ones());
		ASSERT_EQ(collector.refusals().size(), 1u);
		EXPECT_EQ(collector.refusals()[0].key, "targetSpacing");
		EXPECT_EQ(collector.refusals()[0].value, text);
	}
}
