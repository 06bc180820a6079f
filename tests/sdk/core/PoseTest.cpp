/*
 * Checks the conversions between pose matrices and their parameters (translation, Euler angles in
 * degrees, scale and shear), then interpolation, distances, angles between vectors and clamped
 * rounding. Most tests build a matrix from known numbers, take it apart again and compare. Where
 * parameters are ambiguous, the rebuilt matrix is compared instead. Plain equality is used where
 * the result has to be exact, and a tolerance where rounding is expected.
 */
#include "sdk/core/MathUtils.h"
#include "sdk/core/Pose.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>

using namespace Talvoren;
using Eigen::Matrix3d;
using Eigen::Matrix4d;
using Eigen::Vector3d;

namespace {

// Compares the largest absolute difference of the coefficients with the tolerance. The sizes are
// checked first because Eigen cannot subtract matrices of different shape; a mismatch leaves this
// helper but not the calling test.
void expectNear(const Eigen::MatrixXd& actual, const Eigen::MatrixXd& expected, double tolerance = 1e-12)
{
	ASSERT_EQ(actual.rows(), expected.rows());
	ASSERT_EQ(actual.cols(), expected.cols());
	EXPECT_LE((actual - expected).cwiseAbs().maxCoeff(), tolerance) << "actual\n" << actual << "\nexpected\n" << expected;
}

}    // namespace

TEST(Pose, EulerAnglesComposeAsRzRyRxInDegrees)
{
	// The link-plane rotations of the linked views: each row gives the angles
	// and the images of the frame's x, y and z axes (lateral, depth, elevation).
	struct Case
	{
		Vector3d angles;
		Vector3d x, y, z;
	};
	const Vector3d lateral = Vector3d::UnitX(), depth = Vector3d::UnitY(), elevation = Vector3d::UnitZ();
	const std::vector<Case> cases = {
		{{0, 0, 0}, lateral, depth, elevation},
		{{0, -90, 0}, elevation, depth, -lateral},
		{{-90, 0, 90}, depth, -elevation, -lateral},
		{{-90, 0, 0}, lateral, -elevation, depth},
		// x applied first: Rz(90)·Rx(90), not Rx(90)·Rz(90).
		{{90, 0, 90}, depth, elevation, lateral},
	};
	for (const Case& c : cases)
	{
		// The columns of a rotation matrix are the images of the x, y and z axes, so they can be
		// compared with the table directly.
		Matrix3d r = Pose::eulerToMat(c.angles);
		expectNear(r.col(0), c.x);
		expectNear(r.col(1), c.y);
		expectNear(r.col(2), c.z);
	}

	// A worked number: α = 30° alone turns y towards z.
	Matrix3d rx = Pose::eulerToMat(Vector3d(30, 0, 0));
	// The y axis turns to (0, cos 30°, sin 30°) = (0, 0.866, 0.5), which is the second column.
	EXPECT_NEAR(rx(1, 1), std::sqrt(3.0) / 2.0, 1e-15);
	EXPECT_NEAR(rx(2, 1), 0.5, 1e-15);

	Matrix4d pose = Pose::eulerToMat(Vector3d(1, 2, 3), Vector3d(10, 20, 30));
	expectNear(pose.topLeftCorner<3, 3>(), Pose::eulerToMat(Vector3d(10, 20, 30)));
	EXPECT_EQ((Vector3d(pose.topRightCorner<3, 1>())), Vector3d(1, 2, 3));
	EXPECT_EQ(pose.row(3), (Eigen::RowVector4d(0, 0, 0, 1)));
	// The six values are the translation first and then the angles; another count throws.
	EXPECT_EQ(Pose::eulerToMat(std::vector<double>({1, 2, 3, 10, 20, 30})), pose);
	EXPECT_EQ(Pose::eulerToMat(std::vector<double>(6, 0.0)), Matrix4d::Identity());
	EXPECT_THROW(Pose::eulerToMat(std::vector<double>{1, 2, 3}), std::invalid_argument);
}

