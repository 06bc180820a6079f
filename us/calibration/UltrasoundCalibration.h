#pragma once

#include "sdk/lib/Algorithm.h"
#include "sdk/lib/CostFunction.h"
#include "us/motion/SweepOptimization.h"

#include <Eigen/Core>

#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace Talvoren {
class DataList;
class GlIntensityMask;
class Selection;
class Mask;
class Optimizer;
class SharedImage;
class SimilarityMeasureWrapper;
namespace GL {
class Framebuffer;
}
}    // namespace Talvoren

namespace Talvoren::US {

class GlSweepReconstruction;
class SweepMotion;
class UltrasoundSweep;

/// Probe calibration from the images themselves: two or more tracked sweeps
/// of the same anatomy overlap, and under the right calibration every frame
/// of one looks like the other sweeps resliced in its plane on the GPU.
///
/// The optimiser moves the first sweep's calibration (and, when selected,
/// its temporal offset and frame size); every other sweep takes the result
/// over (`transferCalibrationToOtherSweeps`). The cost (`evaluate`) is the
/// overlap-weighted mean similarity of recorded frames and reslices, or in
/// mode -2 a geometric measure of the first two sweeps' paths. With a motion
/// set (`SweepOptimization::setMotion`, `setMotion2`) the optimiser moves the
/// sweeps' registration and motion models instead.
///
/// Needs the OpenGL context current for `compute`, `evaluate` and
/// `previewImage`. The sweeps are not owned and must outlive the algorithm.
class UltrasoundCalibration
    : public Algorithm
    , public CostFunction
    , public SweepOptimization
{
public:
	/// What the tracking poses of the first two sweeps determine.
	enum Solvability : int
	{
		WellPosed = 0,        ///< the calibration
		FlipAmbiguity = 1,    ///< the calibration up to a mirror image
		IllPosed = 2          ///< not the calibration
	};

	/// An even, non-zero number of ultrasound sweeps (image sets of
	/// modality ultrasound), in selection order.
	static bool createCompatible(const DataList& data, Algorithm** algorithm = nullptr);
	/// Its results are the sweeps with their new calibration; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// Fewer than two sweeps, or a null one, throw std::invalid_argument.
	/// Sweeps that have neither a linear geometry nor any mask get a mask
	/// leaving pixels of value 0 out on every frame, removed again by the
	/// destructor.
	explicit UltrasoundCalibration(const std::vector<UltrasoundSweep*>& sweeps);
	UltrasoundCalibration(UltrasoundSweep* first, UltrasoundSweep* second);
	~UltrasoundCalibration() override;

	/// Keys "mode", "maxFrames", "minOverlap", "multiMode", "zeroMask" and
	/// the blocks "SimilarityMeasure" and "Optimizer"; absent keys keep
	/// their value.
	void configure(const Properties* properties) override;
	/// Writes "multiMode" only when it is not 0.
	void configuration(Properties* properties) const override;

	/// Optimises from the present state, after warning (level 3) when the
	/// tracking leaves the calibration ill posed or flipped. Status 0 after the optimiser ran;
	/// status 1 with a level-4 message, changing nothing, for a mode that
	/// names no sweep or a negative `maxFrames`.
	void compute() override;

	/// The cost of the parameter vector x (n values; n may be 0 with x null:
	/// nothing is applied). Larger is better in the image modes (mode -1
	/// and a sweep index), smaller in the geometric mode (below -1).
	double evaluate(int n, const double* x, double* gradient) override;

	/// BOBYQA over the nine calibration parameters ("Translation X" ...
	/// "Image Size Y"), the first six selected, absolute parameter tolerance
	/// 0.01, reporting to the algorithm's progress. Not stored.
	std::shared_ptr<Optimizer> createDefaultOptimizer() const;
	void setOptimizer(std::shared_ptr<Optimizer> optimizer) { m_optimizer = std::move(optimizer); }
	Optimizer* optimizer() const { return m_optimizer.get(); }

	/// Creates the measure with the defaults when there is none, then sets
	/// the mode and, when not 0, the patch size.
	void setSimilarityMeasure(int mode, int patchSize);
	SimilarityMeasureWrapper* similarityMeasure() const { return m_similarityMeasure.get(); }

	/// Clamped to -2 ... numSweeps() - 1.
	void setMode(int mode);
	int mode() const { return m_mode; }
	void setMaxFrames(int maxFrames) { m_maxFrames = maxFrames; }
	int maxFrames() const { return m_maxFrames; }
	void setMinOverlap(int percent) { m_minOverlap = percent; }
	int minOverlap() const { return m_minOverlap; }
	/// 0 "Concatenate", 1 "Successive Pairs".
	void setMultiMode(int multiMode) { m_multiMode = multiMode; }
	int multiMode() const { return m_multiMode; }
	/// Whether reslices leave pixels of value 0 (no frame) out; drops the
	/// similarity measure, which the next evaluation creates anew.
	void setZeroMask(bool zeroMask);
	bool zeroMask() const { return m_zeroMask; }
	void setMotion2(SweepMotion* motion) { m_motion2 = motion; }
	SweepMotion* motion2() const { return m_motion2; }
	void setUseBackwardCompounding(bool use) { m_useBackwardCompounding = use; }
	bool useBackwardCompounding() const { return m_useBackwardCompounding; }

	int numSweeps() const { return static_cast<int>(m_sweeps.size()); }
	/// Null outside the list.
	UltrasoundSweep* sweep(int i) const;
	/// Frames compared by the last evaluation, and their mean overlap (0 ... 1).
	int frameCount() const { return m_frameCount; }
	/// Whether the last optimiser run of `compute` found no better point than
	/// its start. `compute` then ends in the state that run began in, so
	/// another `compute` from there, with nothing changed in between, would
	/// repeat that run evaluation for evaluation and end in the same state.
	bool lastRunKeptItsStart() const { return m_lastRunKeptItsStart; }
	double overlap() const { return m_overlap; }
	/// The cost at the start of the last `compute`, before its first
	/// optimiser run (NaN when it was cancelled before any evaluation), and
	/// the evaluations of all its runs. Every run after the first starts at
	/// the best point of the one before, so the optimiser's own figures tell
	/// of the last run only.
	double startCost() const { return m_startCost; }
	int evaluations() const { return m_evaluations; }
	/// Motion parameters of sweep 0 (the base's motion) or of the second sweep.
	int numMotionPars(int i) const;

	/// Saves, and restores, each sweep's calibration, temporal offset, size
	/// and registration.
	void defineOriginalState();
	void resetToOriginalState();
	/// Copies sweep `index`'s calibration (with the probe-tip setting: its
	/// probe-tip calibration), and on request its relative size change and
	/// temporal offset, to every other sweep.
	void transferCalibrationToOtherSweeps(int index, bool transferSize, bool transferTemporal);
	/// Gives every sweep the first one's registration, moved so that the
	/// midpoint of the first two sweeps' tracking centres is the origin.
	void centerSweeps();
	/// Reslices the other sweeps at the focused frame of sweep i without
	/// comparing; the first render target, or null.
	SharedImage* previewImage(int i);

	/// WellPosed, FlipAmbiguity or IllPosed from the tracking poses of every
	/// pair of sweeps; IllPosed when any has no frame.
	Solvability solvability(double threshold, int samples) const;
	/// The stacked system of `solvability` (12 columns, 12 rows per pair of
	/// sampled frames of two sweeps, over every pair of sweeps); empty when
	/// any sweep has no frame.
	Eigen::MatrixXd solvabilitySystem(int samples) const;
	/// The same for any sweeps sharing one calibration, without an
	/// optimisation made on them; `singularValues` receives the system's
	/// twelve, largest first.
	static Solvability solvability(const std::vector<UltrasoundSweep*>& sweeps, double threshold, int samples,
	                               Eigen::VectorXd* singularValues = nullptr);
	static Eigen::MatrixXd solvabilitySystem(const std::vector<UltrasoundSweep*>& sweeps, int samples);
	/// Column 0: the direction of the image axes and translation of the
	/// calibration least determined by crossing frames; column 1: the
	/// system's singular values over max(1, largest). `pairs` receives the
	/// number of crossings found.
	Eigen::Matrix<double, 9, 2> computeFlipVector(int samples, int* pairs = nullptr) const;
	/// Moves every sweep's calibration to its mirror image along the flip
	/// direction. Refused (level-3 message, false, nothing changed) with
	/// fewer than three crossings or a direction without a rotation part.
	bool flip(int samples);
	/// Whether the mirror image of the present calibration (as `flip` forms
	/// it) scores at least as well as the present one under the image
	/// similarity: then the images do not tell it from a flipped one, or say
	/// it is the flipped one. Nothing when no mirror can be formed or no
	/// frame can be compared. `found` and `mirror` receive the two scores;
	/// the calibrations are left as they were (a sweep without selected
	/// frames gets them all selected, as `compute` does). Image modes only
	/// (mode -1 or a sweep index).
	std::optional<bool> mirrorScoresAsWell(int samples, double* found = nullptr, double* mirror = nullptr);

	/// Frames rendered before their similarities are computed.
	static int framesPerBatch(int maxFrames);
	/// 0 up to m - min(m, r), 1 from m on, smooth in between.
	static double overlapWeight(double overlap, double minimum, double range);
	/// The frames of a fixed sweep of `frameCount` frames that an evaluation
	/// compares: the selected ones (all when nothing is selected), every k-th
	/// of them with the smallest k that leaves at most `maxFrames` (0: all).
	static std::vector<int> framesToCompare(const Selection& selection, int frameCount, int maxFrames);
	/// Step between the sampled frames of a sweep of `frames` frames.
	static int sampleStep(int frames, int samples);

	/// How the images of the sweeps agree under a calibration (the image
	/// similarity with every sweep fixed in turn, and the mean overlap).
	struct ImageAgreement
	{
		Eigen::Matrix4d calibration = Eigen::Matrix4d::Identity();
		double similarity = 0.0;
		double overlap = 0.0;
	};
	/// Whether a result under which the images agree as `after` says is
	/// worse than the start `before`: the overlap fell below half of the
	/// start's, or the similarity below the start's. Never for a start
	/// under which the sweeps did not overlap.
	static bool pathsMisled(const ImageAgreement& before, const ImageAgreement& after);

private:
	/// The images' agreement under the present calibration, whatever the mode.
	ImageAgreement imageAgreement();
	/// Warns (level 3) when the rough start from the paths ended where the
	/// images agree less than at `before`.
	void warnIfThePathsMisled(const ImageAgreement& before);
	/// A sweep without any selected frame compares all of them.
	void selectAllFramesWhereNoneAre();
	double evaluateGeometric() const;
	double evaluateImages(int n);
	void applyCalibrationParameters(int n, const double* x);
	void applyMotionParameters(int n, const double* x);
	/// The probe-tip transformation of a sweep's geometry in millimetres.
	static Eigen::Matrix4d probeTip(const UltrasoundSweep& sweep);
	/// Calibration C as sweep k takes it over from sweep `source` (probe-tip
	/// sharing when the setting is on).
	Eigen::Matrix4d sharedCalibration(const Eigen::Matrix4d& calibration, const UltrasoundSweep& source, const UltrasoundSweep& target) const;

	std::vector<UltrasoundSweep*> m_sweeps;
	std::shared_ptr<Optimizer> m_optimizer;
	std::shared_ptr<GlIntensityMask> m_intensityMask;
	bool m_masksAttached = false;
	std::unique_ptr<GL::Framebuffer> m_framebuffer;
	std::unique_ptr<GlSweepReconstruction> m_reconstruction;
	std::unique_ptr<SimilarityMeasureWrapper> m_similarityMeasure;
	std::unique_ptr<SweepOptimization> m_secondSweepOptimization;
	std::map<std::pair<int, int>, std::vector<std::unique_ptr<SharedImage>>> m_renderTargets;
	/// What an image-based evaluation gave, kept for its parameters.
	struct RememberedCost
	{
		double cost = 0.0;
		double overlap = 0.0;
		int frames = 0;
	};
	/// While `compute` runs: the image-based costs of the parameters evaluated
	/// since the reference state was last defined. The optimiser evaluates
	/// its start twice (once itself, once as the method's first point), and
	/// every further run starts at the best point of the run before; the
	/// same parameters give the same sweeps, so their reslices are not drawn
	/// again.
	std::map<std::vector<double>, RememberedCost> m_rememberedCosts;
	bool m_rememberCosts = false;
	bool m_lastRunKeptItsStart = false;
	double m_startCost = 0.0;
	int m_evaluations = 0;
	SweepMotion* m_motion2 = nullptr;
	int m_mode = -1;
	int m_maxFrames = 0;
	int m_minOverlap = 0;
	int m_frameCount = 0;
	int m_multiMode = 0;
	double m_overlap = 0.0;
	bool m_zeroMask = true;
	bool m_previewMode = false;
	bool m_useBackwardCompounding = false;
	std::vector<Eigen::Matrix4d> m_savedCalibrations;
	std::vector<Eigen::Vector2d> m_savedSizes;
	std::vector<double> m_savedTemporalOffsets;
	std::vector<Eigen::Matrix4d> m_savedRegistrations;
};

}    // namespace Talvoren::US
