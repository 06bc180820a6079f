#pragma once

#include <Eigen/Eigenvalues>
#include <Eigen/SVD>

/// Eigen's decompositions that several libraries and test programs use,
/// compiled once (in MathUtils.cpp) instead of in every translation unit that
/// uses one: their `compute` is among Eigen's costliest templates to compile,
/// about 23 CPU-seconds a unit for the dynamic singular value decomposition in
/// the sanitizer build and 2 for each 3 × 3 one. A source that uses one of the
/// types below includes this header before it uses it; the declarations tell
/// the compiler that the instance is compiled elsewhere. For the eigensolver
/// only a plain `Eigen::Matrix3d` argument (not an expression) finds it.
extern template class Eigen::JacobiSVD<Eigen::Matrix3d>;
extern template class Eigen::JacobiSVD<Eigen::MatrixXd>;
extern template Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>&
Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d>::compute<Eigen::Matrix3d>(const Eigen::EigenBase<Eigen::Matrix3d>&, int);

namespace Talvoren::Math {

/// The rotation by the smallest angle that turns direction `from` onto
/// direction `to` (neither needs unit length): about their cross product, and
/// for opposite directions a half turn about an axis normal to both. Eigen's
/// quaternion between two vectors, compiled here once: with the singular value
/// decomposition it falls back on, about 5 CPU-seconds in each unit using it.
Eigen::Matrix3d rotationBetween(const Eigen::Vector3d& from, const Eigen::Vector3d& to);

}    // namespace Talvoren::Math
