/*
 * Checks the residual functions and Jacobians that fit a 3D probe's geometry to points. Each
 * residual is paired with its Jacobian behind one common signature, with a fixed centre and offset
 * bound in where a function takes them, so that most tests can simply loop over the table of
 * pairs. The Jacobians are compared with central differences, the residuals with points built on
 * the model. The remaining tests cover sizes that do not match, angles at 90 degrees and points
 * level with the centre.
 */
#include "us/processing/ProbeGeometry3DFunctions.h"

#include <gtest/gtest.h>

#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>

namespace Talvoren::US::ProbeFit {
namespace {

using Residuals = std::function<void(const Eigen::VectorXd&, const Points&, Eigen::VectorXd&)>;
using Jacobian = std::function<void(const Eigen::VectorXd&, const Points&, Eigen::MatrixXd&)>;

// The names are more than labels: the size test compares them with the text of the exception, and
// the angle test picks its functions by the prefix of residualName. parameters is the length of
// the parameter vector and also the number of Jacobian columns.
struct FunctionPair
{
	std::string residualName;
	std::string jacobianName;
	int parameters;
	Residuals residuals;
	Jacobian jacobian;
};

// Known inputs of the one-parameter functions. The beamEnd pair does not take them, because centre
// and offset are among its own five parameters.
const Eigen::Vector3d kCentre(3.0, -2.0, 4.0);
constexpr double kOffset = 7.5;

std::vector<FunctionPair> functions()
{
	using V = Eigen::VectorXd;
	using M = Eigen::MatrixXd;
	// angleJ stands in the table twice: both angle residuals that depend on the centre alone are
	// checked against the same derivative.
	return {
	    {"beamEndEps", "beamEndJ", 5, beamEndEps, beamEndJ},
	    {"beamStartEps", "beamStartJ", 1, [](const V& p, const Points& q, V& r) { beamStartEps(p, q, r, kCentre, kOffset); },
	     [](const V& p, const Points& q, M& J) { beamStartJ(p, q, J, kCentre, kOffset); }},
	    {"angleElevationalEps", "angleJ", 1, [](const V& p, const Points& q, V& r) { angleElevationalEps(p, q, r, kCentre); },
	     [](const V& p, const Points& q, M& J) { angleJ(p, q, J, kCentre); }},
	    {"angleLateralPyramidEps", "angleJ", 1, [](const V& p, const Points& q, V& r) { angleLateralPyramidEps(p, q, r, kCentre); },
	     [](const V& p, const Points& q, M& J) { angleJ(p, q, J, kCentre); }},
	    {"angleLateralEps", "angleLateralJ", 1, [](const V& p, const Points& q, V& r) { angleLateralEps(p, q, r, kCentre, kOffset); },
	     [](const V& p, const Points& q, M& J) { angleLateralJ(p, q, J, kCentre, kOffset); }},
	};
}

// With z between -120 and -10 and kCentre at z = 4, a point lies at least 14 below that centre,
// well away from the level case that has its own test.
Points randomPoints(std::mt19937& random, int count)
{
	// Below the centre, as beam points are.
	std::uniform_real_distribution<double> across(-60.0, 60.0);
	std::uniform_real_distribution<double> depth(-120.0, -10.0);
	Points points;
	for (int i = 0; i < count; ++i)
	{
		// One draw per statement, last coordinate first: the points stay
		// the same whatever order a compiler gives a call's arguments.
		const double z = depth(random);
		const double y = across(random);
		const double x = across(random);
		points.emplace_back(x, y, z);
	}
	return points;
}

// Five parameters are centre, radius and offset in that order, with the radius between 68 and 92
// and the offset within 12 of zero. A single parameter stays within 1.2, which read as an angle in
// radians is clear of the guard at pi/2, about 1.571.
Eigen::VectorXd randomParameters(std::mt19937& random, int count)
{
	std::uniform_real_distribution<double> value(-1.2, 1.2);
	Eigen::VectorXd p(count);
	if (count == 5)
	{
		std::uniform_real_distribution<double> centre(-5.0, 5.0);
		p << centre(random), centre(random), centre(random), 80.0 + 10.0 * value(random), 10.0 * value(random);
		return p;
	}
	p[0] = count == 1 ? value(random) : 0.0;
	return p;
}

TEST(ProbeGeometry3DFunctions, JacobiansMatchCentralDifferences)
{
	// The fixed seed makes a failure repeatable.
	std::mt19937 random(21);
	for (const FunctionPair& f : functions())
	{
		SCOPED_TRACE(f.jacobianName);
		for (int trial = 0; trial < 5; ++trial)
		{
			const Points points = randomPoints(random, 8);
			const Eigen::VectorXd p = randomParameters(random, f.parameters);
			Eigen::MatrixXd J(8, f.parameters);
			f.jacobian(p, points, J);
			for (int k = 0; k < f.parameters; ++k)
			{
				// The step grows with the parameter, so that it is not lost in rounding: a radius
				// of 80 moves by 8e-5, an angle of 0.3 by 1e-6.
				const double h = 1e-6 * std::max(1.0, std::abs(p[k]));
				Eigen::VectorXd plus = p, minus = p;
				plus[k] += h;
				minus[k] -= h;
				Eigen::VectorXd rPlus(8), rMinus(8);
				f.residuals(plus, points, rPlus);
				f.residuals(minus, points, rMinus);
				const Eigen::VectorXd numeric = (rPlus - rMinus) / (2.0 * h);
				// The tolerance is absolute for derivatives up to 1 and relative above that.
				for (int i = 0; i < 8; ++i)
					EXPECT_NEAR(J(i, k), numeric[i], 1e-6 * std::max(1.0, std::abs(numeric[i]))) << "point " << i << ", parameter " << k;
			}
		}
	}
}

TEST(ProbeGeometry3DFunctions, ResidualsOfPointsOnTheModelVanish)
{
	// Points built from the probe's own description lie on its surfaces.
	const double R = 90.0;
	const double a = 0.3;
	Points sphere, plane;
	for (double theta : {-0.4, 0.0, 0.5})
		for (double phi : {-0.3, 0.2})
		{
			// The fan of elevational angle theta turns about kCentre + kOffset·(−sin θ, cos θ) in y-z.
			const Eigen::Vector3d lateralCentre = kCentre + kOffset * Eigen::Vector3d(0.0, -std::sin(theta), std::cos(theta));
			// Splitting R into R·sin(phi) along x and R·cos(phi) within the fan's plane puts the
			// point exactly R from lateralCentre, whatever theta is.
			const double inPlane = R * std::cos(phi);
			sphere.push_back(lateralCentre + Eigen::Vector3d(R * std::sin(phi), inPlane * std::sin(theta), -inPlane * std::cos(theta)));
			// On the elevational side plane of angle a: dy = −tan(a)·dz, any dx.
			const double depth = -40.0 + 30.0 * phi;
			plane.push_back(kCentre + Eigen::Vector3d(10.0 * theta, -std::tan(a) * depth, depth));
		}
	// Three values of theta times two of phi give six points in both lists, so one residual vector
	// serves the sphere and the plane.
	Eigen::VectorXd r(static_cast<long>(sphere.size()));
	Eigen::VectorXd end(5);
	end << kCentre, R, kOffset;
	beamEndEps(end, sphere, r);
	EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-9);
	// The same sphere satisfies the start function too, since it is given the centre and offset
	// that the end function takes as parameters.
	beamStartEps(Eigen::VectorXd::Constant(1, R), sphere, r, kCentre, kOffset);
	EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-9);
	angleElevationalEps(Eigen::VectorXd::Constant(1, a), plane, r, kCentre);
	EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e-9);
}