TEST(Pose, MatToEulerInvertsEulerToMat)
{
	// A fixed seed makes the random poses the same on each run.
	std::mt19937 random(7);
	// The tilt stays within 89° of zero, since at 90° the other two angles can no longer be told
	// apart.
	std::uniform_real_distribution<double> angle(-179.0, 179.0), tilt(-89.0, 89.0), shift(-500.0, 500.0);
	std::vector<std::vector<double>> values = {
		{0, 0, 0, 0, 0, 0},
		{1, -2, 3, 10, 20, 30},
		{0, 0, 0, -90, 0, 90},
		{5, 5, 5, 180, 0, 0},
	};
	for (int i = 0; i < 50; ++i)
		values.push_back({shift(random), shift(random), shift(random), angle(random), tilt(random), angle(random)});
	for (const auto& v : values)
	{
		std::vector<double> back = Pose::matToEuler(Pose::eulerToMat(v));
		ASSERT_EQ(back.size(), 6u);
		// 180° and −180° are the same turn.
		Matrix4d again = Pose::eulerToMat(back);
		expectNear(again, Pose::eulerToMat(v), 1e-11);
		// A turn of 180° may come back as −180°, so the single values are compared only away from
		// that border. The matrix comparison above covers the rest.
		if (std::abs(v[3]) < 179.5)
		{
			for (int k = 0; k < 6; ++k)
			{
				EXPECT_NEAR(back[k], v[k], 1e-9) << "value " << k;
			}
		}
	}

	// At β = ±90° only α − γ (or α + γ) is defined; the matrix still comes back.
	for (double beta : {90.0, -90.0})
	{
		Matrix3d locked = Pose::eulerToMat(Vector3d(20, beta, 35));
		Vector3d angles = Pose::matToEuler(locked);
		EXPECT_NEAR(angles.y(), beta, 1e-9);
		// With z set to 0, x has to carry the whole remaining turn: 20 − 35 = −15° at β = 90° and
		// 20 + 35 = 55° at β = −90°.
		EXPECT_EQ(angles.z(), 0.0);
		expectNear(Pose::eulerToMat(angles), locked, 1e-12);
	}

	// Eigen expressions (products, segments) pick the overload of their size.
	Matrix4d posed = Pose::eulerToMat(Vector3d(1, 2, 3), Vector3d(10, 20, 30));
	EXPECT_EQ(Pose::matToEuler(posed * Matrix4d::Identity()), Pose::matToEuler(posed));
	Eigen::Matrix<double, 6, 1> six;
	six << 1, 2, 3, 10, 20, 30;
	// Three values are taken as angles and give a 3 × 3 rotation, while six give a 4 × 4 pose.
	EXPECT_EQ(Pose::eulerToMat(six.tail<3>()), Pose::eulerToMat(Vector3d(10, 20, 30)));
	EXPECT_EQ(Pose::eulerToMat(six.head<6>()), posed);
	EXPECT_EQ(Math::angleBetweenVectors(six.head<2>(), six.segment<2>(1)), Math::angleBetweenVectors(Eigen::Vector2d(1, 2), Eigen::Vector2d(2, 3)));

	Vector3d t, a;
	Pose::matToEuler(Pose::eulerToMat(Vector3d(4, 5, 6), Vector3d(7, 8, 9)), t, a);
	EXPECT_EQ(t, Vector3d(4, 5, 6));
	expectNear(a, Vector3d(7, 8, 9), 1e-12);
}

