/*
 * Checks boxes, planes and lines against small cases worked out by hand. Results that small
 * numbers give exactly are compared exactly; those that pass through a rotation or a square root
 * get a tolerance. Input that defines no plane or line throws std::invalid_argument on
 * construction, while a missing intersection is an ordinary result: an empty box, an empty
 * optional or std::monostate.
 */
#include "sdk/core/AlignedBox.h"
#include "sdk/core/Plane.h"

#include "sdk/core/Pose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace Talvoren;
using namespace Talvoren::Geometry;
using Eigen::Vector3d;

// One box is carried through the whole test, so each expected corner depends on the points added
// before it.
TEST(AlignedBox, EmptyBoxAndGrowth)
{
	AlignedBox box;
	EXPECT_TRUE(box.isEmpty());
	EXPECT_FALSE(box.contains(Vector3d::Zero()));
	// An empty box reports zeros, never infinities that would spread through callers.
	EXPECT_EQ(box.extent(), Vector3d::Zero());
	EXPECT_EQ(box.center(), Vector3d::Zero());
	EXPECT_EQ(box.volume(), 0.0);

	box.addPoint(Vector3d(1, 2, 3));
	EXPECT_FALSE(box.isEmpty());
	EXPECT_TRUE(box.contains(Vector3d(1, 2, 3)));
	// A single point has the same zero extent as an empty box; only isEmpty tells them apart.
	EXPECT_EQ(box.extent(), Vector3d::Zero());

	box.addPoint(Vector3d(-1, 4, 3));
	// The whole point is dropped, not just its NaN coordinate, or the upper corner would reach 100
	// in y and z.
	box.addPoint(Vector3d(std::nan(""), 100, 100));    // ignored
	EXPECT_EQ(box.lowerCorner(), Vector3d(-1, 2, 3));
	EXPECT_EQ(box.upperCorner(), Vector3d(1, 4, 3));
	EXPECT_EQ(box.center(), Vector3d(0, 3, 3));
	EXPECT_EQ(box.extent(), Vector3d(2, 2, 0));
	EXPECT_TRUE(box.contains(Vector3d(1, 4, 3)));    // border counts
	EXPECT_FALSE(box.contains(Vector3d(1.001, 4, 3)));

	AlignedBox other(Vector3d(5, 5, 5), Vector3d(0, 3, 0));    // corners in any order
	EXPECT_EQ(other.lowerCorner(), Vector3d(0, 3, 0));
	box.extend(other);
	// An empty box adds nothing. If the zeros it reports were taken as corners, the lower y would
	// fall from 2 to 0.
	box.extend(AlignedBox());
	EXPECT_EQ(box.lowerCorner(), Vector3d(-1, 2, 0));
	EXPECT_EQ(box.upperCorner(), Vector3d(5, 5, 5));
	EXPECT_TRUE(box.contains(other));
	EXPECT_EQ(box, AlignedBox(Vector3d(-1, 2, 0), Vector3d(5, 5, 5)));
	EXPECT_EQ(AlignedBox(), AlignedBox());
	EXPECT_NE(AlignedBox(), box);
}

