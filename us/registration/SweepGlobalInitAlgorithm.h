#pragma once

#include "sdk/core/Parameter.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/ErrorFunction.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace Talvoren {
class DataList;
class LinkPose;
class PointDistanceReg;
class PointsOnImage;
class RegistrationFromPredictionMapAlgorithm;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class ProbeDeformationAlgorithm;
class SweepPointCorrAlgorithm;
class UltrasoundSweep;

/// A first, coarse pose of a tracked sweep on a CT or MR volume, and the
/// penalties that keep a registration of the two plausible.
///
/// `compute` combines, as its switches say: the keypoint registration of
/// another plug-in (and then nothing else), a skin model of the volume (a
/// `ProbeDeformationAlgorithm`) whose statistics feed two penalties, the
/// slice-orientation estimation of another plug-in, and the registration of
/// the compounded sweep to the volume's anatomy
/// (`RegistrationFromPredictionMapAlgorithm`, run once per object). An
/// optional anatomy map on the volume's grid (a float prediction or an 8-bit
/// label map) measures how far the sweep's landmark points lie from the
/// anatomy.
///
/// As an error function it judges a registration's pose by five terms
/// (`Penalty`): their errors, allowed ranges and enabled flags live here; a
/// registration calls `penalize` while it optimises. A provider serves one
/// registration at a time, and the link is cut from both sides: detaching,
/// or destroying either this object or its landmark algorithm, leaves no
/// pointer to a provider that is gone.
///
/// Status 0 after a run; 1 when a step fails or another plug-in's algorithm
/// is missing (with a level-3 or level-4 message, nothing moved); no
/// exception leaves `compute`.
class SweepGlobalInitAlgorithm
    : public Algorithm
    , public ErrorFunction
    , public SignalReceiver
{
public:
	enum Penalty : int
	{
		LandmarkDistance = 0,
		BeamAngle = 1,
		SkinDistance = 2,
		SkinAngle = 3,
		PredictionMap = 4
	};

	/// Sweep, volume and prediction maps are not owned and must outlive the
	/// object. Throws what the sweep's frame geometry throws on a sweep
	/// without frames.
	SweepGlobalInitAlgorithm(UltrasoundSweep& sweep, SharedImageSet& volume, SharedImageSet* predictionMaps = nullptr);
	~SweepGlobalInitAlgorithm() override;

	/// A sweep and a CT, MR or ultrasound volume (or, of two items only, a
	/// set of volumes), and optionally an anatomy map: a label map of
	/// unsigned bytes or a float map of no particular modality.
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// The data `createCompatible` takes, in words, for help texts and refusals.
	static std::string inputsDescription();
	/// Its results are the moved (or deformed) inputs; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }
	/// With an anatomy map it also hands over the map's surface distance.
	static constexpr int resultCount() { return -1; }

	void compute() override;
	/// The surface distance volume made from a label map, the outputs of the
	/// probe-deformation algorithm in use and those of the anatomy
	/// registration. The landmark cost function goes with the distance
	/// volume: afterwards only a landmark algorithm feeds that term.
	OwningDataList takeOutput() override;
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;

	bool computeKeypointsRegistration();
	bool computeSliceOrientationEstimation();
	/// Registers `compoundedSweep` to the volume's anatomy (again, when
	/// called directly); false without changing the status for null.
	bool computePredictionMapsAlgorithm(SharedImageSet* compoundedSweep);
	bool hasKeypointsRegistration() const;
	bool hasSliceOrientationEstimation() const;
	bool isAbdominalFusion() const;

	void setProbeDeformationAlgorithm(ProbeDeformationAlgorithm* algorithm) { m_probeDeformation = algorithm; }
	ProbeDeformationAlgorithm* probeDeformationAlgorithm() const { return m_probeDeformation; }
	/// What the skin step's own probe-deformation algorithm tells the user
	/// when it finds no skin label map (see
	/// `ProbeDeformationAlgorithm::setMissingLabelMapAdvice`). By default
	/// it points to what this algorithm's own inputs and settings allow; an
	/// algorithm that runs this one says what its own user can do.
	void setSkinLabelMapAdvice(std::string advice) { m_skinLabelMapAdvice = std::move(advice); }
	const std::string& skinLabelMapAdvice() const { return m_skinLabelMapAdvice; }
	/// Hands the owned probe-deformation algorithm to the caller; it stays in use here.
	Algorithm* transferProbeDeformationAlgorithm();

	UltrasoundSweep& sweep() const { return m_sweep; }
	SharedImageSet& volume() const { return m_volume; }
	PointsOnImage* sweepPoints() const { return m_sweepPoints.get(); }
	SweepPointCorrAlgorithm* pointCorrAlgorithm() const { return m_pointCorrAlgorithm; }
	/// The landmark algorithm whose error stands in for the landmark term;
	/// it is detached from any registration, and forgotten when destroyed.
	void setPointCorrAlgorithm(SweepPointCorrAlgorithm* algorithm);
	RegistrationFromPredictionMapAlgorithm* predictionMapRegistration() const { return m_predictionMapRegistration.get(); }
	PointDistanceReg* landmarkCostFunction() const { return m_landmarkCost.get(); }
	SharedImageSet* surfaceDistanceVolume() const { return m_surfaceDistance.get(); }
	/// After a run that placed the sweep: why the placement is not to be
	/// trusted (the anatomy fit's own cost is poor, or the volume is not a
	/// CT or MR), also logged as a warning; empty when nothing speaks against it.
	const std::string& resultNote() const { return m_resultNote; }
	/// The anatomy fit's mean distance (mm, capped at 2 per echo) above
	/// which its placement is called poor. On the phantom the guide's
	/// 40-frame recording, placed within 1.5 mm, ends at 0.74; the same
	/// pressed by the probe (15 mm off) at 1.05, and a 16-frame recording
	/// slid 27 mm along the layers at 1.01 (pressed 1.15).
	static constexpr double poorFitMillimetres = 0.9;

	// Penalties
	void evaluateError(std::vector<double>& errors) override;
	double penalize(double cost, const std::vector<double>& errors) override;
	/// The errors of the attached registration's last evaluation, else fresh ones.
	std::vector<double> computeErrors();
	std::vector<double> lastErrors() const { return m_lastErrors; }
	bool penaltyAvailable(Penalty p) const;
	bool penaltyEnabled(Penalty p) const;
	double penaltyRange(Penalty p) const;
	void setPenaltyEnabled(Penalty p, bool on);
	void setPenaltyRange(Penalty p, double range);
	/// Makes this object the error function of a registration (sweep-to-volume
	/// or slice-to-volume; any other algorithm is only remembered). Null, or
	/// another registration, first takes it back from the previous one.
	void setRegistrationAlgorithm(Algorithm* registration);
	Algorithm* registrationAlgorithm() const { return m_registrationAlgorithm; }
	/// Set while the own anatomy registration runs: the penalty then grows
	/// the cost (up to 1001 times) instead of shrinking it, since that
	/// registration minimises. Public for callers that run it themselves.
	void setRegistrationRunning(bool running) { m_registrationRunning = running; }
	bool registrationRunning() const { return m_registrationRunning; }

	Parameter<bool> usIsMoving{"usIsMoving", true, this};
	Parameter<bool> useSkinSurface{"useSkinSurface", false, this};
	Parameter<bool> usePredMap{"usePredMap", false, this};
	Parameter<bool> useKeypoints{"useKeypoints", false, this};
	Parameter<bool> usePredMapTranslationOnly{"usePredMapTranslationOnly", false, this};
	Parameter<bool> useSliceOrientation{"useSliceOrientation", false, this};

private:
	/// Takes over the status of an algorithm run on the way, with its words for a failure.
	void takeStatusOf(const Algorithm& other);
	void buildLandmarkCostFunction();
	/// Why the third input cannot be the anatomy map (a skin or body outline
	/// rather than an anatomy inside the body), or empty.
	std::string anatomyMapRefusal() const;
	void noteTheFit(double cost);
	double landmarkDistance();
	std::unique_ptr<Algorithm> createOther(const char* name) const;
	bool runOther(std::unique_ptr<Algorithm>& algorithm, const char* name, const char* missing, bool configureRun);
	void pointCorrDestroyed(SweepPointCorrAlgorithm* algorithm);

	UltrasoundSweep& m_sweep;
	SharedImageSet& m_volume;
	SharedImageSet* m_predictionMaps;
	std::unique_ptr<SharedImageSet> m_surfaceDistance;
	std::unique_ptr<PointDistanceReg> m_landmarkCost;
	SharedImageSet* m_compoundedInUse = nullptr;
	std::unique_ptr<SharedImageSet> m_ownCompounded;
	std::unique_ptr<LinkPose> m_sweepLink;
	std::unique_ptr<RegistrationFromPredictionMapAlgorithm> m_predictionMapRegistration;
	std::unique_ptr<Algorithm> m_sliceOrientation;
	std::unique_ptr<Algorithm> m_keypoints;
	std::shared_ptr<PointsOnImage> m_sweepPoints;
	std::unique_ptr<ProbeDeformationAlgorithm> m_ownProbeDeformation;
	ProbeDeformationAlgorithm* m_probeDeformation = nullptr;
	Algorithm* m_registrationAlgorithm = nullptr;
	SweepPointCorrAlgorithm* m_pointCorrAlgorithm = nullptr;
	std::shared_ptr<SignalConnection> m_pointCorrConnection;
	bool m_registrationRunning = false;
	std::vector<double> m_pendingErrors;
	std::vector<double> m_lastErrors;
	std::vector<double> m_ranges{10.0, 45.0, 30.0, 50.0, 10.0};
	std::string m_skinLabelMapAdvice =
		"the skin step (useSkinSurface) builds the volume's skin model, which needs the plug-in that segments the skin "
		"(\"Seg.SkinSegmentation\"). Give the volume's anatomy map as the third input (the skin model is then not built), "
		"or switch useSkinSurface off.";
	std::vector<bool> m_enabled{true, true, true, true, true};
	std::string m_resultNote;
};

/// For a registration's destructor: the provider serving it (a global
/// initialisation or a landmark algorithm) forgets it, so that the provider
/// never reaches back into a registration that is gone.
void detachPenaltyProvider(const Algorithm& registration, ErrorFunction* provider);

}    // namespace Talvoren::US
