/*
 * Computes angles, rotations, affine transforms and the best rigid fit between two point sets, and
 * holds the single compiled instances of the Eigen decompositions. The functions share no state.
 * Matrices act on column vectors, with the translation in the last column. Degenerate input is
 * answered per function: the angles give 0 and the fit gives the identity, while `rotationMatrix`
 * throws.
 */
#include "sdk/core/MathUtils.h"

#include "sdk/core/EigenDecompositions.h"

#include <Eigen/Geometry>

#include <Eigen/SVD>

#include <cmath>
#include <limits>
#include <stdexcept>

// The instances EigenDecompositions.h declares.
template class Eigen::JacobiSVD<Eigen::Matrix3d>;
template class Eigen::JacobiSVD<Eigen::MatrixXd>;
template Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>::compute<Eigen::Matrix3d>(const Eigen::EigenBase<Eigen::Matrix3d>&, int);

namespace Talvoren::Math {

Eigen::Matrix3d rotationBetween(const Eigen::Vector3d& from, const Eigen::Vector3d& to)
{
	return Eigen::Quaterniond::FromTwoVectors(from, to).toRotationMatrix();
}

// The angle is signed, counter-clockwise from `a` to `b`: (1, 0) to (0, 1) has cross 1 and dot 0,
// which gives π/2, and swapping the two gives -π/2. Neither vector needs unit length, since both
// lengths scale cross and dot alike.
double angleBetweenVectors(const Eigen::Vector2d& a, const Eigen::Vector2d& b)
{
	if (a.squaredNorm() == 0.0 || b.squaredNorm() == 0.0)
		return 0.0;
	// atan2 of cross and dot stays accurate for nearly parallel vectors, where acos loses digits.
	double cross = a.x() * b.y() - a.y() * b.x();
	return std::atan2(cross, a.dot(b));
}

double angleBetweenVectors(const Eigen::Vector3d& a, const Eigen::Vector3d& b)
{
	if (a.squaredNorm() == 0.0 || b.squaredNorm() == 0.0)
		return 0.0;
	// The norm of the cross product is not negative, so the result lies in 0 to π and does not
	// depend on the order of the vectors.
	return std::atan2(a.cross(b).norm(), a.dot(b));
}

Eigen::Vector3d transformPointAffine(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& p)
{
	// The bottom row is ignored and nothing is divided by w, so the matrix must be affine.
	return matrix.topLeftCorner<3, 3>() * p + matrix.topRightCorner<3, 1>();
}

Eigen::Vector3d transformVectorAffine(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& v)
{
	return matrix.topLeftCorner<3, 3>() * v;
}

Eigen::Matrix4d rotationMatrix(const Eigen::Vector3d& axis, double angle)
{
	double length = axis.norm();
	// The finiteness test is needed for NaN, which would pass `length <= 0.0` as false.
	if (!std::isfinite(length) || length <= 0.0)
		throw std::invalid_argument("A rotation needs a finite axis of non-zero length.");
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = Eigen::AngleAxisd(angle, axis / length).toRotationMatrix();
	return m;
}

Eigen::Matrix4d fitRigidTransform(const std::vector<Eigen::Vector3d>& points1, const std::vector<Eigen::Vector3d>& points2, double* residual,
                                  bool scaling)
{
	// Set before the early return, so a caller can tell rejected input from a fit that happens to
	// be the identity.
	if (residual)
		*residual = std::numeric_limits<double>::max();
	const std::size_t n = points1.size();
	// Fewer than three points cannot fix a rotation in space.
	if (n < 3 || points2.size() != n)
		return Eigen::Matrix4d::Identity();

	Eigen::Vector3d mean1 = Eigen::Vector3d::Zero(), mean2 = Eigen::Vector3d::Zero();
	for (std::size_t i = 0; i < n; ++i)
	{
		mean1 += points1[i];
		mean2 += points2[i];
	}
	mean1 /= static_cast<double>(n);
	mean2 /= static_cast<double>(n);
	Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
	double spread1 = 0.0;
	for (std::size_t i = 0; i < n; ++i)
	{
		const Eigen::Vector3d a = points1[i] - mean1;
		// Target times transposed source: this order makes U·Vᵀ below turn `points1` onto
		// `points2` and not the reverse.
		covariance += (points2[i] - mean2) * a.transpose();
		spread1 += a.squaredNorm();
	}
	// The closest rotation to the cross-covariance; the sign of the last
	// singular direction is turned where the closest orthogonal matrix would mirror.
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(covariance, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Vector3d signs = Eigen::Vector3d::Ones();
	// A determinant of -1 means a mirror image. Singular values come in decreasing order, so
	// turning the last direction costs the fit least.
	if ((svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0)
		signs.z() = -1.0;
	const Eigen::Matrix3d rotation = svd.matrixU() * signs.asDiagonal() * svd.matrixV().transpose();
	// The least-squares scale: if `points2` is `points1` doubled, the singular values sum to 2 ·
	// `spread1` and the scale is 2. Coincident source points have no spread and keep 1, which
	// avoids a division by zero.
	const double scale = scaling && spread1 > 0.0 ? svd.singularValues().dot(signs) / spread1 : 1.0;

	Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
	result.block<3, 3>(0, 0) = scale * rotation;
	// Chosen so that `mean1` lands exactly on `mean2`.
	result.block<3, 1>(0, 3) = mean2 - scale * rotation * mean1;
	if (residual)
	{
		// The residual is the mean distance, not the root mean square, although the fit minimises
		// squared distances.
		double sum = 0.0;
		for (std::size_t i = 0; i < n; ++i)
			sum += (transformPointAffine(result, points1[i]) - points2[i]).norm();
		*residual = sum / static_cast<double>(n);
	}
	return result;
}

}    // namespace Talvoren::Math