TEST(ProbeGeometry3DFunctions, WrongSizesAreRefusedWithTheFunctionsName)
{
	const Points three = {{0, 0, -10}, {1, 2, -20}, {3, 1, -30}};
	for (const FunctionPair& f : functions())
	{
		const Eigen::VectorXd good = Eigen::VectorXd::Constant(f.parameters, 0.1);
		const Eigen::VectorXd bad = Eigen::VectorXd::Constant(f.parameters + 1, 0.1);
		// Reaching the line after the call means that nothing was thrown, which is reported as a
		// failure. The message must name the function that was called, so the shared angleJ
		// reports its own name for both angle residuals.
		auto expectMessage = [](const std::string& name, const std::function<void()>& call) {
			try
			{
				call();
				ADD_FAILURE() << name << " accepted wrong sizes";
			}
			catch (const std::runtime_error& e)
			{
				EXPECT_EQ(std::string(e.what()), "error in " + name + ": inconsistent dimension");
			}
		};
		Eigen::VectorXd r3(3), r2(2);
		// J2 has a row too few for three points and wide a column too many, so rows and columns
		// are tested separately.
		Eigen::MatrixXd J3(3, f.parameters), J2(2, f.parameters), wide(3, f.parameters + 1);
		expectMessage(f.residualName, [&] { f.residuals(bad, three, r3); });
		expectMessage(f.residualName, [&] { f.residuals(good, three, r2); });
		expectMessage(f.jacobianName, [&] { f.jacobian(bad, three, J3); });
		expectMessage(f.jacobianName, [&] { f.jacobian(good, three, J2); });
		expectMessage(f.jacobianName, [&] { f.jacobian(good, three, wide); });
		// The matching sizes must pass, which shows that the refusals above come from the sizes
		// and not from the values.
		EXPECT_NO_THROW(f.residuals(good, three, r3));
		EXPECT_NO_THROW(f.jacobian(good, three, J3));
	}
}

