/*
 * Finds the principal axes of a point cloud from the eigenvectors of its 3 × 3 covariance. The
 * points are averaged, centred and optionally scaled before the covariance is built from them.
 * Both early returns hand back the default result, still marked invalid.
 */
#include "sdk/core/PCA.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/Log.h"

#include <Eigen/Eigenvalues>

#include <algorithm>

namespace Talvoren {

PCA::Result PCA::compute(const std::vector<Eigen::Vector3d>& points, bool normalise)
{
	Result result;
	if (points.empty())
	{
		Log::log(3, "PCA", "Invalid input, empty points");
		return result;
	}
	const Eigen::Index n = static_cast<Eigen::Index>(points.size());
	Eigen::Matrix3Xd centred(3, n);
	Eigen::Vector3d mean = Eigen::Vector3d::Zero();
	for (const Eigen::Vector3d& p : points)
		mean += p;
	mean /= static_cast<double>(n);
	for (Eigen::Index i = 0; i < n; ++i)
		centred.col(i) = points[static_cast<std::size_t>(i)] - mean;
	if (normalise)
	{
		// Points at x = -3 and x = 3 have a mean distance of 3 and become -1 and 1, so the
		// variance along x is 2 instead of 18.
		const double meanDistance = centred.colwise().norm().sum() / static_cast<double>(n);
		if (meanDistance > 0.0)
			centred /= meanDistance;
	}
	// One point spreads nowhere; its covariance is zero rather than 0 / 0.
	const Eigen::Matrix3d covariance = centred * centred.transpose() / static_cast<double>(std::max<Eigen::Index>(n - 1, 1));

	const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance, Eigen::ComputeEigenvectors);
	if (solver.info() != Eigen::Success)
	{
		const char* reason = solver.info() == Eigen::NumericalIssue ? "Numerical issue"
		                     : solver.info() == Eigen::NoConvergence ? "No convergence"
		                     : solver.info() == Eigen::InvalidInput  ? "Invalid input"
		                                                             : "Unknown";
		Log::log(1, "PCA", std::string("Computation failed: ") + reason);
		return result;
	}
	// The solver sorts by increasing eigenvalue.
	result.axes = solver.eigenvectors().rowwise().reverse();
	// Reversed like the columns, so that entry i belongs to axis i. The axes may form a
	// left-handed system.
	result.variances = solver.eigenvalues().reverse();
	result.mean = mean;
	result.valid = true;
	return result;
}

}    // namespace Talvoren
