/*
 * Checks the corners, sizes and orientation of a slice, built either from a pose with half sizes
 * or from a named anatomical plane, against world coordinates worked out by hand.
 */
#include "sdk/lib/Slice.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

using namespace Talvoren;

TEST(Slice, CornersRunAcrossThenDownAndSizesAreFullExtents)
{
	Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
	pose.block<3, 3>(0, 0) = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
	pose.block<3, 1>(0, 3) = Eigen::Vector3d(10, 20, 30);
	// The constructor takes half sizes, 3 and 2, while width() and height() report 6 and 4. Corner
	// 0 is (10, 20) - 3 * (0, 1) - 2 * (-1, 0) = (12, 17).
	const Slice slice(pose, 3.0, 2.0, 0.5);
	EXPECT_DOUBLE_EQ(slice.width(), 6.0);
	EXPECT_DOUBLE_EQ(slice.height(), 4.0);
	EXPECT_DOUBLE_EQ(slice.thickness(), 0.5);
	// The slice's x axis is the world's y, its y axis the world's -x.
	const Eigen::Vector3d expected[4] = {{12, 17, 30}, {12, 23, 30}, {8, 23, 30}, {8, 17, 30}};
	for (int i = 0; i < 4; ++i)
		EXPECT_TRUE(slice.corner(i).isApprox(expected[i])) << i << ": " << slice.corner(i).transpose();
	// Corner indices wrap in both directions: 4 is corner 0 again and -1 is corner 3.
	EXPECT_TRUE(slice.corner(4).isApprox(expected[0]));
	EXPECT_TRUE(slice.corner(-1).isApprox(expected[3]));
	EXPECT_TRUE(slice.normal().isApprox(Eigen::Vector3d::UnitZ()));
	EXPECT_TRUE(slice.position().isApprox(Eigen::Vector3d(10, 20, 30)));
}

TEST(Slice, AnatomicalPlanesAreRightHandedAndLookAlongTheirAxes)
{
	struct Case
	{
		Slice::AnatomicalPlane plane;
		Eigen::Vector3d across, down;
	};
	const Case cases[] = {{Slice::Axial, {1, 0, 0}, {0, 1, 0}}, {Slice::Sagittal, {0, 1, 0}, {0, 0, -1}}, {Slice::Coronal, {1, 0, 0}, {0, 0, -1}}};
	for (const Case& c : cases)
	{
		const Slice slice(c.plane);
		const Eigen::Matrix3d r = slice.matrix().block<3, 3>(0, 0);
		EXPECT_TRUE(r.col(0).isApprox(c.across)) << c.plane;
		EXPECT_TRUE(r.col(1).isApprox(c.down)) << c.plane;
		// A determinant of +1 rules out a mirrored frame, which the two column checks alone would
		// let through.
		EXPECT_NEAR(r.determinant(), 1.0, 1e-12) << c.plane;
		EXPECT_TRUE(slice.position().isZero());
	}
	EXPECT_EQ(Slice(Slice::Axial), Slice());
	EXPECT_NE(Slice(Slice::Coronal), Slice());
}
