/*
 * Checks how the grid of a compounding volume follows from its extent. Without a given spacing,
 * one is derived from the pixel size. The spacing then grows where the memory budget or the
 * texture size demands it.
 */
#include "us/compounding/CompoundingVolumeLayout.h"

#include <gtest/gtest.h>

namespace Talvoren::US {
namespace {

TEST(CompoundingVolumeLayout, AutomaticSpacingRoundsUpToHundredths)
{
	struct Case
	{
		double pixel;
		double spacing;
	};
	// The rule is 1.5 times the pixel size, rounded up: 0.1234 gives 0.1851 and so 0.19.
	const Case cases[] = {
	    {0.1234, 0.19},
	    {0.2, 0.31},       // 100 x 1.5 x 0.2 is just above 30 in doubles
	    {0.005, 0.0075},   // at 0.008 mm and below the value stays unrounded
	    {0.5, 0.75},
	};
	for (const auto& c : cases)
		EXPECT_DOUBLE_EQ(CompoundingVolumeLayout::automaticSpacing(c.pixel), c.spacing) << "pixel " << c.pixel;
}

TEST(CompoundingVolumeLayout, SpacingMemoryAndTextureRules)
{
	struct Case
	{
		const char* what;
		Eigen::Vector3d extent;
		double spacing;
		int limit;
		double pixel;
		int maxTexture;
		double expectedSpacing;
		Eigen::Vector3i expectedDims;
		bool clamped;
	};
	// Dimensions are rounded up so that the box is covered: 200 / 0.3 gives 667. In the texture
	// case 900 / 0.3 = 3000 exceeds 2048, so the spacing becomes 900 / 2048 = 0.439 and the short
	// axes need 10 / 0.439, or 23 voxels.
	const Case cases[] = {
	    {"budget of 506 MiB grows the spacing", {200, 200, 200}, 0.3, 512, 1.0, 0, 0.39216, {510, 510, 510}, false},
	    {"explicit spacing without a limit", {200, 200, 200}, 0.3, 0, 1.0, 0, 0.3, {667, 667, 667}, false},
	    {"automatic spacing means 512 MiB", {200, 200, 200}, 0.0, 0, 0.2, 0, 0.39216, {510, 510, 510}, false},
	    {"automatic spacing inside the budget", {20, 10, 5}, 0.0, 0, 0.1234, 0, 0.19, {106, 53, 27}, false},
	    {"an axis over the texture limit", {900, 10, 10}, 0.3, 0, 1.0, 2048, 0.3 * 3000 / 2048, {2048, 23, 23}, true},
	    {"a spacing far too fine still covers the whole box", {60, 50, 40}, 1e-10, 0, 1.0, 2048, 60.0 / 2048, {2048, 1707, 1366}, true},
	    {"a flat box has a zero dimension", {20, 20, 0}, 0.5, 0, 1.0, 2048, 0.5, {40, 40, 0}, false},
	};
	for (const auto& c : cases)
	{
		SCOPED_TRACE(c.what);
		const auto layout = CompoundingVolumeLayout::compute(c.extent, c.spacing, c.limit, c.pixel, 4, c.maxTexture);
		EXPECT_NEAR(layout.spacing, c.expectedSpacing, 1e-5);
		EXPECT_EQ(layout.dimensions, c.expectedDims);
		EXPECT_EQ(layout.clampedToTextureSize, c.clamped);
		// A texture size of 0 means no limit, so there is nothing to compare with.
		if (c.maxTexture > 0)
		{
			EXPECT_LE(layout.dimensions.maxCoeff(), c.maxTexture);
		}
	}
}

}    // namespace
}    // namespace Talvoren::US
