#pragma once

#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

#include <Eigen/Dense>

namespace Talvoren::Math {

/// The signed angle in radians that turns `a` onto `b`, counter-clockwise
/// positive (x towards y), in (−π, π]. Zero when either vector is zero.
double angleBetweenVectors(const Eigen::Vector2d& a, const Eigen::Vector2d& b);
/// The unsigned angle in radians between two 3D vectors, in [0, π].
/// Zero when either vector is zero.
double angleBetweenVectors(const Eigen::Vector3d& a, const Eigen::Vector3d& b);
/// Either of the above for Eigen expressions, chosen by their size.
template <typename A, typename B>
double angleBetweenVectors(const Eigen::MatrixBase<A>& a, const Eigen::MatrixBase<B>& b)
{
	static_assert(A::SizeAtCompileTime == B::SizeAtCompileTime && (A::SizeAtCompileTime == 2 || A::SizeAtCompileTime == 3));
	if constexpr (A::SizeAtCompileTime == 2)
		return angleBetweenVectors(Eigen::Vector2d(a), Eigen::Vector2d(b));
	else
		return angleBetweenVectors(Eigen::Vector3d(a), Eigen::Vector3d(b));
}

/// The 3D point `p` mapped by the homogeneous matrix, without the projective
/// division: the upper 3 × 4 block applied to (p, 1).
Eigen::Vector3d transformPointAffine(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& p);
/// A direction mapped by the matrix's linear part (translation ignored).
Eigen::Vector3d transformVectorAffine(const Eigen::Matrix4d& matrix, const Eigen::Vector3d& v);

/// The homogeneous 4 × 4 rotation by `angle` radians about `axis` (right-handed;
/// the axis need not be unit length). Throws std::invalid_argument for a zero axis.
Eigen::Matrix4d rotationMatrix(const Eigen::Vector3d& axis, double angle);

/// The rigid transformation that maps `points1` onto `points2`, pair by
/// pair, in the least-squares sense: a proper rotation (determinant +1, even
/// where the best orthogonal fit of the data would be a reflection) and a
/// translation, as a homogeneous 4 × 4 matrix applied to column vectors.
/// With `scaling` a uniform scale factor is fitted as well and multiplies the
/// rotation block. `residual`, when given, receives the mean distance
/// between the mapped first points and their partners. Lists of different
/// lengths or with fewer than 3 pairs give the identity and a residual of
/// the largest finite double. Points on one line leave the turn about that
/// line open: the result is one of the equally good fits.
Eigen::Matrix4d fitRigidTransform(const std::vector<Eigen::Vector3d>& points1, const std::vector<Eigen::Vector3d>& points2, double* residual,
                                  bool scaling);

/// `value` rounded to the nearest whole number (halves away from zero) and
/// clamped into the range of the integer type T; NaN becomes 0. For pixel
/// values computed in floating point, where a plain cast is undefined out of range.
template <typename T>
T castClampRound(double value)
{
	static_assert(std::is_integral_v<T>);
	if (std::isnan(value))
		return T(0);
	if (value <= static_cast<double>(std::numeric_limits<T>::lowest()))
		return std::numeric_limits<T>::lowest();
	if (value >= static_cast<double>(std::numeric_limits<T>::max()))
		return std::numeric_limits<T>::max();
	return static_cast<T>(std::round(value));
}

constexpr double pi = 3.141592653589793238462643383279502884;
constexpr double degToRad(double degrees) { return degrees * (pi / 180.0); }
constexpr double radToDeg(double radians) { return radians * (180.0 / pi); }

/// Pearson's correlation of value pairs, gathered one pair at a time.
struct Correlation
{
	double n = 0, sa = 0, sb = 0, saa = 0, sbb = 0, sab = 0;

	void add(double a, double b)
	{
		n += 1;
		sa += a;
		sb += b;
		saa += a * a;
		sbb += b * b;
		sab += a * b;
	}
	/// The correlation; 0 for fewer than two pairs or a constant side.
	double value() const
	{
		const double va = saa - sa * sa / n, vb = sbb - sb * sb / n;
		return n > 1 && va > 0 && vb > 0 ? (sab - sa * sb / n) / std::sqrt(va * vb) : 0.0;
	}
};

}    // namespace Talvoren::Math
