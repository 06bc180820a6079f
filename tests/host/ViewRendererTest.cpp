/*
 * Renders small synthetic image sets in this process and compares single pixels of the resulting
 * Picture with values worked out by hand. The volumes encode each voxel's position in its value,
 * so a wrong slice, axis or scale shows up as a wrong number. Outlines come from a registry shared
 * by the whole process, so a provider added by a test must be removed again.
 */
#include "host/ViewRenderer.h"
#include "sdk/lib/FrameOutlineRegistry.h"
#include "sdk/lib/SharedImageSet.h"

#include <gtest/gtest.h>

using namespace Talvoren;
using Talvoren::Host::Picture;
using Talvoren::Host::ViewRenderer;

namespace {

// Builds a set holding one image and fills it by calling value for each voxel. The values are
// passed as doubles and must fit the pixel type.
std::unique_ptr<SharedImageSet> volume(int pixelType, const Eigen::Vector3i& dims, const Eigen::Vector3d& spacing,
	const std::function<double(int, int, int)>& value)
{
	ImageDescriptor descriptor(pixelType, dims);
	descriptor.setSpacing(spacing, true);
	auto image = MemImage::create(descriptor);
	for (int z = 0; z < dims[2]; ++z)
		for (int y = 0; y < dims[1]; ++y)
			for (int x = 0; x < dims[0]; ++x)
				image->setValueFromDouble(value(x, y, z), x, y, z);
	auto set = std::make_unique<SharedImageSet>();
	set->add(std::move(image));
	return set;
}

}    // namespace

// The middle slice is size / 2 in integers: z = 2, y = 2 and x = 3 here. A value of 200 shows as
// 200 / 435 * 255, rounded to 117.
TEST(ViewRenderer, VolumeShowsItsThreeMiddleSlicesSideBySide)
{
	// A 6 x 4 x 5 volume whose value tells its position: 100 z + 10 y + x.
	auto set = volume(UShort, {6, 4, 5}, {1, 1, 1}, [](int x, int y, int z) { return 100 * z + 10 * y + x; });
	const Picture p = ViewRenderer::render(*set);
	// x-y (6 x 4), x-z (6 x 5), y-z (4 x 5), with two gaps.
	EXPECT_EQ(p.width, 6 + 6 + 4 + 2 * ViewRenderer::gap);
	EXPECT_EQ(p.height, 5);
	EXPECT_EQ(p.channels, 1);

	// Values stretch from the minimum 0 to the maximum 435.
	auto shown = [](double v) { return int(std::lround(v / 435.0 * 255.0)); };
	EXPECT_EQ(p.at(0, 0), shown(200));          // x-y slice at z = 2: (0, 0)
	EXPECT_EQ(p.at(5, 3), shown(235));          // (5, 3)
	EXPECT_EQ(p.at(0, 4), 0) << "below the shorter first slice stays black";
	EXPECT_EQ(p.at(6, 0), 0) << "gap";
	const int second = 6 + ViewRenderer::gap;
	EXPECT_EQ(p.at(second + 5, 4), shown(425));  // x-z slice at y = 2: (5, z = 4)
	const int third = second + 6 + ViewRenderer::gap;
	EXPECT_EQ(p.at(third + 3, 4), shown(433));   // y-z slice at x = 3: (y = 3, z = 4)
}

// The largest value is 23; stretched, the 3 checked below would become 33. Each row appears twice,
// so picture row 5 is image row 2 and holds 20 + 1 = 21.
TEST(ViewRenderer, FramesKeepEightBitValuesAndPixelsAreSquareInMillimetres)
{
	auto set = volume(UByte, {4, 3, 1}, {0.5, 1.0, 1.0}, [](int x, int y, int) { return 10 * y + x; });
	const Picture p = ViewRenderer::render(*set);
	// 4 pixels of 0.5 mm across stay 4; 3 rows of 1 mm become 6 of 0.5 mm.
	EXPECT_EQ(p.width, 4);
	EXPECT_EQ(p.height, 6);
	EXPECT_EQ(p.at(3, 0), 3);
	EXPECT_EQ(p.at(3, 1), 3);
	EXPECT_EQ(p.at(1, 5), 21);

	SharedImageSet empty;
	EXPECT_THROW(ViewRenderer::render(empty), std::invalid_argument);
}

TEST(ViewRenderer, RegisteredOutlinesAreDrawnOverTheFrame)
{
	auto set = volume(UByte, {8, 6, 1}, {1, 1, 1}, [](int, int, int) { return 50; });
	set->setName("outlined");
	auto& registry = FrameOutlineRegistry::get();
	const int handle = registry.add([](const SharedImageSet& s, int frame) {
		std::vector<FrameOutlineRegistry::Outline> result;
		// Answers for this set and frame only, so other sets rendered meanwhile get no outline.
		if (s.name() == "outlined" && frame == 0)
			result.push_back({{{1, 1}, {6, 1}, {6, 4}, {1, 4}}, true});
		return result;
	});
	const Picture p = ViewRenderer::render(*set);
	// Comes before the ASSERT, which would leave the test early and keep the provider registered
	// for later tests.
	registry.remove(handle);

	ASSERT_EQ(p.channels, 3);
	auto colour = [&](int x, int y) { return std::vector<int>{p.at(x, y, 0), p.at(x, y, 1), p.at(x, y, 2)}; };
	const std::vector<int> outline{255, 200, 0};
	const std::vector<int> grey{50, 50, 50};
	// (1, 3) lies on the edge from the last point back to the first, so it is coloured only if the
	// outline is closed. Below, (3, 2) shows that the inside is not filled.
	for (auto [x, y] : std::vector<std::pair<int, int>>{{1, 1}, {3, 1}, {6, 2}, {6, 4}, {1, 3}})
		EXPECT_EQ(colour(x, y), outline) << x << "," << y;
	for (auto [x, y] : std::vector<std::pair<int, int>>{{0, 0}, {3, 2}, {7, 5}, {3, 5}})
		EXPECT_EQ(colour(x, y), grey) << x << "," << y;

	// Without the provider the frame stays grey.
	EXPECT_EQ(ViewRenderer::render(*set).channels, 1);
}
