// The planes the linked MPR views are put on, and the apex test that decides
// whether a turned view may stay where the user put it.
#include "tests/us/display/SweepPanelFixture.h"

#include "sdk/core/MathUtils.h"
#include "us/sweep/FrameGeometryUtils.h"

#include <Eigen/Geometry>

#include <gtest/gtest.h>

using namespace Talvoren;
using namespace Talvoren::US;
using namespace Talvoren::US::Test;

namespace {

TEST(LinkedMprGeometry, LinkPlanesTurnTheViewAxesOntoTheFrameAxes)
{
	const Eigen::Vector3d lateral = Eigen::Vector3d::UnitX(), depth = Eigen::Vector3d::UnitY(), elevation = Eigen::Vector3d::UnitZ();
	struct Row
	{
		int plane;
		bool sagittal;
		Eigen::Vector3d x, y, normal;
	};
	const Row rows[] = {
	    {1, false, lateral, depth, elevation},     {1, true, lateral, depth, elevation},
	    {2, false, elevation, depth, -lateral},    {2, true, depth, -elevation, -lateral},
	    {3, false, lateral, -elevation, depth},    {3, true, lateral, -elevation, depth},
	    {0, false, lateral, depth, elevation},     {4, true, lateral, depth, elevation},
	};
	for (const Row& row : rows)
	{
		const Eigen::Matrix4d r = SweepDisplayDataController::linkModeRotation(row.plane, row.sagittal);
		SCOPED_TRACE(testing::Message() << "plane " << row.plane << " sagittal " << row.sagittal);
		EXPECT_TRUE(r.col(0).head(3).isApprox(row.x, 1e-12)) << r;
		EXPECT_TRUE(r.col(1).head(3).isApprox(row.y, 1e-12)) << r;
		EXPECT_TRUE(r.col(2).head(3).isApprox(row.normal, 1e-12)) << r;
		EXPECT_TRUE(r.col(3).head(3).isZero());
	}
}

TEST(LinkedMprGeometry, OrthonormalisingKeepsSmallShearAndReplacesLargerOnesByTheNearestRotation)
{
	const Eigen::Matrix3d q = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.col(3).head(3) = Eigen::Vector3d(4, -5, 6);

	// RᵀR within 1% of the identity: left exactly as it is.
	Eigen::Matrix3d shear = Eigen::Matrix3d::Identity();
	shear(0, 1) = 0.004;
	m.topLeftCorner(3, 3) = q * shear;
	EXPECT_EQ(SweepDisplayDataController::orthonormalizeRotation(m), m);

	// A rotation times a symmetric stretch: the nearest rotation is the rotation.
	Eigen::Matrix3d stretch;
	stretch << 1.2, 0.05, 0, 0.05, 0.9, 0, 0, 0, 1.1;
	m.topLeftCorner(3, 3) = q * stretch;
	const Eigen::Matrix4d fixed = SweepDisplayDataController::orthonormalizeRotation(m);
	EXPECT_TRUE(fixed.topLeftCorner(3, 3).isApprox(q, 1e-12)) << fixed;
	EXPECT_EQ(fixed.col(3).head(3), m.col(3).head(3));
	EXPECT_EQ(fixed.row(3), m.row(3));
}

TEST(LinkedMprGeometry, EveryLinkPlanePassesThroughTheFanCentreOfTheFocusFrame)
{
	auto sweep = convexSweep();
	setFocus(*sweep, 7);
	const Eigen::Vector2d centre = sweep->frameGeometry(CoordinateSystem::Image)->frameCenter();
	const Eigen::Vector3d world = Math::transformPointAffine(sweep->matrix(7), Eigen::Vector3d(centre.x(), centre.y(), 0));
	for (int plane : {1, 2, 3})
		for (bool sagittal : {false, true})
		{
			const Eigen::Matrix4d v = SweepDisplayDataController::getLinkedMprViewMatrix(*sweep, plane, sagittal);
			EXPECT_TRUE(v.col(3).head(3).isApprox(world, 1e-9)) << plane << " " << sagittal;
			// The plane's axes are the frame's turned by the plane's rotation.
			const Eigen::Matrix3d expected = sweep->matrix(7).topLeftCorner(3, 3) * SweepDisplayDataController::linkModeRotation(plane, sagittal).topLeftCorner(3, 3);
			EXPECT_TRUE(v.topLeftCorner(3, 3).isApprox(expected, 1e-9));
		}
}

TEST(LinkedMprGeometry, ApexTestAcceptsPlanesWithinOnePixelOfTheApex)
{
	auto convex = convexSweep();
	auto linear = convexSweep(20, true);
	const Eigen::Matrix4d plane2 = SweepDisplayDataController::getLinkedMprViewMatrix(*convex, 2, false);
	const Eigen::Vector3d normal = plane2.col(2).head(3);
	auto shifted = [&](double mm) {
		Eigen::Matrix4d v = plane2;
		v.col(3).head(3) += mm * normal;
		return v;
	};
	// Plane 2 holds the depth axis, and so the apex; the pixels are 0.5 mm.
	EXPECT_TRUE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*convex, plane2));
	EXPECT_TRUE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*convex, shifted(0.4)));
	EXPECT_FALSE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*convex, shifted(0.6)));
	EXPECT_FALSE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*convex, shifted(-3.0)));
	// Plane 3 lies across the depth axis at the fan centre, far from the apex.
	EXPECT_FALSE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*convex, SweepDisplayDataController::getLinkedMprViewMatrix(*convex, 3, false)));
	// A linear fan has no apex, and an empty sweep no focus image: both pass.
	EXPECT_TRUE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(*linear, shifted(-3.0)));
	EXPECT_TRUE(SweepDisplayDataController::isLinkedMprViewMatrixAllowed(UltrasoundSweep(), shifted(-3.0)));
}

}    // namespace
