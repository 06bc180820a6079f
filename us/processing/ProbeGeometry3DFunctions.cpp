/*
 * Supplies residuals (names ending in Eps) and their derivatives (ending in J) for least-squares
 * fits of a 3D probe shape to points. The beamEnd pair solves for a centre, a radius and an offset
 * together; the other functions solve for one value and take the centre, and partly the offset, as
 * given. Most of them measure from offsetVector(), which stretches a point away from the centre
 * within the y-z plane. Callers must size the outputs beforehand, because a mismatch throws
 * instead of resizing.
 */
#include "us/processing/ProbeGeometry3DFunctions.h"

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace Talvoren::US::ProbeFit {

namespace {

constexpr double kHalfPi = std::numbers::pi / 2.0;

// The output needs one row per point and, for a Jacobian, one column per parameter.
void checkSizes(const char* name, const Eigen::VectorXd& parameters, long expectedParameters, const Points& points, long rows, long columns,
                long expectedColumns)
{
	if (parameters.size() != expectedParameters || rows != static_cast<long>(points.size()) || columns != expectedColumns)
		throw std::runtime_error(std::string("error in ") + name + ": inconsistent dimension");
}

void checkResiduals(const char* name, const Eigen::VectorXd& parameters, long expectedParameters, const Points& points,
                    const Eigen::VectorXd& residuals)
{
	checkSizes(name, parameters, expectedParameters, points, residuals.size(), 1, 1);
}

void checkJacobian(const char* name, const Eigen::VectorXd& parameters, long expectedParameters, const Points& points,
                   const Eigen::MatrixXd& jacobian)
{
	checkSizes(name, parameters, expectedParameters, points, jacobian.rows(), jacobian.cols(), expectedParameters);
}

// An angle of 90° makes a side plane parallel to the beams' axis, where tan
// has its pole: the optimiser is pushed back by a huge residual instead.
bool atPole(double a)
{
	return std::abs(a - kHalfPi) < 1e-7;
}

double poleResidual(double a)
{
	// Largest at the pole itself, 2e43, and still 1e43 at the edge of the guarded range.
	return (2e-7 - std::abs(a - kHalfPi)) * 1e50;
}

double poleSlope(double a)
{
	return a > kHalfPi ? 1e50 : -1e50;
}

// The angle functions share their checks and the guard; `value(a, point)`
// gives one residual (a VectorXd) or one Jacobian entry (a MatrixXd).
template <typename Out, typename PerPoint>
void angleFunction(const char* name, const Eigen::VectorXd& parameters, const Points& points, Out& out, PerPoint value)
{
	constexpr bool isJacobian = std::is_same_v<Out, Eigen::MatrixXd>;
	if constexpr (isJacobian)
		checkJacobian(name, parameters, 1, points, out);
	else
		checkResiduals(name, parameters, 1, points, out);
	const double a = parameters[0];
	// Tested before the loop, so that tan and the squared secant are not evaluated at the pole;
	// the whole output gets one constant.
	if (atPole(a))
	{
		out.setConstant(isJacobian ? poleSlope(a) : poleResidual(a));
		return;
	}
	// The single index also works for the Jacobian, because the check above has made sure that it
	// has one column.
	for (size_t i = 0; i < points.size(); ++i)
		out(static_cast<long>(i)) = value(a, points[i]);
}

// Derivative of tan(a).
double secantSquared(double a)
{
	const double c = std::cos(a);
	return 1.0 / (c * c);
}

}    // namespace

// Lengthens the y-z part of the vector from the centre by `offset`, keeping its direction and x.
// From (0, 3, 4), with length 5, an offset of 5 gives (0, 6, 8). A point with y and z equal to the
// centre's has no direction there and is moved along +y.
Eigen::Vector3d offsetVector(const Eigen::Vector3d& point, const Eigen::Vector3d& centre, double offset)
{
	const Eigen::Vector3d q = point - centre;
	const double theta = std::atan2(q.z(), q.y()) + kHalfPi;
	return {q.x(), q.y() + offset * std::sin(theta), q.z() - offset * std::cos(theta)};
}

void beamEndEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals)
{
	checkResiduals("beamEndEps", parameters, 5, points, residuals);
	const Eigen::Vector3d centre = parameters.head<3>();
	const double R = parameters[3];
	const double d = parameters[4];
	for (size_t i = 0; i < points.size(); ++i)
	{
		const Eigen::Vector3d q = points[i] - centre;
		// A difference of squares, not a distance: for the vector (0, 6, 8) and R = 9 it is 100 -
		// 81 = 19. Points level with the centre in z count as a perfect fit; beamEndJ() must zero
		// the same rows, or value and slope would disagree.
		residuals[static_cast<long>(i)] = q.z() == 0.0 ? 0.0 : offsetVector(points[i], centre, d).squaredNorm() - R * R;
	}
}

void beamEndJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian)
{
	checkJacobian("beamEndJ", parameters, 5, points, jacobian);
	const Eigen::Vector3d centre = parameters.head<3>();
	const double R = parameters[3];
	const double d = parameters[4];
	for (size_t i = 0; i < points.size(); ++i)
	{
		const long row = static_cast<long>(i);
		const Eigen::Vector3d q = points[i] - centre;
		const double dy = q.y();
		const double dz = q.z();
		if (dz == 0.0)
		{
			jacobian.row(row).setZero();
			continue;
		}
		const double theta = std::atan2(dz, dy) + kHalfPi;
		const double s = std::sin(theta);
		const double c = std::cos(theta);
		const Eigen::Vector3d e = offsetVector(points[i], centre, d);
		// w / dz and w·dy / dz² with w = d·dz² / (dy² + dz²), written so that
		// nothing divides by dz.
		const double r2 = dy * dy + dz * dz;
		const double wOverDz = d * dz / r2;
		const double wDyOverDz2 = d * dy / r2;
		// Columns 0 to 2 are the derivatives by the centre, 3 by R and 4 by the offset. For q =
		// (0, 3, 4) and d = 5 they come to 0, -12, -16, -2R and 20.
		jacobian(row, 0) = -2.0 * e.x();
		jacobian(row, 1) = 2.0 * ((-1.0 - wOverDz * c) * e.y() - e.z() * s * wOverDz);
		jacobian(row, 2) = 2.0 * ((-1.0 + wDyOverDz2 * s) * e.z() + e.y() * c * wDyOverDz2);
		jacobian(row, 3) = -2.0 * R;
		jacobian(row, 4) = 2.0 * (e.y() * s - e.z() * c);
	}
}

// Only the radius is free here, and unlike beamEndEps() it uses points level with the centre in z
// too.
void beamStartEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals, const Eigen::Vector3d& centre,
                  double offset)
{
	checkResiduals("beamStartEps", parameters, 1, points, residuals);
	const double R = parameters[0];
	for (size_t i = 0; i < points.size(); ++i)
		residuals[static_cast<long>(i)] = offsetVector(points[i], centre, offset).squaredNorm() - R * R;
}

void beamStartJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian, const Eigen::Vector3d&, double)
{
	checkJacobian("beamStartJ", parameters, 1, points, jacobian);
	// R enters the residual only as -R², so the slope is the same for each point, and the centre
	// and offset are not needed. At R = 0 it vanishes and gives a solver no direction, so a start
	// value should not be 0.
	jacobian.setConstant(-2.0 * parameters[0]);
}

void angleElevationalEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals, const Eigen::Vector3d& centre)
{
	// Zero on a plane through the centre: at 45°, a point 10 below the centre in y and 10 above it
	// in z fits exactly.
	angleFunction("angleElevationalEps", parameters, points, residuals,
	              [&](double a, const Eigen::Vector3d& p) { return p.y() - centre.y() + std::tan(a) * (p.z() - centre.z()); });
}

void angleLateralPyramidEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals,
                            const Eigen::Vector3d& centre)
{
	// The same plane as in angleElevationalEps(), with x in place of y.
	angleFunction("angleLateralPyramidEps", parameters, points, residuals,
	              [&](double a, const Eigen::Vector3d& p) { return p.x() - centre.x() + std::tan(a) * (p.z() - centre.z()); });
}

// Serves both plane functions above, since their x or y term does not depend on the angle.
void angleJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian, const Eigen::Vector3d& centre)
{
	angleFunction("angleJ", parameters, points, jacobian,
	              [&](double a, const Eigen::Vector3d& p) { return (p.z() - centre.z()) * secantSquared(a); });
}

void angleLateralEps(const Eigen::VectorXd& parameters, const Points& points, Eigen::VectorXd& residuals, const Eigen::Vector3d& centre,
                     double offset)
{
	angleFunction("angleLateralEps", parameters, points, residuals, [&](double a, const Eigen::Vector3d& p) {
		const Eigen::Vector3d e = offsetVector(p, centre, offset);
		// Compares x with the stretched distance in the y-z plane. For the vector (10, 6, 8) that
		// distance is 10, so 45° gives zero.
		return e.x() - std::tan(a) * std::hypot(e.y(), e.z());
	});
}

void angleLateralJ(const Eigen::VectorXd& parameters, const Points& points, Eigen::MatrixXd& jacobian, const Eigen::Vector3d& centre,
                   double offset)
{
	angleFunction("angleLateralJ", parameters, points, jacobian, [&](double a, const Eigen::Vector3d& p) {
		const Eigen::Vector3d e = offsetVector(p, centre, offset);
		// Negative because the tan term is subtracted in angleLateralEps(), so angleJ() cannot
		// stand in for it. For (10, 6, 8) at 45° it is -20.
		return -std::hypot(e.y(), e.z()) * secantSquared(a);
	});
}

}    // namespace Talvoren::US::ProbeFit
