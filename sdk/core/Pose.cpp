/*
 * Converts between 4 × 4 matrices and their parts (translation, Euler angles in degrees, scale and
 * shear), and blends and compares poses. affineToMat() multiplies translation and rotation, shear
 * and scale in that order, and matToAffine() undoes exactly this product with a QR decomposition.
 * matToEuler() expects a pure rotation, so callers with scaled matrices must strip the scale
 * first, as matToAffine() and distance() do.
 */
#include "sdk/core/Pose.h"

#include "sdk/core/EigenDecompositions.h"
#include "sdk/core/MathUtils.h"

#include <Eigen/Geometry>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace Talvoren::Pose {

namespace {

Eigen::Matrix4d rigid(const Eigen::Matrix3d& rotation, const Eigen::Vector3d& translation)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m.topLeftCorner<3, 3>() = rotation;
	m.topRightCorner<3, 1>() = translation;
	return m;
}

void requireCount(const std::vector<double>& values, size_t count, const char* function)
{
	// Only a minimum: extra values are ignored.
	if (values.size() < count)
		throw std::invalid_argument(std::string(function) + " needs " + std::to_string(count) + " values but was given " +
									std::to_string(values.size()) + ".");
}

}    // namespace

Eigen::Matrix3d eulerToMat(const Eigen::Vector3d& angles)
{
	using Eigen::AngleAxisd;
	using Eigen::Vector3d;
	// A point is turned about x first, then y, then z. Angles (0, 0, 90) send (1, 0, 0) to (0, 1,
	// 0).
	return (AngleAxisd(Math::degToRad(angles.z()), Vector3d::UnitZ()) * AngleAxisd(Math::degToRad(angles.y()), Vector3d::UnitY()) *
			AngleAxisd(Math::degToRad(angles.x()), Vector3d::UnitX()))
		.toRotationMatrix();
}

Eigen::Matrix4d eulerToMat(const Eigen::Vector3d& translation, const Eigen::Vector3d& angles)
{
	return rigid(eulerToMat(angles), translation);
}

Eigen::Matrix4d eulerToMat(const std::vector<double>& sixValues)
{
	requireCount(sixValues, 6, "Pose::eulerToMat");
	return eulerToMat(Eigen::Vector3d(sixValues[0], sixValues[1], sixValues[2]), Eigen::Vector3d(sixValues[3], sixValues[4], sixValues[5]));
}

Eigen::Matrix4d eulerToMat(const Eigen::Matrix<double, 6, 1>& sixValues)
{
	return eulerToMat(Eigen::Vector3d(sixValues.head<3>()), Eigen::Vector3d(sixValues.tail<3>()));
}

Eigen::Vector3d matToEuler(const Eigen::Matrix3d& r)
{
	// R = Rz(γ)·Ry(β)·Rx(α): r20 = −sin β, r21 = cos β sin α, r22 = cos β cos α,
	// r10 = sin γ cos β, r00 = cos γ cos β.
	double sinBeta = std::clamp(-r(2, 0), -1.0, 1.0);
	double beta = std::asin(sinBeta);
	double cosBeta = std::sqrt(r(2, 1) * r(2, 1) + r(2, 2) * r(2, 2));
	double alpha, gamma;
	// cosBeta is a root and never negative, so beta stays within ±90°. An input of (0, 100, 0)
	// comes back as 80° about y with half turns about x and z, which is the same rotation.
	if (cosBeta > 1e-12)
	{
		alpha = std::atan2(r(2, 1), r(2, 2));
		gamma = std::atan2(r(1, 0), r(0, 0));
		beta = std::atan2(-r(2, 0), cosBeta);
	}
	else
	{
		// With cos β = 0 only α ∓ γ is defined; put it all into α (γ = 0):
		// then R = Ry(β)·Rx(α) and its second row is (0, cos α, −sin α).
		gamma = 0.0;
		// At +90° only alpha − gamma survives: (30, 90, 10) comes back as (20, 90, 0).
		alpha = std::atan2(-r(1, 2), r(1, 1));
		// asin is ill-conditioned next to ±1; the lock means exactly ±90°.
		beta = std::copysign(Math::pi / 2.0, sinBeta);
	}
	return {Math::radToDeg(alpha), Math::radToDeg(beta), Math::radToDeg(gamma)};
}

