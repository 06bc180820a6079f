#pragma once

#include "sdk/core/AcceptedSettings.h"
#include "sdk/core/Signal.h"
#include "sdk/lib/OptimizingAlgorithm.h"
#include "us/motion/SweepOptimization.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace Talvoren {
class DataList;
class ErrorFunction;
class ParametricDeformation;
class Properties;
class SharedImage;
class SharedImageSet;
}    // namespace Talvoren

namespace Talvoren::US {

class GlUltrasoundSimulation;
class UltrasoundSweep;

/// Registers the frames of a tracked sweep directly against a CT or MR
/// volume, without compounding: every cost evaluation moves the sweep (or the
/// volume), renders the selected frames out of the volume on the GPU and
/// returns their mean similarity to the real frames.
///
/// The optimiser's vector carries, by its selection, the affine pose, the
/// calibration, temporal offset and frame size, the motion, the sweep's
/// deformation parameters and, at its end, the simulated probe deformation
/// (percent) and the gating offset (see docs/formats.md for the layout).
/// The result is the changed pose of the moving data; there is no output.
///
/// Rendering needs the host's OpenGL context current on the calling thread.
class SliceToVolumeRegistrationAlgorithm
    : public OptimizingAlgorithm
    , public SweepOptimization
    , public AcceptedSettings
{
public:
	/// How `evaluate` reads the parameter vector (values, not bits).
	enum OptimizationMode : int
	{
		RegistrationOnly = 1,    ///< the six rigid parameters
		MotionOnly = 32,         ///< the motion parameters
		AllBySelection = 127     ///< every group the optimiser's selection touches
	};

	/// `third`, when given, is the distance volume of the simulation's probe
	/// compression. Throws std::invalid_argument for a null volume or sweep.
	SliceToVolumeRegistrationAlgorithm(SharedImageSet* volume, UltrasoundSweep* sweep, SharedImageSet* third = nullptr);
	~SliceToVolumeRegistrationAlgorithm() override;

	/// Two or three items: a sweep and one or two volumes (with two, the one
	/// of 32-bit float pixels, the first when both are, is the registered
	/// volume and the other the distance volume).
	static bool createCompatible(const DataList& data, Algorithm** out = nullptr);
	/// The data `createCompatible` takes, in words, for help texts and refusals.
	static std::string inputsDescription();
	/// Its results are the moved (or deformed) inputs; see `AlgorithmFactory::Descriptor`.
	static constexpr bool resultsAreChangedInputs() { return true; }

	/// Reads the twelve keys (each only when present); a value out of its
	/// range is refused with a message and the old value kept.
	void configure(const Properties* p) override;
	void configuration(Properties* p) const override;
	/// The configuration holds every setting.
	void addSettingsBeyondConfiguration(Properties&) const override {}
	/// "similarityMeasure", whose default follows the volume's modality.
	std::vector<std::string> settingsOfTheData() const override { return {"similarityMeasure"}; }

	/// Runs the optimiser (the default one when none is set). Afterwards the
	/// data sit at the optimiser's best vector. Status 0 on success, 1 when
	/// an evaluation failed or the run could not start. Never throws.
	void compute() override;

	/// The cost at x; the gradient is never written.
	double evaluate(int n, const double* x, double* gradient) override;
	/// Renders once for display; the value is not kept as the last result.
	void evaluate();

	/// 24 parameters, local search (BOBYQA), only the six rigid ones selected.
	std::shared_ptr<Optimizer> createDefaultOptimizer() const override;

	/// Share of frames whose translation lies within a quarter of the
	/// volume's extent on every axis (1 with none outside; 0 without frames).
	double penalty() const;
	/// Logs the average, smallest and largest distance between the tracking
	/// poses of consecutive selected frames.
	void printSpacing() const;

	double lastResult() const { return m_lastResult; }
	GlUltrasoundSimulation* simulation() const { return m_simulation.get(); }
	UltrasoundSweep* sweep() const { return SweepOptimization::sweep(); }
	SharedImageSet* volume() const { return m_volume; }
	/// What the simulation shows: the per-pixel LC2 in debug mode, the
	/// simulated frame in simulation mode with one frame, else its output.
	SharedImage* resultImage() const;

	/// A penalty provider (not owned, may be null); it becomes the
	/// optimiser's error function for the run.
	void setErrorFunction(ErrorFunction* function) { m_errorFunction = function; }
	ErrorFunction* errorFunction() const { return m_errorFunction; }
	/// True: the registration parameters move the volume; false: the sweep.
	/// Announces the change and renders (needs the GL context).
	void setMoveVolume(bool moveVolume);
	bool moveVolume() const { return m_moveVolume; }

	bool isDeformable() const { return defInstance() != nullptr; }
	/// The volume's parametric deformation, else the sweep's, else null.
	ParametricDeformation* defInstance() const;
	/// On: attaches a new probe deformation to the volume unless a
	/// parametric deformation exists. Off: removes the volume's deformation,
	/// else the sweep's.
	void setDeformable(bool deformable);
	/// Whether the volume moved since the last interactive evaluation.
	bool volMatChanged() const;

	// Settings; the percent ones are kept as single-precision fractions and
	// read back rounded to whole percent.
	bool simGPU() const;
	void setSimGPU(bool on);
	int similarityMeasure() const;
	void setSimilarityMeasure(int mode);
	int LC2PatchSize() const;
	void setLC2PatchSize(int size);
	int downsampling() const;
	void setDownsampling(int factor);
	bool LC2DebugOut() const;
	void setLC2DebugOut(bool on);
	bool singleFrame() const;
	void setSingleFrame(bool on);
	/// With every frame and LC2 on the GPU, whether the frames are rendered
	/// and scored on the CPU's cores (on by default; the same value).
	bool framesOnCPU() const;
	void setFramesOnCPU(bool on);
	int attenuation() const;
	void setAttenuation(double percent);
	int gain() const;
	void setGain(double percent);
	int deformation() const;
	void setDeformation(double percent);
	int compression() const;
	void setCompression(double percent);
	const std::string& mLModelFilePath() const;
	void setMLModelFilePath(const std::string& path);
	int maxFrames() const;
	void setMaxFrames(int frames);
	void setSimulationMode(bool on);
	OptimizationMode optimizationMode() const { return m_mode; }
	void setOptimizationMode(OptimizationMode mode) { m_mode = mode; }

	/// Fired when the parameters were applied by a run or the moving side changed.
	SignalImpl<> parametersChanged;

protected:
	void updateDeformation();

private:
	/// Applies the vector's groups as `evaluate` reads them; false when the
	/// mode needs an optimiser and there is none.
	bool applyParameters(int n, const double* x);
	void update();
	/// Hands the third image to the simulation once the GL context is there.
	void bindDistanceVolume();

	SharedImageSet* m_volume = nullptr;
	SharedImageSet* m_third = nullptr;
	double m_lastResult = 0.0;
	ErrorFunction* m_errorFunction = nullptr;
	Eigen::Matrix4d m_volumeSnapshot = Eigen::Matrix4d::Identity();
	double m_gatingReference = 0.0;
	OptimizationMode m_mode = AllBySelection;
	bool m_moveVolume = false;
	bool m_singleFrame = false;
	bool m_distanceBound = false;
	std::vector<double> m_lastApplied;
	// The similarities this `compute` has drawn, by their parameters (bit
	// for bit): a search that starts again from a point it knows (the
	// optimiser's first evaluation, each start of a confirmation) does not
	// render and compare the frames twice. Kept only while `compute` runs.
	bool m_keepEvaluations = false;
	std::vector<std::pair<std::vector<double>, double>> m_evaluated;
	int m_repeats = 0;
	std::unique_ptr<GlUltrasoundSimulation> m_simulation;
};

}    // namespace Talvoren::US
