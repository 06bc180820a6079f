#pragma once

// A known content for frames whose placement is under test: three sine waves
// crossing each other, so that every direction of a shift or a turn changes
// the values, and the rigid displacement that carries the field onto values
// read back from a volume.

#include <Eigen/Dense>

#include <cmath>
#include <vector>

namespace Talvoren::US::Test {

/// Grey value (128 +- 90) of the waves `wavelength` mm long at `p` (mm), and
/// its gradient when asked for.
inline double waveField(const Eigen::Vector3d& p, double wavelength, Eigen::Vector3d* gradient = nullptr)
{
	static const Eigen::Vector3d directions[3] = {Eigen::Vector3d(0.9, 0.3, 0.2).normalized(), Eigen::Vector3d(-0.2, 0.95, 0.25).normalized(),
	                                              Eigen::Vector3d(0.3, -0.1, 0.95).normalized()};
	double value = 128.0;
	if (gradient)
		gradient->setZero();
	for (const Eigen::Vector3d& direction : directions)
	{
		const Eigen::Vector3d w = direction / wavelength;
		const double phase = 2.0 * M_PI * w.dot(p);
		value += 30.0 * std::sin(phase);
		if (gradient)
			*gradient += 30.0 * std::cos(phase) * 2.0 * M_PI * w;
	}
	return value;
}

struct RigidDisplacement
{
	Eigen::Vector3d shift = Eigen::Vector3d::Zero();    // mm
	Eigen::Vector3d turn = Eigen::Vector3d::Zero();     // radians, about the points' centre
	double rms = 0.0;                                   // grey values left unexplained
	int points = 0;
};

/// The small rigid displacement (shift t, turn w about the points' centre c)
/// for which values[n] = waveField(p - t - w x (p - c)): Gauss-Newton on the
/// field's gradient.
inline RigidDisplacement waveFieldDisplacement(const std::vector<Eigen::Vector3d>& points, const std::vector<double>& values, double wavelength,
                                               int iterations = 5)
{
	RigidDisplacement result;
	result.points = int(points.size());
	if (points.empty())
		return result;
	Eigen::Vector3d centre = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& p : points)
		centre += p / double(points.size());
	Eigen::Matrix<double, 6, 1> x = Eigen::Matrix<double, 6, 1>::Zero();
	for (int iteration = 0; iteration < iterations; ++iteration)
	{
		Eigen::Matrix<double, 6, 6> normal = Eigen::Matrix<double, 6, 6>::Zero();
		Eigen::Matrix<double, 6, 1> rhs = Eigen::Matrix<double, 6, 1>::Zero();
		double squares = 0.0;
		for (size_t n = 0; n < points.size(); ++n)
		{
			const Eigen::Vector3d r = points[n] - centre;
			Eigen::Vector3d g;
			const double residual = values[n] - waveField(points[n] - x.head<3>() - x.tail<3>().cross(r), wavelength, &g);
			Eigen::Matrix<double, 6, 1> jacobian;
			jacobian.head<3>() = -g;
			jacobian.tail<3>() = -r.cross(g);
			normal += jacobian * jacobian.transpose();
			rhs += jacobian * residual;
			squares += residual * residual;
		}
		x += normal.ldlt().solve(rhs);
		result.rms = std::sqrt(squares / double(points.size()));
	}
	result.shift = x.head<3>();
	result.turn = x.tail<3>();
	return result;
}

}    // namespace Talvoren::US::Test