TEST(AlignedBox, IntersectionsAndTransforms)
{
	AlignedBox a(Vector3d(0, 0, 0), Vector3d(2, 2, 2));
	AlignedBox b(Vector3d(1, 1, 1), Vector3d(3, 3, 3));
	AlignedBox apart(Vector3d(5, 5, 5), Vector3d(6, 6, 6));
	EXPECT_TRUE(a.intersects(b));
	EXPECT_EQ(a.intersection(b), AlignedBox(Vector3d(1, 1, 1), Vector3d(2, 2, 2)));
	EXPECT_FALSE(a.intersects(apart));
	// The larger lower corner is 5 and the smaller upper corner 2, so no box remains.
	EXPECT_TRUE(a.intersection(apart).isEmpty());
	EXPECT_TRUE(a.intersects(AlignedBox(Vector3d(2, 2, 2), Vector3d(4, 4, 4))));    // touching

	// A 90° turn about z maps x extent onto y; the translation moves the box.
	Eigen::Matrix4d m = Pose::eulerToMat(Vector3d(10, 0, 0), Vector3d(0, 0, 90));
	AlignedBox moved = AlignedBox(Vector3d(0, 0, 0), Vector3d(4, 1, 1)).transformed(m);
	// The turn takes (x, y) to (-y, x). The box's y range 0..1 becomes x -1..0, then 9..10 after
	// the shift, and its x range 0..4 becomes y. The tolerance absorbs the rounding of the cosine
	// of 90°.
	EXPECT_TRUE(moved.lowerCorner().isApprox(Vector3d(9, 0, 0), 1e-12));
	EXPECT_TRUE(moved.upperCorner().isApprox(Vector3d(10, 4, 1), 1e-12));
	EXPECT_TRUE(AlignedBox().transformed(m).isEmpty());

	// Each side moves in by 1.5, turning 0..2 into 1.5..0.5; crossed bounds count as empty.
	EXPECT_TRUE(a.expanded(-1.5).isEmpty());
	EXPECT_EQ(a.expanded(1), AlignedBox(Vector3d(-1, -1, -1), Vector3d(3, 3, 3)));

	AlignedRectangle2D rect;
	rect.addPoint(Eigen::Vector2d(10, 20)).addPoint(Eigen::Vector2d(30, 25));
	EXPECT_EQ(rect.extent(), Eigen::Vector2d(20, 5));
	// In two dimensions the volume is the area, 20 · 5.
	EXPECT_EQ(rect.volume(), 100.0);
}

TEST(Plane, DistanceProjectionAndLineIntersection)
{
	Plane p = Plane::fromPointAndNormal(Vector3d(0, 0, 5), Vector3d(0, 0, 2));
	// The given normal has length 2. Without scaling, the distance at z = 8 would come out as 6
	// instead of 3.
	EXPECT_EQ(p.normal(), Vector3d(0, 0, 1));
	EXPECT_DOUBLE_EQ(p.signedDistance(Vector3d(1, 2, 8)), 3.0);
	// Negative on the side the normal points away from; distance drops the sign.
	EXPECT_DOUBLE_EQ(p.signedDistance(Vector3d(1, 2, 1)), -4.0);
	EXPECT_DOUBLE_EQ(p.distance(Vector3d(1, 2, 1)), 4.0);
	EXPECT_EQ(p.project(Vector3d(1, 2, 8)), Vector3d(1, 2, 5));

	auto hit = p.intersection(Line(Vector3d::Zero(), Vector3d(1, 0, 1)));
	ASSERT_TRUE(hit);
	EXPECT_TRUE(hit->isApprox(Vector3d(5, 0, 5), 1e-12));
	EXPECT_FALSE(p.intersection(Line(Vector3d(0, 0, 1), Vector3d(1, 1, 0))));
	// A line inside the plane meets it everywhere, so there is no single point to return.
	EXPECT_FALSE(p.intersection(Line(Vector3d(0, 0, 5), Vector3d(1, 0, 0))));    // lying inside

	// The normal form (a, b, c, d) of a·x + b·y + c·z + d = 0 is scaled to a unit normal.
	Plane q = Plane::fromComputerVisionNormalForm(Eigen::Vector4d(0, 0, 2, -10));
	EXPECT_EQ(q.normal(), p.normal());
	// Dividing (0, 0, 2, -10) by 2 gives d = -5. The offset is this d, hence negative although the
	// plane lies at z = +5.
	EXPECT_DOUBLE_EQ(q.offset(), -5.0);
	EXPECT_DOUBLE_EQ(q.signedDistance(Vector3d(7, 7, 8)), 3.0);

	Plane tilted = Plane::fromPoints(Vector3d(0, 0, 0), Vector3d(1, 0, 0), Vector3d(0, 1, 1));
	// The order of the points sets the side: (1, 0, 0) × (0, 1, 1) = (0, -1, 1). Swapping two
	// points would flip the normal.
	EXPECT_TRUE(tilted.normal().isApprox(Vector3d(0, -1, 1).normalized(), 1e-12));

	EXPECT_THROW(Plane::fromPointAndNormal(Vector3d::Zero(), Vector3d::Zero()), std::invalid_argument);
	EXPECT_THROW(Plane::fromComputerVisionNormalForm(Eigen::Vector4d(0, 0, 0, 1)), std::invalid_argument);
	// Three points on one line leave the plane free to turn about it.
	EXPECT_THROW(Plane::fromPoints(Vector3d(0, 0, 0), Vector3d(1, 1, 1), Vector3d(2, 2, 2)), std::invalid_argument);
	EXPECT_THROW(Line(Vector3d::Zero(), Vector3d(0, 0, std::numeric_limits<double>::infinity())), std::invalid_argument);
}

