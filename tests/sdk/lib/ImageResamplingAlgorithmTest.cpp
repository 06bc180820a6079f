#include "sdk/lib/ImageResamplingAlgorithm.h"

#include "sdk/core/Log.h"
#include "sdk/core/Properties.h"
#include "sdk/core/SettingRefusals.h"
#include "sdk/lib/MemImage.h"
#include "sdk/lib/OwningDataList.h"
#include "sdk/lib/PixelType.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Talvoren;

namespace {

/// Two 40 x 30 frames of 0.5 x 0.4 mm (20 x 12 mm).
std::unique_ptr<SharedImageSet> frames()
{
	auto set = std::make_unique<SharedImageSet>();
	ImageDescriptor d(PixelType::UByte, 40, 30, 1, 1);
	d.setSpacing({0.5, 0.4, 1.0}, true);
	for (int i = 0; i < 2; ++i)
		set->add(MemImage::create(d));
	return set;
}

}    // namespace

// A tiny spacing wrapped the size computed in int and made 1 x 1 frames that
// passed for a result; a huge one made frames of no pixel. Sizes are taken in
// double and checked before any frame changes.
TEST(ImageResamplingAlgorithm, SizesAreCheckedBeforeAnyFrameChanges)
{
	struct Case
	{
		double spacing;
		int status;
		const char* message;    // empty: resampled
		Eigen::Vector2i size;
	};
	const std::vector<Case> cases = {
		{0.25, Algorithm::Success, "", {80, 48}},
		{1e-300, Algorithm::Error, "would make frames larger than 65536 pixels a side", {40, 30}},
		{1e9, Algorithm::Error, "would leave no pixel", {40, 30}},
		{0.0, Algorithm::InvalidInput, "must be positive", {40, 30}},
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
				EXPECT_EQ(result->img(i)->descriptor().dimensions(), Eigen::Vector3i(c.size.x(), c.size.y(), 1));
		}

	// From a property tree the spacing must be a finite number above 0.
	auto set = frames();
	ImageResamplingAlgorithm resampling(*set);
	Properties p;
	p.setParam("targetSpacing", -2.0);
	SettingRefusals::Collector collector;
	resampling.configure(&p);
	EXPECT_EQ(resampling.targetSpacing(), 1.0);
	ASSERT_EQ(collector.refusals().size(), 1u);
	EXPECT_EQ(collector.refusals()[0].key, "targetSpacing");
	EXPECT_EQ(collector.refusals()[0].value, "-2");
}
