// The pivot point of a tracked tool turned about one fixed point.
#include "sdk/core/Pose.h"
#include "sdk/lib/GeometryFitting.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <vector>

using namespace Talvoren;

namespace {

/// Sensor poses of a tool whose point `tip` (sensor coordinates) rests at
/// `centre` while it turns by the given Euler angles.
std::vector<Eigen::Matrix4d> pivotFitPoses(const Eigen::Vector3d& tip, const Eigen::Vector3d& centre, const std::vector<Eigen::Vector3d>& turns)
{
	std::vector<Eigen::Matrix4d> poses;
	for (const Eigen::Vector3d& t : turns)
	{
		Eigen::Matrix4d m = Pose::eulerToMat(Eigen::Vector3d::Zero(), t);
		// Solves R * tip + t = centre for t, so each pose carries the tip onto the same fixed
		// point whatever its rotation.
		m.block<3, 1>(0, 3) = centre - m.block<3, 3>(0, 0) * tip;
		poses.push_back(m);
	}
	return poses;
}

}    // namespace

TEST(FitSpherePivotingPoses, FindsThePivotOrRefusesPosesThatCannotFixIt)
{
	const Eigen::Vector3d tip(4.0, -61.0, 17.0), centre(-140.0, 95.0, -1150.0);
	struct Case
	{
		const char* name;
		std::vector<Eigen::Vector3d> turns;
		bool fits;
	};
	std::vector<Eigen::Vector3d> rocking, swinging;
	for (int i = -5; i <= 5; ++i)
	{
		// The third angle jumps from side to side. In C++ -5 % 2 is -1, which still counts as
		// true, so i = -5 gives -32.5 and i = -4 gives -10.
		rocking.emplace_back(30.0 + 3.0 * i, 10.0 + 2.0 * std::sin(i), -20.0 + 2.5 * i * (i % 2 ? 1 : -1));
		// Only the third angle changes, from -20 to 20, so the turns share one axis. Tip and
		// centre could slide along that axis together and still match the poses, which leaves no
		// unique answer.
		swinging.emplace_back(30.0, 10.0, 4.0 * i);
	}
	const Case cases[] = {
	    {"rocked about several axes", rocking, true},
	    {"one orientation", std::vector<Eigen::Vector3d>(6, Eigen::Vector3d(30, 10, -20)), false},
	    {"a single pose", {Eigen::Vector3d(1, 2, 3)}, false},
	    {"turned about one axis only", swinging, false},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		const auto fit = Geometry::fitSpherePivotingPoses(pivotFitPoses(tip, centre, c.turns));
		// A refusal is an empty result, so this must hold before fit is dereferenced below.
		ASSERT_EQ(fit.has_value(), c.fits);
		if (!fit)
			continue;
		EXPECT_LT((fit->translation - tip).norm(), 1e-8);
		EXPECT_LT((fit->centre - centre).norm(), 1e-8);
		EXPECT_LT(fit->mean, 1e-8);
	}
	EXPECT_FALSE(Geometry::fitSpherePivotingPoses({}));
}
