#include "us/motion/SweepOptimization.h"

#include "sdk/core/Log.h"
#include "sdk/core/Pose.h"
#include "sdk/gl/ParametricDeformation.h"
#include "sdk/lib/TrackingSequence.h"
#include "us/motion/SweepMotion.h"
#include "us/sweep/FrameGeometry.h"
#include "us/sweep/UltrasoundSweep.h"

#include <Eigen/LU>

#include <optional>
#include <stdexcept>

namespace Talvoren::US {

namespace {

constexpr const char* kSweepOptimizationCategory = "SweepOptimization";
constexpr const char* kNoSweep = "No sweep is defined.";
constexpr const char* kNoTracking = "Ultrasound sweep or tracking sequence not available.";

void error(const std::string& message) { Log::log(Log::Error, kSweepOptimizationCategory, message); }

/// The reference with the n offsets added; nothing, with `mismatch` logged,
/// when n is not the reference's size.
std::optional<std::vector<double>> offsetFrom(const std::vector<double>& reference, int n, const double* P, const char* mismatch)
{
	if (n != static_cast<int>(reference.size()))
	{
		error(mismatch);
		return std::nullopt;
	}
	std::vector<double> q = reference;
	for (int i = 0; i < n; ++i)
		q[static_cast<size_t>(i)] += P[i];
	return q;
}

/// The fan's placement in the frame (the probe tip's frame) in millimetres;
/// nothing, with a message, when the geometry has no millimetre form.
std::optional<Eigen::Matrix4d> probeTipTransformation(const FrameGeometry& geometry)
{
	try
	{
		return geometry.convertTo(CoordinateSystem::Image)->transformation();
	}
	catch (const std::exception& e)
	{
		error(std::string("The probe tip cannot be placed: ") + e.what());
		return std::nullopt;
	}
}

}    // namespace

SweepOptimization::SweepOptimization(UltrasoundSweep* sweep)
    : m_sweep(sweep)
{
	defineReferenceState();
}

bool SweepOptimization::hasSweep() const
{
	if (m_sweep)
		return true;
	error(kNoSweep);
	return false;
}

bool SweepOptimization::hasTracking() const
{
	if (!hasSweep())
		return false;
	if (m_sweep->tracking(-1))
		return true;
	error(kNoTracking);
	return false;
}

void SweepOptimization::defineReferenceState()
{
	const TrackingSequence* tracking = m_sweep ? m_sweep->tracking(-1) : nullptr;
	if (!tracking)
	{
		error(kNoTracking);
		return;
	}
	m_referenceRegistration = m_movingVolume ? m_movingVolume->matrix() : tracking->registration();
	m_referenceCalibration = tracking->calibration();
	m_referenceTemporalOffset = tracking->temporalOffset();
	m_referenceImageSize = Eigen::Vector2d(m_sweep->sizeX(), m_sweep->sizeY());
	m_centralFrameMatrix = m_sweep->size() > 0 ? m_sweep->matrix(m_sweep->size() / 2) : Eigen::Matrix4d::Identity();
	m_useReferenceCoordinateSystem = true;
	// A motion without a model leaves the list untouched.
	if (m_motion)
		m_motion->parameters(m_referenceMotionParameters);
	if (const auto* deformation = dynamic_cast<const ParametricDeformation*>(m_sweep->deformation(-1).get()))
		deformation->parameters(m_referenceDeformationParameters);
}

bool SweepOptimization::applyCalibrationPars(const double* P)
{
	if (!hasTracking())
		return false;
	const Eigen::Vector3d dt(P[0], P[1], P[2]);
	const Eigen::Vector3d da(P[3], P[4], P[5]);
	// Through Euler angles (and the probe tip) the reference would come back
	// only to rounding: zero offsets give it back as it was.
	if (dt.isZero(0.0) && da.isZero(0.0))
	{
		m_sweep->tracking(-1)->setCalibration(m_referenceCalibration);
		return true;
	}
	Eigen::Vector3d t, a;
	Eigen::Matrix4d calibration;
	if (m_optRelativeToProbeTip)
	{
		const auto T = probeTipTransformation(m_sweep->frameGeometry());
		if (!T)
			return false;
		Pose::matToEuler(Eigen::Matrix4d(m_referenceCalibration * *T), t, a);
		calibration = Pose::eulerToMat(Eigen::Vector3d(t + dt), Eigen::Vector3d(a + da)) * T->inverse();
	}
	else
	{
		Pose::matToEuler(m_referenceCalibration, t, a);
		calibration = Pose::eulerToMat(Eigen::Vector3d(t + dt), Eigen::Vector3d(a + da));
	}
	m_sweep->tracking(-1)->setCalibration(calibration);
	return true;
}

bool SweepOptimization::applyTemporalOffsetPar(const double* P, double scale)
{
	if (!hasTracking())
		return false;
	m_sweep->tracking(-1)->setTemporalOffset(m_referenceTemporalOffset + scale * P[0]);
	return true;
}

bool SweepOptimization::applyImageSizePars(const double* P, double scale)
{
	if (m_optRelativeToProbeTip ? !hasTracking() : !hasSweep())
		return false;
	const Eigen::Vector2d size = m_referenceImageSize + scale * Eigen::Vector2d(P[0], P[1]);
	// The probe-tip restore divides by the new size, and a frame cannot have none.
	if (!(size.x() > 0.0 && size.y() > 0.0))
	{
		TALVOREN_LOG(Log::Error, kSweepOptimizationCategory) << "Refused the frame size " << size.x() << " x " << size.y() << " mm: it must be positive.";
		return false;
	}
	m_sweep->setSize(size.x(), size.y(), false);
	if (m_optRelativeToProbeTip)
		restorePositionOfProbeTipAfterSizeChange(m_sweep, m_referenceImageSize);
	return true;
}

bool SweepOptimization::restorePositionOfProbeTipAfterSizeChange(UltrasoundSweep* sweep, const Eigen::Vector2d& oldSize)
{
	TrackingSequence* tracking = sweep ? sweep->tracking(-1) : nullptr;
	if (!tracking)
	{
		error(kNoTracking);
		return false;
	}
	const Eigen::Vector2d current(sweep->sizeX(), sweep->sizeY());
	if (current == oldSize)
		return true;
	if (!(current.x() > 0.0 && current.y() > 0.0 && oldSize.x() > 0.0 && oldSize.y() > 0.0))
	{
		error("The probe tip cannot be restored for a frame without size.");
		return false;
	}
	std::unique_ptr<FrameGeometry> old;
	try
	{
		old = sweep->frameGeometry().convertTo(CoordinateSystem::Pixel);
	}
	catch (const std::exception& e)
	{
		error(std::string("The probe tip cannot be placed: ") + e.what());
		return false;
	}
	ImageDescriptor desc = old->imgDesc();
	Eigen::Vector3d spacing = desc.spacing();
	spacing.x() *= oldSize.x() / current.x();
	spacing.y() *= oldSize.y() / current.y();
	desc.setSpacing(spacing, desc.isMetric());
	old->setImgDesc(desc);
	const auto before = probeTipTransformation(*old);
	const auto after = probeTipTransformation(sweep->frameGeometry());
	if (!before || !after)
		return false;
	tracking->setCalibration(tracking->calibration() * *before * after->inverse());
	return true;
}

bool SweepOptimization::applyRegistrationPars(const double* rigid, const double* scaleShear)
{
	if (!hasSweep())
		return false;
	Eigen::Matrix4d M = Eigen::Matrix4d::Identity();
	if (rigid)
		M = Pose::eulerToMat(Eigen::Vector3d(rigid[0], rigid[1], rigid[2]), Eigen::Vector3d(rigid[3], rigid[4], rigid[5]));
	if (scaleShear)
		M = M * Pose::shearMat(Eigen::Vector3d(scaleShear[3], scaleShear[4], scaleShear[5])) *
		    Pose::scaleMat(Eigen::Vector3d(scaleShear[0], scaleShear[1], scaleShear[2]), false);
	// Turn about the middle of the sweep, along its axes. No offset leaves
	// the reference as it was, which the product with the middle frame and
	// its inverse would only do to rounding.
	const bool unchanged = M == Eigen::Matrix4d::Identity();
	if (m_useReferenceCoordinateSystem && !unchanged)
	{
		// The middle frame is given in world; a moving volume is multiplied
		// on the right, in its own coordinates, so the middle must be taken
		// there too, or the turn would pivot about a point far from the sweep.
		const Eigen::Matrix4d middle = m_movingVolume ? Eigen::Matrix4d(m_referenceRegistration.inverse() * m_centralFrameMatrix) : m_centralFrameMatrix;
		M = middle * M * middle.inverse();
	}
	if (unchanged)
	{
		if (m_movingVolume)
			m_movingVolume->setMatrix(m_referenceRegistration);
		else
			m_sweep->setRegistration(m_referenceRegistration);
		return true;
	}
	if (m_movingVolume)
		m_movingVolume->setMatrix(m_referenceRegistration * M);
	else
		m_sweep->setRegistration(M * m_referenceRegistration);
	return true;
}

bool SweepOptimization::applyMotionPars(int n, const double* P)
{
	if (!hasSweep())
		return false;
	if (!m_motion || m_referenceMotionParameters.empty())
	{
		error("Sweep motion or initial motion parameters not available.");
		return false;
	}
	const auto q = offsetFrom(m_referenceMotionParameters, n, P, "Number of parameters doesn't match number of initial motion parameters.");
	if (!q)
		return false;
	if (m_motion->setParameters(*q))
		return true;
	error("The sweep motion refused the parameters.");
	return false;
}

bool SweepOptimization::applyDeformationPars(int n, const double* P)
{
	if (!hasSweep())
		return false;
	auto* deformation = dynamic_cast<ParametricDeformation*>(m_sweep->deformation(-1).get());
	if (!deformation || m_referenceDeformationParameters.empty())
	{
		error("Parametric deformation or initial deformation parameters not available.");
		return false;
	}
	const auto q =
	    offsetFrom(m_referenceDeformationParameters, n, P, "Number of parameters doesn't match number of initial deformation parameters.");
	if (!q)
		return false;
	deformation->setParameters(*q);
	return true;
}

}    // namespace Talvoren::US
