#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Configurable.h"
#include "sdk/core/Parameter.h"
#include "sdk/core/Signal.h"
#include "sdk/core/SubProperty.h"
#include "sdk/lib/Algorithm.h"
#include "sdk/lib/FilesBesideResults.h"
#include "sdk/lib/Flags.h"

#include <Eigen/Core>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class ErrorFunction;
class LinkPose;
class Optimizer;
class OptimizerNL;
class ParametricDeformation;
class PointsOnImage;
class Properties;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class SweepGlobalInitAlgorithm;
class UltrasoundDISARegistrationAlgorithm;
class UltrasoundSweep;

/// Where the landmarks of the landmark weighting lie.
class LandmarkWeightingConfig : public Configurable
{
public:
	LandmarkWeightingConfig() = default;
	LandmarkWeightingConfig(const LandmarkWeightingConfig& other) = default;
	LandmarkWeightingConfig& operator=(const LandmarkWeightingConfig& other) = default;

	Parameter<double> landmarkFWHM{"landmarkFWHM", 100.0, this};
	Parameter<double> scalingFactor{"scalingFactor", 1.0, this};
};

/// The learned segmentation that the segmentation weighting is made from.
class SegmentationWeightingConfig : public Configurable
{
public:
	SegmentationWeightingConfig() = default;
	SegmentationWeightingConfig(const SegmentationWeightingConfig& other) = default;
	SegmentationWeightingConfig& operator=(const SegmentationWeightingConfig& other) = default;

	Parameter<std::string> modelPath{"modelPath", "", this};
	Parameter<double> maxDistance{"maxDistance", 20.0, this};
	Parameter<double> strength{"strength", 1.0, this};
	Parameter<double> scalingFactor{"scalingFactor", 1.0, this};
};

class AdvancedConfig : public Configurable
{
public:
	AdvancedConfig() = default;
	AdvancedConfig(const AdvancedConfig& other) = default;
	AdvancedConfig& operator=(const AdvancedConfig& other) = default;

	Parameter<int> lc2PatchRadius{"lc2PatchRadius", 3, this};
	Parameter<bool> considerVolumeMask{"considerVolumeMask", false, this};
};

