#pragma once

#include <Eigen/Core>

#include <vector>

namespace Talvoren {
class SharedImageSet;
}

namespace Talvoren::US {

class SweepMotion;
class UltrasoundSweep;

/// Maps groups of an optimiser's flat parameter vector onto one sweep's
/// calibration, temporal offset, frame size, registration, motion and
/// deformation. Every group is an offset from the reference state taken by
/// `defineReferenceState`, so a vector of zeros gives that state back and an
/// optimiser can start from zero.
///
/// The callers choose the groups and where each starts in their vector. Use:
/// construct on the sweep, attach the motion and the moving volume, call
/// `defineReferenceState` again, set the options, then apply the optimised
/// groups once per cost evaluation (calibration before frame size: the
/// probe-tip restore corrects the calibration current at that moment).
///
/// Every apply operation answers true when it changed something and false,
/// with one level-4 message in the category "SweepOptimization", when a
/// precondition is missing; a false answer leaves everything untouched.
class SweepOptimization
{
public:
	explicit SweepOptimization(UltrasoundSweep* sweep);

	/// Takes the reference state from the sweep's current properties and
	/// switches the middle-frame option on.
	void defineReferenceState();

	/// P[0..2] translation offsets (mm), P[3..5] Euler-angle offsets (degrees).
	bool applyCalibrationPars(const double* P);
	/// P[0] times `scale` added to the reference temporal offset.
	bool applyTemporalOffsetPar(const double* P, double scale);
	/// P[0], P[1] times `scale` added to the reference frame width and height
	/// (mm); a size that is not positive is refused.
	bool applyImageSizePars(const double* P, double scale);
	/// `rigid`: translation (mm) and Euler angles; `scaleShear`: scale values,
	/// then shear values. Either may be null.
	bool applyRegistrationPars(const double* rigid, const double* scaleShear);
	/// `n` offsets to the reference motion parameters.
	bool applyMotionPars(int n, const double* P);
	/// `n` offsets to the reference parameters of the sweep's parametric deformation.
	bool applyDeformationPars(int n, const double* P);

	/// Corrects the calibration after a change of the frame size from
	/// `oldSize` so that the probe tip keeps its place relative to the
	/// tracking sensor. False, with a message, when it cannot.
	static bool restorePositionOfProbeTipAfterSizeChange(UltrasoundSweep* sweep, const Eigen::Vector2d& oldSize);

	/// No penalty is defined for motion parameters.
	double motionPenalty() const { return 0.0; }

	void setMotion(SweepMotion* motion) { m_motion = motion; }
	SweepMotion* motion() const { return m_motion; }
	void setMovingVolume(SharedImageSet* volume) { m_movingVolume = volume; }
	SharedImageSet* movingVolume() const { return m_movingVolume; }
	void setOptRelativeToProbeTip(bool relative) { m_optRelativeToProbeTip = relative; }
	bool optRelativeToProbeTip() const { return m_optRelativeToProbeTip; }
	void setUseReferenceCoordinateSystem(bool use) { m_useReferenceCoordinateSystem = use; }
	bool useReferenceCoordinateSystem() const { return m_useReferenceCoordinateSystem; }
	UltrasoundSweep* sweep() const { return m_sweep; }

	// The reference state, for callers and tests that inspect it.
	const Eigen::Matrix4d& referenceRegistration() const { return m_referenceRegistration; }
	const Eigen::Matrix4d& referenceCalibration() const { return m_referenceCalibration; }
	double referenceTemporalOffset() const { return m_referenceTemporalOffset; }
	const Eigen::Vector2d& referenceImageSize() const { return m_referenceImageSize; }
	const std::vector<double>& referenceMotionParameters() const { return m_referenceMotionParameters; }
	const std::vector<double>& referenceDeformationParameters() const { return m_referenceDeformationParameters; }
	const Eigen::Matrix4d& centralFrameMatrix() const { return m_centralFrameMatrix; }

private:
	/// The sweep and its active tracking sequence exist; otherwise logs `message`.
	bool hasTracking() const;
	bool hasSweep() const;

	UltrasoundSweep* m_sweep = nullptr;
	SharedImageSet* m_movingVolume = nullptr;
	Eigen::Matrix4d m_referenceRegistration = Eigen::Matrix4d::Identity();
	Eigen::Matrix4d m_referenceCalibration = Eigen::Matrix4d::Identity();
	double m_referenceTemporalOffset = 0.0;
	Eigen::Vector2d m_referenceImageSize = Eigen::Vector2d::Zero();
	std::vector<double> m_referenceMotionParameters;
	std::vector<double> m_referenceDeformationParameters;
	Eigen::Matrix4d m_centralFrameMatrix = Eigen::Matrix4d::Identity();
	bool m_useReferenceCoordinateSystem = false;
	SweepMotion* m_motion = nullptr;
	bool m_optRelativeToProbeTip = false;
};

}    // namespace Talvoren::US
