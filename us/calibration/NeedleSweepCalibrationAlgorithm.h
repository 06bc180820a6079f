#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/PointsOnImage.h"

#include <Eigen/Core>

#include <optional>

namespace Talvoren {
class DataList;
class TrackingSequence;
}

namespace Talvoren::US {

class UltrasoundSweep;

/// The probe calibration of one tracked sweep from a tracked needle: the
/// user marks the needle's tip on frames, the needle's tracking tells where
/// that tip was relative to the probe's sensor, and a rigid least-squares
/// fit over all pairs gives the calibration (image millimetres, origin at the
/// image centre, to sensor coordinates), written into the sweep's tracking in use.
///
/// The needle is the first tracking stream other than the one in use; the
/// origin of its pose is the tip. A marked frame has a needle pose only where
/// the needle stream has a valid sample: with timestamps, inside the samples'
/// time span and of non-zero quality; without, at the same index.
///
/// Status 0 after a fit; 3 (nothing changed) with fewer than four usable
/// points or with image points on one line, which cannot fix the rotation.
/// The marked points persist in the configuration as a "PointsOnImage" block;
/// an older "Points" block (parameters "Frame<index>" holding a position) is read too.
class NeedleSweepCalibrationAlgorithm : public Algorithm
{
public:
	/// Throws std::runtime_error("TrackingSequence is nullptr") when the sweep
	/// has no tracking in use or no second stream for the needle.
	explicit NeedleSweepCalibrationAlgorithm(UltrasoundSweep& sweep);
	~NeedleSweepCalibrationAlgorithm() override;

	/// One sweep with a needle stream beside its tracking in use.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its result is the sweep with the calibration found; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	void compute() override;
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	PointsOnImage& points() { return m_points; }
	const PointsOnImage& points() const { return m_points; }
	UltrasoundSweep& sweep() { return m_sweep; }
	const UltrasoundSweep& sweep() const { return m_sweep; }

	/// The needle pose relative to the focused frame (image coordinates under
	/// the current calibration), or nothing when that frame has no needle pose.
	std::optional<Eigen::Matrix4d> hasNeedle() const;
	/// Mean distance (mm) between the marked points and the needle tip the
	/// current calibration predicts on their frames; 0 when no point has a needle pose.
	double residualError() const;
	/// Puts back the calibration the tracking had when the algorithm was made.
	void undo();

	/// Image points whose spread across their best line stays below this
	/// (mm) lie on one line, and the turn about it stays open.
	static constexpr double minimumSpread = 0.5;

protected:
	/// The needle's pose (world) at a frame, or nothing (see the class description).
	std::optional<Eigen::Matrix4d> hasNeedleMatrixForFrame(int frame) const;

private:
	/// Drops points whose frame is not one of the sweep's, with a message each.
	void dropPointsOutsideTheSweep();

	UltrasoundSweep& m_sweep;
	TrackingSequence* m_needle = nullptr;
	Eigen::Matrix4d m_undoCalibration = Eigen::Matrix4d::Identity();
	PointsOnImage m_points;
};

}    // namespace Talvoren::US