TEST(Pose, AffineSplitRoundTripsAndZeroParametersMeanNoChange)
{
	EXPECT_EQ(Pose::scaleMat(Vector3d::Zero()), Matrix4d::Identity());
	// With the flag set, the values are the factors themselves. Without it they are offsets from
	// 1, so 0.5, 0 and −0.5 give 1.5, 1 and 0.5, and zero parameters change nothing.
	EXPECT_EQ(Pose::scaleMat(Vector3d(2, 3, 4), true).diagonal(), Eigen::Vector4d(2, 3, 4, 1));
	EXPECT_EQ(Pose::scaleMat(Vector3d(0.5, 0, -0.5)).diagonal(), Eigen::Vector4d(1.5, 1, 0.5, 1));
	EXPECT_EQ(Pose::shearMat(Vector3d::Zero()), Matrix4d::Identity());
	EXPECT_EQ(Pose::affineToMat(std::vector<double>(12, 0.0)), Matrix4d::Identity());
	// x' = x + 0.1·y + 0.2·z, y' = y + 0.3·z.
	EXPECT_EQ(Math::transformPointAffine(Pose::shearMat(Vector3d(0.1, 0.2, 0.3)), Vector3d(0, 1, 1)), Vector3d(0.30000000000000004, 1.3, 1));

	// Twelve values in groups of three: translation, angles, scale offsets and shear, in the order
	// in which they are collected again below.
	const std::vector<std::vector<double>> cases = {
		{1, 2, 3, 10, 20, 30, 0.1, -0.2, 0.05, 0.01, -0.03, 0.2},
		{-40, 0, 12, -170, 45, 5, 0, 0, 0, 0, 0, 0},
		{0, 0, 0, 0, 0, 0, 1.5, 0, 0, 0.5, 0, 0},
	};
	for (const auto& v : cases)
	{
		Matrix4d m = Pose::affineToMat(v);
		Vector3d t, r, s, h;
		ASSERT_TRUE(Pose::matToAffine(m, t, r, s, h));
		std::vector<double> back = {t[0], t[1], t[2], r[0], r[1], r[2], s[0], s[1], s[2], h[0], h[1], h[2]};
		for (int k = 0; k < 12; ++k)
		{
			EXPECT_NEAR(back[k], v[k], 1e-9) << "value " << k;
		}
	}

	// A mirroring pose keeps a proper rotation and gets a negative z scale.
	Matrix4d mirror = Pose::eulerToMat(Vector3d(1, 1, 1), Vector3d(0, 0, 30)) * Pose::scaleMat(Vector3d(1, 1, -1), true);
	Vector3d t, r, s, h;
	// The flag asks for scale factors instead of offsets, matching the way the mirror was built;
	// hence the expected −1 and not −2.
	ASSERT_TRUE(Pose::matToAffine(mirror, t, r, s, h, true));
	expectNear(s, Vector3d(1, 1, -1), 1e-12);
	expectNear(r, Vector3d(0, 0, 30), 1e-12);

	Matrix4d singular = Matrix4d::Identity();
	singular(2, 2) = 0.0;
	EXPECT_FALSE(Pose::matToAffine(singular, t, r, s, h));
	// The vector still held (1, 1, −1) from the mirror, so a failed split clears it and does not
	// leave the old values.
	EXPECT_EQ(s, Vector3d::Zero());
}

TEST(Pose, InterpolationIsExactAtTheEndsAndSmoothBetween)
{
	Matrix4d a = Pose::eulerToMat(Vector3d(1, 2, 3), Vector3d(5, -10, 20));
	Matrix4d b = Pose::eulerToMat(Vector3d(11, 2, -7), Vector3d(-30, 40, 60));
	// Compared without tolerance: weights 0 and 1 have to return the end poses bit for bit.
	EXPECT_EQ(Pose::interpolate(Pose::LocalToWorld, a, b, 0.0), a);
	EXPECT_EQ(Pose::interpolate(Pose::LocalToWorld, a, b, 1.0), b);

	Matrix4d id = Matrix4d::Identity();
	Matrix4d turn = Pose::eulerToMat(Vector3d(10, 0, 0), Vector3d(0, 0, 90));
	Matrix4d half = Pose::interpolate(Pose::LocalToWorld, id, turn, 0.5);
	// Half of a 10 unit shift and of a 90° turn gives 5 units and 45°.
	expectNear(half, Pose::eulerToMat(Vector3d(5, 0, 0), Vector3d(0, 0, 45)));
	// A separate rotation weight moves the rotation alone.
	Matrix4d rotationOnly = Pose::interpolate(Pose::LocalToWorld, id, turn, 0.0, 1.0);
	// The position weight 0 keeps the translation at the origin, while the rotation weight 1 takes
	// the full 90°.
	expectNear(rotationOnly, Pose::eulerToMat(Vector3d(0, 0, 0), Vector3d(0, 0, 90)));
	// World-to-local poses are interpolated as the frames they describe.
	Matrix4d inverseHalf = Pose::interpolate(Pose::WorldToLocal, id, turn.inverse(), 0.5);
	// The inputs are the inverses of the poses above, so the result has to be the inverse of their
	// halfway pose. Blending the inverse matrices' own translations would give another position.
	expectNear(inverseHalf, half.inverse());
}

