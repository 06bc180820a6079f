// Morphology, connected components, line and circle fits and the
// nearest-neighbour index: the image analysis the fan detection stands on.
#include "sdk/core/RandomGenerator.h"
#include "sdk/lib/ConnectivityAnalysis.h"
#include "sdk/lib/GeometryFitting.h"
#include "sdk/lib/Morpho.h"
#include "sdk/lib/NearestNeighborSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

using namespace Talvoren;

namespace {

std::vector<uint8_t> shapeAnalysisPicture(const std::vector<const char*>& rows)
{
	std::vector<uint8_t> v;
	for (const char* r : rows)
		for (const char* c = r; *c; ++c)
			v.push_back(*c == '#' ? 255 : 0);
	return v;
}

TEST(Morpho, ClosingFillsGapsNarrowerThanTheDiscAndKeepsWhatTouchesTheBorder)
{
	// A one-pixel gap and hole inside a block that touches the left border.
	std::vector<uint8_t> image = shapeAnalysisPicture({
		"#####.....",
		"##.##.....",
		"#####.....",
		"##.##.....",
		"#####.....",
	});
	Morpho<uint8_t>::close(image.data(), image.data(), 10, 5, 1, true);
	EXPECT_EQ(image, shapeAnalysisPicture({
		"#####.....",
		"#####.....",
		"#####.....",
		"#####.....",
		"#####.....",
	}));

	// Counting the outside as background eats into the border instead.
	std::vector<uint8_t> border = shapeAnalysisPicture({"####", "####", "####"});
	Morpho<uint8_t>::close(border.data(), border.data(), 4, 3, 1, false);
	EXPECT_EQ(border[0], 0);
	EXPECT_EQ(border[5], 255);

	// Radius 0 copies.
	const std::vector<uint8_t> in = shapeAnalysisPicture({"#.#"});
	std::vector<uint8_t> out(3, 7);
	Morpho<uint8_t>::close(in.data(), out.data(), 3, 1, 0, true);
	EXPECT_EQ(out, in);
}

// radius² overflowed an int past 46340 (undefined behaviour, and minutes of
// work for a disc far larger than the image); such a disc acts as one that
// just covers the image.
TEST(Morpho, AHugeRadiusActsAsOneThatCoversTheImage)
{
	const std::vector<uint8_t> image = shapeAnalysisPicture({
		"#.........",
		"......#...",
		"..........",
	});
	for (bool ignoreOutside : {true, false})
	{
		std::vector<uint8_t> covering = image, huge = image;
		Morpho<uint8_t>::close(image.data(), covering.data(), 10, 3, 13, ignoreOutside);
		Morpho<uint8_t>::close(image.data(), huge.data(), 10, 3, 46341, ignoreOutside);
		EXPECT_EQ(huge, covering) << ignoreOutside;
		// Inside the image the closing of two points by a covering disc fills it.
		EXPECT_EQ(covering[15], ignoreOutside ? 255 : 0) << ignoreOutside;
	}
}

TEST(ConnectivityAnalysis, LabelsComponentsInMemoryOrderWithTheChosenNeighbourhood)
{
	const std::vector<uint8_t> image = shapeAnalysisPicture({
		"#...##",
		".#..##",
		"......",
		"##...#",
	});
	std::vector<uint16_t> labels(image.size());
	std::vector<int> sizes;
	// Corners join the first two pixels under 8-connectivity.
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint16_t>(image.data(), labels.data(), {6, 4, 1}, 8, -1, -1, 1, -1, &sizes)), 4);
	EXPECT_EQ(sizes, (std::vector<int>{2, 4, 2, 1}));
	EXPECT_EQ(labels[0], 1);
	EXPECT_EQ(labels[7], 1);
	EXPECT_EQ(labels[4], 2);
	EXPECT_EQ(labels[18], 3);
	EXPECT_EQ(labels[23], 4);
	EXPECT_EQ(labels[2], 0);
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint16_t>(image.data(), labels.data(), {6, 4, 1}, 4)), 5);
	// Size and count limits.
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint16_t>(image.data(), labels.data(), {6, 4, 1}, 8, -1, -1, 2, -1, &sizes)), 3);
	EXPECT_EQ(labels[23], 0);
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint16_t>(image.data(), labels.data(), {6, 4, 1}, 8, -1, -1, 1, 1, &sizes)), 1);
	EXPECT_EQ(labels[4], 1);
	EXPECT_EQ(labels[0], 0);
}

