#pragma once

#include <Eigen/Dense>

#include <vector>

/// Conversions between 4 × 4 poses and their parameters.
///
/// Euler angles are in degrees, about the fixed x, y and z axes, composed as
/// R = Rz(γ) · Ry(β) · Rx(α): the x rotation is applied first. The six-value
/// form of a pose is (tx, ty, tz, α, β, γ), translation in millimetres.
/// Scale and shear are given as offsets from the identity unless a caller asks
/// for absolute scale, so that all-zero parameters always mean "no change".
namespace Talvoren::Pose {

/// What a pose matrix maps: 1 local (frame, view) coordinates to world
/// coordinates, 0 world coordinates to local ones.
enum TransformationConvention : int
{
	WorldToLocal = 0,
	LocalToWorld = 1
};

/// The 3 × 3 rotation Rz(γ) · Ry(β) · Rx(α) of the angles (α, β, γ) in degrees.
Eigen::Matrix3d eulerToMat(const Eigen::Vector3d& angles);
/// The rigid pose with that translation and those angles.
Eigen::Matrix4d eulerToMat(const Eigen::Vector3d& translation, const Eigen::Vector3d& angles);
/// The rigid pose of the first six values; throws std::invalid_argument for fewer.
Eigen::Matrix4d eulerToMat(const std::vector<double>& sixValues);
Eigen::Matrix4d eulerToMat(const Eigen::Matrix<double, 6, 1>& sixValues);

/// The angles (α, β, γ) in degrees of a rotation, β in [−90, 90]. At β = ±90
/// (gimbal lock) γ is 0 and α carries the whole remaining turn.
Eigen::Vector3d matToEuler(const Eigen::Matrix3d& rotation);
/// The six values of a rigid pose.
std::vector<double> matToEuler(const Eigen::Matrix4d& pose);
void matToEuler(const Eigen::Matrix4d& pose, Eigen::Vector3d& translation, Eigen::Vector3d& angles);

/// The overloads above for Eigen expressions (products, blocks, segments),
/// chosen by the expression's size so that calls such as matToEuler(a * b) or
/// eulerToMat(v.head<3>()) are not ambiguous.
template <typename Derived>
auto matToEuler(const Eigen::MatrixBase<Derived>& matrix)
{
	static_assert(Derived::RowsAtCompileTime == Derived::ColsAtCompileTime &&
				  (Derived::RowsAtCompileTime == 3 || Derived::RowsAtCompileTime == 4));
	if constexpr (Derived::RowsAtCompileTime == 3)
		return matToEuler(Eigen::Matrix3d(matrix));
	else
		return matToEuler(Eigen::Matrix4d(matrix));
}
template <typename Derived>
auto eulerToMat(const Eigen::MatrixBase<Derived>& values)
{
	static_assert(Derived::SizeAtCompileTime == 3 || Derived::SizeAtCompileTime == 6);
	if constexpr (Derived::SizeAtCompileTime == 3)
		return eulerToMat(Eigen::Vector3d(values));
	else
		return eulerToMat(Eigen::Matrix<double, 6, 1>(values));
}

/// The scaling matrix diag(1 + s) (diag(s) with `absoluteScale`).
Eigen::Matrix4d scaleMat(const Eigen::Vector3d& scale, bool absoluteScale = false);
/// The shear matrix with (xy, xz, yz) above the diagonal: x' = x + xy·y + xz·z, y' = y + yz·z.
Eigen::Matrix4d shearMat(const Eigen::Vector3d& shear);

/// The affine pose eulerToMat(t, r) · shearMat(h) · scaleMat(s) of twelve values
/// (t, r, s, h); throws std::invalid_argument for fewer.
Eigen::Matrix4d affineToMat(const std::vector<double>& twelveValues, bool absoluteScale = false);
/// The inverse split of an affine pose into translation, rotation angles,
/// scale and shear, such that affineToMat gives the pose back. A mirroring
/// pose gets a negative z scale. Returns false, leaving the identity's
/// parameters, when the pose's linear part is singular.
bool matToAffine(const Eigen::Matrix4d& pose, Eigen::Vector3d& translation, Eigen::Vector3d& rotation, Eigen::Vector3d& scale,
				 Eigen::Vector3d& shear, bool absoluteScale = false);

/// The rigid pose between A and B: translation weighted by `weight`, rotation
/// (spherical interpolation) by `rotationWeight` when that lies in [0, 1] and by
/// `weight` otherwise. Weights 0 and 1 give A and B exactly. For world-to-local
/// poses the frames' origins, not the world's, move on straight lines.
Eigen::Matrix4d interpolate(TransformationConvention convention, const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double weight,
							double rotationWeight = -1.0);

/// The rotation R of the polar decomposition A = R · S (S symmetric, positive
/// semi-definite): the proper rotation nearest to A, from A's singular value
/// decomposition (R = U · Vᵀ, the last column of U negated when that would
/// mirror). A pose with scale or shear turns by R, not by its 3 × 3 block.
Eigen::Matrix3d polarRotation(const Eigen::Matrix3d& linear);

/// How far pose B lies from pose A: the distance of their origins (mm), the
/// angle of the rotation between them (degrees, in [0, 180]) and, when asked,
/// the six values of B relative to A: the translation (tB − tA) in A's axes and
/// the angles of RAᵀ · RB. RA and RB are the poses' polar rotations, so frame
/// matrices with scale or shear that stand still are zero apart. With
/// `worldToLocal` both poses are taken as world-to-local and inverted first.
void distance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double& translation, double& rotation,
			  std::vector<double>* sixValues = nullptr, bool worldToLocal = false);

}    // namespace Talvoren::Pose