void matToEuler(const Eigen::Matrix4d& pose, Eigen::Vector3d& translation, Eigen::Vector3d& angles)
{
	translation = pose.topRightCorner<3, 1>();
	angles = matToEuler(Eigen::Matrix3d(pose.topLeftCorner<3, 3>()));
}

std::vector<double> matToEuler(const Eigen::Matrix4d& pose)
{
	Eigen::Vector3d t, a;
	matToEuler(pose, t, a);
	return {t.x(), t.y(), t.z(), a.x(), a.y(), a.z()};
}

Eigen::Matrix4d scaleMat(const Eigen::Vector3d& scale, bool absoluteScale)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// Relative scales are offsets from one: 0.1 stretches by 1.1 and 0 changes nothing.
	Eigen::Vector3d diagonal = absoluteScale ? scale : (scale.array() + 1.0).matrix();
	m.diagonal().head<3>() = diagonal;
	return m;
}

Eigen::Matrix4d shearMat(const Eigen::Vector3d& shear)
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	m(0, 1) = shear[0];
	m(0, 2) = shear[1];
	m(1, 2) = shear[2];
	return m;
}

Eigen::Matrix4d affineToMat(const std::vector<double>& v, bool absoluteScale)
{
	requireCount(v, 12, "Pose::affineToMat");
	// The twelve values are translation, angles, scale and shear, three each. Scale acts on a
	// point first although shear comes last in the list.
	return eulerToMat(Eigen::Vector3d(v[0], v[1], v[2]), Eigen::Vector3d(v[3], v[4], v[5])) * shearMat(Eigen::Vector3d(v[9], v[10], v[11])) *
		   scaleMat(Eigen::Vector3d(v[6], v[7], v[8]), absoluteScale);
}

bool matToAffine(const Eigen::Matrix4d& pose, Eigen::Vector3d& translation, Eigen::Vector3d& rotation, Eigen::Vector3d& scale,
				 Eigen::Vector3d& shear, bool absoluteScale)
{
	// These values stand when the function returns false: the real translation with no rotation,
	// no shear and neutral scale.
	translation = pose.topRightCorner<3, 1>();
	rotation.setZero();
	shear.setZero();
	scale = absoluteScale ? Eigen::Vector3d::Ones() : Eigen::Vector3d::Zero();

	// A = Q·U with Q a rotation and U upper triangular; U = H·S splits into the
	// unit upper-triangular shear H and the diagonal scale S.
	Eigen::Matrix3d a = pose.topLeftCorner<3, 3>();
	Eigen::HouseholderQR<Eigen::Matrix3d> qr(a);
	Eigen::Matrix3d q = qr.householderQ();
	Eigen::Matrix3d u = qr.matrixQR().triangularView<Eigen::Upper>();
	for (int i = 0; i < 3; ++i)
	{
		// Negating a column of Q together with the same row of U leaves their product unchanged,
		// so signs can be moved until the diagonal isn't negative.
		if (u(i, i) < 0.0)
		{
			q.col(i) = -q.col(i);
			u.row(i) = -u.row(i);
		}
	}
	// A mirroring matrix can't be a rotation times positive scales, so the mirror goes into z:
	// diag(-1, 1, 1) yields scale (1, 1, -1) and a half turn about y.
	if (q.determinant() < 0.0)
	{
		q.col(2) = -q.col(2);
		u.row(2) = -u.row(2);
	}
	double largest = u.diagonal().cwiseAbs().maxCoeff();
	// The shear below divides by the diagonal, so a singular or almost singular matrix stops here.
	// The negated comparison also holds for NaN.
	if (!(largest > 0.0) || u.diagonal().cwiseAbs().minCoeff() <= 1e-12 * largest)
		return false;
	Eigen::Vector3d s = u.diagonal();
	// Each column of U is the column of H times that column's scale: u(0, 1) = 2 with s[1] = 4
	// means a shear of 0.5.
	shear = Eigen::Vector3d(u(0, 1) / s[1], u(0, 2) / s[2], u(1, 2) / s[2]);
	scale = absoluteScale ? s : (s.array() - 1.0).matrix();
	rotation = matToEuler(q);
	return true;
}

