#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/ErrorFunction.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class PointCorrespondences;
class PointsOnImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class SweepMotion;
class UltrasoundSweep;

/// Landmark pairs between the frames of a sweep and a CT or MR volume.
///
/// Sweep landmark i (on a frame, so it moves with the sweep) pairs with
/// volume landmark i. The pairs place the sweep on the volume (`compute`),
/// start a two-parameter motion model of the sweep (`computeSweepMotion`)
/// and, as an error function, penalise a registration whose landmarks drift
/// apart. Both point sets live in the data objects' point storage under one
/// name, so a panel, a workspace and the global initialisation share them.
class SweepPointCorrAlgorithm
    : public Algorithm
    , public ErrorFunction
    , public SignalReceiver
    , public AcceptedSettings
{
public:
	/// Takes the point sets of `name` (empty: "SweepInit3D" when the sweep
	/// already holds such a set, else "SweepPointCorr") from both data,
	/// creating them where missing. Throws std::invalid_argument when either
	/// data holds a point set of another kind under that name.
	SweepPointCorrAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, std::string name = {});
	~SweepPointCorrAlgorithm() override;
	SweepPointCorrAlgorithm(const SweepPointCorrAlgorithm&) = delete;
	SweepPointCorrAlgorithm& operator=(const SweepPointCorrAlgorithm&) = delete;

	/// Exactly two data: an ultrasound sweep and a CT, MR or ultrasound
	/// volume (or a set of volumes).
	static bool createCompatible(const DataList& data, Algorithm** a = nullptr);
	/// The data `createCompatible` takes, in words, for help texts and refusals.
	static std::string inputsDescription();
	/// Its results are the moved (or deformed) inputs; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// Moves the sweep (or, with `usIsMoving` off, the volume) so that the
	/// selected sweep landmarks fall onto their volume landmarks; with none
	/// selected, places the sweep at a default point of the volume. Status 1,
	/// moving nothing, when a sweep landmark lies on a frame the sweep does
	/// not have or a landmark has no partner.
	void compute() override;
	/// "usIsMoving" and the block "pointCorrespondences" ("usPoints",
	/// "volumePoints"); without that block the older lists "sweepCoords",
	/// "sweepFrames" and "volumePoints". A list that puts a landmark on a
	/// frame the data lack is refused whole: the landmarks stay as they were.
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// The landmark lists' "selected" flags, which the configuration holds
	/// only while something is selected, and what each list means.
	void addSettingsBeyondConfiguration(Properties& settings) const override;

	/// Sets parameter 0 of a two-parameter motion model (still at zero) from
	/// the frame and spatial distance of the first and last landmark frames.
	/// False, changing nothing, when it cannot (see the documentation).
	bool computeSweepMotion(SweepMotion* motion);

	/// Turns the placement without landmarks by the rotation of `m` about
	/// the placement point (its translation is ignored).
	void setViewMatrix(bool use, const Eigen::Matrix4d& m);
	/// Makes this object the penalty provider of a sweep-to-volume or
	/// slice-to-volume registration (any other algorithm is only
	/// remembered). Null, or another registration, first takes it back
	/// from the previous one.
	void setRegistrationAlgorithm(Algorithm* registration);
	Algorithm* registrationAlgorithm() const { return m_registrationAlgorithm; }

	/// Error of landmark `index` (world distance of its pair, mm), or of all
	/// pairs for `index` < 0 (weighted root mean square); 0 for an index
	/// without a pair. `outOfRange` tells whether it exceeds its range.
	double landmarkError(int index, bool* outOfRange = nullptr) const;
	/// The errors of the attached registration's last evaluation, else fresh ones.
	std::vector<double> computeErrors();
	std::vector<double> lastErrors() const { return m_lastErrors; }

	void evaluateError(std::vector<double>& errors) override;
	double penalize(double cost, const std::vector<double>& errors) override;

	/// Range of landmark `index` in mm; 0.0 means the default range.
	double perLandmarkRange(int index) const;
	void setPerLandmarkRange(int index, double range);
	void clearPerLandmarkRanges() { m_perLandmarkRanges.clear(); }
	double penaltyRange() const { return m_penaltyRange; }
	void setPenaltyRange(double range) { m_penaltyRange = range; }

	/// The mean distance left after the best rigid fit of the selected pairs,
	/// and how far the selected sweep landmarks lie from one line, as a
	/// share of their mean spacing (0 on a line, capped at 100; landmarks
	/// that coincide give 0).
	static void pointCorrResidual(const PointCorrespondences& pc, double& residual, int& notOnLine);

	/// What the selected pairs leave open of the rigid motion, as a sentence
	/// naming the pairs; empty when they mark at least three places, not on
	/// one line, in the sweep and in the volume. `refused` is set when the
	/// pairs fix too little to be fitted at all: three or more pairs at fewer
	/// than three places or on one line, or two pairs at one place. One pair
	/// fixes a translation, two pairs all but the turn about their line.
	static std::string rotationLeftOpen(const PointCorrespondences& pc, bool& refused);
	/// What the last `compute` left open of the motion, or why it moved
	/// nothing; empty after a full fit or a default placement.
	const std::string& fitNote() const { return m_fitNote; }

	UltrasoundSweep& sweep() const { return m_sweep; }
	SharedImageSet& volume() const { return m_volume; }
	std::shared_ptr<PointsOnImage> sweepPoints() const { return m_sweepPoints; }
	std::shared_ptr<PointsOnImage> volumePoints() const { return m_volumePoints; }
	PointCorrespondences& correspondences() const { return *m_correspondences; }
	/// The name both point sets are stored under.
	const std::string& pointSetName() const { return m_name; }

	Parameter<bool> usIsMoving{"usIsMoving", true, this};

	/// Emitted at the start of the destructor, so that whoever uses this
	/// object as its landmark source lets go of it.
	SignalImpl<SweepPointCorrAlgorithm*> destroyed;

private:
	/// Moves the sweep so that its focus frame sits at `c` (volume image
	/// coordinates) with the volume's axes.
	void placeSweepAt(const Eigen::Vector3d& c);
	/// Why the landmarks cannot be used as they are; empty when they can.
	std::string landmarkProblem() const;
	/// The first point of `points` on a frame outside [0, frames), or -1.
	static int pointOffFrames(const PointsOnImage& points, int frames);
	void nameCorrespondences();
	void configureOlderLists(const Properties& p);

	UltrasoundSweep& m_sweep;
	SharedImageSet& m_volume;
	std::string m_name;
	std::shared_ptr<PointsOnImage> m_sweepPoints;
	std::shared_ptr<PointsOnImage> m_volumePoints;
	std::unique_ptr<PointCorrespondences> m_correspondences;
	Algorithm* m_registrationAlgorithm = nullptr;
	std::vector<double> m_pendingErrors;
	std::vector<double> m_lastErrors;
	double m_penaltyRange = 10.0;
	std::vector<double> m_perLandmarkRanges;
	Eigen::Matrix4d m_viewMatrix = Eigen::Matrix4d::Identity();
	bool m_useViewMatrix = false;
	std::string m_fitNote;
};

}    // namespace Talvoren::US