TEST(Pose, DistanceBetweenPoses)
{
	Matrix4d a = Pose::eulerToMat(Vector3d(1, 1, 1), Vector3d(0, 0, 0));
	Matrix4d b = Pose::eulerToMat(Vector3d(4, 5, 1), Vector3d(0, 0, 30));
	// No distance is negative, so −1 shows up if a result is left unwritten.
	double translation = -1, rotation = -1;
	std::vector<double> six;
	Pose::distance(a, b, translation, rotation, &six);
	// The shift is (3, 4, 0), and its length is 5.
	EXPECT_DOUBLE_EQ(translation, 5.0);
	EXPECT_NEAR(rotation, 30.0, 1e-9);
	ASSERT_EQ(six.size(), 6u);
	expectNear(Eigen::Map<Eigen::Matrix<double, 6, 1>>(six.data()), (Eigen::Matrix<double, 6, 1>() << 3, 4, 0, 0, 0, 30).finished(), 1e-9);

	Pose::distance(b, b, translation, rotation, &six);
	// Identical poses must give exact zeros, with no residue from rounding.
	EXPECT_EQ(translation, 0.0);
	EXPECT_EQ(rotation, 0.0);
	for (double v : six)
	{
		EXPECT_EQ(v, 0.0);
	}
}

// Frame matrices carry the pixel size and, from a calibration, some shear:
// their turn is that of the rotation part, not of the 3 × 3 block.
TEST(Pose, DistanceTakesTheRotationPartOfScaledAndShearedFrames)
{
	const Matrix4d pixels = Pose::scaleMat(Vector3d(0.12, 0.15, 1.0), true);
	const Matrix4d sheared = Pose::shearMat(Vector3d(0.02, 0.0, 0.01)) * pixels;
	struct Case
	{
		const char* what;
		Matrix4d linear;    // the frame's own scale and shear, right of the pose
		Vector3d turn;      // Euler angles of B against A
		double angle;
	};
	for (const Case& c : {Case{"pixel scale, standing still", pixels, Vector3d(0, 0, 0), 0.0},
	                      Case{"pixel scale and shear, standing still", sheared, Vector3d(0, 0, 0), 0.0},
	                      Case{"pixel scale, turned 30 degrees about z", pixels, Vector3d(0, 0, 30), 30.0},
	                      Case{"pixel scale and shear, turned 12 degrees about x", sheared, Vector3d(12, 0, 0), 12.0}})
	{
		SCOPED_TRACE(c.what);
		const Matrix4d base = Pose::eulerToMat(Vector3d(5, -3, 40), Vector3d(10, -20, 35));
		const Matrix4d a = base * c.linear;
		// The turn stands between the base pose and the frame's own scale, so it acts in the axes
		// of A and the base cancels out.
		Matrix4d b = base * Pose::eulerToMat(Vector3d(0, 0, 0), c.turn) * c.linear;
		// The tiny shift also keeps A and B from being equal bit for bit, so a check for equality
		// cannot be what yields the zero angle.
		b.topRightCorner<3, 1>() += Vector3d(1e-14, 0, 0);    // no frame is ever exactly where it was
		double translation = -1, rotation = -1;
		std::vector<double> six;
		Pose::distance(a, b, translation, rotation, &six);
		EXPECT_LT(translation, 1e-13);
		EXPECT_NEAR(rotation, c.angle, 1e-9);
		// A shear has a small rotation part P of its own, and the turn then appears as Pᵀ·turn·P:
		// the same angle about a slightly different axis. The single angles are therefore compared
		// for pure scaling only.
		if (c.linear == pixels)
		{
			for (int k = 0; k < 3; ++k)
			{
				EXPECT_NEAR(six[size_t(3 + k)], c.turn[k], 1e-9) << k;
			}
		}
	}
	Matrix3d polar = Pose::polarRotation((Pose::eulerToMat(Vector3d(0, 0, 0), Vector3d(0, 0, 40)) * sheared).topLeftCorner<3, 3>());
	expectNear(polar * polar.transpose(), Matrix3d::Identity(), 1e-12);
	// Orthogonality alone would also admit a mirroring; the determinant +1 rules it out.
	EXPECT_NEAR(polar.determinant(), 1.0, 1e-12);
}

