/*
 * Turns the sensor poses of prescribed probe movements into a first calibration matrix. Each
 * straight sweep is reduced to one direction, in world and in sensor coordinates, and as soon as
 * both directions are there they are made into a right-handed set of axes, whichever sweep came
 * first. The pivot sweeps are fitted together and supply the translation independently of the
 * axes. The optional members carry the state between calls, and the matrix is put together from
 * whatever is present when it is asked for.
 */
#include "us/calibration/UltrasoundCalibrationInit.h"

#include "sdk/core/AlignedBox.h"
#include "sdk/core/Log.h"
#include "sdk/core/MathUtils.h"
#include "sdk/core/PCA.h"
#include "sdk/lib/GeometryFitting.h"
#include "sdk/lib/TrackingSequence.h"

#include <Eigen/Geometry>

#include <cmath>
#include <sstream>

namespace Talvoren::US {

namespace {

constexpr const char* calibrationInitCategory = "UltrasoundCalibrationInit";

std::string calibrationInitVector(const Eigen::Vector3d& v)
{
	std::ostringstream out;
	out << v.x() << "," << v.y() << "," << v.z();
	return out.str();
}

std::string calibrationInitColumn(const Eigen::Vector3d& v)
{
	std::ostringstream out;
	out << v;
	return out.str();
}

// A zero vector comes back as it is, which `computeLinearAxis` relies on to detect a sweep without
// a direction.
Eigen::Vector3d calibrationInitNormalised(const Eigen::Vector3d& v)
{
	return v.norm() > 0.0 ? Eigen::Vector3d(v.normalized()) : v;
}

}    // namespace

std::vector<Eigen::Matrix4d> UltrasoundCalibrationInit::sequenceToMatrices(const TrackingSequence& sequence) const
{
	std::vector<Eigen::Matrix4d> matrices;
	matrices.reserve(static_cast<std::size_t>(sequence.size()));
	for (int i = 0; i < sequence.size(); ++i)
		matrices.push_back(sequence.matrix(i));
	return matrices;
}

// Fits a line through the sensor positions by principal components and points it the way the sweep
// moved. `axis` is written only on success.
bool UltrasoundCalibrationInit::computeLinearAxis(const std::vector<Eigen::Matrix4d>& matrices, Eigen::Vector3d& axis) const
{
	if (matrices.size() < 2)
	{
		Log::log(3, calibrationInitCategory, "Linear sweep should contain at least two frames.");
		return false;
	}
	std::vector<Eigen::Vector3d> points;
	Geometry::AlignedBox box;
	for (const Eigen::Matrix4d& m : matrices)
	{
		points.push_back(m.block<3, 1>(0, 3));
		box.addPoint(points.back());
	}
	// Runs from the first position to the middle of the bounding box and serves only to give the
	// fitted axis its sign. It is zero when the sweep does not move or starts exactly at that
	// middle.
	const Eigen::Vector3d direction = calibrationInitNormalised(box.center() - points.front());
	Log::log(1, calibrationInitCategory, "Directional vector: " + calibrationInitVector(direction));

	const PCA::Result pca = PCA::compute(points, true);
	if (!pca.valid)
		return false;
	if (direction.cwiseAbs().maxCoeff() <= 1e-12)
		return false;
	// The spread along the line must be at least ten times the next largest: variances of 100 and
	// 9 pass, 100 and 11 fail. Written as a negation, the test also turns away NaN.
	if (!(0.1 * pca.variances(0) >= pca.variances(1)))
	{
		Log::log(3, calibrationInitCategory, "Linear movement is not straight enough.");
		return false;
	}
	const Eigen::Vector3d a = pca.axes.col(0);
	// The sign of a principal axis is arbitrary. For a movement along (1,0,0) and a fitted a of
	// (-1,0,0), the dot product is -1 and the result is (1,0,0) again.
	axis = calibrationInitNormalised(a.dot(direction) * a);
	return true;
}

// `axis` and `axisWorld` refer to the members of the calling sweep, so the pairing below already
// sees the new direction. If no line is found, the earlier values stay.
bool UltrasoundCalibrationInit::computeDisplacementSweep(const TrackingSequence& sequence, std::optional<Eigen::Vector3d>& axis,
                                                         std::optional<Eigen::Vector3d>& axisWorld)
{
	const std::vector<Eigen::Matrix4d> matrices = sequenceToMatrices(sequence);
	Eigen::Vector3d world;
	if (!computeLinearAxis(matrices, world))
		return false;
	axisWorld = world;
	// The direction as the sensor saw it at the first frame.
	axis = Eigen::Vector3d(matrices.front().block<3, 3>(0, 0).transpose() * world);
	Log::log(1, calibrationInitCategory, "Axis in tracker coords: " + calibrationInitVector(*axis));
	// The first of the two sweeps succeeds on its own; the axes are completed when the other one
	// arrives.
	if (!m_forwardAxis || !m_sideAxis)
		return true;

	// Both are unit vectors, so this is the cosine of their angle; 0.3 allows about 17 degrees off
	// the right angle.
	const double projection = m_forwardAxis->dot(*m_sideAxis);
	if (std::abs(projection) > 0.3)
	{
		std::ostringstream message;
		message << "Forward and Side sweeps should be orthogonal. Proj: " << projection;
		Log::log(3, calibrationInitCategory, message.str());
		m_orthogonal = false;
		return false;
	}
	// The side axis is kept and the forward axis gives way. Side (1,0,0) and forward (0.2,0,0.98)
	// give up (0,1,0) and a corrected forward (0,0,1). The order of the cross products makes side,
	// up and forward right-handed, as `matrix` needs.
	m_upAxis = calibrationInitNormalised(m_forwardAxis->cross(*m_sideAxis));
	m_forwardAxis = Eigen::Vector3d(m_sideAxis->cross(*m_upAxis));
	if (m_forwardAxisWorld && m_sideAxisWorld)
		m_upAxisWorld = calibrationInitNormalised(m_forwardAxisWorld->cross(*m_sideAxisWorld));
	Log::log(1, calibrationInitCategory, "Forward: " + calibrationInitVector(*m_forwardAxis));
	Log::log(1, calibrationInitCategory, "Side: " + calibrationInitVector(*m_sideAxis));
	Log::log(1, calibrationInitCategory, "Up: " + calibrationInitVector(*m_upAxis));
	return true;
}

bool UltrasoundCalibrationInit::computeForwardSweep(const TrackingSequence& sequence)
{
	return computeDisplacementSweep(sequence, m_forwardAxis, m_forwardAxisWorld);
}

bool UltrasoundCalibrationInit::computeSideSweep(const TrackingSequence& sequence)
{
	return computeDisplacementSweep(sequence, m_sideAxis, m_sideAxisWorld);
}

bool UltrasoundCalibrationInit::computeSphereSweep(const TrackingSequence& sequence1, const TrackingSequence& sequence2,
                                                   const TrackingSequence& sequence3)
{
	// All poses go into a single fit, so the three sweeps must share the same pivot point and
	// sensor mounting.
	std::vector<Eigen::Matrix4d> matrices = sequenceToMatrices(sequence1);
	for (const TrackingSequence* s : {&sequence2, &sequence3})
	{
		const std::vector<Eigen::Matrix4d> more = sequenceToMatrices(*s);
		matrices.insert(matrices.end(), more.begin(), more.end());
	}
	const std::optional<Geometry::PivotFit> fit = Geometry::fitSpherePivotingPoses(matrices);
	if (!fit)
	{
		// An arbitrary point would pass for a calibration; keep what there was.
		Log::log(3, calibrationInitCategory,
		         "Sphere sweep: the pivot point cannot be fitted; the probe must be pivoted about more than one axis.");
		return false;
	}
	Log::log(1, calibrationInitCategory, "Sphere sweep radial translation: " + calibrationInitColumn(fit->translation));
	Log::log(1, calibrationInitCategory, "Sphere sweep center: " + calibrationInitColumn(fit->centre));
	std::ostringstream mean;
	mean << "Sphere sweep result mean: " << fit->mean;
	Log::log(1, calibrationInitCategory, mean.str());
	m_translation = fit->translation;
	return true;
}

void UltrasoundCalibrationInit::clearSideSweep()
{
	// Without the side axis the rotation no longer counts as ready, so `matrix` falls back to an
	// identity rotation until a new side sweep is paired.
	m_sideAxis.reset();
}

void UltrasoundCalibrationInit::clearSphereSweep()
{
	m_translation.reset();
}

bool UltrasoundCalibrationInit::isRotationReady() const
{
	return m_forwardAxis && m_sideAxis && m_upAxis;
}

bool UltrasoundCalibrationInit::flipImage()
{
	if (!isRotationReady())
	{
		Log::log(3, calibrationInitCategory, "The rotation must be ready in order to flip the image.");
		return false;
	}
	// Turning about the up axis negates the other two and leaves up alone, so the axes stay
	// right-handed. The translation and the world axes are not touched.
	const Eigen::Matrix4d turn = Math::rotationMatrix(*m_upAxis, 3.141592653589793);
	m_forwardAxis = Math::transformVectorAffine(turn, *m_forwardAxis);
	m_sideAxis = Math::transformVectorAffine(turn, *m_sideAxis);
	return true;
}

Eigen::Matrix4d UltrasoundCalibrationInit::matrix() const
{
	Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
	// The axes go in together or not at all, since a partly filled block would be no rotation. The
	// translation does not depend on them.
	if (isRotationReady())
	{
		m.block<3, 1>(0, 0) = *m_sideAxis;
		m.block<3, 1>(0, 1) = *m_upAxis;
		m.block<3, 1>(0, 2) = *m_forwardAxis;
	}
	if (m_translation)
		m.block<3, 1>(0, 3) = *m_translation;
	return m;
}

}    // namespace Talvoren::US