Eigen::Matrix4d interpolate(TransformationConvention convention, const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double weight,
							double rotationWeight)
{
	// Blending happens on local-to-world matrices, where the translation is the frame's position
	// and so moves in a straight line. End poses pass through two inversions here and may differ
	// by rounding.
	if (convention == WorldToLocal)
		return interpolate(LocalToWorld, a.inverse(), b.inverse(), weight, rotationWeight).inverse();
	// A rotation weight outside 0 to 1 means "use the same weight as the translation".
	double wr = (rotationWeight >= 0.0 && rotationWeight <= 1.0) ? rotationWeight : weight;
	Eigen::Vector3d t = (1.0 - weight) * a.topRightCorner<3, 1>() + weight * b.topRightCorner<3, 1>();
	if (weight == 0.0)
		t = a.topRightCorner<3, 1>();
	else if (weight == 1.0)
		t = b.topRightCorner<3, 1>();
	Eigen::Matrix3d r;
	// The ends are copied, which keeps them exact and keeps any scale in the block; the quaternion
	// path in between needs pure rotations.
	if (wr == 0.0)
		r = a.topLeftCorner<3, 3>();
	else if (wr == 1.0)
		r = b.topLeftCorner<3, 3>();
	else
	{
		Eigen::Quaterniond qa(Eigen::Matrix3d(a.topLeftCorner<3, 3>()));
		Eigen::Quaterniond qb(Eigen::Matrix3d(b.topLeftCorner<3, 3>()));
		r = qa.slerp(wr, qb).toRotationMatrix();
	}
	Eigen::Matrix4d m = a;
	m.topLeftCorner<3, 3>() = r;
	m.topRightCorner<3, 1>() = t;
	return m;
}

Eigen::Matrix3d polarRotation(const Eigen::Matrix3d& linear)
{
	const Eigen::JacobiSVD<Eigen::Matrix3d> svd(linear, Eigen::ComputeFullU | Eigen::ComputeFullV);
	Eigen::Matrix3d u = svd.matrixU();
	const Eigen::Matrix3d v = svd.matrixV();
	// U·Vᵀ may be a reflection. Eigen sorts singular values in decreasing order, so flipping the
	// last column of U alters the weakest direction. A plain stretch such as diag(2, 3, 1) gives
	// the identity.
	if ((u * v.transpose()).determinant() < 0.0)
		u.col(2) = -u.col(2);
	return u * v.transpose();
}

void distance(const Eigen::Matrix4d& a, const Eigen::Matrix4d& b, double& translation, double& rotation, std::vector<double>* sixValues,
			  bool worldToLocal)
{
	translation = rotation = 0.0;
	if (sixValues)
		sixValues->assign(6, 0.0);
	// Equal matrices return exact zeros, untouched by rounding from the inversions and
	// decompositions below.
	if (a == b)
		return;
	const Eigen::Matrix4d pa = worldToLocal ? Eigen::Matrix4d(a.inverse()) : a;
	const Eigen::Matrix4d pb = worldToLocal ? Eigen::Matrix4d(b.inverse()) : b;
	const Eigen::Vector3d offset = pb.topRightCorner<3, 1>() - pa.topRightCorner<3, 1>();
	translation = offset.norm();
	// AᵀB of the 3 × 3 blocks is no rotation when the frames carry a pixel
	// scale or shear: a frame that stood still would seem to have turned.
	const Eigen::Matrix3d ra = polarRotation(pa.topLeftCorner<3, 3>());
	const Eigen::Matrix3d relative = ra.transpose() * polarRotation(pb.topLeftCorner<3, 3>());
	// The angle from its sine (the skew part) and cosine (the trace): unlike
	// the arc cosine alone, well conditioned for small turns.
	const Eigen::Vector3d skew(relative(2, 1) - relative(1, 2), relative(0, 2) - relative(2, 0), relative(1, 0) - relative(0, 1));
	// For a quarter turn about z, skew is (0, 0, 2) and the trace is 1, so atan2(1, 0) gives 90°.
	rotation = Math::radToDeg(std::atan2(0.5 * skew.norm(), 0.5 * (relative.trace() - 1.0)));
	if (sixValues)
	{
		// The offset is turned into the axes of the first pose, matching the relative rotation;
		// its length stays equal to the translation reported above.
		const Eigen::Vector3d t = ra.transpose() * offset;
		const Eigen::Vector3d angles = matToEuler(relative);
		*sixValues = {t.x(), t.y(), t.z(), angles.x(), angles.y(), angles.z()};
	}
}

}    // namespace Talvoren::Pose