TEST(ProbeGeometry3DFunctions, AnglesAtNinetyDegreesHitTheGuard)
{
	const Points points = {{0, 0, -10}, {5, -3, -40}, {-2, 8, -90}};
	const double halfPi = std::numbers::pi / 2.0;
	for (const FunctionPair& f : functions())
	{
		// A prefix test: rfind from position 0 can match at the start of the name alone, so the
		// two beam pairs are skipped.
		if (f.residualName.rfind("angle", 0) != 0)
			continue;
		SCOPED_TRACE(f.residualName);
		// Offsets of 0, 5e-8 and 9e-8 from pi/2 fall inside the guard, while 2e-7 further down
		// falls outside. The residual is large and positive on both sides; the derivative is
		// positive above pi/2 and negative at or below it.
		for (double a : {halfPi, halfPi + 5e-8, halfPi - 9e-8})
		{
			Eigen::VectorXd r(3);
			Eigen::MatrixXd J(3, 1);
			f.residuals(Eigen::VectorXd::Constant(1, a), points, r);
			f.jacobian(Eigen::VectorXd::Constant(1, a), points, J);
			for (int i = 0; i < 3; ++i)
			{
				EXPECT_GE(r[i], 1e43);
				EXPECT_LE(r[i], 2e43);
				EXPECT_EQ(J(i, 0), a > halfPi ? 1e50 : -1e50);
			}
		}
		// Just outside the guard the functions are the plain ones again.
		Eigen::VectorXd r(3);
		// At this distance the tangent is about 5e6, so an ordinary residual stays far below the
		// guard's 1e43.
		f.residuals(Eigen::VectorXd::Constant(1, halfPi - 2e-7), points, r);
		EXPECT_LT(r.cwiseAbs().maxCoeff(), 1e43);
	}
}

TEST(ProbeGeometry3DFunctions, PointsLevelWithTheEndCentreLeaveTheFit)
{
	// The first two points share z = 4 with the centre and differ from it in x and y alone. The
	// third lies 54 below and must still count.
	const Points points = {{10, 5, 4.0}, {10, 0, 4.0}, {0, 3, -50}};
	Eigen::VectorXd p(5);
	p << kCentre, 80.0, 6.0;
	Eigen::VectorXd r(3);
	Eigen::MatrixXd J(3, 5);
	beamEndEps(p, points, r);
	beamEndJ(p, points, J);
	EXPECT_TRUE(r.allFinite());
	EXPECT_TRUE(J.allFinite());
	EXPECT_EQ(r[0], 0.0);
	EXPECT_EQ(r[1], 0.0);
	// A zero residual with a zero Jacobian row adds nothing to a least-squares step, so such a
	// point drops out without the arrays changing size.
	EXPECT_TRUE(J.topRows(2).isZero());
	EXPECT_NE(r[2], 0.0);
}

}    // namespace
}    // namespace Talvoren::US::ProbeFit