/// Registers ultrasound (a tracked sweep, compounded first, or an ultrasound
/// volume) to a CT or MR volume.
///
/// This part holds the settings and older keys, the compounding of the sweep
/// at the registration's spacing, the weight volumes of the ultrasound side
/// and the data preparation: reduced copies of both sides tied to their
/// full-resolution data by pose links.
///
/// Compounding, label compounding and the GPU arithmetic need the host's
/// OpenGL context current on the calling thread.
class UltrasoundRegistrationAlgorithm
    : public Algorithm
    , public SignalReceiver
    , public AcceptedSettings
    , public FilesBesideResults
{
public:
	enum RegistrationMode : int
	{
		TranslationSearch = 1,
		LocalRigid = 2,
		LocalAffine = 4
	};
	enum InitializationMode : int
	{
		NoInitialization = 0,
		PredictionMaps = 1,
		DisaGlobal = 2
	};
	enum WeightingCombinationMode : int
	{
		Multiplication = 0,
		WeightedGeometricMean = 1,
		WeightedArithmeticMean = 2
	};
	enum WeightingBits : int
	{
		SegmentationWeighting = 1,
		LandmarkWeighting = 2,
		CustomWeighting = 4
	};

	using CustomWeightingFunction = std::function<std::unique_ptr<SharedImageSet>(const SharedImageSet&)>;
	/// The landmarks of the landmark weighting (world millimetres): nothing
	/// when no point set is available, an empty list when none is selected.
	using LandmarkSource = std::function<std::optional<std::vector<Eigen::Vector3d>>()>;

	UltrasoundRegistrationAlgorithm(SharedImageSet& ultrasound, SharedImageSet& volume, const SharedImageSet* distanceVolume = nullptr);
	~UltrasoundRegistrationAlgorithm() override;

	/// Two or three items: a sweep or an ultrasound image set, a CT or MR
	/// volume and optionally a single 32-bit float map of another modality
	/// (the distance volume).
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// The data `createCompatible` takes, in words, for help texts and refusals.
	static std::string inputsDescription();
	/// Its results are the moved (or deformed) inputs; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// The "Registration Algorithm" block, kept by `configure` for the
	/// registrations the passes make, with every setting they read.
	void addSettingsBeyondConfiguration(Properties& settings) const override;
	/// Prepares the data and runs the passes of the registration mode
	/// (translation search, local rigid, local affine) on the reduced
	/// volumes; writes the result table when `resultFilename` is set.
	/// Status 3 without data, 1 when preparing or a pass fails, else the
	/// last pass's status. Never throws.
	void compute() override;
	/// The result table, when `resultFilename` names one.
	std::vector<File> filesBesideResults() const override;

	/// The penalty provider of the passes (not owned, may be null): a
	/// `SweepGlobalInitAlgorithm` or a `SweepPointCorrAlgorithm` attach
	/// themselves through their `setRegistrationAlgorithm`.
	void setErrorFunction(ErrorFunction* function) { m_errorFunction = function; }
	ErrorFunction* errorFunction() const { return m_errorFunction; }
	/// Takes a provider that is going away out of this registration: the
	/// error function is cleared where it still is that provider, and the
	/// global provider forgets it as its landmark algorithm. Whoever removes
	/// a provider attaches the remaining one afterwards.
	void removePenaltyProvider(ErrorFunction* provider);
	/// Whether the provider holds landmarks: a landmark provider always, a
	/// global initialisation when its point set has a selected point.
	bool hasLandmarks() const;
	/// The provider's landmark points on the sweep (null without one); the
	/// landmark weighting reads their selected points unless a landmark
	/// source was set.
	PointsOnImage* providerSweepPoints() const;

	/// The owned global initialisation of a sweep (null without a sweep):
	/// made on first use for (sweep, volume, no prediction maps) with
	/// `useSkinSurface` and `usePredMap` on, kept across runs; a "Sweep Init
	/// 3D" sub-block in `configure` replaces it with one configured from it.
	SweepGlobalInitAlgorithm* globalInitAlgorithm();
	/// Test hook: receives the learned-feature initialisation, set up as the
	/// run would compute it, and runs instead of its `compute`.
	std::function<void(UltrasoundDISARegistrationAlgorithm&)> disaInitializationOverride;
	/// Creates (or reuses) and configures the registration object of pass
	/// 0, 1 or 2; null when the data it needs are missing.
	Algorithm* prepareRegAlgorithm(int pass);
	/// The optimiser of the current registration object, or null.
	Optimizer* optimizer() const;
	/// The optimiser of a pass over `dimension` parameters (0: as many as
	/// the pass names).
	std::shared_ptr<OptimizerNL> buildRegistrationOptimizer(int pass, int dimension) const;
	/// The parameter names of a pass, in the optimiser's order.
	std::vector<std::string> registrationParameterNames(int pass) const;

	// Settings, in the order they are read and written.
	Parameter<double> p_targetVolumeSpacing{"targetVolumeSpacing", 1.0, this};
	Parameter<int> p_relativeSweepSpacingPercent{"relativeSweepSpacingPercent", 100, this};
	Parameter<bool> p_usIsMoving{"usIsMoving", false, this};
	Parameter<bool> p_sliceBased{"sliceBased", false, this};
	/// Bit 1 segmentation, bit 2 landmarks, bit 4 custom function.
	Parameter<int> p_weightingMode{"weightingMode", 0, this};
	SubProperty<LandmarkWeightingConfig> p_landmarkWeighting{"landmarkWeighting", this};
	SubProperty<SegmentationWeightingConfig> p_segmentationWeighting{"segmentationWeighting", this};
	Parameter<int> p_weightingCombinationMode{"weightingCombinationMode", 0, this};
	Parameter<int> p_initializationMode{"initializationMode", 0, this};
	Parameter<bool> p_probeCompression{"probeCompression", false, this};
	Parameter<bool> p_optimizeGatingOffset{"optimizeGatingOffset", false, this};
	SubProperty<AdvancedConfig> p_advanced{"advanced", this};

	double targetVolumeSpacing() const { return p_targetVolumeSpacing; }
	void setTargetVolumeSpacing(double v) { p_targetVolumeSpacing.setValue(v); }
	int relativeSweepSpacing() const { return p_relativeSweepSpacingPercent; }
	void setRelativeSweepSpacing(int v) { p_relativeSweepSpacingPercent.setValue(v); }
	bool ultrasoundIsMoving() const { return p_usIsMoving; }
	void setUltrasoundIsMoving(bool v) { p_usIsMoving.setValue(v); }
	bool sliceBased() const { return p_sliceBased; }
	void setSliceBased(bool v) { p_sliceBased.setValue(v); }
	bool probeCompression() const { return p_probeCompression; }
	void setProbeCompression(bool v) { p_probeCompression.setValue(v); }
	bool optimizeGatingOffset() const { return p_optimizeGatingOffset; }
	void setOptimizeGatingOffset(bool v) { p_optimizeGatingOffset.setValue(v); }
	Flags<RegistrationMode> mode() const { return m_mode; }
	void setMode(Flags<RegistrationMode> mode) { m_mode = mode; }

	double landmarkWeighting() const { return p_landmarkWeighting->landmarkFWHM; }
	void setLandmarkWeighting(double fwhm);
	void setUseLandmarkWeighting(double fwhm);
	/// Refused (message, nothing changed) unless maxDistance > 0 and 0 <= strength <= 1.
	void setUseSegmentationWeighting(const std::string& modelPath, double maxDistance, double strength);
	void setCustomWeighting(CustomWeightingFunction function);
	void clearSegmentationWeighting();
	void clearLandmarkWeighting();
	void clearCustomWeighting();
	/// The landmarks of the landmark weighting in place of the selected
	/// points of the penalty provider (`providerSweepPoints`).
	void setLandmarkSource(LandmarkSource source) { m_landmarkSource = std::move(source); }

	bool globalInit() const { return p_initializationMode != 0; }
	void setGlobalInit(bool on);
	void setExtendedSearch(double range, int count);
	double extendedSearchRange() const { return m_extendedSearchRange; }
	int extendedSearchCount() const { return m_extendedSearchCount; }

	void setDotProductSimilarity(bool);
	bool dotProductSimilarity() const { return false; }
	bool hasDotProductSimilarity() const { return false; }
	bool setMask() const { return false; }
	bool keepZerosDuringDownsampling() const { return true; }
	void setKeepZerosDuringDownsampling(bool keep);
	void setSetMask(bool on);

	SharedImageSet* volume() const { return &m_volume; }
	UltrasoundSweep* sweep() const { return m_sweep; }
	const SharedImageSet* distanceVolume() const { return m_distanceVolume; }
	SharedImageSet* usWeightVolume() const { return m_usWeightVolume.get(); }
	/// The ultrasound data registered: the first input when it is no sweep,
	/// else the compounded sweep once prepared.
	SharedImageSet* ultrasoundImageSet() const { return m_ultrasound; }
	/// The reduced copies (null when none was needed).
	SharedImageSet* reducedUltrasoundVolume() const { return m_reducedUltrasound.get(); }
	SharedImageSet* reducedTomographicVolume() const { return m_reducedVolume.get(); }
	LinkPose* ultrasoundPoseLink() const { return m_usLink.get(); }
	LinkPose* tomographicPoseLink() const { return m_volumeLink.get(); }
	ParametricDeformation* deformation() const;
	bool inputSupportsGatingOffsetOptimization() const;

	const std::string& caseName() const { return m_caseName; }
	void setCaseName(std::string name) { m_caseName = std::move(name); }
	const std::string& resultFilename() const { return m_resultFilename; }
	void setResultFilename(std::string name) { m_resultFilename = std::move(name); }
	/// How far the passes of the last successful run moved the moving side
	/// (millimetres, degrees), as the result table's `RelTrans` and `RelRot`
	/// give it; both 0 before a run.
	double lastTranslation() const { return m_lastTranslation; }
	double lastRotation() const { return m_lastRotation; }
	/// The check of the passes' end (local passes without the translation
	/// search, or the search with the rigid pass): how far local passes
	/// alone turned the moving side, the best similarity of the last pass
	/// and what a translation search about its end reached.
	struct ConvergenceCheck
	{
		bool checked = false;     ///< the run was one that is checked
		bool searched = false;    ///< the search about the end ran
		double turn = 0.0;        ///< degrees
		double passSimilarity = 0.0, searchSimilarity = 0.0;
		/// The unweighted similarity at the end the search started from
		/// (the pass's own where no weighting is chosen).
		double endSimilarity = 0.0;
		/// Why the passes may have stopped short of a fit; empty when
		/// nothing says so. The run warns with it.
		std::string doubt;
	};
	const ConvergenceCheck& convergenceCheck() const { return m_convergenceCheck; }
	/// The coarsest `targetVolumeSpacing` (mm) at which the passes of
	/// `transformationMode` `mode` end within about a millimetre: 2 with the
	/// rigid pass, 1 with the affine one; 0 where no such bound is known.
	static double coarsestSpacingFor(int mode);
	/// Why `spacing` is too coarse for `mode` (the doubt a run ends with),
	/// or empty.
	static std::string coarserThanTheModeNeeds(int mode, double spacing, bool sliceBased);
	static constexpr double kRigidSpacing = 2.0;
	static constexpr double kAffineSpacing = 1.0;
	/// The "Registration Algorithm" block of the last `configure` that had one.
	const Properties* registrationAlgorithmProperties() const { return m_registrationProperties.get(); }

	/// Prepares the data of the passes; false when a sweep had to be
	/// compounded and compounding gave nothing. Never throws: a failure
	/// inside is reported and gives false.
	bool prepareData();
	/// Hands out the compounded volume, the reduced ultrasound volume and the
	/// reduced tomographic volume (those that exist), unlinked.
	OwningDataList outputPreProcessed();
	void outputPreProcessed(DataList& out);

	/// The sweep compounded at the registration's spacing (null on failure).
	/// Linear sweeps without masks lose the 2.5 mm next to the transducer
	/// while compounding; every frame's mask is as found afterwards.
	std::unique_ptr<SharedImageSet> compoundSweep();
	/// The spacing `compoundSweep` uses for frames of the given pixel size.
	double compoundingSpacing(double pixelSizeX, double pixelSizeY) const;

	/// Test hook: runs instead of the GPU compounding when set.
	std::function<std::unique_ptr<SharedImageSet>(UltrasoundSweep&, double spacing)> compoundingOverride;

	// Weight volumes of the reference ultrasound data (null on failure).
	std::unique_ptr<SharedImageSet> computeLandmarkWeighting(const SharedImageSet& reference) const;
	std::unique_ptr<SharedImageSet> computeSegmentationWeighting(UltrasoundSweep* sweep, const SharedImageSet& reference) const;
	std::unique_ptr<SharedImageSet> computeCustomWeighting(const SharedImageSet& reference) const;
	std::unique_ptr<SharedImageSet> computeCombinedWeighting(UltrasoundSweep* sweep, const SharedImageSet& reference) const;

	/// The landmark kernel: on the reference's focus grid, the largest of the
	/// Gaussians of the given full width at half maximum around the points
	/// (world millimetres), distances in millimetres per axis.
	static std::unique_ptr<SharedImageSet> landmarkWeights(const SharedImageSet& reference, const std::vector<Eigen::Vector3d>& points, double fwhm);
	/// Distances (mm) to weights in place: 1 - strength * min(d / maxDistance, 1);
	/// a maxDistance of 0 gives the step (1 on the labels, 1 - strength elsewhere).
	static void distancesToWeights(float* values, size_t count, double strength, double maxDistance);

private:
	void runRegistration();
	/// The global initialisation of the run (initialisation modes 1 and 2).
	/// False when the chosen start could not run (its message logged): the
	/// passes must not then run from a start nobody chose.
	bool runInitialization();
	/// After the translation search and the rigid pass: the rigid pass again
	/// from the poses before the search, keeping the end of the better
	/// similarity (`best`, updated). False when the pass could not be set up.
	bool rigidFromBeforeTheSearch(const Eigen::Matrix4d& volumeBefore, const Eigen::Matrix4d& ultrasoundBefore, double& best);
	/// After the translation search, the rigid pass and its run from before
	/// the search: a translation search about the end; where it finds a
	/// clearly better similarity the rigid pass runs again from there (a few
	/// rounds, the better end kept), and an end the search still betters
	/// is warned of. False when a pass could not be set up.
	bool rigidAfterASearchAboutTheEnd(double& best);
	/// The translation search from where the passes ended, unweighted;
	/// `atEnd` is the similarity there and `found` the search's best. The
	/// pass's optimiser goes back, and the poses too unless `stay` (and the
	/// search ran). False when it could not run.
	bool searchAboutTheEnd(double& atEnd, double& found, bool stay = false);
	void detachProviders();
	void replaceGlobalInitAlgorithm(const Properties& block);
	/// Whether the pass takes its optimiser from the kept "Registration
	/// Algorithm" block: a single local pass (mode 2 or 4) that is not
	/// slice-based, with an "Optimizer" sub-block.
	bool blockOptimizerIsUsed() const;
	/// Reads the block as the pass will (refusing what it would refuse) and
	/// says which of its settings the current passes do not use.
	void checkRegistrationBlock(const Properties& block) const;
	/// The slice-to-volume registration of a pass on the sweep's frames
	/// against `reference`, made once per run and given the pass's optimiser.
	Algorithm* prepareSliceBasedPass(int pass, SharedImageSet& reference);
	Eigen::Matrix4d movingPose() const;
	void onProbeCompressionChanged();
	void preProcessReferenceVolume();
	void preProcessReferenceWeights();
	/// True, with the reason logged, when a weighting was asked for and none could be made.
	bool weightingAskedForButMissing() const;
	void preProcessTomographicVolume();
	void initTransform();
	bool prepareDataImpl();

	SharedImageSet& m_volume;
	UltrasoundSweep* m_sweep = nullptr;
	SharedImageSet* m_ultrasound = nullptr;
	const SharedImageSet* m_distanceVolume = nullptr;

	std::unique_ptr<SharedImageSet> m_compounded;
	std::unique_ptr<SharedImageSet> m_reducedUltrasound;
	std::unique_ptr<SharedImageSet> m_usWeightVolume;
	std::unique_ptr<SharedImageSet> m_reducedVolume;
	std::unique_ptr<LinkPose> m_volumeLink;
	std::unique_ptr<LinkPose> m_usLink;

	std::unique_ptr<Properties> m_registrationProperties;
	int m_extendedSearchCount = 0;
	double m_extendedSearchRange = 0.0;
	double m_lastTranslation = 0.0;
	double m_lastRotation = 0.0;
	ConvergenceCheck m_convergenceCheck;
	CustomWeightingFunction m_customWeighting;
	LandmarkSource m_landmarkSource;
	std::string m_caseName;
	std::string m_resultFilename;
	Flags<RegistrationMode> m_mode;
	ErrorFunction* m_errorFunction = nullptr;
	std::unique_ptr<Algorithm> m_registration;
	std::unique_ptr<SweepGlobalInitAlgorithm> m_globalInit;
};

/// Merges the next weight source into the running result in place (see
/// `UltrasoundRegistrationAlgorithm::computeCombinedWeighting`).
std::unique_ptr<SharedImageSet> combineWeighting(std::unique_ptr<SharedImageSet> result, std::unique_ptr<SharedImageSet> next, double coefficient,
                                                 int mode);

}    // namespace Talvoren::US