TEST(Plane, IntersectionOfTwoPlanesIsALineAPlaneOrNothing)
{
	Plane z5 = Plane::fromPointAndNormal(Vector3d(0, 0, 5), Vector3d::UnitZ());
	Plane x1 = Plane::fromPointAndNormal(Vector3d(1, 0, 0), Vector3d::UnitX());

	auto crossing = intersection(z5, x1);
	ASSERT_TRUE(std::holds_alternative<Line>(crossing));
	const Line& line = std::get<Line>(crossing);
	// Either sense along y describes the same line, so the sign is left open.
	EXPECT_TRUE(line.direction().cwiseAbs().isApprox(Vector3d::UnitY()));
	for (double t : {-100.0, 0.0, 37.5})
	{
		EXPECT_NEAR(z5.distance(line.pointAt(t)), 0.0, 1e-12);
		EXPECT_NEAR(x1.distance(line.pointAt(t)), 0.0, 1e-12);
	}

	// Oblique planes: every point of the line lies on both.
	Plane a = Plane::fromComputerVisionNormalForm(Eigen::Vector4d(1, 2, 3, -4));
	Plane b = Plane::fromComputerVisionNormalForm(Eigen::Vector4d(-2, 0.5, 1, 7));
	auto oblique = intersection(a, b);
	ASSERT_TRUE(std::holds_alternative<Line>(oblique));
	for (double t : {-50.0, 3.0})
	{
		// Looser than above, as these normals are rounded when scaled and the error grows with t.
		EXPECT_NEAR(a.distance(std::get<Line>(oblique).pointAt(t)), 0.0, 1e-9);
		EXPECT_NEAR(b.distance(std::get<Line>(oblique).pointAt(t)), 0.0, 1e-9);
	}

	EXPECT_TRUE(std::holds_alternative<std::monostate>(intersection(z5, Plane::fromPointAndNormal(Vector3d(0, 0, 6), Vector3d::UnitZ()))));
	// Flipping reverses the normal but keeps the same points, so opposite normals must still be
	// recognised as one plane.
	EXPECT_TRUE(std::holds_alternative<Plane>(intersection(z5, z5.flipped())));
}

TEST(Line, ClosestPointAndDistance)
{
	Line line = Line::throughPoints(Vector3d(0, 0, 0), Vector3d(0, 0, 10));
	EXPECT_EQ(line.direction(), Vector3d::UnitZ());
	// project gives the position along the unit direction, measured from the line's origin, not a
	// point.
	EXPECT_DOUBLE_EQ(line.project(Vector3d(3, 4, 7)), 7.0);
	EXPECT_EQ(line.closestPoint(Vector3d(3, 4, 7)), Vector3d(0, 0, 7));
	// The offset from the line is (3, 4, 0), whose length is 5.
	EXPECT_DOUBLE_EQ(line.distance(Vector3d(3, 4, 7)), 5.0);
	EXPECT_THROW(Line::throughPoints(Vector3d(1, 1, 1), Vector3d(1, 1, 1)), std::invalid_argument);
}
