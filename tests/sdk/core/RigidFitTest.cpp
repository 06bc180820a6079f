// The least-squares rigid map between point lists, and the principal
// components that tell a line of points from a cloud.
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/PCA.h"
#include "sdk/core/Pose.h"
#include "sdk/core/RandomGenerator.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <limits>
#include <vector>

using namespace Talvoren;

namespace {

// The six parameters are three translations followed by three angles, in the order eulerToMat
// takes them.
Eigen::Matrix4d rigidFitPose(double tx, double ty, double tz, double ax, double ay, double az)
{
	return Pose::eulerToMat(std::vector<double>{tx, ty, tz, ax, ay, az});
}

// Keeps the order of the points, since the fit pairs the two lists by index.
std::vector<Eigen::Vector3d> rigidFitMapped(const Eigen::Matrix4d& m, const std::vector<Eigen::Vector3d>& points)
{
	std::vector<Eigen::Vector3d> out;
	for (const auto& p : points)
		out.push_back(Math::transformPointAffine(m, p));
	return out;
}

}    // namespace

TEST(FitRigidTransform, RecoversKnownMapsAndAlwaysTurnsProperly)
{
	Random::Generator random(7);
	const Eigen::Matrix4d truth = rigidFitPose(-4.2, 61.5, 18.3, 88.5, 1.2, -177.0);
	std::vector<Eigen::Vector3d> cloud;
	for (int i = 0; i < 50; ++i)
	{
		// One draw per statement, last coordinate first: a call's arguments have no fixed order.
		const double z = random.getUniformReal(-20.0, 20.0);
		const double y = random.getUniformReal(0.0, 60.0);
		const double x = random.getUniformReal(-30.0, 30.0);
		cloud.emplace_back(x, y, z);
	}
	// The exact partners come first; noise is then added to each coordinate, so the true map is
	// still known.
	std::vector<Eigen::Vector3d> noisy = rigidFitMapped(truth, cloud);
	for (auto& p : noisy)
	{
		Eigen::Vector3d noise;
		noise.z() = random.getNormal(0, 0.1);
		noise.y() = random.getNormal(0, 0.1);
		noise.x() = random.getNormal(0, 0.1);
		p += noise;
	}
	// Mirrored partners: the best orthogonal fit would be a reflection.
	std::vector<Eigen::Vector3d> mirrored;
	// Negating x alone turns a right-handed cloud into a left-handed one. No rotation can undo
	// that, so a large residual is expected, but the result must still be a proper rotation.
	for (const auto& p : cloud)
		mirrored.emplace_back(-p.x(), p.y(), p.z());

	struct Case
	{
		const char* name;
		std::vector<Eigen::Vector3d> from, to;
		// NaN entries mark a case that has no known map to compare with; the loop then checks only
		// the form of the result and its residual.
		Eigen::Matrix4d expected;
		double tolerance;           // mean mm at the points, against `expected`
		// Noise of 0.1 on each axis has a root mean square length of 0.1 * sqrt(3), about 0.17,
		// hence the bound of 0.2 for the noisy case.
		double residualAtMost;
	};
	// Three points off one line are the fewest that fix a rotation. They lie in a plane, so a
	// reflection through it would fit equally well, and only the determinant tells the two apart.
	const std::vector<Eigen::Vector3d> three{{0, 0, 0}, {10, 0, 0}, {0, 20, 5}};
	const Case cases[] = {
	    {"three points", three, rigidFitMapped(truth, three), truth, 1e-9, 1e-9},
	    {"fifty points with 0.1 mm noise", cloud, noisy, truth, 0.05, 0.2},
	    {"a reflection in the data", cloud, mirrored, Eigen::Matrix4d::Constant(std::numeric_limits<double>::quiet_NaN()), 0.0, 60.0},
	};
	for (const Case& c : cases)
	{
		SCOPED_TRACE(c.name);
		// A negative start shows whether the fit wrote the residual at all, because the check
		// below demands at least zero.
		double residual = -1.0;
		const Eigen::Matrix4d m = Math::fitRigidTransform(c.from, c.to, &residual, false);
		const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
		EXPECT_NEAR(r.determinant(), 1.0, 1e-12);
		// A determinant of one is not enough: diag(2, 0.5, 1) has it too but distorts lengths. The
		// transpose times the matrix must also be the identity.
		EXPECT_LT((r.transpose() * r - Eigen::Matrix3d::Identity()).norm(), 1e-12);
		EXPECT_EQ(m.row(3), Eigen::RowVector4d(0, 0, 0, 1));
		EXPECT_GE(residual, 0.0);
		EXPECT_LE(residual, c.residualAtMost);
		if (!c.expected.allFinite())
			continue;
		// Averages the distance between the fitted and true positions of the points. Comparing
		// matrix entries would mix angles with lengths.
		double error = 0.0;
		for (const auto& p : c.from)
			error += (Math::transformPointAffine(m, p) - Math::transformPointAffine(c.expected, p)).norm() / double(c.from.size());
		EXPECT_LT(error, c.tolerance);
	}
}