TEST(Math, AnglesPointsAndRotations)
{
	struct Case
	{
		Eigen::Vector2d a, b;
		double radians;
	};
	const double pi = Math::pi;
	// In the plane the angle is signed, from the first vector to the second: (2, 2) to (0, 5) runs
	// from 45° to 90° and gives π/4. The 1e-9 case needs more than an arc cosine, since cos(1e-9)
	// rounds to 1 in double. A zero vector gives 0.
	const std::vector<Case> cases = {
		{{1, 0}, {0, 1}, pi / 2}, {{0, 1}, {1, 0}, -pi / 2}, {{1, 0}, {-1, 0}, pi},
		{{2, 2}, {0, 5}, pi / 4}, {{1, 0}, {1, 1e-9}, 1e-9}, {{0, 0}, {0, 1}, 0.0},
	};
	for (const Case& c : cases)
	{
		EXPECT_NEAR(Math::angleBetweenVectors(c.a, c.b), c.radians, 1e-15) << c.a.transpose() << " to " << c.b.transpose();
	}
	EXPECT_NEAR(Math::angleBetweenVectors(Vector3d(1, 0, 0), Vector3d(0, 0, 2)), pi / 2, 1e-15);
	EXPECT_NEAR(Math::angleBetweenVectors(Vector3d(1, 0, 0), Vector3d(-1, 1e-9, 0)), pi - 1e-9, 1e-15);

	// The projective row is ignored: the point is mapped by the affine part only.
	Matrix4d m = Pose::eulerToMat(Vector3d(10, 20, 30), Vector3d(0, 0, 90));
	// With a projective division this entry would make w = 5·1 + 1 = 6 and scale the point down.
	m(3, 0) = 5.0;
	// The turn takes (1, 0, 0) to (0, 1, 0), and the translation adds (10, 20, 30). A vector,
	// below, gets the turn alone.
	expectNear(Math::transformPointAffine(m, Vector3d(1, 0, 0)), Vector3d(10, 21, 30));
	expectNear(Math::transformVectorAffine(m, Vector3d(1, 0, 0)), Vector3d(0, 1, 0));

	// A half turn about the up axis negates every axis orthogonal to it.
	Matrix4d flip = Math::rotationMatrix(Vector3d(0, 3, 0), pi);
	// The axis was given with length 3, so its length must not affect the result; a zero axis has
	// no direction and throws.
	expectNear(Math::transformVectorAffine(flip, Vector3d(1, 0, 0)), Vector3d(-1, 0, 0));
	expectNear(Math::transformVectorAffine(flip, Vector3d(0, 1, 0)), Vector3d(0, 1, 0));
	expectNear(Math::rotationMatrix(Vector3d::UnitZ(), Math::degToRad(90)), Pose::eulerToMat(Vector3d::Zero(), Vector3d(0, 0, 90)));
	EXPECT_THROW(Math::rotationMatrix(Vector3d::Zero(), 1.0), std::invalid_argument);
}

TEST(Math, CastClampRoundRoundsHalvesAwayClampsToTheTypeAndTurnsNaNIntoZero)
{
	struct Case
	{
		double value;
		int asUByte;
		int asShort;
	};
	// The same value is tried on both types: −0.5 rounds to −1, which the short keeps and the
	// unsigned byte clamps to 0. Values such as 1e300 must be clamped before the conversion,
	// because converting an out-of-range double to an integer is undefined in C++.
	const Case cases[] = {
	    {0.49, 0, 0},          {0.5, 1, 1},           {-0.5, 0, -1},       {254.5, 255, 255},  {255.0 * 1.0000001, 255, 255},
	    {-1e300, 0, -32768},   {1e300, 255, 32767},   {40000.0, 255, 32767}, {-2.5, 0, -3},
	    {std::numeric_limits<double>::quiet_NaN(), 0, 0},
	    {std::numeric_limits<double>::infinity(), 255, 32767},
	};
	for (const Case& c : cases)
	{
		EXPECT_EQ(Talvoren::Math::castClampRound<std::uint8_t>(c.value), c.asUByte) << c.value;
		EXPECT_EQ(Talvoren::Math::castClampRound<std::int16_t>(c.value), c.asShort) << c.value;
	}
}