TEST(ConnectivityAnalysis, EachImageIsLabelledAloneWhateverWasLabelledBefore)
{
	// Branches that meet only at their foot: each branch starts a root of
	// its own, and the foot's row joins them into the first one.
	const std::vector<uint8_t> comb = shapeAnalysisPicture({
		"#.#.#",
		"#.#.#",
		"#####",
	});
	// A larger 3D image first, with three blocks, then the comb, then the
	// 3D image again: the same labels each time.
	const int n = 12;
	std::vector<uint8_t> volume(static_cast<std::size_t>(n * n * n), 0);
	for (int z = 0; z < n; ++z)
		for (int y = 0; y < n; ++y)
			for (int x = 0; x < n; ++x)
				if ((x < 3 && y < 3) || (x > 8 && z > 8) || (y == 6 && z == 6 && x > 4))
					volume[static_cast<std::size_t>((z * n + y) * n + x)] = 1;
	std::vector<uint16_t> first(volume.size()), again(volume.size()), combLabels(comb.size());
	std::vector<int> sizes;
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint16_t>(volume.data(), first.data(), {n, n, n}, 6)), 3);
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint16_t>(comb.data(), combLabels.data(), {5, 3, 1}, 4, -1, -1, 1, -1, &sizes)), 1);
	EXPECT_EQ(sizes, std::vector<int>{11});
	for (std::size_t i = 0; i < comb.size(); ++i)
		EXPECT_EQ(combLabels[i], comb[i] ? 1 : 0) << "pixel " << i;
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint16_t>(volume.data(), again.data(), {n, n, n}, 6)), 3);
	EXPECT_EQ(again, first);
	EXPECT_EQ(first[0], 1);
	EXPECT_EQ(first[static_cast<std::size_t>((6 * n + 6) * n + 5)], 2);
	EXPECT_EQ(first[static_cast<std::size_t>((9 * n + 0) * n + 9)], 3);
}

TEST(ConnectivityAnalysis, MoreComponentsThanLabelsKeepsTheLargest)
{
	// 300 isolated pixels and one block of 4, with 8-bit labels (255 at most).
	const int w = 40, h = 40;
	std::vector<uint8_t> image(static_cast<std::size_t>(w * h), 0);
	int isolated = 0;
	for (int y = 0; y < 30; y += 2)
		for (int x = 0; x < w && isolated < 300; x += 2, ++isolated)
			image[static_cast<std::size_t>(y * w + x)] = 1;
	for (int y = 36; y < 38; ++y)
		for (int x = 36; x < 38; ++x)
			image[static_cast<std::size_t>(y * w + x)] = 1;
	std::vector<uint8_t> labels(image.size());
	std::vector<int> sizes;
	EXPECT_EQ((ConnectivityAnalysis::computeConnectedComponents<uint8_t, uint8_t>(image.data(), labels.data(), {w, h, 1}, 8, -1, -1, 1, -1, &sizes)), 255);
	EXPECT_NE(labels[static_cast<std::size_t>(36 * w + 36)], 0) << "the largest component lost its label";
	EXPECT_EQ(sizes.size(), 255u);
}