TEST(FitRigidTransform, FitsAScaleOnlyWhenAskedAndRefusesUnpairedLists)
{
	const Eigen::Matrix4d truth = rigidFitPose(3, -2, 1, 10, 20, 30);
	const std::vector<Eigen::Vector3d> from{{0, 0, 0}, {10, 0, 0}, {0, 20, 5}, {4, 4, 4}};
	std::vector<Eigen::Vector3d> to = rigidFitMapped(truth, from);
	// Doubles the mapped points, translation included, so the exact answer is the rotation times 2
	// with a doubled offset.
	for (auto& p : to)
		p *= 2.0;
	double residual = 0.0;
	const Eigen::Matrix4d scaled = Math::fitRigidTransform(from, to, &residual, true);
	const Eigen::Matrix3d block = scaled.block<3, 3>(0, 0);
	// A uniform scale s multiplies the determinant by s³, here 2³ = 8.
	EXPECT_NEAR(block.determinant(), 8.0, 1e-9);
	EXPECT_LT(residual, 1e-9);
	Math::fitRigidTransform(from, to, &residual, false);
	// No rigid map can double distances, so without a scale an error must remain.
	EXPECT_GT(residual, 1.0);

	// Two kinds of refused input: lists of four and three points, and lists of two points, which
	// leave the turn about their connecting line open.
	for (const auto& [a, b] : {std::pair{from, std::vector<Eigen::Vector3d>(from.begin(), from.end() - 1)},
	                           std::pair{std::vector<Eigen::Vector3d>(from.begin(), from.begin() + 2), std::vector<Eigen::Vector3d>(to.begin(), to.begin() + 2)}})
	{
		EXPECT_EQ(Math::fitRigidTransform(a, b, &residual, false), Eigen::Matrix4d::Identity());
		// The largest double makes a refused fit lose against any real one when residuals are
		// compared.
		EXPECT_EQ(residual, std::numeric_limits<double>::max());
	}
}

TEST(PCA, OrdersTheAxesByVarianceAndLogsEmptyInput)
{
	// A slanted, flattened cloud: long along (1, 1, 0), shorter along z, thin across.
	std::vector<Eigen::Vector3d> points;
	// These two directions and z are perpendicular unit vectors, so they are the axes the analysis
	// should find, up to a slight tilt.
	const Eigen::Vector3d along = Eigen::Vector3d(1, 1, 0).normalized(), across = Eigen::Vector3d(1, -1, 0).normalized();
	// The variances are about 9 * 36.7 = 330 along, 4 * 2 = 8 on z, and under 0.005 across. For
	// negative odd i the remainder is -1, so the small offsets cancel and the mean stays at (5, 6,
	// 7). They do follow the sign of i, which tilts the first axis by about 0.002 radians, well
	// within the tolerance.
	for (int i = -10; i <= 10; ++i)
		for (int j = -2; j <= 2; ++j)
			points.push_back(Eigen::Vector3d(5, 6, 7) + 3.0 * i * along + 2.0 * j * Eigen::Vector3d::UnitZ() + 0.1 * (i % 2) * across);
	const PCA::Result plain = PCA::compute(points, false);
	ASSERT_TRUE(plain.valid);
	// An axis may point either way, so only the size of the dot product counts.
	EXPECT_GT(std::abs(plain.axes.col(0).dot(along)), 1.0 - 1e-4);
	EXPECT_GT(std::abs(plain.axes.col(1).z()), 1.0 - 1e-4);
	EXPECT_GT(plain.variances(0), plain.variances(1));
	EXPECT_GT(plain.variances(1), plain.variances(2));
	EXPECT_LT((plain.mean - Eigen::Vector3d(5, 6, 7)).norm(), 0.01);
	// Squaring the determinant accepts left-handed and right-handed axes alike.
	EXPECT_NEAR(plain.axes.determinant() * plain.axes.determinant(), 1.0, 1e-12);

	// Normalised variances do not depend on the cloud's size.
	std::vector<Eigen::Vector3d> bigger;
	// Ten times the size means a hundred times the plain variance; normalising has to cancel that.
	for (const auto& p : points)
		bigger.push_back(10.0 * p);
	const PCA::Result a = PCA::compute(points, true), b = PCA::compute(bigger, true);
	EXPECT_LT((a.variances - b.variances).norm(), 1e-9);

	// Four equal points have no spread at all, so normalising must not divide by their zero total.
	// The result counts as valid, with zeros rather than NaN.
	const std::vector<Eigen::Vector3d> same(4, Eigen::Vector3d(1, 2, 3));
	const PCA::Result still = PCA::compute(same, true);
	EXPECT_TRUE(still.valid);
	EXPECT_EQ(still.variances, Eigen::Vector3d::Zero());

	Log::CaptureSink log(0);
	const PCA::Result none = PCA::compute({}, true);
	EXPECT_FALSE(none.valid);
	// Even an invalid result carries usable axes.
	EXPECT_EQ(none.axes, Eigen::Matrix3d::Identity());
	EXPECT_TRUE(log.contains(3, "Invalid input, empty points"));
}
