/*
 * Checks the line that Line2DReferenceShape lays through a set of 2D points, and the coordinates
 * it gives to other points. The first coordinate runs along the line, the second is the signed
 * distance from it, and the third passes z through. The cases cover level, sloping and vertical
 * lines, and sets too small to fix a direction.
 */
#include "sdk/seg/Line2DReferenceShape.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Talvoren::Seg {
namespace {

TEST(Line2DReferenceShapeTest, TheSecondCoordinateIsTheSignedDistancePositiveTowardsLargerRows)
{
	struct Case
	{
		const char* name;
		std::vector<Eigen::Vector2d> points;
		Eigen::Vector3d point;
		double offset;
	};
	const double s = std::sqrt(0.5);
	// The band's rows 10 and 11 put the line at 10.5, so row 12.5 is 2 away. The rising line is x
	// + y = 10, so (10, 10) lies (10 + 10 - 10) / sqrt(2) = 10 * s from it.
	const Case cases[] = {
	    {"horizontal, below (deeper)", {{0, 10}, {5, 10}, {9, 10}}, {3, 12, 0}, 2.0},
	    {"horizontal, above", {{0, 10}, {5, 10}, {9, 10}}, {-4, 7, 0}, -3.0},
	    {"points given right to left", {{9, 10}, {5, 10}, {0, 10}}, {3, 12, 0}, 2.0},
	    {"a band two rows thick: its middle", {{0, 10}, {4, 10}, {8, 10}, {0, 11}, {4, 11}, {8, 11}}, {2, 12.5, 0}, 2.0},
	    {"rising to the right (rows decrease)", {{0, 10}, {10, 0}}, {10, 10, 0}, 10.0 * s},
	    {"falling to the right", {{0, 0}, {10, 10}}, {0, 10, 0}, 10.0 * s},
	    {"vertical: positive towards larger x", {{5, 0}, {5, 3}, {5, 9}}, {8, 1, 0}, 3.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const Line2DReferenceShape line(c.points);
		// Going through the base class checks the virtual call, which must agree with offset()
		// called on the line itself.
		const ReferenceShape& shape = line;
		const Eigen::Vector3d coordinates = shape.shapeCoordinates(c.point);
		EXPECT_NEAR(coordinates[1], c.offset, 1e-12);
		EXPECT_NEAR(line.offset(c.point.x(), c.point.y()), c.offset, 1e-12);
		EXPECT_EQ(coordinates[2], c.point.z());
		EXPECT_NEAR(line.normal().norm(), 1.0, 1e-12);
		EXPECT_NEAR(line.direction().dot(line.normal()), 0.0, 1e-12);
	}
}

TEST(Line2DReferenceShapeTest, TheFirstCoordinateRunsAlongTheLineFromTheCentroid)
{
	// The centroid is (6, 4), so x = 9 gives 3 whatever the row.
	const Line2DReferenceShape line({{2, 4}, {6, 4}, {10, 4}});
	EXPECT_NEAR(line.shapeCoordinates({6, 9, 1})[0], 0.0, 1e-12);
	EXPECT_NEAR(line.shapeCoordinates({9, 1, 1})[0], 3.0, 1e-12);
	// Too few points to know a direction: the horizontal line through them.
	const Line2DReferenceShape single({{3, 5}});
	EXPECT_NEAR(single.shapeCoordinates({0, 8, 0})[1], 3.0, 1e-12);
	// With no points the line is row 0, so the offset is the row itself.
	const Line2DReferenceShape none({});
	EXPECT_NEAR(none.shapeCoordinates({0, -2, 0})[1], -2.0, 1e-12);
}

}    // namespace
}    // namespace Talvoren::Seg