TEST(GeometryFitting, RansacLineIgnoresOutliersAndReportsTheInlierSpread)
{
	// y = 2x + 1 with a few gross outliers.
	std::vector<Eigen::Vector2d> points;
	for (int i = 0; i < 40; ++i)
		points.emplace_back(i, 2 * i + 1 + ((i % 2) ? 0.2 : -0.2));
	points.emplace_back(5, 60);
	points.emplace_back(30, -20);
	Eigen::Vector3d line;
	std::vector<int> inliers;
	const double error = Geometry::fitLineRANSAC(points, line, &inliers, 4.0);
	EXPECT_NEAR(-line.x() / line.y(), 2.0, 2e-3);
	EXPECT_NEAR(line.head<2>().norm(), 1.0, 1e-12);
	EXPECT_EQ(inliers.size(), 40u);
	EXPECT_NEAR(error, 0.2 / std::sqrt(5.0), 5e-3);    // 0.2 in y is 0.2 / sqrt(5) across the line

	// Too few points: no line.
	EXPECT_EQ(Geometry::fitLineRANSAC({Eigen::Vector2d(1, 1)}, line, nullptr, 4.0), std::numeric_limits<double>::max());
}

TEST(GeometryFitting, CircleThroughAnArcWithFixedValuesHonoured)
{
	std::vector<Eigen::Vector2d> points;
	for (int a = -40; a <= 40; a += 2)
	{
		const double t = a * 3.14159265358979 / 180.0;
		points.emplace_back(100 + 80 * std::sin(t), -20 + 80 * std::cos(t) + ((a / 2) % 2 ? 0.1 : -0.1));
	}
	Eigen::Vector2d centre;
	double radius = 0.0, error = -1.0;
	const bool none[3] = {false, false, false};
	ASSERT_TRUE(Geometry::fitCircle(points, centre, radius, none, error, true));
	EXPECT_NEAR(centre.x(), 100.0, 0.05);
	EXPECT_NEAR(centre.y(), -20.0, 0.3);
	EXPECT_NEAR(radius, 80.0, 0.3);
	EXPECT_LT(error, 0.15);

	centre = Eigen::Vector2d(100, -30);
	const bool fixY[3] = {false, true, false};
	ASSERT_TRUE(Geometry::fitCircle(points, centre, radius, fixY, error, false));
	EXPECT_EQ(centre.y(), -30.0);
	EXPECT_GT(error, 0.15);

	// Points on a line have no circle.
	EXPECT_FALSE(Geometry::fitCircle({{0, 0}, {1, 1}, {2, 2}, {3, 3}}, centre, radius, none, error, true));
	EXPECT_EQ(error, std::numeric_limits<double>::max());
}

TEST(NearestNeighborSearch, AgreesWithAFullSearch)
{
	Random::Generator random(7);
	std::vector<Eigen::Vector3d> points, queries;
	for (int i = 0; i < 500; ++i)
	{
		// One draw per statement, last coordinate first: a call's arguments have no fixed order.
		const double z = random.getUniformReal(0.0, 5.0);
		const double y = random.getUniformReal(0.0, 100.0);
		const double x = random.getUniformReal(0.0, 100.0);
		points.emplace_back(x, y, z);
	}
	for (int i = 0; i < 200; ++i)
	{
		const double z = random.getUniformReal(0.0, 5.0);
		const double y = random.getUniformReal(-10.0, 110.0);
		const double x = random.getUniformReal(-10.0, 110.0);
		queries.emplace_back(x, y, z);
	}
	NearestNeighborSearch search;
	search.buildIndex(points);
	std::vector<int> indices;
	std::vector<double> squared;
	search.findNearestNeighbors(queries, indices, squared);
	for (std::size_t q = 0; q < queries.size(); ++q)
	{
		double best = std::numeric_limits<double>::infinity();
		for (const auto& p : points)
			best = std::min(best, (p - queries[q]).squaredNorm());
		EXPECT_DOUBLE_EQ(squared[q], best);
		EXPECT_DOUBLE_EQ((points[static_cast<std::size_t>(indices[q])] - queries[q]).squaredNorm(), best);
	}

	NearestNeighborSearch empty;
	empty.buildIndex({});
	empty.findNearestNeighbors(queries, indices, squared);
	EXPECT_EQ(indices[0], -1);
	EXPECT_TRUE(std::isinf(squared[0]));
}

}    // namespace
