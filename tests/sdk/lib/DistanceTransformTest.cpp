/*
 * Checks chamfer distance maps against square masks whose distances can be counted by hand. The
 * cases cover measuring inside or outside the square, in pixels or in spacing units, and treating
 * the area beyond the image as background or not.
 */
#include "sdk/lib/DistanceTransform.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Talvoren {
namespace {

// Sets 255 wherever x and y are at least border pixels from the edge, on each slice; a border of 0
// leaves no background at all.
TypedImage<uint8_t> squareMask(int size, int border, const Eigen::Vector3d& spacing, int slices = 1)
{
	ImageDescriptor desc(5121, size, size, slices, 1);
	desc.setSpacing(spacing, true);
	TypedImage<uint8_t> mask(desc);
	for (int z = 0; z < slices; ++z)
		for (int y = border; y < size - border; ++y)
			for (int x = border; x < size - border; ++x)
				mask.at(x, y, z) = 255;
	return mask;
}

TEST(DistanceTransform, InsideDistancesReachTheNearestBackgroundPixel)
{
	// A 5 x 5 square inside a 9 x 9 image: the centre is three pixels from
	// the background along the axes; pixels outside are 0.
	const auto mask = squareMask(9, 2, Eigen::Vector3d(0.5, 0.5, 1.0));
	struct Case
	{
		bool metric;
		double scale;
	};
	for (const Case c : {Case{false, 1.0}, Case{true, 0.5}})
	{
		auto d = DistanceTransform::computeChamfer(mask, true, c.metric);
		ASSERT_TRUE(d);
		EXPECT_EQ(d->descriptor().pixelType(), 5126);
		// The square spans 2 to 6, so from 4 the nearest background is at 1 or 7: three steps, or
		// 1.5 at a spacing of 0.5.
		EXPECT_FLOAT_EQ(d->at(4, 4), 3.0 * c.scale);
		EXPECT_FLOAT_EQ(d->at(2, 4), 1.0 * c.scale);
		EXPECT_FLOAT_EQ(d->at(3, 3), 2.0 * c.scale);
		EXPECT_FLOAT_EQ(d->at(0, 0), 0.0);
		EXPECT_FLOAT_EQ(d->at(1, 4), 0.0);
	}
	// The other way round: background pixels measure to the square.
	auto outside = DistanceTransform::computeChamfer(mask, false, false);
	EXPECT_FLOAT_EQ(outside->at(0, 4), 2.0);
	// From (0, 0) to the square's corner (2, 2) takes two diagonal steps, about 2.83.
	EXPECT_NEAR(outside->at(0, 0), 2.0 * std::sqrt(2.0), 1e-6);
	EXPECT_FLOAT_EQ(outside->at(4, 4), 0.0);
}

TEST(DistanceTransform, TheImageBorderCountsAsBackgroundUnlessIgnored)
{
	const auto full = squareMask(7, 0, Eigen::Vector3d::Ones(), 7);
	auto toBorder = DistanceTransform::computeChamfer(full, true, true, DistanceTransform::OutsideIsBackground);
	EXPECT_FLOAT_EQ(toBorder->at(0, 3, 3), 1.0);
	// Index 3 is four steps from the first position outside, at -1 or 7.
	EXPECT_FLOAT_EQ(toBorder->at(3, 3, 3), 4.0);
	EXPECT_FLOAT_EQ(toBorder->at(3, 3, 0), 1.0) << "3D masks measure across slices too";
	auto unbounded = DistanceTransform::computeChamfer(full, true, true, DistanceTransform::IgnoreOutside);
	// With no background anywhere there is nothing to measure to, and the largest float stays as
	// the marker.
	EXPECT_EQ(unbounded->at(3, 3, 3), std::numeric_limits<float>::max());
}

}    // namespace
}    // namespace Talvoren
