/*
 * Fits lines, circles and a pivot point by least squares; the functions share no state and report
 * through return values and output arguments. The 2D line fit lets random point pairs propose
 * lines, counts the points near each and refines the winner. The circle fit solves a linear system
 * first and can then improve the result step by step. The pivot fit stacks all poses into one
 * linear system, and the 3D line follows the main axis of the points' scatter.
 */
#include "sdk/lib/GeometryFitting.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/RandomGenerator.h"

#include <Eigen/Dense>

#include <cmath>
#include <cstdint>
#include <limits>

namespace Talvoren::Geometry {

namespace {

// Being the largest finite double, this loses when a caller looks for the smallest error.
constexpr double noFit = std::numeric_limits<double>::max();

// Total least squares line through the points: the normal is the direction
// of least spread.
Eigen::Vector3d leastSquaresLine(const std::vector<Eigen::Vector2d>& points, const std::vector<int>& use)
{
	Eigen::Vector2d mean = Eigen::Vector2d::Zero();
	for (int i : use)
		mean += points[static_cast<std::size_t>(i)];
	// The index list must not be empty; the caller passes at least two inliers.
	mean /= static_cast<double>(use.size());
	Eigen::Matrix2d scatter = Eigen::Matrix2d::Zero();
	for (int i : use)
	{
		const Eigen::Vector2d d = points[static_cast<std::size_t>(i)] - mean;
		scatter += d * d.transpose();
	}
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix2d> solver(scatter);
	// Eigenvalues come in increasing order, so column 0 is the direction of least spread.
	const Eigen::Vector2d normal = solver.eigenvectors().col(0).normalized();
	return {normal.x(), normal.y(), -normal.dot(mean)};
}

// The expression is a distance only while (x, y) of the line is a unit vector, as both ways of
// building a line here ensure.
bool isWithin(const Eigen::Vector2d& point, const Eigen::Vector3d& line, double threshold)
{
	return std::abs(line.x() * point.x() + line.y() * point.y() + line.z()) <= threshold;
}

std::vector<int> within(const std::vector<Eigen::Vector2d>& points, const Eigen::Vector3d& line, double threshold)
{
	std::vector<int> result;
	for (std::size_t i = 0; i < points.size(); ++i)
		if (isWithin(points[i], line, threshold))
			result.push_back(static_cast<int>(i));
	return result;
}

std::size_t countWithin(const std::vector<Eigen::Vector2d>& points, const Eigen::Vector3d& line, double threshold)
{
	std::size_t count = 0;
	for (const Eigen::Vector2d& p : points)
		count += isWithin(p, line, threshold) ? 1 : 0;
	return count;
}

}    // namespace

double fitLineRANSAC(const std::vector<Eigen::Vector2d>& points, Eigen::Vector3d& line, std::vector<int>* inliers, double threshold)
{
	line.setZero();
	if (inliers)
		inliers->clear();
	const int n = static_cast<int>(points.size());
	if (n < 2)
		return noFit;
	Random::Generator random(0x5eed);
	// The trials only count their inliers (a line fit runs per frame of a
	// sweep, and collecting every trial's inliers was most of its time).
	std::size_t bestCount = 0;
	Eigen::Vector3d bestLine = Eigen::Vector3d::Zero();
	// There are n(n - 1)/2 distinct pairs: 5 points give 10 trials, while 21 points would give 210
	// and are capped at 200. The product is formed in 64 bits because it can exceed an int.
	const int trials = static_cast<int>(std::min<std::int64_t>(200, static_cast<std::int64_t>(n) * (n - 1) / 2));
	for (int t = 0; t < trials; ++t)
	{
		const int i = random.getUniformInt(0, n - 1);
		int j = random.getUniformInt(0, n - 2);
		// Shifting draws from i upwards keeps the two points different: with i = 2, draws 0, 1, 2,
		// 3 become 0, 1, 3, 4.
		if (j >= i)
			++j;
		const Eigen::Vector2d d = points[static_cast<std::size_t>(j)] - points[static_cast<std::size_t>(i)];
		// Coincident points define no direction, so the trial is spent without a candidate.
		if (d.squaredNorm() == 0.0)
			continue;
		// Turns the direction by 90 degrees: d = (3, 4) gives the normal (-0.8, 0.6).
		const Eigen::Vector2d normal = Eigen::Vector2d(-d.y(), d.x()).normalized();
		const Eigen::Vector3d candidate(normal.x(), normal.y(), -normal.dot(points[static_cast<std::size_t>(i)]));
		const std::size_t count = countWithin(points, candidate, threshold);
		// On a tie the earlier candidate stays, so the result depends on the order of the draws.
		if (count > bestCount)
		{
			bestCount = count;
			bestLine = candidate;
		}
	}
	// The count stays 0 when every drawn pair coincided; the line is then still zero.
	if (bestCount < 2)
		return noFit;
	std::vector<int> best = within(points, bestLine, threshold);
	// Refine on the inliers, then take the inliers of the refined line.
	line = leastSquaresLine(points, best);
	std::vector<int> refined = within(points, line, threshold);
	// Refining can move the line away from its points. With fewer than two left, the candidate and
	// its own inliers are used instead.
	if (refined.size() < 2)
	{
		line = bestLine;
		refined = std::move(best);
	}
	double sum = 0.0;
	for (int i : refined)
	{
		const Eigen::Vector2d& p = points[static_cast<std::size_t>(i)];
		const double distance = line.x() * p.x() + line.y() * p.y() + line.z();
		sum += distance * distance;
	}
	if (inliers)
		*inliers = refined;
	return std::sqrt(sum / static_cast<double>(refined.size()));
}

bool fitCircle(const std::vector<Eigen::Vector2d>& points, Eigen::Vector2d& centre, double& radius, const bool* fixed, double& error, bool refine)
{
	error = noFit;
	const auto n = static_cast<Eigen::Index>(points.size());
	if (n < 3)
		return false;
	const bool fix[3] = {fixed && fixed[0], fixed && fixed[1], fixed && fixed[2]};
	// Algebraic fit: x² + y² + D·x + E·y + F = 0, on coordinates relative
	// to the mean for a well-conditioned system.
	Eigen::Vector2d mean = Eigen::Vector2d::Zero();
	for (const auto& p : points)
		mean += p;
	mean /= static_cast<double>(n);
	Eigen::MatrixXd a(n, 3);
	Eigen::VectorXd b(n);
	for (Eigen::Index i = 0; i < n; ++i)
	{
		const Eigen::Vector2d p = points[static_cast<std::size_t>(i)] - mean;
		a.row(i) << p.x(), p.y(), 1.0;
		b(i) = -p.squaredNorm();
	}
	const Eigen::ColPivHouseholderQR<Eigen::MatrixXd> qr(a);
	// Points on one line, or fewer than three distinct ones, make the columns dependent and leave
	// the circle open.
	if (qr.rank() < 3)
		return false;
	const Eigen::Vector3d s = qr.solve(b);
	// Completing the square gives the centre (-D/2, -E/2) from the mean and r² = (D² + E²)/4 - F.
	// With D = 2, E = 0, F = -3 the centre is (-1, 0) and the radius 2.
	Eigen::Vector3d params(mean.x() - 0.5 * s(0), mean.y() - 0.5 * s(1), 0.0);
	const double r2 = 0.25 * (s(0) * s(0) + s(1) * s(1)) - s(2);
	// The negated comparison also rejects NaN.
	if (!(r2 > 0.0) || !std::isfinite(r2))
		return false;
	params(2) = std::sqrt(r2);
	// Fixed values arrive through the output arguments, which are written only once the fit has
	// succeeded.
	const Eigen::Vector3d given(centre.x(), centre.y(), radius);
	for (int k = 0; k < 3; ++k)
		if (fix[k])
			params(k) = given(k);
	if (refine || fix[0] || fix[1] || fix[2])
	{
		for (int iteration = 0; iteration < 50; ++iteration)
		{
			Eigen::MatrixXd j(n, 3);
			Eigen::VectorXd r(n);
			for (Eigen::Index i = 0; i < n; ++i)
			{
				const Eigen::Vector2d d = points[static_cast<std::size_t>(i)] - params.head<2>();
				// The lower bound avoids a division by zero for a point on the current centre.
				const double distance = std::max(d.norm(), 1e-12);
				r(i) = distance - params(2);
				j.row(i) << -d.x() / distance, -d.y() / distance, -1.0;
			}
			// A zeroed column and a 1 on the diagonal make the step of a fixed value 0, while the
			// matrix stays solvable for the others.
			for (int k = 0; k < 3; ++k)
				if (fix[k])
					j.col(k).setZero();
			Eigen::Matrix3d normal = j.transpose() * j;
			for (int k = 0; k < 3; ++k)
				if (fix[k])
					normal(k, k) = 1.0;
			const Eigen::Vector3d step = normal.ldlt().solve(-j.transpose() * r);
			if (!step.allFinite())
				break;
			params += step;
			// The limit grows with the size of the parameters. Without convergence, the values
			// after 50 steps are kept.
			if (step.norm() < 1e-9 * (1.0 + params.norm()))
				break;
		}
	}
	if (!params.allFinite())
		return false;
	double sum = 0.0;
	for (const auto& p : points)
	{
		const double d = (p - params.head<2>()).norm() - params(2);
		sum += d * d;
	}
	centre = params.head<2>();
	radius = params(2);
	error = std::sqrt(sum / static_cast<double>(n));
	return true;
}

std::optional<PivotFit> fitSpherePivotingPoses(const std::vector<Eigen::Matrix4d>& poses)
{
	if (poses.size() < 2)
		return std::nullopt;
	const Eigen::Index n = static_cast<Eigen::Index>(poses.size());
	// Unknowns: the translation in the sensor's coordinates, then the centre.
	Eigen::MatrixXd a(3 * n, 6);
	Eigen::VectorXd b(3 * n);
	for (Eigen::Index i = 0; i < n; ++i)
	{
		const Eigen::Matrix4d& pose = poses[static_cast<std::size_t>(i)];
		if (!pose.allFinite())
			return std::nullopt;
		// Each pose adds three rows that state R · translation - centre = -t.
		a.block<3, 3>(3 * i, 0) = pose.block<3, 3>(0, 0);
		a.block<3, 3>(3 * i, 3) = -Eigen::Matrix3d::Identity();
		b.segment<3>(3 * i) = -pose.block<3, 1>(0, 3);
	}
	const Eigen::JacobiSVD<Eigen::MatrixXd> svd(a, Eigen::ComputeThinU | Eigen::ComputeThinV);
	// Singular values come in decreasing order, so entries 0 and 5 are the largest and the
	// smallest.
	const Eigen::VectorXd& sigma = svd.singularValues();
	// One orientation, or turns about one axis only, leave a direction in
	// which the point can slide without changing the fit.
	if (!(sigma(5) > 1e-8 * sigma(0)))
		return std::nullopt;
	const Eigen::VectorXd x = svd.solve(b);
	PivotFit fit;
	fit.translation = x.head<3>();
	fit.centre = x.tail<3>();
	// This averages plain distances, not squares as the other fits do.
	double sum = 0.0;
	for (const Eigen::Matrix4d& pose : poses)
		sum += (pose.block<3, 3>(0, 0) * fit.translation + pose.block<3, 1>(0, 3) - fit.centre).norm();
	fit.mean = sum / static_cast<double>(n);
	return fit;
}

bool fitLine(const std::vector<Eigen::Vector3d>& points, Eigen::Vector3d& point, Eigen::Vector3d& direction, double* error)
{
	// The outputs are set before the size check, so they are defined even when the fit returns
	// false.
	point = points.empty() ? Eigen::Vector3d::Zero() : points.front();
	direction.setZero();
	if (error)
		*error = 0.0;
	if (points.size() < 2)
		return false;
	Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& p : points)
		centroid += p;
	centroid /= static_cast<double>(points.size());
	Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
	for (const Eigen::Vector3d& p : points)
		scatter += (p - centroid) * (p - centroid).transpose();
	// The eigenvalues come in increasing order: the last vector spreads most.
	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
	point = centroid;
	// A scatter of exactly zero means that the points coincide and no direction stands out, so the
	// x axis is chosen.
	direction = scatter.isZero(0.0) ? Eigen::Vector3d::UnitX() : Eigen::Vector3d(solver.eigenvectors().col(2).normalized());
	if (error)
	{
		double sum = 0.0;
		for (const Eigen::Vector3d& p : points)
		{
			const Eigen::Vector3d d = p - centroid;
			// Removes the part along the line: d = (3, 4, 0) with direction x leaves (0, 4, 0) and
			// adds 16.
			sum += (d - d.dot(direction) * direction).squaredNorm();
		}
		*error = std::sqrt(sum / static_cast<double>(points.size()));
	}
	return true;
}

}    // namespace Talvoren::Geometry
