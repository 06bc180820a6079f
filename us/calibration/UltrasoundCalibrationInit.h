#pragma once

#include <Eigen/Core>

#include <optional>
#include <vector>

namespace Talvoren {
class TrackingSequence;
}

namespace Talvoren::US {

/// A first probe calibration from the tracking alone, from sweeps recorded
/// with prescribed movements: a forward and a side sweep moving the probe
/// along a straight line without turning it (their directions become the
/// calibration's z and x axes, their cross product its y axis, up), and
/// pivots about one point of the probe (three sweeps), which give the
/// translation from the sensor to that point.
///
/// Tracking matrices are `TrackingSequence::matrix(i)`, sensor to world.
/// Results accumulate: each computation fills its members and leaves the
/// others; only the clear operations empty them. Messages go to the log
/// under "UltrasoundCalibrationInit".
class UltrasoundCalibrationInit
{
public:
	UltrasoundCalibrationInit() = default;

	/// The forward movement's direction; false (and a message) when the
	/// sweep is too short, does not move, is not straight enough, or when
	/// the pairing with a side sweep finds the two not orthogonal enough.
	bool computeForwardSweep(const TrackingSequence& sequence);
	/// The side movement's direction, as `computeForwardSweep`.
	bool computeSideSweep(const TrackingSequence& sequence);
	/// The translation from the sensor to the point the probe pivoted
	/// about, from all frames of the three sweeps; false (and a message),
	/// keeping the stored translation, when the pivot cannot be fitted.
	bool computeSphereSweep(const TrackingSequence& sequence1, const TrackingSequence& sequence2, const TrackingSequence& sequence3);

	/// Forgets the side axis (sensor coordinates) only.
	void clearSideSweep();
	/// Forgets the translation.
	void clearSphereSweep();
	/// Turns the image half a turn about the up axis (x and z change sign);
	/// false when the rotation is not complete yet.
	bool flipImage();

	std::optional<Eigen::Vector3d> forwardAxisWorld() const { return m_forwardAxisWorld; }
	std::optional<Eigen::Vector3d> sideAxisWorld() const { return m_sideAxisWorld; }
	std::optional<Eigen::Vector3d> upAxisWorld() const { return m_upAxisWorld; }
	std::optional<Eigen::Vector3d> translation() const { return m_translation; }
	/// Whether the last pairing of forward and side sweeps was orthogonal enough.
	bool orthogonal() const { return m_orthogonal; }

	/// The calibration: columns side, up and forward axes (sensor
	/// coordinates) once all three exist, the translation once it exists;
	/// the identity for what is missing.
	Eigen::Matrix4d matrix() const;

private:
	bool computeDisplacementSweep(const TrackingSequence& sequence, std::optional<Eigen::Vector3d>& axis, std::optional<Eigen::Vector3d>& axisWorld);
	bool computeLinearAxis(const std::vector<Eigen::Matrix4d>& matrices, Eigen::Vector3d& axis) const;
	std::vector<Eigen::Matrix4d> sequenceToMatrices(const TrackingSequence& sequence) const;
	bool isRotationReady() const;

	std::optional<Eigen::Vector3d> m_forwardAxis;
	std::optional<Eigen::Vector3d> m_sideAxis;
	std::optional<Eigen::Vector3d> m_upAxis;
	std::optional<Eigen::Vector3d> m_translation;
	std::optional<Eigen::Vector3d> m_forwardAxisWorld;
	std::optional<Eigen::Vector3d> m_sideAxisWorld;
	std::optional<Eigen::Vector3d> m_upAxisWorld;
	bool m_orthogonal = true;
};

}    // namespace Talvoren::US
